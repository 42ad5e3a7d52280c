// ohlcv: the windowed mean open, highest high, lowest low and volume-weighted
// average price of merged trade bars, each as the log ratio to the price; with
// a reference market also its vwap and the difference of the two.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using pv::feature::recipe::Tail;

Family declare() {
    Family f("ohlcv", {Param::MergeStep, Param::SignalTime, Param::TradeMarket, Param::RefMarket});
    auto& r = f.recipe;
    auto price = r.price();
    auto open = r.merged("open"), high = r.merged("high"), low = r.merged("low");
    auto bq = r.merged("bq"), sq = r.merged("sq"), bpq = r.merged("bpq"), spq = r.merged("spq");
    auto copen = r.current("open"), chigh = r.current("high"), clow = r.current("low");
    auto cbq = r.current("bq"), csq = r.current("sq"), cbpq = r.current("bpq"), cspq = r.current("spq");
    // Prices are not running sums: only the four bar sums are rescaled.
    auto sums = r.rescale({cbq, csq, cbpq, cspq});
    r.output("open", Tail::T, log(r.mean(open, copen) / price));
    r.output("high", Tail::T, log(r.max(high, chigh) / price));
    r.output("low", Tail::T, log(r.min(low, clow) / price));
    auto r_q = r.mean(bq + sq, sums[0] + sums[1]);
    auto r_pq = r.mean(bpq + spq, sums[2] + sums[3]);
    auto norm_vwap = log(r_pq / r_q / price);
    r.output("vwap", Tail::T, norm_vwap);

    r.reference();
    auto ref_price = r.price();
    auto rbq = r.merged("bq"), rsq = r.merged("sq"), rbpq = r.merged("bpq"), rspq = r.merged("spq");
    auto rcbq = r.current("bq"), rcsq = r.current("sq"), rcbpq = r.current("bpq"), rcspq = r.current("spq");
    auto rsums = r.rescale({rcbq, rcsq, rcbpq, rcspq});
    auto ref_r_q = r.mean(rbq + rsq, rsums[0] + rsums[1]);
    auto ref_r_pq = r.mean(rbpq + rspq, rsums[2] + rsums[3]);
    auto ref_norm_vwap = log(ref_r_pq / ref_r_q / ref_price);
    r.output("vwap", Tail::R, ref_norm_vwap);
    r.output("vwap_diff", Tail::TR, norm_vwap - ref_norm_vwap);
    r.finish();
    return f;
}

const Family kOhlcv = declare();

}  // namespace

PV_FAMILY("ohlcv", kOhlcv);
