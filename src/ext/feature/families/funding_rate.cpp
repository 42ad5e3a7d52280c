// funding_rate: the funding rate now, its window mean and their difference.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("rate0", Tail::Short, {}, zero());
    b.output("rate1", Tail::T);
    b.output("rate2", Tail::T);
}

const Family kFundingRate{"funding_rate", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("funding_rate", kFundingRate);
