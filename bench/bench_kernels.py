"""Rolling weighted quantile: the native kernel vs a direct transcription.

One day of 10-second rows (17,280) x 100 symbols, merge step 6, window of 30
merged bars, q = 0.5. The transcription (tests/support/reference/kernels.py,
pure Python loops over NumPy) is far too slow for the whole table, so it runs
on a few columns and its time is scaled to 100; both results are compared on
those columns.

Run: PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_kernels.py
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from parvane._ext import engine  # noqa: E402
from support.reference import kernels as ref  # noqa: E402

ROWS, COLS, MERGE_STEP, WINDOW, Q = 17_280, 100, 6, 30, 0.5
MIN_PERIODS = 27  # ceil(30 * (1 - 0.1))
START_IDX = 5
REF_COLS = 2


def tables(rng):
    walk = rng.normal(scale=1e-3, size=(ROWS, COLS)).cumsum(axis=0) + 100.0
    walk[rng.random((ROWS, COLS)) < 0.02] = np.nan
    # df: the last completed bar's value at every row; cdf: the running value
    bar_end = np.arange(ROWS) - (np.arange(ROWS) - START_IDX) % MERGE_STEP
    df = walk[np.clip(bar_end, 0, None)]
    cdf = walk.copy()
    return np.asfortranarray(df), np.asfortranarray(cdf)


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    rng = np.random.default_rng(0)
    df, cdf = tables(rng)
    args = (MERGE_STEP, WINDOW, Q, MIN_PERIODS, START_IDX)

    native_s, native = best_of(5, lambda: np.asarray(engine.calculate_rolling_weighted_quantile(df, cdf, *args)))
    ref_s, expected = best_of(1, lambda: ref.rolling_weighted_quantile(df[:, :REF_COLS], cdf[:, :REF_COLS], *args))
    ref_scaled = ref_s * COLS / REF_COLS

    np.testing.assert_array_equal(native[:, :REF_COLS], expected)
    cells = int(np.isfinite(native).sum())
    print(f"rolling weighted quantile {ROWS}x{COLS}, merge step {MERGE_STEP}, window {WINDOW}: "
          f"{cells} cells computed")
    print(f"  native kernel:            {native_s * 1e3:10.1f} ms")
    print(f"  direct transcription:     {ref_scaled * 1e3:10.1f} ms  (measured on {REF_COLS} columns, scaled)")
    print(f"  ratio transcription/native: {ref_scaled / native_s:8.0f}x")


if __name__ == "__main__":
    main()
