"""pandas transcription of the volume_spike_ohlcv family's table form.

The spike bar of a window is the merged bar with the largest notional; its
open, high, low, close and vwap are reported as log ratios to the price.
Locating series treat +-inf as missing, as every rolling window does.
"""

from __future__ import annotations

import numpy as np

from .feature import calculate, rescale, short_name, timestamp_table


def finite(df):
    """The table with +-inf as missing: what a locating window may count."""
    return df.mask(np.isinf(df))


def located(stat, x, cx, loc, cloc, m, r, interval=10, limit=0.1):
    """x (cx inside a bar) at the bar where `loc` is most extreme ("maxref"/"minref")."""
    return calculate(stat, x, cx, finite(loc), finite(cloc), m=m, r=r, interpolate=True,
                     interval=interval, limit=limit)


def _read(fmap, em, n, names):
    return [fmap[f"{em}.{p}_{n}s"] for p in names]


def volume_spike_ohlcv(fmap, m, signal_time, trade, ref="", interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    out = {}
    n = interval * m
    t = short_name(trade)
    price = fmap[f"{trade}.price"]
    open_, high, low, close, bq, sq, bpq, spq, copen, chigh, clow, cclose, cbq, csq, cbpq, cspq = _read(
        fmap, trade, n, ["open", "high", "low", "close", "bq", "sq", "bpq", "spq",
                         "copen", "chigh", "clow", "cclose", "cbq", "csq", "cbpq", "cspq"])
    ts, ts0 = timestamp_table(price), price.index[0]
    cbq, csq, cbpq, cspq = rescale(ts, ts0, m, [cbq, csq, cbpq, cspq], interval)
    s = signal_time // (interval * m)
    q, pq, cq, cpq = bq + sq, bpq + spq, cbq + csq, cbpq + cspq

    def spike(x, cx, loc=pq, cloc=cpq):
        return located("maxref", x, cx, loc, cloc, m, s, interval, limit)

    tail = f"{m}-{signal_time}-{t}"
    for name, x, cx in (("open", open_, copen), ("high", high, chigh), ("low", low, clow), ("close", close, cclose)):
        out[f"volume_spike_ohlcv|{name}|{tail}"] = np.log(spike(x, cx) / price)
    norm_vwap = np.log(spike(pq, cpq) / spike(q, cq) / price)
    out[f"volume_spike_ohlcv|vwap|{tail}"] = norm_vwap
    if ref:
        r = short_name(ref)
        ref_price = fmap[f"{ref}.price"]
        rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq = _read(
            fmap, ref, n, ["bq", "sq", "bpq", "spq", "cbq", "csq", "cbpq", "cspq"])
        rcbq, rcsq, rcbpq, rcspq = rescale(ts, ts0, m, [rcbq, rcsq, rcbpq, rcspq], interval)
        rq, rpq, rcq, rcpq = rbq + rsq, rbpq + rspq, rcbq + rcsq, rcbpq + rcspq
        ref_norm_vwap = np.log(spike(rpq, rcpq, rpq, rcpq) / spike(rq, rcq, rpq, rcpq) / ref_price)
        out[f"volume_spike_ohlcv|vwap|{m}-{signal_time}-{r}"] = ref_norm_vwap
        out[f"volume_spike_ohlcv|vwap_diff|{tail}-{r}"] = norm_vwap - ref_norm_vwap
    return out


features = volume_spike_ohlcv  # the family's transcription under the name the benchmarks look up
