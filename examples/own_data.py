"""Your own recordings as a raw data directory, written by hand and read back.

docs/raw_data.md describes the format; this script writes the smallest directory that follows it, with
zstandard, NumPy and pandas only: two trade symbols on Binance's LinearSwap market (the trade feed), the same
instruments on Okex's Spot market (a reference feed; 1000PEPEUSDT is read there as PEPEUSDT, a unit 1000 times
smaller), the symbol map, the daily symbol list of the day before the run date, and the bar files of the run
date and of its look-back and look-ahead days. It then reads the run date into a features map and builds a
small full features table in this process.

    PYTHONPATH=build/dev/pkg .venv/bin/python examples/own_data.py [FOLDER]   # default: out/own_data
"""
import datetime as dt
import json
import os
import shutil
import sys

import numpy as np
import pandas as pd
import zstandard

import parvane._ext as ext

INTERVAL = 10                                   # Constants.DUMP_TIME_INTERVAL, seconds per bar
DATES = ["20240101", "20240102", "20240103"]    # look-back day, run date, look-ahead day
RUN_DATE = "20240102"
SYMBOLS = {"BTCUSDT": ("BTCUSDT", 42000.0), "1000PEPEUSDT": ("PEPEUSDT", 0.0012)}  # trade: (reference, price)

TRADE = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]
BBO = ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq", "mc",
       "bbo_mid_move"]
BOOK = ["bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q",
        "bid_l5_pq", "ask_l5_pq", "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"]
SWAP_ONLY = ["funding_rate", "funding_time_sec", "index_price"]


