"""pandas transcription of the bbo_idq family's table form: the rolling means
of the best-level queue changes of the bid and of the ask, as an imbalance."""

from __future__ import annotations

from .feature import calculate, rescale, short_name, timestamp_table


def bbo_idq(fmap, m, signal_time, em, interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    n = interval * m
    bid, ask, cbid, cask = [fmap[f"{em}.{p}_{n}s"] for p in ("bid_idq", "ask_idq", "cbid_idq", "cask_idq")]
    cbid, cask = rescale(timestamp_table(bid), bid.index[0], m, [cbid, cask], interval)
    s = signal_time // (interval * m)
    mean = lambda x, cx: calculate("mean", x, cx, m=m, r=s, interpolate=True,  # noqa: E731
                                   interval=interval, limit=limit)
    rb, ra = mean(bid, cbid), mean(ask, cask)
    return {f"bbo_idq|imbalance|{m}-{signal_time}-{short_name(em)}": (rb - ra) / (rb.abs() + ra.abs())}


features = bbo_idq  # the family's transcription under the name the benchmarks look up
