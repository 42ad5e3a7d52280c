// count_volume: the imbalances of buy and sell trade counts and of their average sizes; with a
// reference market also its imbalances and the differences.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("imbalance0", Tail::T);
    b.output("imbalance1", Tail::T);
    if (!b.reference()) return;
    b.output("imbalance0", Tail::R);
    b.output("imbalance1", Tail::R);
    b.output("imbalance0_diff", Tail::TR);
    b.output("imbalance1_diff", Tail::TR);
}

const Family kCountVolume{"count_volume", {merge_step(), seconds(), trade_market(), ref_market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("count_volume", kCountVolume);
