// price_hl_volume: the traded notional at the window's highest-high bar
// against the lowest-low bar (imbalance0), and at the highest-vwap bar against
// the lowest-vwap bar (imbalance1); with a reference market also its own
// imbalances and the differences.
#include "feature/families/compared_markets.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

// One market's block, read in the order completed bars, current bars:
// imbalance0, imbalance1.
std::vector<X> price_hl_volume_market_block(Builder& b) {
    X high = b.merged("high"), low = b.merged("low");
    X bq = b.merged("bq"), sq = b.merged("sq"), bpq = b.merged("bpq"), spq = b.merged("spq");
    X chigh = b.current("high"), clow = b.current("low");
    X cbq = b.current("bq"), csq = b.current("sq"), cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbq, csq, cbpq, cspq});
    X q = bq + sq, pq = bpq + spq;
    X cq = sums[0] + sums[1], cpq = sums[2] + sums[3];
    // A bar without quantity has no vwap (0/0) or an infinite one: either way
    // it is not located.
    X vwap = pq / q, cvwap = cpq / cq;
    const Window w = b.window();
    X hh_volume = b.at_extreme(true, high, chigh, pq, cpq, w);
    X ll_volume = b.at_extreme(false, low, clow, pq, cpq, w);
    X vh_volume = b.at_extreme(true, vwap, cvwap, pq, cpq, w);
    X vl_volume = b.at_extreme(false, vwap, cvwap, pq, cpq, w);
    return {(hh_volume - ll_volume) / (hh_volume + ll_volume), (vh_volume - vl_volume) / (vh_volume + vl_volume)};
}

void price_hl_volume_recipe(Builder& b) {
    compared_markets(b, {"imbalance0", "imbalance1"}, price_hl_volume_market_block);
}

const Family kPriceHlVolume{"price_hl_volume", {merge_step(), seconds(), trade_market(), ref_market()},
                            price_hl_volume_recipe, C(ss())};

}  // namespace

PV_FAMILY(kPriceHlVolume);
