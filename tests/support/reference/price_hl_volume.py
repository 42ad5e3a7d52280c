"""pandas transcription of the price_hl_volume family's table form: the
notional at the window's highest and lowest bar (by high/low and by vwap),
as imbalances."""

from __future__ import annotations

from .feature import compared_markets, rescale
from .volume_spike_ohlcv import located

READS = ["high", "low", "bq", "sq", "bpq", "spq", "chigh", "clow", "cbq", "csq", "cbpq", "cspq"]


def _imbalances(tables, ts, ts0, m, s, interval, limit):
    high, low, bq, sq, bpq, spq, chigh, clow, cbq, csq, cbpq, cspq = tables
    cbq, csq, cbpq, cspq = rescale(ts, ts0, m, [cbq, csq, cbpq, cspq], interval)
    q, pq, cq, cpq = bq + sq, bpq + spq, cbq + csq, cbpq + cspq
    vwap, cvwap = pq / q, cpq / cq
    at = lambda stat, loc, cloc: located(stat, pq, cpq, loc, cloc, m, s, interval, limit)  # noqa: E731
    hh, ll = at("maxref", high, chigh), at("minref", low, clow)
    vh, vl = at("maxref", vwap, cvwap), at("minref", vwap, cvwap)
    return (hh - ll) / (hh + ll), (vh - vl) / (vh + vl)


def price_hl_volume(fmap, m, signal_time, trade, ref="", interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    return compared_markets("price_hl_volume", ["imbalance0", "imbalance1"], _imbalances, fmap, m, signal_time,
                            trade, ref, READS, interval, limit)


features = price_hl_volume  # the family's transcription under the name the benchmarks look up
