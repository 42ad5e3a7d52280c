// ob_volume: per requested book level, the window mean of each bar's bid/ask
// notional imbalance. Level 1 is the best bid and offer (notional = price x
// quantity); any other level L reads the depth notional columns of level L.
#include "feature/families/book/book_levels.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void ob_volume_recipe(Builder& b) {
    b.for_each("levels", [&](py::handle level) {
        X bid = book::notional(b, level, "bid", false), ask = book::notional(b, level, "ask", false);
        X cbid = book::notional(b, level, "bid", true), cask = book::notional(b, level, "ask", true);
        // Each bar's imbalance first, then their mean: the current bar enters
        // as it stands, a ratio needs no projection to a whole bar.
        X imbalance = (bid - ask) / (bid + ask);
        X cimbalance = (cbid - cask) / (cbid + cask);
        b.output("imbalance_l" + pv::ops::str_text(level), Tail::T, b.mean(imbalance, cimbalance));
    });
}

const Family kObVolume{"ob_volume", {merge_step(), seconds(), list("levels"), market()}, ob_volume_recipe, C(ss())};

}  // namespace

PV_FAMILY(kObVolume);
