"""Small synthetic inputs for the label tests: the four basic features of one
date as time-by-symbol tables (index int64 ns named "ts", columns named
"symbol"), with missing runs, flat stretches and funding instants."""

import numpy as np
import pandas as pd

DATE = "20240102"
DAY_NS = 86_400 * 10**9


def day_start_ns(date=DATE):
    return pd.Timestamp(date).value


def make_index(n_rows, interval, first_ns):
    stamps = first_ns + interval * 10**9 * np.arange(n_rows, dtype=np.int64)
    return pd.Index(stamps, dtype=np.int64, name="ts")


def frame(values, index, symbols):
    cols = pd.Index(list(symbols), name="symbol")
    return pd.DataFrame(np.asfortranarray(values, dtype=np.float64), index=index, columns=cols)


def random_basic_features(seed, interval=600, days_before=1, days_after=1, n_symbols=4,
                          flat_share=0.3, gap_share=0.08, empty_symbol=False, tick=1e-4):
    """Basic features over the look-back day, the date and the look-ahead day.

    Prices follow a random walk on a tick grid with flat stretches (many equal
    prices) and missing runs; one symbol can be left without any price.
    """
    rng = np.random.default_rng(seed)
    per_day = 86_400 // interval
    n = per_day * (days_before + 1 + days_after)
    first = day_start_ns() - days_before * DAY_NS + interval * 10**9
    index = make_index(n, interval, first)
    symbols = [f"S{i}USDT" for i in range(n_symbols)]

    steps = rng.choice([-2, -1, 0, 1, 2], size=(n, n_symbols), p=[0.1, 0.2, 0.4, 0.2, 0.1])
    steps[rng.random((n, n_symbols)) < flat_share] = 0
    log_p = np.log(100.0) + np.cumsum(steps, axis=0) * tick * 10
    price = np.round(np.exp(log_p), 4)
    # missing runs of random length
    for c in range(n_symbols):
        pos = 0
        while pos < n:
            pos += rng.integers(5, 60)
            if pos >= n:
                break
            if rng.random() < gap_share * 5:
                run = rng.integers(1, 15)
                price[pos:pos + run, c] = np.nan
                pos += run
    if empty_symbol:
        price[:, -1] = np.nan

    mid_move = np.abs(rng.normal(0, 3e-4, size=(n, n_symbols)))  # log-price moves
    mid_move[rng.random((n, n_symbols)) < 0.3] = np.nan
    move = pd.DataFrame(mid_move).cumsum().values

    ts_sec = index.values // 10**9
    funding_time = np.full((n, n_symbols), np.nan)
    rate = np.full((n, n_symbols), np.nan)
    for c in range(n_symbols):
        nxt = ((ts_sec // 28_800) + 1) * 28_800
        on = ts_sec % 28_800 == 0
        nxt = np.where(on, ts_sec, nxt)
        funding_time[:, c] = (nxt - ts_sec) / 3600.0
        rate[:, c] = rng.normal(0, 1e-4)
        rate[on, c] = rng.normal(0, 1e-4, size=on.sum())
    funding_time[rng.random((n, n_symbols)) < 0.05] = np.nan

    return {
        "price": frame(price, index, symbols),
        "move": frame(move, index, symbols),
        "funding_rate": frame(rate, index, symbols),
        "funding_time": frame(funding_time, index, symbols),
    }


def return_params(**overrides):
    params = {
        "pred_horizons": [30],
        "decay_multipliers": [],
        "return_type": "range",
        "is_inner_move": False,
        "merge_step": 3,
        "is_internal_weighted": False,
        "direction": "forward",
        "horizon_limits": [0.5, 2],
        "n_multi": 3,
        "multi_limits": [0.5, 1.5],
        "half_life": 0,
        "duration_handling_method": None,
        "duration_vlimits": None,
        "duration_qlimits": [0.05, 0.95],
        "is_duration_qlimits_shared": False,
        "target_time_selection_method": None,
        "candidate_significance": 1.0,
        "candidate_compression_side": None,
        "deduplication_method": None,
        "is_funding_adjusting": False,
        "is_horizon_adjusting": False,
        "is_neutral": False,
        "is_discrete": False,
        "date": DATE,
    }
    params.update(overrides)
    return params
