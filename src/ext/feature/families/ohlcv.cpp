// ohlcv: the windowed mean open, highest high, lowest low and volume-weighted
// average price of merged trade bars, each as the log ratio to the price; with
// a reference market also its vwap and the difference of the two.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;

struct OhlcvMarket {
    X open, high, low, vwap;  // log ratios to the price (open/high/low: trade market only)
};

// One market's block, read in the order price, completed bars, current bars.
// Prices are not running sums: only the four bar sums are rescaled.
OhlcvMarket ohlcv_market_block(Builder& b, bool with_prices) {
    X price = b.price();
    X open, high, low, copen, chigh, clow;
    if (with_prices) open = b.merged("open"), high = b.merged("high"), low = b.merged("low");
    X bq = b.merged("bq"), sq = b.merged("sq"), bpq = b.merged("bpq"), spq = b.merged("spq");
    if (with_prices) copen = b.current("open"), chigh = b.current("high"), clow = b.current("low");
    X cbq = b.current("bq"), csq = b.current("sq"), cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbq, csq, cbpq, cspq});
    OhlcvMarket out;
    if (with_prices) {
        out.open = log(b.mean(open, copen) / price);
        out.high = log(b.max(high, chigh) / price);
        out.low = log(b.min(low, clow) / price);
    }
    X r_q = b.mean(bq + sq, sums[0] + sums[1]);
    X r_pq = b.mean(bpq + spq, sums[2] + sums[3]);
    out.vwap = log(r_pq / r_q / price);
    return out;
}

void ohlcv_recipe(Builder& b) {
    const OhlcvMarket t = ohlcv_market_block(b, true);
    b.output("open", Tail::T, t.open);
    b.output("high", Tail::T, t.high);
    b.output("low", Tail::T, t.low);
    b.output("vwap", Tail::T, t.vwap);
    if (!b.reference()) return;
    const OhlcvMarket r = ohlcv_market_block(b, false);
    b.output("vwap", Tail::R, r.vwap);
    b.output("vwap_diff", Tail::TR, t.vwap - r.vwap);
}

const Family kOhlcv{"ohlcv", {merge_step(), seconds(), trade_market(), ref_market()}, ohlcv_recipe, lb::C(lb::ss())};

}  // namespace

PV_FAMILY(kOhlcv);
