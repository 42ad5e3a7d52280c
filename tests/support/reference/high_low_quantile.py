"""pandas transcription of the high_low_quantile family: the rolling q-quantile
of the bar highs and the (1 - q)-quantile of the bar lows, each as the log
ratio to the price."""

from __future__ import annotations

import decimal

import numpy as np

from .feature import calculate, look_back_start, short_name


def decimals(q):
    """Decimal places of the number's text: 2 for 0.95, 5 for 1e-05, 0 for 1."""
    return max(0, -decimal.Decimal(str(q)).as_tuple().exponent)


def quantile_names(q):
    """(q_h, q_l): the quantile of the highs and 1 - q rounded to q's decimals."""
    return q, round(1 - q, decimals(q))


def features(fmap, m, signal_time, quantiles, em, interval=10, limit=0.1):
    t = short_name(em)
    n = interval * m
    price = fmap[f"{em}.price"]
    high, low = fmap[f"{em}.high_{n}s"], fmap[f"{em}.low_{n}s"]
    chigh, clow = fmap[f"{em}.chigh_{n}s"], fmap[f"{em}.clow_{n}s"]
    ss = signal_time // (interval * m)
    tail = f"{m}-{signal_time}-{t}"
    out = {}
    for q in quantiles:
        qh, ql = quantile_names(q)
        r_high = calculate("quantile", high, chigh, m=m, r=ss, interpolate=True, q=qh, interval=interval, limit=limit)
        r_low = calculate("quantile", low, clow, m=m, r=ss, interpolate=True, q=ql, interval=interval, limit=limit)
        out[f"high_low_quantile|high_{qh}|{tail}"] = np.log(r_high / price)
        out[f"high_low_quantile|low_{ql}|{tail}"] = np.log(r_low / price)
    return out


def look_back(start, m, signal_time, quantiles, em, interval=10):
    t = short_name(em)
    ss = signal_time // (interval * m)
    value = start - look_back_start(start, m, ss, True, interval)
    out = {}
    for q in quantiles:
        qh, ql = quantile_names(q)
        out[f"high_low_quantile|high_{qh}|{m}-{signal_time}-{t}"] = value
        out[f"high_low_quantile|low_{ql}|{m}-{signal_time}-{t}"] = value
    return out
