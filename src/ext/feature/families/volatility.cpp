// volatility: the deviation of bar returns over the window, and the high and low scaled by it.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("ret_std", Tail::T);
    b.output("std_norm_high", Tail::T, {}, C(ss()));
    b.output("std_norm_low", Tail::T, {}, C(ss()));
}

const Family kVolatility{"volatility", {merge_step(), seconds(), market()}, recipe, N(ss(), lit(2))};

}  // namespace

PV_FAMILY_LOOK_BACK("volatility", kVolatility);
