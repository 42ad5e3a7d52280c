"""The interval simulation: evaluates a plan's expressions over one symbol's raw bars.

Inputs of a merge step above 1 are built from the raw dump-interval columns with
the library's own `MergedIntervalFeatureCalculator`, and every merge_ operation
runs the library's own `RollingStatisticsCalculator`, on one-column tables.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from .expr import BinOp, Call, Literal


def _library():
    from parvane._ext import data, feature, tools

    return data, feature, tools


class SimResult:
    def __init__(self, df):
        self._df = df

    def to_df(self):
        return self._df.reset_index()


class _Evaluator:
    def __init__(self, plan, data):
        self.data, self.feature, self.tools = _library()
        self.interval = self.tools.Constants.DUMP_TIME_INTERVAL
        self.columns = {}
        index = None
        for table in data:
            t = table.set_index("ts")
            # the feeds meet on their stamps: a bar one feed has no row for is missing there
            index = t.index if index is None else index.union(t.index)
            for name in t.columns:
                self.columns[name] = t[name]
        self.index = pd.Index(index.values.astype(np.int64), name="ts")
        self.ems = list(plan.symbols)
        self.symbol = self._symbol()
        self.cache = {}

    def _symbol(self):
        for name in self.columns:
            for em in self.ems:
                if name.startswith(em + "_"):
                    return name[len(em) + 1:].split(".")[0]
        raise ValueError("no column of a known exchange-market in the data")

    def frame(self, values):
        return pd.DataFrame({self.symbol: np.asarray(values, dtype=np.float64)}, index=self.index).rename_axis(
            "symbol", axis=1)

    def raw(self, em, name):
        column = self.columns[f"{em}_{self.symbol}.{name}"]
        if len(column) != len(self.index) or not column.index.equals(self.index):
            column = column.reindex(self.index.values)
        return column.values

    def literal(self, name):
        if name in self.cache:
            return self.cache[name]
        if name == "ts":
            value = pd.DataFrame({self.symbol: self.index.values}, index=self.index)
        else:
            em, rest = name.split(".", 1)
            value = self._input(em, rest)
        self.cache[name] = value
        return value

    def _input(self, em, rest):
        raws = [r[: -len(f"_{self.interval}s")] for r in self.tools.Constants.get_raw_features(em.split("_")[1])]
        if rest in ("price", "funding_rate", "index_price"):
            source = "mclose" if rest == "price" else rest
            return self.frame(self.raw(em, f"{source}_{self.interval}s")).ffill()
        if rest == "funding_time":
            raw = f"{self.tools.Constants.FUNDING_TIME_SOURCE}_{self.interval}s"
            series = pd.Series(self.raw(em, raw), index=self.index, name=self.symbol)
            return self.frame(self.data.calculate_funding_time(series, True).values)
        head, secs = rest.rsplit("_", 1)
        bar_secs = float(secs[:-1])
        m = int(round(bar_secs / self.interval))
        if head in raws:
            current, raw = False, head
        elif head.startswith("c") and head[1:] in raws:
            current, raw = True, head[1:]
        else:
            raise KeyError(f"{em}.{rest}")
        base = self.frame(self.raw(em, f"{raw}_{self.interval}s"))
        if m == 1:
            return base
        agg = self.tools.Constants.get_agg_type(raw)
        new_df, new_cdf = self.feature.MergedIntervalFeatureCalculator(agg, m).calculate(base)
        return new_cdf if current else new_df

    def rolling(self, stat, m, n, interpolate, x, cx=None, ref=None, cref=None, q=None):
        calc = self.feature.RollingStatisticsCalculator(stat, m, n, interpolate, q)
        return calc.calculate(x, cx, ref, cref)

    def evaluate(self, e):
        if isinstance(e, Literal):
            return self.literal(e.name)
        if isinstance(e, BinOp):
            a, b = self.evaluate(e.a), self.evaluate(e.b)
            if e.op == "+": return a + b
            if e.op == "-": return a - b
            if e.op == "*": return a * b
            if e.op == "/": return a / b
            if e.op == "//": return a // b
            if e.op == "%": return a % b
            if e.op == "<": return (a < b).astype(np.float64)
            if e.op == ">": return (a > b).astype(np.float64)
            raise ValueError(e.op)
        if isinstance(e, Call):
            return self.call(e.fn, [self.evaluate(a) for a in e.args])
        return e

    def call(self, fn, args):
        if fn == "first":
            return args[0].iloc[0, 0]
        if fn == "shift":
            return args[0].shift(args[1])
        if fn in ("log", "abs", "exp", "cos", "sin"):
            return getattr(np, fn)(args[0])
        if fn == "neg":
            return -args[0]
        if fn == "ffill":
            return args[0].ffill()
        if fn in ("merge_mean", "merge_std", "merge_max", "merge_min", "merge_ewm"):
            x, m, n, t = args[:4]
            cx = args[4] if len(args) > 4 else None
            return self.rolling(fn[len("merge_"):], m, n, t, x, cx)
        if fn == "merge_quantile":
            x, m, n, q, t, cx = args
            return self.rolling("quantile", m, n, t, x, cx, q=q)
        if fn == "merge_corr":
            x, y, m, n, t, cx, cy = args
            return self.rolling("corr", m, n, t, x, cx, y, cy)
        if fn.startswith("merge_lr_"):
            x, y, m, n, t, cx, cy = args
            slope, intercept, r2 = self.rolling("lr", m, n, t, x, cx, y, cy)
            return {"slope": slope, "intercept": intercept, "r2": r2}[fn[len("merge_lr_"):]]
        if fn in ("merge_maxtime", "merge_mintime"):
            x, m, n, t, ts, cx = args
            return (ts - self.rolling(fn[len("merge_"):], m, n, t, x, cx)) / 1e9
        if fn in ("merge_loc_max", "merge_loc_min"):
            loc, m, n, t, v, cloc, cv = args
            # As in every window, an infinite located value is missing: it is neither counted nor located.
            loc, cloc = (x.mask(np.isinf(x)) for x in (loc, cloc))
            return self.rolling(fn[len("merge_loc_"):] + "ref", m, n, t, v, cv, loc, cloc)
        raise ValueError(f"unknown operation {fn}")


def run_interval_sim(*, feature_plan, data):
    ev = _Evaluator(feature_plan, data)
    out = pd.DataFrame(index=ev.index)
    for key, e in feature_plan.features:
        value = ev.evaluate(e)
        out[key] = value.iloc[:, 0].values if isinstance(value, pd.DataFrame) else value
    return SimResult(out)
