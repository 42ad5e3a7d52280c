"""pandas transcription of the ob_volume family's table form: per book level,
the rolling mean of the per-bar bid/ask notional imbalance."""

from __future__ import annotations

from .feature import calculate, short_name


def level_notionals(fmap, em, level, n):
    """(bid, ask, current bid, current ask) notional at a book level, read in
    the family's order: level 1 multiplies best price by best quantity."""
    if level == 1:
        return [fmap[f"{em}.{side}_p_{n}s"] * fmap[f"{em}.{side}_q_{n}s"] for side in ("bid", "ask", "cbid", "cask")]
    return [fmap[f"{em}.{side}_l{level}_pq_{n}s"] for side in ("bid", "ask", "cbid", "cask")]


def ob_volume(fmap, m, signal_time, levels, em, interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    out = {}
    n = interval * m
    e = short_name(em)
    s = signal_time // (interval * m)
    for level in levels:
        bid, ask, cbid, cask = level_notionals(fmap, em, level, n)
        out[f"ob_volume|imbalance_l{level}|{m}-{signal_time}-{e}"] = calculate(
            "mean", (bid - ask) / (bid + ask), (cbid - cask) / (cbid + cask), m=m, r=s, interpolate=True,
            interval=interval, limit=limit)
    return out


features = ob_volume  # the family's transcription under the name the benchmarks look up
