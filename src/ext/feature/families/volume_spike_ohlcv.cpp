// volume_spike_ohlcv: the open, high, low, close and vwap of the window's
// largest-notional bar (the spike bar), each as the log ratio to the price;
// with a reference market also its own spike-bar vwap and the difference.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void volume_spike_ohlcv_recipe(Builder& b) {
    X price = b.price();
    X open = b.merged("open"), high = b.merged("high"), low = b.merged("low"), close = b.merged("close");
    X bq = b.merged("bq"), sq = b.merged("sq"), bpq = b.merged("bpq"), spq = b.merged("spq");
    X copen = b.current("open"), chigh = b.current("high"), clow = b.current("low"), cclose = b.current("close");
    X cbq = b.current("bq"), csq = b.current("sq"), cbpq = b.current("bpq"), cspq = b.current("spq");
    // Prices are not running sums: only the four bar sums are rescaled.
    auto sums = b.rescale({cbq, csq, cbpq, cspq});
    X q = bq + sq, pq = bpq + spq;
    X cq = sums[0] + sums[1], cpq = sums[2] + sums[3];
    // Every value is gathered at the one spike bar of the notional.
    auto spike = [&](X v, X cv) { return b.at_extreme(true, pq, cpq, v, cv, b.window()); };
    X vs_open = spike(open, copen);
    X vs_high = spike(high, chigh);
    X vs_low = spike(low, clow);
    X vs_close = spike(close, cclose);
    b.output("open", Tail::T, log(vs_open / price));
    b.output("high", Tail::T, log(vs_high / price));
    b.output("low", Tail::T, log(vs_low / price));
    b.output("close", Tail::T, log(vs_close / price));
    X vs_q = spike(q, cq);
    X vs_pq = spike(pq, cpq);
    X norm_vwap = log(vs_pq / vs_q / price);
    b.output("vwap", Tail::T, norm_vwap);
    if (!b.reference()) return;

    // The reference spike bar is located on the reference market's own notional.
    X ref_price = b.price();
    X rbq = b.merged("bq"), rsq = b.merged("sq"), rbpq = b.merged("bpq"), rspq = b.merged("spq");
    X rcbq = b.current("bq"), rcsq = b.current("sq"), rcbpq = b.current("bpq"), rcspq = b.current("spq");
    auto rsums = b.rescale({rcbq, rcsq, rcbpq, rcspq});
    X rq = rbq + rsq, rpq = rbpq + rspq;
    X rcq = rsums[0] + rsums[1], rcpq = rsums[2] + rsums[3];
    X ref_vs_q = b.at_extreme(true, rpq, rcpq, rq, rcq, b.window());
    X ref_vs_pq = b.at_extreme(true, rpq, rcpq, rpq, rcpq, b.window());
    X ref_norm_vwap = log(ref_vs_pq / ref_vs_q / ref_price);
    b.output("vwap", Tail::R, ref_norm_vwap);
    b.output("vwap_diff", Tail::TR, norm_vwap - ref_norm_vwap);
}

const Family kVolumeSpikeOhlcv{"volume_spike_ohlcv", {merge_step(), seconds(), trade_market(), ref_market()},
                               volume_spike_ohlcv_recipe, C(ss())};

}  // namespace

PV_FAMILY(kVolumeSpikeOhlcv);
