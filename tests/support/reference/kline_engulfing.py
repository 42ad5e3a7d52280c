"""pandas transcription of the kline_engulfing family's table form: the share
of the window's notional in earlier bars that the latest bar's body engulfs,
rising minus falling, smoothed over the signal window.

A kline step below 1 compares no bar: the features are missing (a window of
no bar holds no statistic)."""

from __future__ import annotations

from .directional_volume import flag
from .feature import _nan_like, calculate, rescale, short_name, timestamp_table

READS = ["open", "high", "low", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq"]


def _product(ratio, *factors):
    out = ratio
    for f in factors:
        out = out * f
    return out


def kline_engulfing(fmap, m, kline_step, signal_step, em, interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    n = interval * m
    open_, high, low, close, bpq, spq, copen, cclose, cbpq, cspq = [fmap[f"{em}.{p}_{n}s"] for p in READS]
    ts, ts0 = timestamp_table(open_), open_.index[0]
    cbpq, cspq = rescale(ts, ts0, m, [cbpq, cspq], interval)
    is_up, is_down = flag(close > open_), flag(close < open_)
    is_cup, is_cdown = flag(cclose > copen), flag(cclose < copen)
    pq, cpq = bpq + spq, cbpq + cspq

    def mean(x, cx, r):
        return calculate("mean", x, cx, m=m, r=r, interpolate=True, interval=interval, limit=limit)

    r_pq = mean(pq, cpq, kline_step) * kline_step
    names = ["up_oc", "down_oc", "up_hl", "down_hl", "cup_oc", "cdown_oc", "cup_hl", "cdown_hl"]
    sums = {k: 0 for k in names} if kline_step >= 1 else {k: _nan_like(open_) for k in names}
    for i in range(int(kline_step)):
        ratio = pq.shift(i * m) / r_pq
        ho, hc, hh, hl = (x.shift(i * m) for x in (open_, close, high, low))
        f = flag
        terms = {
            "up_oc": _product(ratio, is_up, f(open_ < ho), f(open_ < hc), f(close > ho), f(close > hc)),
            "down_oc": _product(ratio, is_down, f(open_ > ho), f(open_ > hc), f(close < ho), f(close < hc)),
            "up_hl": _product(ratio, is_up, f(open_ < hl), f(close > hh)),
            "down_hl": _product(ratio, is_down, f(open_ > hh), f(close < hl)),
            "cup_oc": _product(ratio, is_cup, f(copen < ho), f(copen < hc), f(cclose > ho), f(cclose > hc)),
            "cdown_oc": _product(ratio, is_cdown, f(copen > ho), f(copen > hc), f(cclose < ho), f(cclose < hc)),
            "cup_hl": _product(ratio, is_cup, f(copen < hl), f(cclose > hh)),
            "cdown_hl": _product(ratio, is_cdown, f(copen > hh), f(cclose < hl)),
        }
        sums = {k: sums[k] + terms[k] for k in names}
    r = {k: mean(sums[k], sums["c" + k], signal_step) for k in ("up_oc", "down_oc", "up_hl", "down_hl")}
    tail = f"{m}-{kline_step}-{signal_step}-{short_name(em)}"
    return {
        f"kline_engulfing|oc_imbalance|{tail}": r["up_oc"] - r["down_oc"],
        f"kline_engulfing|hl_imbalance|{tail}": r["up_hl"] - r["down_hl"],
    }



features = kline_engulfing  # the family's transcription under the name the benchmarks look up
