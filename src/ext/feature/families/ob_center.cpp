// ob_center: per requested book level, the log ratio of the window mean of
// the book centre (bid and ask notional over bid and ask quantity) to the
// price. Level 1 is the best bid and offer (notional = price x quantity); any
// other level L reads the depth columns of level L.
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
    // The price is read once, before the levels (also when there is none).
    X price = b.price();
    b.for_each("levels", [&](py::handle level) {
        X bid_q, ask_q, bid_pq, ask_pq, cbid_q, cask_q, cbid_pq, cask_pq;
        if (is_best_level(level)) {
            bid_q = b.merged("bid_q");
            ask_q = b.merged("ask_q");
            X p = b.merged("bid_p"); bid_pq = p * b.merged("bid_q");
            p = b.merged("ask_p"); ask_pq = p * b.merged("ask_q");
            cbid_q = b.current("bid_q");
            cask_q = b.current("ask_q");
            p = b.current("bid_p"); cbid_pq = p * b.current("bid_q");
            p = b.current("ask_p"); cask_pq = p * b.current("ask_q");
        } else {
            const std::string l = text(level);
            bid_q = b.merged("bid_l" + l + "_q");
            ask_q = b.merged("ask_l" + l + "_q");
            cbid_q = b.current("bid_l" + l + "_q");
            cask_q = b.current("ask_l" + l + "_q");
            bid_pq = b.merged("bid_l" + l + "_pq");
            ask_pq = b.merged("ask_l" + l + "_pq");
            cbid_pq = b.current("bid_l" + l + "_pq");
            cask_pq = b.current("ask_l" + l + "_pq");
        }
        // The centre of each bar first, then their mean.
        X center = (bid_pq + ask_pq) / (bid_q + ask_q);
        X ccenter = (cbid_pq + cask_pq) / (cbid_q + cask_q);
        b.output("center_l" + text(level), Tail::T, log(b.mean(center, ccenter) / price));
    });
}

const Family kObCenter{"ob_center", {merge_step(), seconds(), list("levels"), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY("ob_center", kObCenter);
