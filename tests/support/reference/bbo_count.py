"""pandas transcription of the bbo_count family's table form: the mid-price
change count on bars whose mid close rose against bars whose close fell."""

from __future__ import annotations

from .directional_volume import flag
from .feature import calculate, rescale, short_name, timestamp_table


def bbo_count(fmap, m, signal_time, em, interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    n = interval * m
    mclose, cmclose, mc, cmc = [fmap[f"{em}.{p}_{n}s"] for p in ("mclose", "cmclose", "mc", "cmc")]
    (cmc,) = rescale(timestamp_table(mclose), mclose.index[0], m, [cmc], interval)
    s = signal_time // (interval * m)
    before = mclose.shift(m)
    is_up, is_down = flag(mclose > before), flag(mclose < before)
    is_cup, is_cdown = flag(cmclose > mclose), flag(cmclose < mclose)
    mean = lambda x, cx: calculate("mean", x, cx, m=m, r=s, interpolate=True,  # noqa: E731
                                   interval=interval, limit=limit)
    up, down = mean(mc * is_up, cmc * is_cup), mean(mc * is_down, cmc * is_cdown)
    return {f"bbo_count|imbalance|{m}-{signal_time}-{short_name(em)}": (up - down) / (up + down)}


features = bbo_count  # the family's transcription under the name the benchmarks look up
