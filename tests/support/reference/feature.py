"""pandas transcription of the rolling statistics, merged-interval bars, the
current-bar rescaling and the ohlcv and volume families.

Written as whole-table pandas operations in the calculators' order: this is the
oracle of the feature tests and the baseline of the feature benchmarks. The
decided repairs are part of it: a window of 0 bars gives all-NaN tables (ewm's
centre of mass 0 is no window: it is the bar value itself), and the variance
behind "std" is clamped at 0.
"""

from __future__ import annotations

import math
from collections import deque

import numpy as np
import pandas as pd

from .kernels import rolling_weighted_quantile

SHORT_NAMES = {"Binance": "Bi", "Bybit": "By", "Okex": "Ok", "LinearSwap": "Sw", "Spot": "Sp"}

AGG_TYPES = {
    "first": ["open", "mopen"],
    "max": ["high", "mhigh"],
    "min": ["low", "mlow"],
    "sum": ["bc", "sc", "bq", "sq", "bpq", "spq", "bid_idq", "ask_idq", "mc", "bbo_mid_move"],
}


def agg_type(raw):
    for agg, names in AGG_TYPES.items():
        if raw in names:
            return agg
    return "last"


def short_name(exchange_market):
    exchange, market = exchange_market.split("_")
    return SHORT_NAMES[exchange] + "_" + SHORT_NAMES[market]


# ---------------------------------------------------------------- bar geometry


def start_idx(index, m, interval=10):
    t0 = index[0]
    return m - int(((t0 / 1e9 / interval - 1) % m) + 1)


def interval_num(index, m, interval=10):
    return ((index.values / 1e9 / interval - 1) / m).astype(np.int64)


def elapsed_fraction(index, m, interval=10):
    return (index.values / 1e9 / interval % m) / m


def min_periods(r, limit=0.1):
    return int(np.ceil(r * (1 - limit)))


# ---------------------------------------------------------------- merged bars


def merged_bars(cdf, agg, m, interval=10):
    """(completed-bar table, current-bar table) of one dump-interval table."""
    index = cdf.index
    stamps = index.values
    num1 = ((stamps / 1e9 / interval - 1) / m).astype(np.int64)
    num2 = (stamps / 1e9 / interval / m).astype(np.int64) - 1
    grouped = cdf.groupby(num1)
    if agg in ("first", "max", "min", "last"):
        res = getattr(grouped, agg)(min_count=1)
    else:
        res = grouped.sum(min_count=1)
    new_df = res.reindex(num2)
    new_df.index = index
    new_df.columns = cdf.columns

    si = start_idx(index, m, interval)
    if agg == "first":
        count = cdf.notna().astype(np.int64).groupby(num1).transform("cumsum")
        new_cdf = cdf.groupby(num1).transform("first").mask(count == 0)
    elif agg in ("max", "min"):
        new_cdf = cdf.groupby(num1).transform("cum" + agg).groupby(num1).transform("ffill")
    elif agg == "last":
        new_cdf = cdf.groupby(num1).transform("ffill")
    else:
        new_cdf = cdf.groupby(num1).transform("cumsum")
    new_cdf = new_cdf.astype(np.float64)
    new_cdf.iloc[si::m] = new_df.iloc[si::m].values
    return new_df, new_cdf


