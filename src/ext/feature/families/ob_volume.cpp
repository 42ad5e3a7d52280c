// ob_volume: per requested book level, the window mean of each bar's bid/ask
// notional imbalance. Level 1 is the best bid and offer (notional = price x
// quantity); any other level L reads the depth notional columns of level L.
#include "feature/family.hpp"
#include "feature/frame.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;
using pv::feature::text;

bool is_best_level(py::handle level) {
    const int eq = PyObject_RichCompareBool(level.ptr(), py::int_(1).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

void recipe(Builder& b) {
    b.for_each("levels", [&](py::handle level) {
        X bid, ask, cbid, cask;
        if (is_best_level(level)) {
            // Price before quantity in every product.
            X p = b.merged("bid_p"); bid = p * b.merged("bid_q");
            p = b.merged("ask_p"); ask = p * b.merged("ask_q");
            p = b.current("bid_p"); cbid = p * b.current("bid_q");
            p = b.current("ask_p"); cask = p * b.current("ask_q");
        } else {
            const std::string l = text(level);
            bid = b.merged("bid_l" + l + "_pq");
            ask = b.merged("ask_l" + l + "_pq");
            cbid = b.current("bid_l" + l + "_pq");
            cask = b.current("ask_l" + l + "_pq");
        }
        // Each bar's imbalance first, then their mean: the current bar enters
        // as it stands, a ratio needs no projection to a whole bar.
        X imbalance = (bid - ask) / (bid + ask);
        X cimbalance = (cbid - cask) / (cbid + cask);
        b.output("imbalance_l" + text(level), Tail::T, b.mean(imbalance, cimbalance));
    });
}

const Family kObVolume{"ob_volume", {merge_step(), seconds(), list("levels"), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY("ob_volume", kObVolume);
