// The outputs shared by the families that measure a price against another
// (the reference market's for basis, the index price for index): basis0 =
// price / against − 1 under the short name(s), with no look-back; basis1, its
// window mean formed from the bar closes against the other price's bars; and
// basis2, the gap between the two.
#pragma once

#include "feature/family.hpp"

namespace pv::feature::family {

struct BasisInputs {
    X price, against;           // the prices of the row
    X close, cclose;            // bar closes: completed and current bars
    X against_bar, cagainst_bar;  // the other price's bars, likewise
};

inline void basis_outputs(Builder& b, const BasisInputs& in, Tail short_tail, Tail tail) {
    X one = b.constant(py::int_(1));
    X basis0 = in.price / in.against - one;
    X r_basis = b.mean(in.close / in.against_bar - one, in.cclose / in.cagainst_bar - one);
    b.output("basis0", short_tail, basis0, lb::zero());
    b.output("basis1", tail, r_basis);
    b.output("basis2", tail, basis0 - r_basis);
}

}  // namespace pv::feature::family
