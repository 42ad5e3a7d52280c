"""pandas transcription of the volatility family: the rolling standard
deviation of the bar log returns of the trade close, and the distances from
the price to the window's highest high and lowest low over the close's
standard deviation plus a tenth of the price."""

from __future__ import annotations

import numpy as np

from .feature import calculate, look_back_start, short_name


def features(fmap, m, signal_time, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    g = lambda raw: fmap[f"{em}.{raw}_{n}s"]  # noqa: E731
    price = fmap[f"{em}.price"]
    high, low, close, chigh, clow, cclose = g("high"), g("low"), g("close"), g("chigh"), g("clow"), g("cclose")
    ss = signal_time // (interval * m)

    def roll(stat, x, cx):
        return calculate(stat, x, cx, m=m, r=ss, interpolate=True, interval=interval, limit=limit)

    close_return = np.log(close / close.shift(m))
    cclose_return = np.log(cclose / close)
    r_volatility = roll("std", close_return, cclose_return)
    r_high, r_low = roll("max", high, chigh), roll("min", low, clow)
    r_close_std = roll("std", close, cclose)
    tail = f"{m}-{signal_time}-{t}"
    return {
        f"volatility|ret_std|{tail}": r_volatility,
        f"volatility|std_norm_high|{tail}": (r_high - price) / (r_close_std + 0.1 * price),
        f"volatility|std_norm_low|{tail}": (r_low - price) / (r_close_std + 0.1 * price),
    }


def look_back(start, m, signal_time, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    ret = look_back_start(look_back_start(start, m, ss, False, interval), m, 2, True, interval)
    norm = look_back_start(start, m, ss, True, interval)
    tail = f"{m}-{signal_time}-{t}"
    return {f"volatility|ret_std|{tail}": start - ret, f"volatility|std_norm_high|{tail}": start - norm,
            f"volatility|std_norm_low|{tail}": start - norm}
