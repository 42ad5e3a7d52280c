// funding_time: the time to the next funding, two ways; current row only.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("time0", Tail::Short);
    b.output("time1", Tail::Short);
}

const Family kFundingTime{"funding_time", {market()}, recipe, zero()};

}  // namespace

PV_FAMILY_LOOK_BACK("funding_time", kFundingTime);
