"""pandas transcription of the funding_rate family: the forward-filled funding
rate, its rolling mean over merged bars, and the gap between the two."""

from __future__ import annotations

from .feature import calculate, look_back_start, short_name


def features(fmap, m, signal_time, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    rate0 = fmap[f"{em}.funding_rate"]
    rate, crate = fmap[f"{em}.funding_rate_{n}s"], fmap[f"{em}.cfunding_rate_{n}s"]
    ss = signal_time // (interval * m)
    r_rate = calculate("mean", rate, crate, m=m, r=ss, interpolate=True, interval=interval, limit=limit)
    tail = f"{m}-{signal_time}-{t}"
    return {f"funding_rate|rate0|{t}": rate0, f"funding_rate|rate1|{tail}": r_rate,
            f"funding_rate|rate2|{tail}": rate0 - r_rate}


def look_back(start, m, signal_time, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    value = start - look_back_start(start, m, ss, True, interval)
    tail = f"{m}-{signal_time}-{t}"
    return {f"funding_rate|rate0|{t}": 0, f"funding_rate|rate1|{tail}": value, f"funding_rate|rate2|{tail}": value}
