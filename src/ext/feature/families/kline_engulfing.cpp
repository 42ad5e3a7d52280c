// kline_engulfing: the share of the window's notional traded in earlier bars
// whose body (oc) or whole range (hl) the latest bar's body engulfs, rising
// minus falling, smoothed over signal_step bars.
#include "feature/family.hpp"

#include "feature/frame.hpp"

#include <limits>

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    X open = b.merged("open"), high = b.merged("high"), low = b.merged("low"), close = b.merged("close");
    X bpq = b.merged("bpq"), spq = b.merged("spq");
    X copen = b.current("open"), cclose = b.current("close"), cbpq = b.current("bpq"), cspq = b.current("spq");
    auto sums = b.rescale({cbpq, cspq});
    X is_up = close > open, is_down = close < open;
    X is_cup = cclose > copen, is_cdown = cclose < copen;
    X pq = bpq + spq, cpq = sums[0] + sums[1];
    py::object kline_step = b.param("kline_step");
    // The notional of the kline window: its mean times its length.
    X r_pq = b.roll(RollStat::Mean, pq, cpq, b.window(kline_step)) * b.constant(kline_step);

    const long long lags = pv::feature::int64_call(kline_step);
    // Each sum starts at 0 and takes one term per lag; with no lag to compare
    // there is nothing to sum, and the sums are missing like the window.
    X start = lags >= 1 ? b.constant(py::int_(0)) : r_pq * b.constant(py::float_(std::numeric_limits<double>::quiet_NaN()));
    X up_oc = start, down_oc = start, up_hl = start, down_hl = start;
    X cup_oc = start, cdown_oc = start, cup_hl = start, cdown_hl = start;
    const py::object m = b.merge_step();
    for (long long i = 0; i < lags; ++i) {
        X ratio, ho, hc, hh, hl;
        if (i == 0) {
            ratio = pq / r_pq;
            ho = open, hc = close, hh = high, hl = low;
        } else {
            py::object rows = py::int_(i) * m;
            ratio = b.shift(pq, rows) / r_pq;
            ho = b.shift(open, rows);
            hc = b.shift(close, rows);
            hh = b.shift(high, rows);
            hl = b.shift(low, rows);
        }
        // Each term: the engulfed bar's notional share, times the direction of
        // the engulfing bar (one product per direction, shared by its oc and hl
        // sums), times its strict tests, left to right.
        X up = ratio * is_up, down = ratio * is_down, cup = ratio * is_cup, cdown = ratio * is_cdown;
        auto term = [&](X t, std::initializer_list<std::pair<bool, std::pair<X, X>>> tests) {
            for (const auto& [greater, ab] : tests) t = t * (greater ? ab.first > ab.second : ab.first < ab.second);
            return t;
        };
        up_oc = up_oc + term(up, {{false, {open, ho}}, {false, {open, hc}}, {true, {close, ho}}, {true, {close, hc}}});
        down_oc = down_oc + term(down, {{true, {open, ho}}, {true, {open, hc}}, {false, {close, ho}}, {false, {close, hc}}});
        up_hl = up_hl + term(up, {{false, {open, hl}}, {true, {close, hh}}});
        down_hl = down_hl + term(down, {{true, {open, hh}}, {false, {close, hl}}});
        cup_oc = cup_oc + term(cup, {{false, {copen, ho}}, {false, {copen, hc}}, {true, {cclose, ho}}, {true, {cclose, hc}}});
        cdown_oc = cdown_oc + term(cdown, {{true, {copen, ho}}, {true, {copen, hc}}, {false, {cclose, ho}}, {false, {cclose, hc}}});
        cup_hl = cup_hl + term(cup, {{false, {copen, hl}}, {true, {cclose, hh}}});
        cdown_hl = cdown_hl + term(cdown, {{true, {copen, hh}}, {false, {cclose, hl}}});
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
                             recipe, N(p("signal_step"), p("kline_step"))};

}  // namespace

PV_FAMILY(kKlineEngulfing);
