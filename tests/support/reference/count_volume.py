"""pandas transcription of the count_volume family's table form: buy against
sell trades by number and by average traded value of one trade."""

from __future__ import annotations

from .feature import calculate, rescale, short_name, timestamp_table

READS = ["bc", "sc", "bpq", "spq", "cbc", "csc", "cbpq", "cspq"]


def _imbalances(tables, ts, ts0, m, s, interval, limit):
    bc, sc, bpq, spq, cbc, csc, cbpq, cspq = tables
    cbc, csc, cbpq, cspq = rescale(ts, ts0, m, [cbc, csc, cbpq, cspq], interval)
    mean = lambda x, cx: calculate("mean", x, cx, m=m, r=s, interpolate=True,  # noqa: E731
                                   interval=interval, limit=limit)
    r_bc, r_sc, r_bpq, r_spq = mean(bc, cbc), mean(sc, csc), mean(bpq, cbpq), mean(spq, cspq)
    imb0 = (r_bc - r_sc) / (r_bc + r_sc)
    imb1 = (r_bpq / r_bc - r_spq / r_sc) / (r_bpq / r_bc + r_spq / r_sc)
    return imb0, imb1


def count_volume(fmap, m, signal_time, trade, ref="", interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    out = {}
    n = interval * m
    tables = [fmap[f"{trade}.{p}_{n}s"] for p in READS]
    ts, ts0 = timestamp_table(tables[0]), tables[0].index[0]
    s = signal_time // (interval * m)
    imb0, imb1 = _imbalances(tables, ts, ts0, m, s, interval, limit)
    tail = f"{m}-{signal_time}-{short_name(trade)}"
    out[f"count_volume|imbalance0|{tail}"] = imb0
    out[f"count_volume|imbalance1|{tail}"] = imb1
    if ref:
        r = short_name(ref)
        rimb0, rimb1 = _imbalances([fmap[f"{ref}.{p}_{n}s"] for p in READS], ts, ts0, m, s, interval, limit)
        out[f"count_volume|imbalance0|{m}-{signal_time}-{r}"] = rimb0
        out[f"count_volume|imbalance1|{m}-{signal_time}-{r}"] = rimb1
        out[f"count_volume|imbalance0_diff|{tail}-{r}"] = imb0 - rimb0
        out[f"count_volume|imbalance1_diff|{tail}-{r}"] = imb1 - rimb1
    return out


features = count_volume  # the family's transcription under the name the benchmarks look up
