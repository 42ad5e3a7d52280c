// price_volume_corr: the rolling correlation of the mid close (corr0) and of its bar-to-bar change
// (corr1) with the log traded notional, the current bar's notional projected to a whole bar.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void price_volume_corr_recipe(Builder& b) {
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    X bpq = b.merged("bpq"), spq = b.merged("spq"), cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbpq, cspq});
    X one = b.constant(py::int_(1));
    X volume = log(bpq + spq + one), cvolume = log(sums[0] + sums[1] + one);
    // The change between the last two completed bars' closes, and the current bar's so far.
    X mclose_diff = mclose - b.shift(mclose, b.merge_step());
    X cmclose_diff = cmclose - mclose;
    b.output("corr0", Tail::T, b.corr(mclose, volume, cmclose, cvolume, b.window()));
    b.output("corr1", Tail::T, b.corr(mclose_diff, volume, cmclose_diff, cvolume, b.window()), N(ss(), lit(2)));
}

const Family kPriceVolumeCorr{"price_volume_corr", {merge_step(), seconds(), market()},
                              price_volume_corr_recipe, C(ss())};

}  // namespace

PV_FAMILY(kPriceVolumeCorr);
