// high_low_time: how long ago the window's high and low were reached, and their smoothed forms.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("high_time0", Tail::T);
    b.output("low_time0", Tail::T);
    b.output("high_low_time_diff", Tail::T);
    b.output("high_time1", Tail::T, {}, max(C(ss()), N(ss(), ss())));
    b.output("low_time1", Tail::T, {}, max(C(ss()), N(ss(), ss())));
}

const Family kHighLowTime{"high_low_time", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("high_low_time", kHighLowTime);
