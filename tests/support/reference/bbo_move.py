"""pandas transcription of the bbo_move family's table form: the net log move
of the mid close per bar against the bar's gross mid move, and the gross move,
each as a rolling mean over merged bars."""

from __future__ import annotations

import numpy as np

from .feature import calculate, rescale, short_name, timestamp_table


def bbo_move(fmap, m, signal_time, em, interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    n = interval * m
    mclose, move, cmclose, cmove = [fmap[f"{em}.{p}_{n}s"]
                                    for p in ("mclose", "bbo_mid_move", "cmclose", "cbbo_mid_move")]
    s = signal_time // (interval * m)
    mean = lambda x, cx: calculate("mean", x, cx, m=m, r=s, interpolate=True,  # noqa: E731
                                   interval=interval, limit=limit)
    net_ratio = np.abs(np.log(mclose / mclose.shift(m))) / move
    net_cratio = np.abs(np.log(cmclose / mclose)) / cmove
    (scaled,) = rescale(timestamp_table(mclose), mclose.index[0], m, [cmove], interval)
    tail = f"{m}-{signal_time}-{short_name(em)}"
    return {
        f"bbo_move|net_ratio|{tail}": mean(net_ratio, net_cratio),
        f"bbo_move|move|{tail}": mean(move, scaled),
    }


features = bbo_move  # the family's transcription under the name the benchmarks look up
