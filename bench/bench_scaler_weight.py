"""Scalers and sample weights: the native code against the pandas
transcription (tests/support/reference/scaler_weight.py) run in the same
process, on a training table of ROWS rows (ts x symbol) and 100 feature
columns (default 2,000,000 rows; --rows to change).

Timed steps: feature scaling with per-symbol quantile limits (clip) and with
shared quantile limits (tanh), each fit + transform of the table; and the
sample weights with every component switched on. Prints each ratio (target
>= 10x) and the native step's peak memory above its input next to the size
of its result, which shows that no rows x columns temporary is built.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_scaler_weight.py [--rows 2000000]
"""

import argparse
import gc
import os
import sys
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from parvane._ext import scaler, tools, weight  # noqa: E402
from support.reference import scaler_weight as ref  # noqa: E402

FEATURES = 100
SYMBOLS = 50
DATES = ["20240101", "20240102", "20240103", "20240104", "20240105"]


def table(rows, rng):
    stamps = rows // SYMBOLS
    start = pd.Timestamp("2024-01-01").value
    ts = start + (np.arange(1, stamps + 1) * (5 * 86400 // stamps)) * 10**9
    symbols = [f"S{i:03d}USDT" for i in range(SYMBOLS)]
    index = pd.MultiIndex.from_product([ts, symbols], names=["ts", "symbol"])
    values = np.asfortranarray(rng.standard_normal((len(index), FEATURES)))
    X = pd.DataFrame(values, index=index, columns=[f"f|{k:03d}|x" for k in range(FEATURES)], copy=False)
    y = pd.Series(rng.standard_normal(len(index)) * 30, index=index, name="ret-60")
    return X, y


def timed(fn):
    gc.collect()
    tracemalloc.start()
    t0 = time.perf_counter()
    out = fn()
    seconds = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return seconds, peak, out


def scale(obj, X):
    stats = obj.calculate_scaler_stats_dict({}, X)
    return obj.calculate_scaled_data(stats, X, X.iloc[:0])[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_000_000)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    X, y = table(args.rows, rng)
    mib = X.values.nbytes / 2**20
    print(f"table: {len(X):,} rows x {FEATURES} features ({mib:.0f} MiB), {SYMBOLS} symbols")

    cases = [
        ("clip, per-symbol quantile limits", scaler.ClipScaler(None, [0.01, 0.99], False), "clip", False),
        ("tanh, shared quantile limits", scaler.TanhScaler(None, [0.05, 0.95], True, 1.0, 2.0), "tanh", True),
    ]
    for label, obj, kind, shared in cases:
        native_s, native_peak, out = timed(lambda: scale(obj, X))

        def pandas_scale():
            stats = ref.scaler_stats(X, None, obj.qlimits, shared)
            return ref.transform(stats, X, kind, 1.0, 2.0)

        pandas_s, _, want = timed(pandas_scale)
        np.testing.assert_allclose(out.to_numpy(), want.to_numpy(), rtol=1e-12)
        del out, want
        print(f"{label}: fit + transform native {native_s:.2f} s, pandas {pandas_s:.2f} s, "
              f"ratio {pandas_s / native_s:.1f}x; native peak {native_peak / 2**20:.0f} MiB "
              f"for a {mib:.0f} MiB result")

    tools.set_constants({"DATES": DATES})
    p = dict(recency_method="linear", recency_limit=3, max_min_ratio=4, vlimits=None, qlimits=[0.1, 0.9],
             is_qlimits_shared=False, is_clipped=True, is_sign_balanced=True, is_scale_adjusting=True,
             is_pos_neg_shared=False)
    calculate_weight = weight.setup_weight(p)
    ts = y.index.get_level_values("ts")
    sym = y.index.get_level_values("symbol")
    values = y.to_numpy()
    native_s, native_peak, w = timed(lambda: calculate_weight(values, ts, sym))
    pandas_s, _, want = timed(lambda: ref.sample_weight(values, np.asarray(ts), np.asarray(sym), DATES, p))
    np.testing.assert_allclose(w, want, rtol=1e-11)
    print(f"sample weights, every component on: native {native_s:.2f} s, pandas {pandas_s:.2f} s, "
          f"ratio {pandas_s / native_s:.1f}x; native peak {native_peak / 2**20:.0f} MiB "
          f"for a {w.nbytes / 2**20:.0f} MiB result")


if __name__ == "__main__":
    main()
