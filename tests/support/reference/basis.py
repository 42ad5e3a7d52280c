"""pandas transcription of the basis family: the trade market's mid price over
the reference market's minus one, its rolling mean over merged bars, and the
gap between the two."""

from __future__ import annotations

from .feature import calculate, look_back_start, short_name


def features(fmap, m, signal_time, trade, ref, interval=10, limit=0.1):
    t, r = short_name(trade), short_name(ref)
    n = interval * m
    price, ref_price = fmap[f"{trade}.price"], fmap[f"{ref}.price"]
    mclose, cmclose = fmap[f"{trade}.mclose_{n}s"], fmap[f"{trade}.cmclose_{n}s"]
    ref_mclose, ref_cmclose = fmap[f"{ref}.mclose_{n}s"], fmap[f"{ref}.cmclose_{n}s"]
    ss = signal_time // (interval * m)
    basis0 = price / ref_price - 1
    r_basis = calculate("mean", mclose / ref_mclose - 1, cmclose / ref_cmclose - 1, m=m, r=ss, interpolate=True,
                        interval=interval, limit=limit)
    tail = f"{m}-{signal_time}-{t}-{r}"
    return {f"basis|basis0|{t}-{r}": basis0, f"basis|basis1|{tail}": r_basis, f"basis|basis2|{tail}": basis0 - r_basis}


def look_back(start, m, signal_time, trade, ref="", interval=10):
    t, r = short_name(trade), short_name(ref)
    ss = signal_time // (interval * m)
    value = start - look_back_start(start, m, ss, True, interval)
    tail = f"{m}-{signal_time}-{t}-{r}"
    return {f"basis|basis0|{t}-{r}": 0, f"basis|basis1|{tail}": value, f"basis|basis2|{tail}": value}
