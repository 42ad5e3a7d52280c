"""pandas transcription of the index family: the mid price over the index price
minus one, its rolling mean over merged bars, and the gap between the two."""

from __future__ import annotations

from .feature import calculate, look_back_start, short_name


def features(fmap, m, signal_time, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    price, index_price0 = fmap[f"{em}.price"], fmap[f"{em}.index_price"]
    mclose, cmclose = fmap[f"{em}.mclose_{n}s"], fmap[f"{em}.cmclose_{n}s"]
    index_price, cindex_price = fmap[f"{em}.index_price_{n}s"], fmap[f"{em}.cindex_price_{n}s"]
    ss = signal_time // (interval * m)
    basis0 = price / index_price0 - 1
    r_basis = calculate("mean", mclose / index_price - 1, cmclose / cindex_price - 1, m=m, r=ss, interpolate=True,
                        interval=interval, limit=limit)
    tail = f"{m}-{signal_time}-{t}"
    return {f"index|basis0|{t}": basis0, f"index|basis1|{tail}": r_basis, f"index|basis2|{tail}": basis0 - r_basis}


def look_back(start, m, signal_time, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    value = start - look_back_start(start, m, ss, True, interval)
    tail = f"{m}-{signal_time}-{t}"
    return {f"index|basis0|{t}": 0, f"index|basis1|{tail}": value, f"index|basis2|{tail}": value}
