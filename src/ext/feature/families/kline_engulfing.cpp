// kline_engulfing: the share of the window's notional traded in earlier bars
// whose body (oc) or whole range (hl) the latest bar's body engulfs, rising
// minus falling, smoothed over signal_step bars.
#include "feature/family.hpp"

#include "feature/frame.hpp"

#include <limits>

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void kline_engulfing_recipe(Builder& b) {
    X open = b.merged("open"), high = b.merged("high"), low = b.merged("low"), close = b.merged("close");
    X bpq = b.merged("bpq"), spq = b.merged("spq");
    X copen = b.current("open"), cclose = b.current("close"), cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbpq, cspq});
    X pq = bpq + spq, cpq = sums[0] + sums[1];
    py::object kline_step = b.param("kline_step");
    // The notional of the kline window: its mean times its length.
    X r_pq = b.roll(RollStat::Mean, pq, cpq, b.window(kline_step)) * b.constant(kline_step);

    const long long lags = pv::feature::int64_call(kline_step);
    X up_oc, down_oc, up_hl, down_hl, cup_oc, cdown_oc, cup_hl, cdown_hl;
    if (lags >= 1) {
        // Each term: the engulfed bar's notional share, times the direction of
        // the engulfing bar, times its strict tests; one sum per direction,
        // body or range, and engulfing bar (the completed one, the current one).
        // A sum is one column however many lags it spans: the kline step may
        // reach far beyond the table.
        const std::vector<X> s = b.engulfing(pq, r_pq, open, close, high, low, {{open, close}, {copen, cclose}}, lags);
        up_oc = s[0], down_oc = s[1], up_hl = s[2], down_hl = s[3];
        cup_oc = s[4], cdown_oc = s[5], cup_hl = s[6], cdown_hl = s[7];
    } else {
        // With no lag to compare there is nothing to sum: the sums are missing like the window.
        X none = r_pq * b.constant(py::float_(std::numeric_limits<double>::quiet_NaN()));
        up_oc = down_oc = up_hl = down_hl = cup_oc = cdown_oc = cup_hl = cdown_hl = none;
    }
    const Window w = b.window(b.param("signal_step"));
    X r_up_oc = b.roll(RollStat::Mean, up_oc, cup_oc, w);
    X r_down_oc = b.roll(RollStat::Mean, down_oc, cdown_oc, w);
    X r_up_hl = b.roll(RollStat::Mean, up_hl, cup_hl, w);
    X r_down_hl = b.roll(RollStat::Mean, down_hl, cdown_hl, w);
    b.output("oc_imbalance", Tail::T, r_up_oc - r_down_oc);
    b.output("hl_imbalance", Tail::T, r_up_hl - r_down_hl);
}

const Family kKlineEngulfing{"kline_engulfing", {merge_step(), bars("kline_step"), bars("signal_step"), market()},
                             kline_engulfing_recipe, N(p("signal_step"), p("kline_step"))};

}  // namespace

PV_FAMILY(kKlineEngulfing);