def rescale(ts, ts0, m, features, interval=10):
    """Running bar sums divided by the elapsed bar fraction."""
    length = m * interval * 1e9
    norm_ts = ts - (ts0 // length) * length
    factor = norm_ts / length - ((norm_ts - 1) // length)
    return [f / factor for f in features]


def timestamp_table(df):
    return pd.DataFrame(
        np.repeat(df.index.values.astype(np.int64)[:, None], df.shape[1], axis=1),
        index=df.index,
        columns=df.columns,
    )


# ---------------------------------------------------------------- rolling statistics


def find_rolling_extreme_position(values, rolling_step, min_periods, sign):
    n = len(values)
    position = np.full(n, -1, dtype=np.int64)
    dq = deque()
    valid = 0
    for i in range(n):
        while dq and dq[0] <= i - rolling_step:
            dq.popleft()
        if not np.isnan(values[i]):
            valid += 1
            while dq and sign * values[dq[-1]] < sign * values[i]:
                dq.pop()
            dq.append(i)
        if i >= rolling_step and not np.isnan(values[i - rolling_step]):
            valid -= 1
        if valid >= min_periods:
            position[i] = dq[0]
    return position


def _nan_like(df):
    return pd.DataFrame(np.nan, index=df.index, columns=df.columns)


def without_interpolate(stat, df, m, r, q=None, interval=10, limit=0.1):
    new_df = _nan_like(df)
    if r == 0 and stat != "ewm":  # ewm's r is a centre of mass: 0 is the bar value itself
        return new_df
    minp = min_periods(r, limit)
    si = start_idx(df.index, m, interval)
    bars = df.iloc[si::m]
    if stat == "ewm":
        res = bars.ewm(r, adjust=False).mean()
    elif stat in ("mean", "max", "min"):
        res = getattr(bars.rolling(r, min_periods=minp), stat)()
    elif stat == "quantile":
        res = bars.rolling(r, min_periods=minp).quantile(q)
    else:
        sign = 1 if stat[:3] == "max" else -1
        res = pd.DataFrame(np.nan, index=bars.index, columns=bars.columns)
        stamps = bars.index.values.astype(np.float64)
        for i in range(bars.shape[1]):
            pos = find_rolling_extreme_position(bars.iloc[:, i].values, r, minp, sign)
            res.iloc[:, i] = np.where(pos >= 0, stamps[np.maximum(pos, 0)], np.nan)
    new_df.iloc[si::m] = res.values
    if m > 1:
        new_df = new_df.ffill(limit=min(m - 1, len(new_df)))  # a limit past the rows is the same
    return new_df


def with_interpolate(stat, df, cdf, new_df, m, r, q=None, interval=10, limit=0.1):
    if r == 0 and stat != "ewm":
        return _nan_like(df)
    minp = min_periods(r, limit)
    si = start_idx(df.index, m, interval)
    num = interval_num(df.index, m, interval)
    frac = elapsed_fraction(df.index, m, interval)
    if stat == "ewm":
        w = 1 / (r + 1) * frac
        new_cdf = new_df.multiply(1 - w, axis=0) + cdf.multiply(w, axis=0)
    elif stat == "mean":
        lagged = _nan_like(df)
        lagged.iloc[si::m] = df.iloc[si::m].shift(r - 1).values
        if m > 1:
            lagged = lagged.ffill(limit=min(m - 1, len(lagged)))
        new_cdf = (new_df * r + (cdf - lagged).multiply(frac, axis=0)) / r
    elif stat in ("max", "min"):
        x = cdf.groupby(num).transform("cum" + stat).groupby(num).transform("ffill")
        cond = (x > new_df) if stat == "max" else (x < new_df)
        new_cdf = new_df.mask(x.isna() | cond, x)
    elif stat == "quantile":
        values = rolling_weighted_quantile(df.values, cdf.values, m, r, q, minp, si)
        new_cdf = pd.DataFrame(values, index=df.index, columns=df.columns)
    else:
        ts = timestamp_table(df)
        rsm = calculate(stat[:3], df, cdf, m=m, r=r, interpolate=True, interval=interval, limit=limit)
        marked = rsm.ffill().diff() == 0
        t = ts.mask(marked).astype(np.float64)
        t.iloc[si::m] = new_df.iloc[si::m].values
        new_cdf = t.ffill().mask(rsm.isna())
    new_cdf = new_cdf.astype(np.float64)
    new_cdf.iloc[si::m] = new_df.iloc[si::m].values
    return new_cdf


def derived(stat, df, ref_df, cdf, ref_cdf, m, r, interpolate, interval=10, limit=0.1):
    def mean(a, ca):
        return calculate("mean", a, ca, m=m, r=r, interpolate=interpolate, interval=interval, limit=limit)

    if stat == "std":
        m1 = mean(df, cdf)
        m2 = mean(df * df, cdf * cdf)
        return (m2 - m1 * m1).clip(lower=0.0) ** 0.5
    if stat in ("lr", "corr"):
        c = df.isna() | ref_df.isna()
        df, ref_df = df.mask(c), ref_df.mask(c)
        c2 = cdf.isna() | ref_cdf.isna()
        cdf, ref_cdf = cdf.mask(c2), ref_cdf.mask(c2)
        mx, my = mean(df, cdf), mean(ref_df, ref_cdf)
        mxx, myy = mean(df * df, cdf * cdf), mean(ref_df * ref_df, ref_cdf * ref_cdf)
        mxy = mean(df * ref_df, cdf * ref_cdf)
        cov, vx, vy = mxy - mx * my, mxx - mx * mx, myy - my * my
        if stat == "lr":
            slope = cov / vx
            return slope, my - slope * mx, cov * cov / (vx * vy)
        return cov / (vx * vy) ** 0.5
    rst = calculate(stat[:3] + "time", ref_df, ref_cdf, m=m, r=r, interpolate=interpolate,
                    interval=interval, limit=limit)
    si = start_idx(df.index, m, interval)
    result = _nan_like(df)
    for i, symbol in enumerate(df.columns):
        valid = rst[symbol].notna().values
        located = rst[symbol].values[valid].astype(np.int64)
        values = np.full(len(df), np.nan)
        values[valid] = df[symbol].loc[located].values
        if interpolate:
            cvalues = np.full(len(df), np.nan)
            cvalues[valid] = cdf[symbol].loc[located].values
            cvalues[si::m] = values[si::m]
            result.iloc[:, i] = cvalues
        else:
            result.iloc[:, i] = values
    return result


def calculate(stat, df, cdf=None, ref_df=None, ref_cdf=None, *, m, r, interpolate, q=None,
              interval=10, limit=0.1):
    """The rolling statistic `stat` as the calculator computes it."""
    cdf = df if cdf is None else cdf
    ref_cdf = ref_df if ref_cdf is None else ref_cdf
    if stat in ("ewm", "mean", "max", "min", "quantile", "maxtime", "mintime"):
        new_df = without_interpolate(stat, df, m, r, q, interval, limit)
        if interpolate:
            return with_interpolate(stat, df, cdf, new_df, m, r, q, interval, limit)
        return new_df
    return derived(stat, df, ref_df, cdf, ref_cdf, m, r, interpolate, interval, limit)


# ---------------------------------------------------------------- families


def ohlcv(features_map, m, signal_time, trade, ref="", interval=10, limit=0.1):
    """The ohlcv features as an ordered dict (the map is not changed)."""
    out = {}
    n = interval * m
    s = signal_time // (interval * m)
    t = short_name(trade)
    g = lambda em, p: features_map[f"{em}.{p}_{n}s"]  # noqa: E731
    price = features_map[f"{trade}.price"]
    ts = timestamp_table(price)
    ts0 = price.index[0]
    cbq, csq, cbpq, cspq = rescale(ts, ts0, m, [g(trade, "cbq"), g(trade, "csq"), g(trade, "cbpq"),
                                                g(trade, "cspq")], interval)
    roll = lambda stat, x, cx: calculate(stat, x, cx, m=m, r=s, interpolate=True,  # noqa: E731
                                         interval=interval, limit=limit)
    tail = f"{m}-{signal_time}-{t}"
    out[f"ohlcv|open|{tail}"] = np.log(roll("mean", g(trade, "open"), g(trade, "copen")) / price)
    out[f"ohlcv|high|{tail}"] = np.log(roll("max", g(trade, "high"), g(trade, "chigh")) / price)
    out[f"ohlcv|low|{tail}"] = np.log(roll("min", g(trade, "low"), g(trade, "clow")) / price)
    r_q = roll("mean", g(trade, "bq") + g(trade, "sq"), cbq + csq)
    r_pq = roll("mean", g(trade, "bpq") + g(trade, "spq"), cbpq + cspq)
    norm_vwap = np.log(r_pq / r_q / price)
    out[f"ohlcv|vwap|{tail}"] = norm_vwap
    if ref:
        r = short_name(ref)
        ref_price = features_map[f"{ref}.price"]
        rcbq, rcsq, rcbpq, rcspq = rescale(ts, ts0, m, [g(ref, "cbq"), g(ref, "csq"), g(ref, "cbpq"),
                                                        g(ref, "cspq")], interval)
        ref_r_q = roll("mean", g(ref, "bq") + g(ref, "sq"), rcbq + rcsq)
        ref_r_pq = roll("mean", g(ref, "bpq") + g(ref, "spq"), rcbpq + rcspq)
        ref_norm_vwap = np.log(ref_r_pq / ref_r_q / ref_price)
        out[f"ohlcv|vwap|{m}-{signal_time}-{r}"] = ref_norm_vwap
        out[f"ohlcv|vwap_diff|{tail}-{r}"] = norm_vwap - ref_norm_vwap
    return out


def volume(features_map, m, signal_time, trade, ref="", interval=10, limit=0.1):
    """The volume features as an ordered dict (the map is not changed)."""
    out = {}
    n = interval * m
    s = signal_time // (interval * m)
    t = short_name(trade)
    g = lambda em, p: features_map[f"{em}.{p}_{n}s"]  # noqa: E731
    bpq = g(trade, "bpq")
    ts = timestamp_table(bpq)
    ts0 = bpq.index[0]
    roll = lambda x, cx: calculate("mean", x, cx, m=m, r=s, interpolate=True,  # noqa: E731
                                   interval=interval, limit=limit)
    cbpq, cspq = rescale(ts, ts0, m, [g(trade, "cbpq"), g(trade, "cspq")], interval)
    r_bpq, r_spq = roll(bpq, cbpq), roll(g(trade, "spq"), cspq)
    imbalance = (r_bpq - r_spq) / (r_bpq + r_spq)
    out[f"volume|imbalance|{m}-{signal_time}-{t}"] = imbalance
    if ref:
        r = short_name(ref)
        rcbpq, rcspq = rescale(ts, ts0, m, [g(ref, "cbpq"), g(ref, "cspq")], interval)
        ref_r_bpq, ref_r_spq = roll(g(ref, "bpq"), rcbpq), roll(g(ref, "spq"), rcspq)
        ref_imbalance = (ref_r_bpq - ref_r_spq) / (ref_r_bpq + ref_r_spq)
        out[f"volume|imbalance|{m}-{signal_time}-{r}"] = ref_imbalance
        out[f"volume|imbalance_diff|{m}-{signal_time}-{t}-{r}"] = imbalance - ref_imbalance
        out[f"volume|ref_trade_ratio|{m}-{signal_time}-{t}-{r}"] = (ref_r_bpq + ref_r_spq) / (r_bpq + r_spq)
    return out


FAMILIES = {"ohlcv": ohlcv, "volume": volume}


def compared_markets(family, names, block, fmap, m, signal_time, trade, ref, reads, interval, limit, ts_from=0):
    """Keys and tables of a family that computes the same named values for the trade market and, when
    one is given, the reference market: the trade values, the reference values under its own tail, then
    each difference as "<name>_diff". `block(tables, ts, ts0, m, s, interval, limit)` computes one
    market's values from its tables (`reads`, in that order); the time axis is that of the trade
    market's table `ts_from`."""
    out = {}
    n = interval * m
    tables = [fmap[f"{trade}.{p}_{n}s"] for p in reads]
    ts, ts0 = timestamp_table(tables[ts_from]), tables[ts_from].index[0]
    s = signal_time // (interval * m)
    values = block(tables, ts, ts0, m, s, interval, limit)
    tail = f"{m}-{signal_time}-{short_name(trade)}"
    for name, v in zip(names, values):
        out[f"{family}|{name}|{tail}"] = v
    if ref:
        r = short_name(ref)
        ref_values = block([fmap[f"{ref}.{p}_{n}s"] for p in reads], ts, ts0, m, s, interval, limit)
        for name, v in zip(names, ref_values):
            out[f"{family}|{name}|{m}-{signal_time}-{r}"] = v
        for name, v, rv in zip(names, values, ref_values):
            out[f"{family}|{name}_diff|{tail}-{r}"] = v - rv
    return out


def add_merged_inputs(features_map, merge_steps, interval_features, interval=10):
    """Merged and current input keys of every merge step (a new dict)."""
    out = dict(features_map)
    ems = [k.split(".")[0] for k in features_map if k.endswith(".price")]
    for em in ems:
        for raw in interval_features(em.split("_")[1]):
            for m in merge_steps:
                new_df, new_cdf = merged_bars(features_map[f"{em}.{raw}_{interval}s"], agg_type(raw), m, interval)
                out[f"{em}.{raw}_{interval * m}s"] = new_df
                out[f"{em}.c{raw}_{interval * m}s"] = new_cdf
    return out


def look_back_start(time, m, signal_step, is_to_raw, interval=10):
    last = int(time / interval) // m * (interval * m)
    start = last - interval * m * (signal_step - 1)
    if is_to_raw:
        start -= interval * (m - 1)
    return start


def math_ceil_days(value):
    return math.ceil(value / 86400)


class _MergedInputs(dict):
    """Merged and current inputs built on first read (as the table calculator does)."""

    def __init__(self, tables, merge_steps, interval_features, interval=10):
        super().__init__(tables)
        self.merge_steps, self.interval_features, self.interval = merge_steps, interval_features, interval

    def __missing__(self, key):
        em, rest = key.split(".", 1)
        for m in self.merge_steps:
            for raw in self.interval_features(em.split("_")[1]):
                merged, current = f"{raw}_{self.interval * m}s", f"c{raw}_{self.interval * m}s"
                if rest in (merged, current):
                    new_df, new_cdf = merged_bars(self[f"{em}.{raw}_{self.interval}s"], agg_type(raw), m,
                                                  self.interval)
                    self[f"{em}.{merged}"], self[f"{em}.{current}"] = new_df, new_cdf
                    return new_df if rest == merged else new_cdf
        raise KeyError(key)


def feature_stage(features_map, request, start_time, end_time, interval_features, interval=10, limit=0.1):
    """The table form of the feature stage for ohlcv and volume requests (no selection)."""
    basic = {k: v for k, v in features_map.items() if k in ("price", "move", "funding_rate", "funding_time")}
    steps = sorted({seq[0] for seqs in request.values() for seq in seqs if seq[0] != 1})
    cut = _MergedInputs({k: v.loc[:end_time] for k, v in features_map.items()}, steps, interval_features, interval)
    out = {}
    for family, seqs in request.items():
        for seq in seqs:
            out.update(FAMILIES[family](cut, *seq, interval=interval, limit=limit))
    out = {k: v.loc[start_time:] for k, v in out.items()}
    out.update(basic)
    return out
