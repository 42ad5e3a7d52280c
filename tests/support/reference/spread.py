"""pandas transcription of the spread family's table form: the relative
bid/ask spread of the latest quotes, its rolling mean over merged bars, and
their difference."""

from __future__ import annotations

from .feature import calculate, short_name


def relative_spread(bid, ask):
    return (ask - bid) / ((bid + ask) / 2)


def spread(fmap, m, signal_time, em, interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    n = interval * m
    bid_p, ask_p, cbid_p, cask_p = [fmap[f"{em}.{p}_{n}s"] for p in ("bid_p", "ask_p", "cbid_p", "cask_p")]
    s = signal_time // (interval * m)
    spread0 = relative_spread(cbid_p.ffill(), cask_p.ffill())
    r_spread = calculate("mean", relative_spread(bid_p, ask_p), relative_spread(cbid_p, cask_p), m=m, r=s,
                         interpolate=True, interval=interval, limit=limit)
    e = short_name(em)
    return {
        f"spread|spread0|{e}": spread0,
        f"spread|spread1|{m}-{signal_time}-{e}": r_spread,
        f"spread|spread2|{m}-{signal_time}-{e}": spread0 - r_spread,
    }


features = spread  # the family's transcription under the name the benchmarks look up
