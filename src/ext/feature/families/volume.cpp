// volume: the imbalance of the windowed buy-side and sell-side traded value;
// with a reference market also its imbalance, the difference of the two and
// the ratio of the reference market's windowed traded value to the trade
// market's.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using pv::feature::recipe::Tail;

Family declare() {
    Family f("volume", {Param::MergeStep, Param::SignalTime, Param::TradeMarket, Param::RefMarket});
    auto& r = f.recipe;
    auto bpq = r.merged("bpq"), spq = r.merged("spq");
    auto cbpq = r.current("bpq"), cspq = r.current("spq");
    auto sums = r.rescale({cbpq, cspq});
    auto r_bpq = r.mean(bpq, sums[0]);
    auto r_spq = r.mean(spq, sums[1]);
    auto imbalance = (r_bpq - r_spq) / (r_bpq + r_spq);
    r.output("imbalance", Tail::T, imbalance);

    r.reference();
    auto rbpq = r.merged("bpq"), rspq = r.merged("spq");
    auto rcbpq = r.current("bpq"), rcspq = r.current("spq");
    auto rsums = r.rescale({rcbpq, rcspq});
    auto ref_r_bpq = r.mean(rbpq, rsums[0]);
    auto ref_r_spq = r.mean(rspq, rsums[1]);
    auto ref_imbalance = (ref_r_bpq - ref_r_spq) / (ref_r_bpq + ref_r_spq);
    r.output("imbalance", Tail::R, ref_imbalance);
    r.output("imbalance_diff", Tail::TR, imbalance - ref_imbalance);
    r.output("ref_trade_ratio", Tail::TR, (ref_r_bpq + ref_r_spq) / (r_bpq + r_spq));
    r.finish();
    return f;
}

const Family kVolume = declare();

}  // namespace

PV_FAMILY("volume", kVolume);
