// count_volume: buy against sell trades over the window, by number
// (imbalance0) and by average traded value of one trade (imbalance1); with a
// reference market also its own imbalances and the differences.
#include "feature/families/compared_markets.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

// imbalance0, imbalance1
std::vector<X> count_volume_market_block(Builder& b) {
    X bc = b.merged("bc"), sc = b.merged("sc"), bpq = b.merged("bpq"), spq = b.merged("spq");
    X cbc = b.current("bc"), csc = b.current("sc"), cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbc, csc, cbpq, cspq});
    X r_bc = b.mean(bc, sums[0]);
    X r_sc = b.mean(sc, sums[1]);
    X r_bpq = b.mean(bpq, sums[2]);
    X r_spq = b.mean(spq, sums[3]);
    X imbalance0 = (r_bc - r_sc) / (r_bc + r_sc);
    // The average traded value of one buy and of one sell trade, each formed
    // twice as the engine expression names it.
    X buy = r_bpq / r_bc, sell = r_spq / r_sc;
    X buy2 = r_bpq / r_bc, sell2 = r_spq / r_sc;
    return {imbalance0, (buy - sell) / (buy2 + sell2)};
}

void count_volume_recipe(Builder& b) { compared_markets(b, {"imbalance0", "imbalance1"}, count_volume_market_block); }

const Family kCountVolume{"count_volume", {merge_step(), seconds(), trade_market(), ref_market()}, count_volume_recipe,
                          C(ss())};

}  // namespace

PV_FAMILY(kCountVolume);
