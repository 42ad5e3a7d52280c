// directional_volume: the imbalance of the notional of rising and falling bars; with a reference
// market also its imbalance and the difference.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("imbalance", Tail::T);
    if (!b.reference()) return;
    b.output("imbalance", Tail::R);
    b.output("imbalance_diff", Tail::TR);
}

const Family kDirectionalVolume{"directional_volume", {merge_step(), seconds(), trade_market(), ref_market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("directional_volume", kDirectionalVolume);
