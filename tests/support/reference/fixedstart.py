"""pandas transcription of the fixedstart family: open, high and low of the last
completed and of the current merged bar against the price, and the buy/sell
notional imbalance of each bar and of both together."""

from __future__ import annotations

import numpy as np

from .feature import look_back_start, short_name


def features(fmap, m, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    g = lambda raw: fmap[f"{em}.{raw}_{n}s"]  # noqa: E731
    price = fmap[f"{em}.price"]
    open_, high, low = g("open"), g("high"), g("low")
    copen, chigh, clow = g("copen"), g("chigh"), g("clow")
    bpq, spq, cbpq, cspq = g("bpq"), g("spq"), g("cbpq"), g("cspq")
    k = lambda name: f"fixedstart|{name}|{m}-{t}"  # noqa: E731
    return {
        k("open0"): np.log(open_ / price),
        k("open1"): np.log(copen / price),
        k("high0"): np.log(high / price),
        k("high1"): np.log(chigh / price),
        k("low0"): np.log(low / price),
        k("low1"): np.log(clow / price),
        k("imbalance0"): (bpq - spq) / (bpq + spq),
        k("imbalance1"): (cbpq - cspq) / (cbpq + cspq),
        k("imbalance2"): (((bpq + cbpq) - spq) - cspq) / (((bpq + cbpq) + spq) + cspq),
    }


def look_back(start, m, em, interval=10):
    t = short_name(em)
    s0 = start - look_back_start(start, m, 1, True, interval)
    s1 = start - look_back_start(start, m, 0, True, interval)
    names = ["open0", "open1", "high0", "high1", "low0", "low1", "imbalance0", "imbalance1", "imbalance2"]
    return {f"fixedstart|{name}|{m}-{t}": (s0 if name.endswith("0") else s1) for name in names}
