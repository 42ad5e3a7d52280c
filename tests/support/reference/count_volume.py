"""pandas transcription of the count_volume family's table form: buy against
sell trades by number and by average traded value of one trade."""

from __future__ import annotations

from .feature import calculate, compared_markets, rescale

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
    return compared_markets("count_volume", ["imbalance0", "imbalance1"], _imbalances, fmap, m, signal_time, trade, ref,
                            READS, interval, limit)


features = count_volume  # the family's transcription under the name the benchmarks look up
