"""pandas transcription of the price_hl_volume family's table form: the
notional at the window's highest and lowest bar (by high/low and by vwap),
as imbalances."""

from __future__ import annotations

from .feature import rescale, short_name, timestamp_table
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
    out = {}
    n = interval * m
    tables = [fmap[f"{trade}.{p}_{n}s"] for p in READS]
    ts, ts0 = timestamp_table(tables[0]), tables[0].index[0]
    s = signal_time // (interval * m)
    imb0, imb1 = _imbalances(tables, ts, ts0, m, s, interval, limit)
    tail = f"{m}-{signal_time}-{short_name(trade)}"
    out[f"price_hl_volume|imbalance0|{tail}"] = imb0
    out[f"price_hl_volume|imbalance1|{tail}"] = imb1
    if ref:
        r = short_name(ref)
        rimb0, rimb1 = _imbalances([fmap[f"{ref}.{p}_{n}s"] for p in READS], ts, ts0, m, s, interval, limit)
        out[f"price_hl_volume|imbalance0|{m}-{signal_time}-{r}"] = rimb0
        out[f"price_hl_volume|imbalance1|{m}-{signal_time}-{r}"] = rimb1
        out[f"price_hl_volume|imbalance0_diff|{tail}-{r}"] = imb0 - rimb0
        out[f"price_hl_volume|imbalance1_diff|{tail}-{r}"] = imb1 - rimb1
    return out


features = price_hl_volume  # the family's transcription under the name the benchmarks look up
