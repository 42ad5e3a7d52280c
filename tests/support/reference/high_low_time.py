"""pandas transcription of the high_low_time family: the age of the window's
highest high and lowest low as a fraction of the window, their decay
difference, and each age over its own rolling mean."""

from __future__ import annotations

import numpy as np

from .feature import calculate, look_back_start, short_name, timestamp_table


def features(fmap, m, signal_time, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    high, low = fmap[f"{em}.high_{n}s"], fmap[f"{em}.low_{n}s"]
    chigh, clow = fmap[f"{em}.chigh_{n}s"], fmap[f"{em}.clow_{n}s"]
    ts = timestamp_table(high)
    ss = signal_time // (interval * m)

    def roll(stat, x, cx=None):
        return calculate(stat, x, cx, m=m, r=ss, interpolate=True, interval=interval, limit=limit)

    r_high_time = (ts - roll("maxtime", high, chigh)) / 1e9 / signal_time
    r_low_time = (ts - roll("mintime", low, clow)) / 1e9 / signal_time
    diff = np.exp(-r_high_time) - np.exp(-r_low_time)
    tail = f"{m}-{signal_time}-{t}"
    return {
        f"high_low_time|high_time0|{tail}": r_high_time,
        f"high_low_time|low_time0|{tail}": r_low_time,
        f"high_low_time|high_low_time_diff|{tail}": diff,
        f"high_low_time|high_time1|{tail}": r_high_time / roll("mean", r_high_time),
        f"high_low_time|low_time1|{tail}": r_low_time / roll("mean", r_low_time),
    }


def look_back(start, m, signal_time, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    c = look_back_start(start, m, ss, True, interval)
    cc = look_back_start(look_back_start(start, m, ss, False, interval), m, ss, True, interval)
    tail = f"{m}-{signal_time}-{t}"
    out = {f"high_low_time|{name}|{tail}": start - c for name in ("high_time0", "low_time0", "high_low_time_diff")}
    out.update({f"high_low_time|{name}|{tail}": start - min(c, cc) for name in ("high_time1", "low_time1")})
    return out
