"""Independent oracles for the scalers and the sample weights: direct pandas
transcriptions of their behaviour, written for clarity, not speed.
The benchmarks time them beside the native code."""

from __future__ import annotations

import numpy as np
import pandas as pd

# ---------------------------------------------------------------- scalers


def scaler_stats(data, vlimits, qlimits, is_limits_shared):
    df = data.to_frame() if isinstance(data, pd.Series) else data
    symbols = sorted(df.index.get_level_values(1).unique())
    rows = ["overall"] if is_limits_shared else symbols
    if vlimits:
        lower = pd.DataFrame({c: [vlimits[0]] * len(rows) for c in df.columns}, index=rows, dtype=object)
        upper = pd.DataFrame({c: [vlimits[1]] * len(rows) for c in df.columns}, index=rows, dtype=object)
    elif is_limits_shared:
        lower = df.quantile(qlimits[0], interpolation="lower").to_frame("overall").T
        upper = df.quantile(qlimits[1], interpolation="higher").to_frame("overall").T
    else:
        grouped = df.groupby(level=1)
        lower = grouped.quantile(qlimits[0], interpolation="lower")
        upper = grouped.quantile(qlimits[1], interpolation="higher")
    return {"lower": lower.to_dict(orient="index"), "upper": upper.to_dict(orient="index")}


def lower_and_upper(stats, data):
    df = data.to_frame() if isinstance(data, pd.Series) else data
    out = []
    for key in ("lower", "upper"):
        table = pd.DataFrame.from_dict(stats[key], orient="index").astype(float)
        if "overall" in table.index:
            rows = ["overall"] * len(df)
        else:
            rows = list(df.index.get_level_values(1))
        out.append(table.loc[rows].to_numpy())
    return out[0], out[1]


def transform(stats, data, kind, inner_scale=None, outer_scale=None):
    df = data.to_frame() if isinstance(data, pd.Series) else data
    lower, upper = lower_and_upper(stats, df)
    x = df.to_numpy(dtype=float)
    if kind == "clip":
        lo = np.where(np.isnan(lower), -np.inf, lower)
        hi = np.where(np.isnan(upper), np.inf, upper)
        v = np.where(x < lo, lo, x)
        v = np.where(v > hi, hi, v)
    else:
        with np.errstate(divide="ignore", invalid="ignore"):
            v = outer_scale * np.tanh(inner_scale * (x / (upper - lower)))
    out = pd.DataFrame(v, index=df.index, columns=df.columns)
    return out.iloc[:, 0].rename(data.name) if isinstance(data, pd.Series) else out


# ---------------------------------------------------------------- sample weights


def recency_weight(ts, dates, recency_method, recency_limit):
    n = len(dates)
    if not recency_method:
        table = pd.Series(np.ones(n), index=dates)
    elif recency_method == "linear":
        table = pd.Series(np.linspace(1, recency_limit, n), index=dates)
        table = table / table.mean()
    else:
        table = pd.Series(np.exp(np.linspace(0, np.log(recency_limit), n)), index=dates)
        table = table / table.mean()
    # a row belongs to the day its interval closes: its stamp minus 1 ns
    day = (pd.to_datetime(np.asarray(ts, dtype=np.int64) - 1)).strftime("%Y%m%d")
    return table.loc[list(day)].to_numpy()


def max_min_weight(y, symbol, max_min_ratio, vlimits, qlimits, is_qlimits_shared, is_clipped):
    if not max_min_ratio > 1:
        return np.ones(len(y))
    r = max_min_ratio
    a = pd.Series(np.abs(y))
    if vlimits:
        lower = pd.Series(float(vlimits[0]), index=a.index)
        upper = pd.Series(float(vlimits[1]), index=a.index)
    elif is_qlimits_shared:
        lower = pd.Series(np.quantile(a, qlimits[0], method="lower"), index=a.index)
        upper = pd.Series(np.quantile(a, qlimits[1], method="higher"), index=a.index)
    else:
        g = a.groupby(np.asarray(symbol))
        lower = g.transform(lambda s: np.quantile(s, qlimits[0], method="lower"))
        upper = g.transform(lambda s: np.quantile(s, qlimits[1], method="higher"))
    if is_clipped:
        a = a.clip(lower, upper)
    return (a + (upper - r * lower) / (r - 1)).to_numpy()


def sign_balanced_weight(y, symbol, is_sign_balanced, is_scale_adjusting, is_pos_neg_shared):
    n = len(y)
    if not is_sign_balanced:
        return np.ones(n)
    y = pd.Series(np.asarray(y, dtype=float))
    mass = y.abs() if is_scale_adjusting else pd.Series(1.0, index=y.index)
    key = np.zeros(n, dtype=int) if is_pos_neg_shared else np.asarray(symbol)
    g = lambda s: s.groupby(key).transform("sum")  # noqa: E731
    pos = g(mass.where(y > 0, 0.0))
    neg = g(mass.where(y < 0, 0.0))
    den = g(pos.where(y < 0, 0.0) + neg.where(y > 0, 0.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        normalizer = (pos + neg) / den
        base = np.where(y > 0, neg, np.where(y < 0, pos, np.sqrt(pos * neg)))
        v = pd.Series(base * normalizer)
    return v.fillna(v.mean()).to_numpy()


def sample_weight(y, ts, symbol, dates, params):
    r = recency_weight(ts, dates, params["recency_method"], params["recency_limit"])
    m = max_min_weight(y, symbol, params["max_min_ratio"], params["vlimits"], params["qlimits"],
                       params["is_qlimits_shared"], params["is_clipped"])
    s = sign_balanced_weight(y, symbol, params["is_sign_balanced"], params["is_scale_adjusting"],
                             params["is_pos_neg_shared"])
    p = (r * m) * s
    return p / p.mean()
