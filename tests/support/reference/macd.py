"""pandas transcription of the macd family: the MACD line, its signal line and
the histogram of exponentially weighted means of the mid close, each over the
price."""

from __future__ import annotations

from .feature import calculate, look_back_start, short_name


def features(fmap, m, fast_step, slow_step, signal_step, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    price = fmap[f"{em}.price"]
    mclose, cmclose = fmap[f"{em}.mclose_{n}s"], fmap[f"{em}.cmclose_{n}s"]

    def ewm(x, cx, step):
        return calculate("ewm", x, cx, m=m, r=step, interpolate=True, interval=interval, limit=limit)

    macd = ewm(mclose, cmclose, fast_step) - ewm(mclose, cmclose, slow_step)
    signal = ewm(macd, None, signal_step)
    tail = f"{m}-{fast_step}-{slow_step}-{signal_step}-{t}"
    return {f"macd|macd0|{tail}": macd / price, f"macd|macd1|{tail}": signal / price,
            f"macd|macd2|{tail}": (macd - signal) / price}


def look_back(start, m, fast_step, slow_step, signal_step, em, interval=10):
    t = short_name(em)
    w = slow_step if slow_step > fast_step else fast_step
    s0 = look_back_start(start, m, w, True, interval)
    s1 = look_back_start(look_back_start(start, m, signal_step, False, interval), m, w, True, interval)
    tail = f"{m}-{fast_step}-{slow_step}-{signal_step}-{t}"
    return {f"macd|macd0|{tail}": start - s0, f"macd|macd1|{tail}": start - s1,
            f"macd|macd2|{tail}": start - min(s0, s1)}
