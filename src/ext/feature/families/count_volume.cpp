// count_volume: buy against sell trades over the window, by number
// (imbalance0) and by average traded value of one trade (imbalance1); with a
// reference market also its own imbalances and the differences.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

struct Imbalances {
    X imbalance0, imbalance1;
};

Imbalances market_block(Builder& b) {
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

void recipe(Builder& b) {
    const Imbalances t = market_block(b);
    b.output("imbalance0", Tail::T, t.imbalance0);
    b.output("imbalance1", Tail::T, t.imbalance1);
    if (!b.reference()) return;
    const Imbalances r = market_block(b);
    b.output("imbalance0", Tail::R, r.imbalance0);
    b.output("imbalance1", Tail::R, r.imbalance1);
    b.output("imbalance0_diff", Tail::TR, t.imbalance0 - r.imbalance0);
    b.output("imbalance1_diff", Tail::TR, t.imbalance1 - r.imbalance1);
}

const Family kCountVolume{"count_volume", {merge_step(), seconds(), trade_market(), ref_market()}, recipe,
                          C(ss())};

}  // namespace

PV_FAMILY("count_volume", kCountVolume);
