"""Feature stage with the trade-volume, kline-engulfing, best bid/offer and order-book families: one date of
the `bench` sample profile (about 50 symbols, look-back 1 and look-ahead 1 day at 10-second rows, a trade
feed and two reference feeds), the native `feature.add_features` (no engine installed) against the pandas
transcriptions of the same families run in the same process, in two requests:

- the four trade-volume families (volume_spike_ohlcv, price_hl_volume, count_volume, directional_volume),
  each at two parameter sets with a reference market (merge step 1 over 300 s, merge step 6 over 1800 s);
- the seven book and candle families (kline_engulfing, spread, bbo_idq, bbo_count, bbo_move, ob_volume,
  ob_center) at their usual parameters (merge step 6, a 600-second window, book levels 1, 5, 15 and 25).

Prints per request the speed ratio (target >= 20x), whether the results agree, and the peak memory of the
native stage over its inputs plus outputs.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_fam1.py [--repeat 3]
"""

import argparse
import gc
import importlib
import os
import sys
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from parvane._ext import data, feature, tools  # noqa: E402
from support.reference import feature as ref  # noqa: E402
from common import day_params  # noqa: E402

TRADE, SWAP, SPOT = "Binance_LinearSwap", "Bybit_LinearSwap", "Okex_Spot"
TRADE_SETS = [[1, 300, TRADE, SWAP], [6, 1800, TRADE, SPOT]]
LEVELS = [1, 5, 15, 25]

REQUESTS = {
    "trade volume": {f: [list(s) for s in TRADE_SETS]
                     for f in ("volume_spike_ohlcv", "price_hl_volume", "count_volume", "directional_volume")},
    "book and candles": {
        "kline_engulfing": [[6, 3, 10, TRADE]],
        "spread": [[6, 600, TRADE]],
        "bbo_idq": [[6, 600, TRADE]],
        "bbo_count": [[6, 600, TRADE]],
        "bbo_move": [[6, 600, TRADE]],
        "ob_volume": [[6, 600, LEVELS, TRADE]],
        "ob_center": [[6, 600, LEVELS, TRADE]],
    },
}


def pandas_stage(fmap, request, start, end, interval, limit):
    """The table form of the feature stage as the transcriptions compute it (no selection)."""
    basic = {k: v for k, v in fmap.items() if k in ("price", "move", "funding_rate", "funding_time")}
    steps = sorted({seq[0] for seqs in request.values() for seq in seqs if seq[0] != 1})
    cut = ref._MergedInputs({k: v.loc[:end] for k, v in fmap.items()}, steps,
                            tools.Constants.get_interval_features, interval)
    out = {}
    for family, seqs in request.items():
        fn = importlib.import_module(f"support.reference.{family}").features
        for seq in seqs:
            out.update(fn(cut, *seq, interval=interval, limit=limit))
    out = {k: v.loc[start:] for k, v in out.items()}
    out.update(basic)
    return out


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
        base = t.to_numpy()
        while base.base is not None and isinstance(base.base, np.ndarray):
            base = base.base
        if id(base) not in seen:
            seen.add(id(base))
            total += base.nbytes
    return total


def run(name, fmap, date, request, repeat):
    interval = tools.Constants.DUMP_TIME_INTERVAL
    limit = tools.Constants.ROLLING_WINDOW_NAN_LIMIT
    params = {"features": request, "selector": {"method": "", "patterns": []}, "is_validating": False, "date": date}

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

    native_t, result = best_of(lambda: feature.add_features(fmap, {}, params), repeat)
    start = pd.Timestamp(date).value + interval * 10**9
    end = pd.Timestamp(date).value + 86400 * 10**9
    pandas_t, expected = best_of(lambda: pandas_stage(fmap, request, start, end, interval, limit), 1)
    table_map = result[0]
    keys = [k for k in expected if "|" in k]
    agree = [k for k in table_map if "|" in k] == keys and all(
        np.allclose(table_map[k].to_numpy(), expected[k].to_numpy(), rtol=1e-12, atol=1e-15, equal_nan=True)
        for k in keys)
    print(f"{name}: native {native_t:.3f} s, pandas {pandas_t:.3f} s, ratio {pandas_t / native_t:.1f}x "
          f"(target >= 20x), {len(keys)} features, results agree: {agree}")
    ratio = (input_bytes + peak_extra) / (input_bytes + output_bytes)
    print(f"  peak memory: inputs {input_bytes / 2**20:.0f} MiB, outputs {output_bytes / 2**20:.0f} MiB, "
          f"stage peak {peak_extra / 2**20:.0f} MiB; (inputs + peak) / (inputs + outputs) = {ratio:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    params = day_params()
    fmap, _ = data.read_data_to_features_map(params)
    rows, symbols = fmap["price"].shape
    print(f"feature stage on the bench sample profile: {len(fmap)} input tables of {rows} rows x {symbols} symbols")
    for name, request in REQUESTS.items():
        run(name, fmap, params["date"], request, args.repeat)


if __name__ == "__main__":
    main()