def bar_stamps(date):
    """Each bar's end, in integer nanoseconds since the epoch (UTC): midnight + 10 s ... next midnight."""
    midnight = int(dt.datetime.strptime(date, "%Y%m%d").replace(tzinfo=dt.timezone.utc).timestamp())
    seconds = midnight + INTERVAL * np.arange(1, 86400 // INTERVAL + 1, dtype=np.int64)
    return seconds * 1_000_000_000


def one_day(rng, ts, price, market):
    """The raw columns of one symbol and day, by bare name (NaN writes an empty cell)."""
    n = len(ts)
    tick = price * 1e-4
    bid = price + tick * np.cumsum(rng.integers(-1, 2, n))
    ask = bid + tick
    mid = (bid + ask) / 2
    before = np.concatenate([[mid[0]], mid[:-1]])
    traded = rng.random(n) < 0.7
    bc = np.where(traded, rng.integers(1, 5, n), 0).astype(float)
    sc = np.where(traded, rng.integers(0, 5, n), 0).astype(float)
    bq, sq = bc * rng.gamma(2.0, 0.1 * 1e3 / price, n), sc * rng.gamma(2.0, 0.1 * 1e3 / price, n)
    c = {"open": np.where(traded, before, np.nan), "high": np.where(traded, np.maximum(before, mid) + tick, np.nan),
         "low": np.where(traded, np.minimum(before, mid) - tick, np.nan), "close": np.where(traded, mid, np.nan),
         "bc": bc, "sc": sc, "bq": bq, "sq": sq, "bpq": bq * ask, "spq": sq * bid,
         "mopen": before, "mhigh": np.maximum(before, mid), "mlow": np.minimum(before, mid), "mclose": mid,
         "bid_p": bid, "ask_p": ask, "bid_q": rng.gamma(2.0, 5e3 / price, n), "ask_q": rng.gamma(2.0, 5e3 / price, n),
         "bid_idq": rng.normal(0.0, 1e3 / price, n), "ask_idq": rng.normal(0.0, 1e3 / price, n),
         "mc": (mid != before).astype(float), "bbo_mid_move": np.abs(np.log(mid / before))}
    for level in (5, 15, 25):
        for side, p in (("bid", bid), ("ask", ask)):
            c[f"{side}_l{level}_q"] = c[f"{side}_q"] + level * rng.gamma(2.0, 2e3 / price, n)
            c[f"{side}_l{level}_pq"] = c[f"{side}_l{level}_q"] * p
    if market == "LinearSwap":
        seconds = ts // 1_000_000_000
        c["funding_rate"] = np.full(n, 1e-4)
        c["funding_time_sec"] = (-(-seconds // (8 * 3600)) * 8 * 3600).astype(float)  # next 00, 08, 16 UTC
        c["index_price"] = mid
    return c


def write_bar_file(data_dir, source, exchange, market, symbol, date, columns):
    folder = f"{data_dir}/{source}/{exchange.lower()}/{market.lower()}_qsl2/{INTERVAL}s/{date}"
    os.makedirs(folder, exist_ok=True)
    table = pd.DataFrame({"ts": bar_stamps(date)})
    for name, values in columns.items():
        table[f"{exchange}_{market}_{symbol}.{name}_{INTERVAL}s"] = values
    text = table.to_csv(index=False, float_format="%.12g")
    path = f"{folder}/{exchange}_{market}_{symbol}_{date}.csv.zst"
    with open(path, "wb") as fh:
        fh.write(zstandard.ZstdCompressor().compress(text.encode()))
    return path


def write_json(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as fh:
        json.dump(content, fh, indent=1)


def write_raw_data(data_dir):
    rng = np.random.default_rng(7)
    # the symbol map of the trade exchange: trade symbol -> the name reference feeds carry it under
    write_json(f"{data_dir}/meta_info/overall/Binance_overall.json",
               {"mine_symbol_map": {s: ref for s, (ref, _) in SYMBOLS.items()}})
    # the daily symbol list that picks the run date's dynamic symbols: the day before the run date's
    listed = (dt.datetime.strptime(RUN_DATE, "%Y%m%d") - dt.timedelta(days=1)).strftime("%Y%m%d")
    write_json(f"{data_dir}/meta_info/{listed}/Binance_{listed}.json",
               {"symbols_info": {"LinearSwap": [{"symbol": "BTCUSDT", "turnover": 2.5e9},
                                                {"symbol": "1000PEPEUSDT", "turnover": 4.0e8}]}})
    for date in DATES:
        ts = bar_stamps(date)
        for symbol, (ref, price) in SYMBOLS.items():
            swap = one_day(rng, ts, price, "LinearSwap")
            write_bar_file(data_dir, "primary", "Binance", "LinearSwap", symbol, date, swap)
            # the spot market's file: no funding or index columns, prices in the reference symbol's unit
            unit = int(symbol.replace(ref, "")) if ref != symbol else 1
            spot = one_day(rng, ts, price / unit, "Spot")
            write_bar_file(data_dir, "primary", "Okex", "Spot", ref, date, spot)


DATA_PARAMS = {"look_back_days": 1, "look_ahead_days": 1, "static_symbols": [],
               "dynamic_symbols": {"rule": "top_turnover", "count": 2},
               "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                         {"exchange": "Okex", "market": "Spot", "is_trade": False}],
               "sources": ["primary"], "is_sources_combined": False, "mapping": "mine"}
FEATURE_PARAMS = {"features": {"ohlcv": [[30, 1800, "Binance_LinearSwap", "Okex_Spot"]],
                               "volume": [[1, 60, "Binance_LinearSwap"]]},
                  "selector": {"method": "", "patterns": []}, "is_validating": False}
RETURN_PARAMS = {"pred_horizons": [60, 300], "decay_multipliers": [0.5], "return_type": "time",
                 "is_inner_move": False, "merge_step": 1, "is_internal_weighted": False, "direction": "forward",
                 "horizon_limits": [0.5, 2], "n_multi": 1, "multi_limits": [1, 1], "half_life": 0,
                 "duration_handling_method": None, "duration_vlimits": None, "duration_qlimits": [0.05, 0.95],
                 "is_duration_qlimits_shared": False, "target_time_selection_method": None,
                 "candidate_significance": 1.0, "candidate_compression_side": None, "deduplication_method": None,
                 "is_funding_adjusting": False, "is_horizon_adjusting": False, "is_neutral": False,
                 "is_discrete": False}
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                  "is_move_shared": False, "trigger_mode": "any", "min_time": 60, "min_move": 5.0}


def main(work):
    shutil.rmtree(work, ignore_errors=True)
    data_dir = os.path.join(work, "raw")
    write_raw_data(data_dir)
    ext.tools.set_constants({"DATES": [RUN_DATE], "DUMP_TIME_INTERVAL": INTERVAL})
    data_params = dict(DATA_PARAMS, data_dir=data_dir)

    features_map, data_issues = ext.data.read_data_to_features_map(dict(data_params, date=RUN_DATE))
    price = features_map["price"]
    print(f"read {RUN_DATE}: {len(features_map)} keys; price {price.shape[0]} rows x {list(price.columns)}; "
          f"data issues {data_issues}")
    # the reference feed's prices are in the trade symbol's unit: PEPEUSDT x 1000
    swap = features_map["Binance_LinearSwap.price"]["1000PEPEUSDT"].iloc[-1]
    spot = features_map["Okex_Spot.price"]["1000PEPEUSDT"].iloc[-1]
    print(f"1000PEPEUSDT last price: swap {swap:.4g}, spot {spot:.4g}")

    # one date, run in this process (n_jobs=1 needs no initializer for its settings)
    full, _, _, data_issues, _ = ext.parallel.prepare_full_features_df(
        None, ext.parallel.prepare_daily_full_features_df, data_params, FEATURE_PARAMS, RETURN_PARAMS,
        SAMPLER_PARAMS, 1)
    print(f"\nfull features table: {len(full)} rows x {full.shape[1]} columns; data issues {data_issues}")
    print("columns:", list(full.columns))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else
         os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "out", "own_data"))
