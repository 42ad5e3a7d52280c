"""pandas transcription of the price_trend family: slope, r2 and the fitted
value of the rolling least-squares line of the mid close over its rolling
mean, against hours since the table's first row."""

from __future__ import annotations

from .feature import calculate, look_back_start, short_name, timestamp_table


def features(fmap, m, signal_time, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    mclose, cmclose = fmap[f"{em}.mclose_{n}s"], fmap[f"{em}.cmclose_{n}s"]
    ts = timestamp_table(mclose)
    time = (ts - ts.iloc[0]) / 1e9 / 3600
    ss = signal_time // (interval * m)
    r_mclose = calculate("mean", mclose, cmclose, m=m, r=ss, interpolate=True, interval=interval, limit=limit)
    slope, intercept, r2 = calculate("lr", time, time, mclose / r_mclose, cmclose / r_mclose, m=m, r=ss,
                                     interpolate=True, interval=interval, limit=limit)
    tail = f"{m}-{signal_time}-{t}"
    return {f"price_trend|slope|{tail}": slope, f"price_trend|r2|{tail}": r2,
            f"price_trend|prediction|{tail}": slope * time + intercept}


def look_back(start, m, signal_time, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    value = start - look_back_start(look_back_start(start, m, ss, False, interval), m, ss, True, interval)
    return {f"price_trend|{name}|{m}-{signal_time}-{t}": value for name in ("slope", "r2", "prediction")}
