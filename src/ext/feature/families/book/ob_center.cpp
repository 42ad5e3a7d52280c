// ob_center: per requested book level, the log ratio of the window mean of
// the book centre (bid and ask notional over bid and ask quantity) to the
// price. Level 1 is the best bid and offer (notional = price x quantity); any
// other level L reads the depth columns of level L.
#include "feature/families/book/book_levels.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void ob_center_recipe(Builder& b) {
    // The price is read once, before the levels (also when there is none).
    X price = b.price();
    b.for_each("levels", [&](py::handle level) {
        // Quantities first; the best level's notionals of the completed bars
        // come before the current quantities, a depth level's after them.
        const bool best = book::is_best_level(level);
        X bid_q = book::quantity(b, level, "bid", false), ask_q = book::quantity(b, level, "ask", false);
        X bid_pq, ask_pq;
        if (best) {
            bid_pq = book::notional(b, level, "bid", false);
            ask_pq = book::notional(b, level, "ask", false);
        }
        X cbid_q = book::quantity(b, level, "bid", true), cask_q = book::quantity(b, level, "ask", true);
        if (!best) {
            bid_pq = book::notional(b, level, "bid", false);
            ask_pq = book::notional(b, level, "ask", false);
        }
        X cbid_pq = book::notional(b, level, "bid", true), cask_pq = book::notional(b, level, "ask", true);
        // The centre of each bar first, then their mean.
        X center = (bid_pq + ask_pq) / (bid_q + ask_q);
        X ccenter = (cbid_pq + cask_pq) / (cbid_q + cask_q);
        b.output("center_l" + pv::ops::str_text(level), Tail::T, log(b.mean(center, ccenter) / price));
    });
}

const Family kObCenter{"ob_center", {merge_step(), seconds(), list("levels"), market()}, ob_center_recipe, C(ss())};

}  // namespace

PV_FAMILY(kObCenter);
