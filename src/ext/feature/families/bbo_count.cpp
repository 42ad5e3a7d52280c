// bbo_count: the imbalance of rising and falling mid-price changes over the window.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("imbalance", Tail::T);
}

const Family kBboCount{"bbo_count", {merge_step(), seconds(), market()}, recipe, N(ss(), lit(2))};

}  // namespace

PV_FAMILY_LOOK_BACK("bbo_count", kBboCount);
