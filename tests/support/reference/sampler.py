"""Plain pandas/NumPy transcription of the event sampler and the date sampling.

Slow on purpose (a Python loop per cell); it is the oracle the native scan is
compared with, and the baseline of the sampler benchmark.
"""
import datetime

import numpy as np
import pandas as pd


def check_is_triggered(trigger_mode, min_time, min_move, time, move):
    if trigger_mode == "any":
        return bool(time >= min_time or move >= min_move)
    if trigger_mode == "all":
        return bool(time >= min_time and move >= min_move)
    raise ValueError("only support any and all")


def time_and_move(price):
    index = price.index
    time_cs = np.asarray((index - index[0]) / 1e9, dtype=float)
    log_ret = np.log(price / price.ffill().shift(1))
    move_cs = (log_ret.abs().fillna(0).cumsum() * 10000).to_numpy()
    return time_cs, move_cs


def sample_valid_data(price, is_valid, is_move_shared, trigger_mode, min_time, min_move, paths=None):
    time_cs, move_cs = paths if paths is not None else time_and_move(price)
    is_valid = np.asarray(is_valid, dtype=bool)
    if is_move_shared:
        is_valid = is_valid.all(axis=1, keepdims=True)
        move_cs = move_cs.mean(axis=1, keepdims=True)
    is_sampled = np.zeros(move_cs.shape, dtype=bool)
    for s in range(move_cs.shape[1]):
        last_time = 0.0
        last_move = 0.0
        for i in range(move_cs.shape[0]):
            time = time_cs[i] - last_time
            move = move_cs[i, s] - last_move
            triggered = check_is_triggered(trigger_mode, min_time, min_move, time, move)
            if is_valid[i, s] and triggered:
                is_sampled[i, s] = True
                last_time = time_cs[i]
                last_move = move_cs[i, s]
    values = np.broadcast_to(is_sampled, price.shape)
    return pd.DataFrame(values.copy(), index=price.index, columns=price.columns)


def date_weights(dates, recency_method, recency_limit):
    n = len(dates)
    if not recency_method:
        values = np.ones(n)
    elif recency_method == "linear":
        values = np.linspace(1, recency_limit, n)
    elif recency_method == "exponential":
        values = np.exp(np.linspace(0, np.log(recency_limit), n))
    else:
        raise ValueError("only support linear and exponential")
    return pd.Series(values / values.mean(), index=dates)


def day_window(date, dump_time_interval):
    midnight = datetime.datetime.strptime(date, "%Y%m%d").replace(tzinfo=datetime.timezone.utc)
    start = int(midnight.timestamp()) * 10**9
    return start + dump_time_interval * 10**9, start + 86400 * 10**9


def label_keys(keys):
    labels = [k for k in keys if k.startswith("ret-")]
    return sorted(labels, key=lambda k: [float(x) for x in k.split("-")[1].split(",")])


def sample_data(features_map, params, dates, dump_time_interval=10,
                basic_features=("price", "move", "funding_rate", "funding_time")):
    """Returns (result map, the given map as the sampler leaves it); the given map is not touched."""
    fmap = dict(features_map)
    start, end = day_window(params["date"], dump_time_interval)
    for key in basic_features:
        table = fmap[key]
        fmap[key] = table[(table.index >= start) & (table.index <= end)]
    price = fmap["price"]
    weight = date_weights(dates, params["recency_method"], params["recency_limit"])[params["date"]]
    min_time = params["min_time"] / weight
    min_move = params["min_move"] / weight
    paths = time_and_move(price) if len(price) else None
    args = (params["is_move_shared"], params["trigger_mode"], min_time, min_move)
    if params["is_invalid_skipped"]:
        is_sampled = pd.DataFrame(False, index=price.index, columns=price.columns)
        for ret_col in label_keys(fmap):
            sub = sample_valid_data(price, fmap[ret_col].notna().to_numpy(), *args, paths=paths)
            fmap[ret_col] = fmap[ret_col].where(sub)
            is_sampled = is_sampled | sub
    else:
        is_sampled = sample_valid_data(price, np.ones(price.shape, dtype=bool), *args, paths=paths)
    return {k: v.where(is_sampled) for k, v in fmap.items()}, fmap
