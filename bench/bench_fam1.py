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
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from parvane._ext import feature, tools  # noqa: E402
from common import (best_of, day_bounds, features_agree, memory_text, pandas_stage, sample_map,  # noqa: E402
                    stage_memory)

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


def run(name, fmap, date, request, repeat):
    interval = tools.Constants.DUMP_TIME_INTERVAL
    limit = tools.Constants.ROLLING_WINDOW_NAN_LIMIT
    params = {"features": request, "selector": {"method": "", "patterns": []}, "is_validating": False, "date": date}

    memory = stage_memory(lambda: feature.add_features(fmap, {}, params), fmap.values())
    native_t, result = best_of(lambda: feature.add_features(fmap, {}, params), repeat)
    start, end = day_bounds(date, interval)
    pandas_t, expected = best_of(lambda: pandas_stage(fmap, request, start, end, interval, limit), 1)
    keys, agree = features_agree(result[0], expected)
    print(f"{name}: native {native_t:.3f} s, pandas {pandas_t:.3f} s, ratio {pandas_t / native_t:.1f}x "
          f"(target >= 20x), {len(keys)} features, results agree: {agree}")
    print("  " + memory_text(*memory, targets=False))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    fmap, date = sample_map()
    rows, symbols = fmap["price"].shape
    print(f"feature stage on the bench sample profile: {len(fmap)} input tables of {rows} rows x {symbols} symbols")
    for name, request in REQUESTS.items():
        run(name, fmap, date, request, args.repeat)


if __name__ == "__main__":
    main()
