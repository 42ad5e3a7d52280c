"""pandas transcription of the directional_volume family's table form: the
notional of rising bars against falling bars."""

from __future__ import annotations

import numpy as np

from .feature import calculate, compared_markets, rescale

READS = ["open", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq"]


def flag(cond):
    """A strict comparison as 1.0/0.0 (a comparison with NaN is 0.0)."""
    return cond.astype(np.float64)


def _imbalance(tables, ts, ts0, m, s, interval, limit):
    open_, close, bpq, spq, copen, cclose, cbpq, cspq = tables
    cbpq, cspq = rescale(ts, ts0, m, [cbpq, cspq], interval)
    is_up, is_down = flag(close > open_), flag(close < open_)
    is_cup, is_cdown = flag(cclose > copen), flag(cclose < copen)
    pq, cpq = bpq + spq, cbpq + cspq
    mean = lambda x, cx: calculate("mean", x, cx, m=m, r=s, interpolate=True,  # noqa: E731
                                   interval=interval, limit=limit)
    up, down = mean(pq * is_up, cpq * is_cup), mean(pq * is_down, cpq * is_cdown)
    return (up - down) / (up + down)


def directional_volume(fmap, m, signal_time, trade, ref="", interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    return compared_markets("directional_volume", ["imbalance"], lambda *args: [_imbalance(*args)], fmap, m,
                            signal_time, trade, ref, READS, interval, limit, ts_from=1)


features = directional_volume  # the family's transcription under the name the benchmarks look up
