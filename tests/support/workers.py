"""Worker-process helpers for the dataset pipeline tests.

joblib's workers are fresh interpreters: whatever they need (the run's
`Constants`, stand-in stages) must come from an initializer that they can
import. Build one with `initializer(constants, fake_stages=...)`; it pickles by
reference to this module.

The stand-in stages are small deterministic versions of the market data, feature
and label stages (and of the long-table transform) with the shapes and
contracts the per-date task relies on; they let the pipeline run before, and
independently of, the real stages.
"""
import functools
import zlib

import numpy as np
import pandas as pd

from parvane._ext import data, feature, label, tools

SECOND = 10**9
BASIC = ("price", "move", "funding_rate", "funding_time")
FEATURE_KEY = "ohlcv|logret|1-60-Bi_Sw"
LABELS = ("ret-600", "ret-60", "ret_decay-60,0.5")
SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT"]


def set_symbol_count(n):
    """The stand-in market data trades `n` symbols (3 by default)."""
    SYMBOLS[:] = ["BTCUSDT", "ETHUSDT", "SOLUSDT"] + [f"S{i:03d}USDT" for i in range(max(0, n - 3))]
    del SYMBOLS[n:]


def set_up_worker(constants, fake_stages, n_symbols=3):
    tools.set_constants(dict(constants))
    if fake_stages:
        install_fake_stages()
        set_symbol_count(n_symbols)


def initializer(constants, fake_stages=False, n_symbols=3):
    """A no-argument callable for `prepare_full_features_df` that sets `constants`
    (and installs the stand-in stages) in each worker."""
    return functools.partial(set_up_worker, dict(constants), fake_stages, n_symbols)


def install_fake_stages(target=None):
    """Replaces the stages on their submodules (or records the replacements with a
    pytest `monkeypatch`, when given, so that they are undone after the test)."""
    setattr_ = target.setattr if target is not None else setattr
    setattr_(data, "read_data_to_features_map", fake_read_data_to_features_map)
    setattr_(feature, "add_features", fake_add_features)
    setattr_(label, "calculate_return", fake_calculate_return)
    setattr_(data, "transform_features_map_to_full_features_df", fake_transform)


def day_window(date):
    interval = tools.Constants.DUMP_TIME_INTERVAL
    midnight = int(pd.Timestamp(date, tz="UTC").value)
    return midnight + interval * SECOND, midnight + 86400 * SECOND


def fake_read_data_to_features_map(data_params_dict):
    """Basic features over the date and one hour on either side; a data issue on
    some dates."""
    date = data_params_dict["date"]
    interval = tools.Constants.DUMP_TIME_INTERVAL
    start, end = day_window(date)
    index = pd.Index(np.arange(start - 3600 * SECOND, end + 3600 * SECOND + 1, interval * SECOND), name="ts")
    columns = pd.Index(SYMBOLS, name="symbol")
    rng = np.random.default_rng(zlib.crc32(date.encode()))
    steps = rng.normal(0, 2e-3, (len(index), len(columns)))
    price = 100 * np.exp(np.cumsum(steps, axis=0))
    price[rng.random(price.shape) < 0.05] = np.nan
    features_map = {"price": pd.DataFrame(price, index=index, columns=columns)}
    for key in BASIC[1:]:
        features_map[key] = pd.DataFrame(rng.normal(size=price.shape), index=index, columns=columns)
    data_issues = {}
    if int(date) % 2 == 0:
        data_issues["SOLUSDT"] = [[(0, 2, int(date)), "MissingFileWarning: bbo missing"],
                                  [(0, 1, 0), "SymbolListedWarning: listed late"]]
        data_issues["dynamic_symbols"] = [[(0, 0, 0), "MetaInfoWarning: no turnover"]]
    return features_map, data_issues


def fake_add_features(features_map, data_issues, feature_params_dict):
    """One feature over the day window, the basic features, and an engine map of
    the basic features only (no engine installed)."""
    start, _ = day_window(feature_params_dict["date"])
    price = features_map["price"]
    out = {FEATURE_KEY: np.log(price / price.shift(6)).loc[start:]}
    out.update({k: features_map[k] for k in BASIC})
    engine_map = {k: features_map[k] for k in BASIC}
    return out, engine_map, None, data_issues


def fake_calculate_return(features_map, data_issues, return_params_dict):
    """Labels over the day window, written into the given map."""
    start, end = day_window(return_params_dict["date"])
    price = features_map["price"].ffill()
    for key, rows in (("ret-600", 60), ("ret-60", 6)):
        features_map[key] = (np.log(price.shift(-rows) / price) * 10000).loc[start:end]
    features_map["ret_decay-60,0.5"] = features_map["ret-60"] * 0.5
    return features_map, data_issues


def fake_transform(features_map):
    """The long table: basic features, then feature keys, labels and decay labels;
    rows without any feature value dropped."""
    features = sorted(k for k in features_map if "|" in k)
    labels = [k for k in LABELS[:2][::-1] if k in features_map]
    decays = [k for k in features_map if k.startswith("ret_decay-")]
    columns = list(BASIC) + features + labels + decays
    stacked = {k: features_map[k].stack(future_stack=True).dropna() for k in columns}
    table = pd.concat(stacked, axis=1)
    table.index = table.index.set_names(["ts", "symbol"])
    if not features:
        return table.iloc[:0]
    return table.dropna(subset=features, how="all")


def bytes_read():
    """The bytes this process has read through read calls so far (/proc/self/io "rchar")."""
    with open("/proc/self/io") as fh:
        return next(int(line.split()[1]) for line in fh if line.startswith("rchar"))


def map_digest(features_map):
    """A digest of a features map: its keys in order, and each table's axes and values bit for bit."""
    import hashlib

    h = hashlib.sha256()
    for key, t in features_map.items():
        a = np.asfortranarray(t.to_numpy())
        h.update(repr((key, str(a.dtype), a.shape, list(t.columns), t.index.name)).encode())
        h.update(np.asarray(t.index).tobytes())
        h.update(a.tobytes())
    return h.hexdigest()


def read_and_record(folder, date, data_params_dict, *rest):
    """A per-date function that reads the date's features map with the system's reader, records in `folder`
    (one JSON file per date) a digest of its tables, its data issues, the warnings of the read and the bytes the
    read took, and counts its date."""
    import json
    import os
    import warnings

    before = bytes_read()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        features_map, issues = data.read_data_to_features_map(dict(data_params_dict, date=date))
    record = {"digest": map_digest(features_map), "issues": issues, "warnings": [str(w.message) for w in caught],
              "bytes": bytes_read() - before, "pid": os.getpid()}
    with open(os.path.join(folder, f"{date}.json"), "w") as fh:
        json.dump(record, fh)
    if rest:
        task_runs, lock, event = rest[-3:]
        from parvane._ext import parallel

        parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}
