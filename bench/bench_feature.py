"""Feature stage: one date of the `bench` sample profile (about 50 symbols,
look-back 1 and look-ahead 1 day at 10-second rows, a trade feed and two
reference feeds), ohlcv and volume with merge steps 1, 3 and 6 and signal
times 300 and 1800 s, each with a reference market: the native
`feature.add_features` (no engine installed) against the pandas transcription
of the same stage run in the same process.

Prints the speed ratio (target >= 20x), whether the results agree, and the
peak memory of the native stage over the size of its inputs plus outputs
(target <= 1.5x).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_feature.py [--repeat 3] [--synthetic]

Without --synthetic the date is read with `data.read_data_to_features_map`
from the sample data directory (generated once into the temp folder); if that
reader is unavailable the benchmark falls back to a synthetic map of the same
shape.
"""

import argparse
import gc
import os
import sys
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "feature"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from parvane._ext import feature, tools  # noqa: E402
from support.reference import feature as ref  # noqa: E402
from common import day_params  # noqa: E402

TRADE = "Binance_LinearSwap"
REFS = ["Bybit_LinearSwap", "Okex_Spot"]


def request():
    seqs = []
    for i, m in enumerate((1, 3, 6)):
        for j, signal_time in enumerate((300, 1800)):
            seqs.append([m, signal_time, TRADE, REFS[(i + j) % 2]])
    return {"ohlcv": seqs, "volume": [list(s) for s in seqs]}


def sample_map():
    from parvane._ext import data

    params = day_params()
    fm, _ = data.read_data_to_features_map(params)
    return fm, params["date"]


def synthetic_map():
    from feature_tables import DAY0, make_features_map

    fm = make_features_map(np.random.default_rng(0), n_days=3, symbols=[f"S{i:02d}" for i in range(50)])
    return fm, pd.Timestamp(DAY0 + 86400, unit="s").strftime("%Y%m%d")


def best_of(fn, repeat):
    best, result = None, None
    for _ in range(repeat):
        result = None
        gc.collect()
        t = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, result


def table_bytes(tables):
    """Bytes of the distinct buffers behind the tables (views counted once)."""
    seen, total = set(), 0
    for t in tables:
        arr = t.to_numpy()
        base = arr
        while base.base is not None and isinstance(base.base, np.ndarray):
            base = base.base
        if id(base) not in seen:
            seen.add(id(base))
            total += base.nbytes
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--synthetic", action="store_true")
    args = ap.parse_args()

    if args.synthetic:
        (fmap, date), source = synthetic_map(), "synthetic map"
    else:
        (fmap, date), source = sample_map(), "bench sample profile"
    interval = tools.Constants.DUMP_TIME_INTERVAL
    req = request()
    params = {"features": req, "selector": {"method": "", "patterns": []}, "is_validating": False, "date": date}
    rows, symbols = fmap["price"].shape
    print(f"feature stage on {source}: {len(fmap)} input tables of {rows} rows x {symbols} symbols; "
          f"ohlcv and volume, merge steps 1/3/6, signal times 300/1800 s, with reference markets")

    # Memory: the stage's peak allocation over what it leaves behind (its outputs),
    # both counted with the input map that the caller holds anyway.
    input_bytes = table_bytes(fmap.values())
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    result = feature.add_features(fmap, {}, params)
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    output_bytes = max(current - base, 0)
    peak_extra = peak - base
    del result

    native_t, result = best_of(lambda: feature.add_features(fmap, {}, params), args.repeat)
    start = (pd.Timestamp(date).value + interval * 10**9)
    end = pd.Timestamp(date).value + 86400 * 10**9
    pandas_t, expected = best_of(lambda: ref.feature_stage(
        fmap, req, start, end, tools.Constants.get_interval_features, interval=interval,
        limit=tools.Constants.ROLLING_WINDOW_NAN_LIMIT), 1)
    table_map = result[0]
    keys = [k for k in expected if "|" in k]
    agree = [k for k in table_map if "|" in k] == keys and all(
        np.allclose(table_map[k].to_numpy(), expected[k].to_numpy(), rtol=1e-12, atol=1e-15, equal_nan=True)
        for k in keys)
    print(f"native {native_t:.3f} s, pandas {pandas_t:.3f} s, ratio {pandas_t / native_t:.1f}x "
          f"(target >= 20x), {len(keys)} features, results agree: {agree}")
    ratio = (input_bytes + peak_extra) / (input_bytes + output_bytes)
    print(f"peak memory: inputs {input_bytes / 2**20:.0f} MiB, outputs {output_bytes / 2**20:.0f} MiB, "
          f"stage peak {peak_extra / 2**20:.0f} MiB; (inputs + peak) / (inputs + outputs) = {ratio:.2f} "
          f"(target <= 1.5); peak / outputs = {peak_extra / max(output_bytes, 1):.2f}")


if __name__ == "__main__":
    main()
