"""Training run: `model.run_model` on a synthetic full features table of
2 million rows (40,000 stamps x 50 symbols) x 100 features, one label column,
100 boosting rounds, statistics at two iteration counts.

Prints
- the share of the run spent outside LightGBM's own training and prediction
  (target <= 20 %): everything the driver does around them (finite-row filter,
  split, copies, scaling, weights, initial scores, folding, statistics of every
  feature, label and prediction per symbol, prediction columns, the record);
- the statistics loop against a pandas transcription run in the same process
  (target >= 10x): the transcription describes and scores each feature column
  per symbol with pandas slicing, `describe`, `skew`, `kurt`, `corrcoef`; it is
  timed on --pandas-features columns and scaled to all of them, and compared
  with the whole time of the run outside LightGBM (an upper bound of the
  native statistics loop).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_model.py [--stamps 40000] [--features 100]
"""

import argparse
import contextlib
import io
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import lightgbm as lgb  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from parvane._ext import model, tools  # noqa: E402
from support.reference import model as ref  # noqa: E402

DATES = ["20240102", "20240103", "20240104", "20240105"]


def full_features_table(stamps, symbols, features, seed=0):
    rng = np.random.default_rng(seed)
    start = pd.Timestamp(DATES[0]).value
    step = (4 * 86400 * 10**9) // stamps
    ts = start + step * np.arange(1, stamps + 1, dtype=np.int64)
    names = [f"SYM{i:03d}USDT" for i in range(symbols)]
    index = pd.MultiIndex.from_product([ts, names], names=["ts", "symbol"])
    n = len(index)
    values = rng.standard_normal((features + 1, n))
    for j in range(0, features, 10):  # some features with a few missing values
        values[j, rng.integers(0, n, n // 100)] = np.nan
    cols = {f"f{j // 10}|x{j:03d}|60-BiSw": values[j] for j in range(features)}
    label = values[0] * 0.3 + values[1] * 0.2 + values[features]
    label[rng.integers(0, n, n // 50)] = np.nan
    cols["ret-60"] = label
    cols["ret_decay-60,2"] = label * 2
    return pd.DataFrame(cols, index=index)


def params(rounds):
    return {
        "existing_model_dir": None,
        "sample_split_date": DATES[3],
        "stats_percentiles": [0.25, 0.5, 0.75],
        "num_boost_round": rounds,
        "log_evaluation_period": 50,
        "num_iterations": [0, rounds // 2],
        "signal_idxs": None,
        "X_scaler_sub_params": {"name": None, "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "y_scaler_sub_params": {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "loss_sub_params": {"name": None, "init_method": "analytical", "is_init_score_shared": False, "dof": 5,
                            "fee": 0.0, "sensitivity": 1.0},
        "weight_sub_params": {"recency_method": "linear", "recency_limit": 2.0, "max_min_ratio": 1.0,
                              "vlimits": None, "qlimits": [0.1, 0.9], "is_qlimits_shared": True,
                              "is_clipped": False, "is_sign_balanced": False, "is_scale_adjusting": False,
                              "is_pos_neg_shared": True},
        "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "num_leaves": 31,
                                "learning_rate": 0.05, "verbose": -1, "seed": 1, "num_threads": 4},
    }


class LightGBMClock:
    """Wall time spent inside lightgbm.train and Booster.predict."""

    def __init__(self):
        self.seconds = 0.0
        self._train, self._predict = lgb.train, lgb.Booster.predict

    def __enter__(self):
        clock = self

        def train(*args, **kwargs):
            t = time.perf_counter()
            try:
                return clock._train(*args, **kwargs)
            finally:
                clock.seconds += time.perf_counter() - t

        def predict(self_, *args, **kwargs):
            t = time.perf_counter()
            try:
                return clock._predict(self_, *args, **kwargs)
            finally:
                clock.seconds += time.perf_counter() - t

        lgb.train, lgb.Booster.predict = train, predict
        return self

    def __exit__(self, *exc):
        lgb.train, lgb.Booster.predict = self._train, self._predict


def pandas_statistics(df, features, symbols, percentiles):
    """The transcription's per-feature statistics of both sample sets."""
    last = pd.Timestamp(DATES[3]).value
    sub = df[np.isfinite(df[features + ["ret-60"]]).all(axis=1)]
    ts = sub.index.get_level_values(0)
    for rows in (sub[ts <= last], sub[ts >= last + 10 * 10**9]):
        ref.feature_stats(rows[features], rows["ret-60"], symbols, percentiles)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stamps", type=int, default=40000)
    ap.add_argument("--symbols", type=int, default=50)
    ap.add_argument("--features", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--pandas-features", type=int, default=5)
    args = ap.parse_args()

    tools.set_constants({"DATES": DATES})
    t = time.perf_counter()
    df = full_features_table(args.stamps, args.symbols, args.features)
    print(f"table: {len(df):,} rows x {args.features} features, {args.symbols} symbols "
          f"({time.perf_counter() - t:.1f} s to build)")

    with LightGBMClock() as clock, contextlib.redirect_stdout(io.StringIO()):
        t = time.perf_counter()
        record = model.run_model("unused", "bench", False, df, params(args.rounds))
        total = time.perf_counter() - t
    outside = total - clock.seconds
    print(f"run_model: {total:.1f} s, LightGBM train + predict {clock.seconds:.1f} s, "
          f"outside {outside:.1f} s = {100 * outside / total:.1f} % of the run (target <= 20 %)")

    features = list(record["details"]["ret-60"]["full_features_stats"]["stats"]["feature"])
    subset = features[: args.pandas_features]
    symbols = record["basic"]["evaluated_symbols"]
    percentiles = sorted(set(params(1)["stats_percentiles"] + [0.01, 0.05, 0.1, 0.9, 0.95, 0.99]))
    t = time.perf_counter()
    pandas_statistics(df, subset, symbols, percentiles)
    pandas_seconds = (time.perf_counter() - t) * len(features) / len(subset)
    print(f"statistics of {len(features)} features: pandas transcription {pandas_seconds:.1f} s "
          f"(timed on {len(subset)}, scaled), native run outside LightGBM {outside:.1f} s: "
          f"{pandas_seconds / outside:.1f}x (target >= 10x)")


if __name__ == "__main__":
    main()
