"""pandas transcription of the price_move_range family: the mean mid-price bar
range over the price (range0) and the mean price change per bar over that
range (range1)."""

from __future__ import annotations

from .feature import calculate, look_back_start, short_name


def features(fmap, m, signal_time, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    price = fmap[f"{em}.price"]
    mhigh, mlow = fmap[f"{em}.mhigh_{n}s"], fmap[f"{em}.mlow_{n}s"]
    cmhigh, cmlow = fmap[f"{em}.cmhigh_{n}s"], fmap[f"{em}.cmlow_{n}s"]
    ss = signal_time // (interval * m)
    price_diff = (price - price.shift(m * ss)) / ss
    r_range = calculate("mean", mhigh - mlow, cmhigh - cmlow, m=m, r=ss, interpolate=True, interval=interval,
                        limit=limit)
    tail = f"{m}-{signal_time}-{t}"
    return {f"price_move_range|range0|{tail}": r_range / price, f"price_move_range|range1|{tail}": price_diff / r_range}


def look_back(start, m, signal_time, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    s0 = look_back_start(start, m, ss, True, interval)
    s1 = min(s0, look_back_start(start, 1, m * ss + 1, True, interval))
    tail = f"{m}-{signal_time}-{t}"
    return {f"price_move_range|range0|{tail}": start - s0, f"price_move_range|range1|{tail}": start - s1}
