// directional_volume: the traded notional of rising bars (close above open)
// against falling bars over the window, as one imbalance; with a reference
// market also its own imbalance and the difference.
#include "feature/families/compared_markets.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

std::vector<X> directional_volume_market_block(Builder& b) {
    X open = b.merged("open"), close = b.merged("close"), bpq = b.merged("bpq"), spq = b.merged("spq");
    X copen = b.current("open"), cclose = b.current("close"), cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbpq, cspq});
    // Strict tests: a bar whose close equals its open (or lacks either) is
    // neither rising nor falling.
    X is_up = close > open, is_down = close < open;
    X is_cup = cclose > copen, is_cdown = cclose < copen;
    X pq = bpq + spq, cpq = sums[0] + sums[1];
    X up_pq = b.mean(pq * is_up, cpq * is_cup);
    X down_pq = b.mean(pq * is_down, cpq * is_cdown);
    return {(up_pq - down_pq) / (up_pq + down_pq)};
}

void directional_volume_recipe(Builder& b) { compared_markets(b, {"imbalance"}, directional_volume_market_block); }

const Family kDirectionalVolume{"directional_volume", {merge_step(), seconds(), trade_market(), ref_market()},
                                directional_volume_recipe, C(ss())};

}  // namespace

PV_FAMILY(kDirectionalVolume);
