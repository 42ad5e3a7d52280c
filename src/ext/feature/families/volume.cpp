// volume: the imbalance of the windowed buy-side and sell-side traded value;
// with a reference market also its imbalance, the difference of the two and
// the ratio of the reference market's windowed traded value to the trade
// market's.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;

struct VolumeMarket {
    X r_bpq, r_spq, imbalance;
};

VolumeMarket volume_market_block(Builder& b) {
    X bpq = b.merged("bpq"), spq = b.merged("spq");
    X cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbpq, cspq});
    VolumeMarket out;
    out.r_bpq = b.mean(bpq, sums[0]);
    out.r_spq = b.mean(spq, sums[1]);
    out.imbalance = (out.r_bpq - out.r_spq) / (out.r_bpq + out.r_spq);
    return out;
}

void volume_recipe(Builder& b) {
    const VolumeMarket t = volume_market_block(b);
    b.output("imbalance", Tail::T, t.imbalance);
    if (!b.reference()) return;
    const VolumeMarket r = volume_market_block(b);
    b.output("imbalance", Tail::R, r.imbalance);
    b.output("imbalance_diff", Tail::TR, t.imbalance - r.imbalance);
    b.output("ref_trade_ratio", Tail::TR, (r.r_bpq + r.r_spq) / (t.r_bpq + t.r_spq));
}

const Family kVolume{"volume", {merge_step(), seconds(), trade_market(), ref_market()}, volume_recipe, lb::C(lb::ss())};

}  // namespace

PV_FAMILY(kVolume);
