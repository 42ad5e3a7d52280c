// price_volume_corr: the correlation of mid-price moves with traded volume over the window.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("corr0", Tail::T);
    b.output("corr1", Tail::T, {}, N(ss(), lit(2)));
}

const Family kPriceVolumeCorr{"price_volume_corr", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("price_volume_corr", kPriceVolumeCorr);
