"""pandas transcription of the price_volume_corr family: the rolling correlation
of the mid close (corr0) and of its bar change (corr1) with the log traded
notional, the current bar's notional projected to a whole bar."""

from __future__ import annotations

import numpy as np

from .feature import calculate, look_back_start, rescale, short_name, timestamp_table


def features(fmap, m, signal_time, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    g = lambda raw: fmap[f"{em}.{raw}_{n}s"]  # noqa: E731
    mclose, cmclose, bpq, spq, cbpq, cspq = g("mclose"), g("cmclose"), g("bpq"), g("spq"), g("cbpq"), g("cspq")
    cbpq, cspq = rescale(timestamp_table(mclose), mclose.index[0], m, [cbpq, cspq], interval)
    ss = signal_time // (interval * m)
    volume, cvolume = np.log(bpq + spq + 1), np.log(cbpq + cspq + 1)

    def corr(x, cx):
        return calculate("corr", x, cx, volume, cvolume, m=m, r=ss, interpolate=True, interval=interval, limit=limit)

    tail = f"{m}-{signal_time}-{t}"
    return {f"price_volume_corr|corr0|{tail}": corr(mclose, cmclose),
            f"price_volume_corr|corr1|{tail}": corr(mclose - mclose.shift(m), cmclose - mclose)}


def look_back(start, m, signal_time, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    s0 = look_back_start(start, m, ss, True, interval)
    s1 = look_back_start(look_back_start(start, m, ss, False, interval), m, 2, True, interval)
    tail = f"{m}-{signal_time}-{t}"
    return {f"price_volume_corr|corr0|{tail}": start - s0, f"price_volume_corr|corr1|{tail}": start - s1}
