"""pandas transcription of the rsi family: the share of the window's mean gain
in its mean gain plus mean loss (rsi0), and the same from the gain per rising
bar and the loss per falling bar (rsi1)."""

from __future__ import annotations

import numpy as np

from .feature import calculate, look_back_start, short_name


def features(fmap, m, signal_step, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    g = lambda raw: fmap[f"{em}.{raw}_{n}s"]  # noqa: E731
    mopen, mclose, cmopen, cmclose = g("mopen"), g("mclose"), g("cmopen"), g("cmclose")
    ret, cret = np.log(mclose / mopen), np.log(cmclose / cmopen)
    up, down = (ret > 0).astype(np.float64), (ret < 0).astype(np.float64)
    cup, cdown = (cret > 0).astype(np.float64), (cret < 0).astype(np.float64)

    def mean(x, cx):
        return calculate("mean", x, cx, m=m, r=signal_step, interpolate=True, interval=interval, limit=limit)

    up_count, down_count = mean(up, cup), mean(down, cdown)
    total_up = mean(ret * up, cret * cup)
    total_down = -1 * mean(ret * down, cret * cdown)
    rsi0 = total_up / (total_up + total_down)
    rsi1 = (total_up / (up_count + 1e-9)) / (total_up / (up_count + 1e-9) + total_down / (down_count + 1e-9))
    return {f"rsi|rsi0|{m}-{signal_step}-{t}": rsi0, f"rsi|rsi1|{m}-{signal_step}-{t}": rsi1}


def look_back(start, m, signal_step, em, interval=10):
    t = short_name(em)
    value = start - look_back_start(start, m, signal_step, True, interval)
    return {f"rsi|rsi0|{m}-{signal_step}-{t}": value, f"rsi|rsi1|{m}-{signal_step}-{t}": value}
