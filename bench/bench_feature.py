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
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "feature"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from parvane._ext import feature, tools  # noqa: E402
from support.reference import feature as ref  # noqa: E402
from common import best_of, day_bounds, features_agree, memory_text, sample_map, stage_memory  # noqa: E402

TRADE = "Binance_LinearSwap"
REFS = ["Bybit_LinearSwap", "Okex_Spot"]


def request():
    seqs = []
    for i, m in enumerate((1, 3, 6)):
        for j, signal_time in enumerate((300, 1800)):
            seqs.append([m, signal_time, TRADE, REFS[(i + j) % 2]])
    return {"ohlcv": seqs, "volume": [list(s) for s in seqs]}


def synthetic_map():
    from feature_tables import DAY0, make_features_map

    fm = make_features_map(np.random.default_rng(0), n_days=3, symbols=[f"S{i:02d}" for i in range(50)])
    return fm, pd.Timestamp(DAY0 + 86400, unit="s").strftime("%Y%m%d")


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

    memory = stage_memory(lambda: feature.add_features(fmap, {}, params), fmap.values())
    native_t, result = best_of(lambda: feature.add_features(fmap, {}, params), args.repeat)
    start, end = day_bounds(date, interval)
    pandas_t, expected = best_of(lambda: ref.feature_stage(
        fmap, req, start, end, tools.Constants.get_interval_features, interval=interval,
        limit=tools.Constants.ROLLING_WINDOW_NAN_LIMIT), 1)
    keys, agree = features_agree(result[0], expected)
    print(f"native {native_t:.3f} s, pandas {pandas_t:.3f} s, ratio {pandas_t / native_t:.1f}x "
          f"(target >= 20x), {len(keys)} features, results agree: {agree}")
    print(memory_text(*memory))


if __name__ == "__main__":
    main()
