"""The usual mistakes of a user, across every parameter dictionary, the tables given to training and the
model store: each one, made through the public functions on small inputs, ends in an exception whose text
or notes name the key, column or file at fault (and the value given, where there is one)."""

import decimal
import functools
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from lightgbm.basic import LightGBMError

TESTS = os.path.dirname(os.path.abspath(__file__))
for sub in ("model", "label", "sampler"):
    if os.path.join(TESTS, sub) not in sys.path:
        sys.path.insert(0, os.path.join(TESTS, sub))

from driver_tables import DATES, FEATURES, SPLIT, full_features_table, model_params  # noqa: E402
from label_tables import random_basic_features, return_params  # noqa: E402
from parvane._ext import data, engine, feature, label, loss, model, parallel, sampler, scaler, tools, weight  # noqa: E402
from support import workers  # noqa: E402
from support.sample import SMALL_INTERVAL, data_params, small_data  # noqa: E402
from test_run_refusals import edited_copy, reuse, stored_run  # noqa: E402,F401  (stored_run: a fixture)
from test_sampler import DATES as SAMPLER_DATES  # noqa: E402
from test_sampler import features_map, params as sampler_params  # noqa: E402


@pytest.fixture(scope="module")
def small_dir(tmp_path_factory):
    return small_data(tmp_path_factory.mktemp("small"))


@pytest.fixture
def env(request, tmp_path, monkeypatch, constants):
    """What a mistake may need: a scratch folder, patching, the settings, and fixtures fetched only when used."""
    return types.SimpleNamespace(tmp=tmp_path, monkeypatch=monkeypatch, constants=constants,
                                 get=request.getfixturevalue)


DROP = object()  # a key the user left out


# ---- the dataset half: one call per dictionary

def read_data(env, **change):
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    params = data_params(env.get("small_dir"), **change)
    for key in [k for k, v in change.items() if v is DROP]:
        del params[key]
    return data.read_data_to_features_map(params)


def add_features(env, features=None, selector=None, validating=False, date="20240102"):
    params = {"features": {"ohlcv": [[1, 60, "Binance_LinearSwap"]]} if features is None else features,
              "selector": {"method": "", "patterns": []} if selector is None else selector,
              "is_validating": validating, "date": date}
    return feature.add_features({}, {}, params)


class EmptyingEntry:
    """A request's entry whose truth, once asked, empties the request that holds it."""

    def __init__(self, request):
        self.request = request

    def __bool__(self):
        self.request.clear()
        return True

    def __repr__(self):
        return "EmptyingEntry()"


def emptied_request():
    request = {}
    request["ohl" + "cv"] = EmptyingEntry(request)  # a key only the request holds (no interned literal)
    return request


def without_engine(env):
    real = importlib.util.find_spec
    env.monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "hqe" else real(name, *a))
    return add_features(env, validating=True)


def calculate_return(env, **change):
    env.constants.DUMP_TIME_INTERVAL = 600
    return label.calculate_return(random_basic_features(6, n_symbols=2), {}, return_params(**change))


def sample(env, drop=None, **change):
    env.constants.DATES = list(SAMPLER_DATES)
    params = sampler_params(**change)
    if drop:
        del params[drop]
    return sampler.sample_data(features_map(2), params)


def sample_with_map(env, fmap):
    env.constants.DATES = list(SAMPLER_DATES)
    return sampler.sample_data(fmap, sampler_params())


PIPELINE = {
    "data": {"data_dir": "unused", "look_back_days": 1},
    "feature": {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False},
    "return": {"horizons": [60, 600]},
    "sampler": {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True, "is_move_shared": False,
                "trigger_mode": "any", "min_time": 1800, "min_move": 30.0},
}


def pipeline(env, initializer=None, n_jobs=1):
    """The driver with the stand-in stages (in each worker too when the initializer installs them)."""
    env.constants.DATES = ["20240101", "20240102", "20240103"]
    env.constants.DUMP_TIME_INTERVAL = 600
    workers.install_fake_stages(env.monkeypatch)
    return parallel.prepare_full_features_df(initializer, parallel.prepare_daily_full_features_df, PIPELINE["data"],
                                             PIPELINE["feature"], PIPELINE["return"], PIPELINE["sampler"], n_jobs)


def real_pipeline(env, dates, features=None, horizons=(7200,), **data_change):
    """The system's own stages, in process, on the small sample data for `dates`."""
    info = env.get("small_dir")
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    env.constants.DATES = dates
    params = data_params(info, **data_change)
    del params["date"]
    returns = return_params(return_type="time", pred_horizons=list(horizons))
    del returns["date"]
    return parallel.prepare_full_features_df(
        None, parallel.prepare_daily_full_features_df, params,
        features or {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False}, returns,
        dict(PIPELINE["sampler"], min_time=0), 1)


# ---- the training half: model_params_dict, its sub-dictionaries, the table, a stored model

def train(env, df=None, **over):
    env.constants.DATES = list(DATES)
    params = model_params(**over)
    for key in [k for k, v in over.items() if v is DROP]:
        del params[key]
    return model.run_model(str(env.tmp), "m", True, full_features_table() if df is None else df, params)


def train_with_settings(env, **settings):
    for name, value in settings.items():
        setattr(env.constants, name, value)
    return train(env)


def table(edit):
    return lambda env: train(env, edit(full_features_table()))


def text_feature(df):
    df[FEATURES[0]] = df[FEATURES[0]].astype(str)
    return df


def stored(env):
    return env.get("stored_run")[0]


def reuse_run(env, df=None, **over):
    env.constants.DATES = list(DATES)
    return reuse(stored(env), df=df, **over)


def with_label(label_column):
    df = full_features_table()
    df[label_column] = df["ret-60"]
    return df


def damaged_copy(env, rel, content):
    """A copy damaged by hand: without the record of its run, which would name any changed file before the
    damage itself is read."""
    copy = env.tmp / "copy"
    shutil.copytree(stored(env), copy)
    os.remove(copy / "parvane_record.json")
    (copy / rel).write_text(content)
    return copy


def reuse_damaged(env, rel, content):
    env.constants.DATES = list(DATES)
    return reuse(damaged_copy(env, rel, content))


def nan_initial_score(env):
    def edit(scores):
        scores["ret-300"]["overall"] = [float("nan")]
    env.constants.DATES = list(DATES)
    return reuse(edited_copy(stored(env), env.tmp, "init_score", edit)[0])


def load_info(env, damaged=None, **selectors):
    directory = damaged_copy(env, *damaged) if damaged else stored(env)
    return model.load_and_save_model_info(str(directory), **selectors)


M = 'model_params_dict["'
INIT_SCORE = "results/meta/init_score.json"
BOOSTER = "results/ret-60/overall/boosters/raw_model_ni0.txt"


def case(id, make, error, *words):
    return pytest.param(make, error, words, id=id)


MISTAKES = [
    # data_params
    case("data look_back_days as text", lambda e: read_data(e, look_back_days="1"), TypeError,
         'data_params["look_back_days"]', "got '1'"),
    case("data market unknown", lambda e: read_data(e, feeds=[{"exchange": "Binance", "market": "Swap",
                                                                 "is_trade": True}]), ValueError,
         'data_params["feeds"][0]["market"]', '"LinearSwap" or "Spot"', "got 'Swap'"),
    case("data dynamic rule unknown", lambda e: read_data(e, dynamic_symbols={"rule": "top_volume", "count": 3}),
         ValueError, "only support top_turnover", 'data_params["dynamic_symbols"]["rule"]', "'top_volume'"),
    case("data feeds missing", lambda e: read_data(e, feeds=DROP), KeyError, "feeds", 'data_params has no key "feeds"'),
    case("data folder missing", lambda e: read_data(e, data_dir=str(e.tmp / "nosuch")), FileNotFoundError,
         "nosuch/meta_info/overall/", 'data_params["data_dir"] names no folder', "nosuch'"),
    case("data symbol map unknown", lambda e: read_data(e, mapping="nosuch"), KeyError,
         "nosuch_symbol_map", "meta_info/overall/Binance"),
    case("data data_dir as bytes", lambda e: read_data(e, data_dir=os.fsencode(e.tmp)), TypeError,
         'data_params["data_dir"]', "os.PathLike", "got b'"),
    case("data look_back_days 2**63", lambda e: read_data(e, look_back_days=2**63), ValueError,
         'data_params["look_back_days"]', "got 9223372036854775808"),
    case("data date written with dashes", lambda e: read_data(e, date="2024-02-29"), ValueError,
         "doesn't match format", 'data_params["date"] = \'2024-02-29\''),
    case("data look_back_days misspelt", lambda e: read_data(e, look_bak_days=1, look_back_days=DROP), KeyError,
         "look_back_days", "'look_bak_days' is not a key of data_params: did you mean 'look_back_days'?"),
    # feature_params
    case("feature family rsii", lambda e: add_features(e, {"rsii": [[1, 14, "Binance_LinearSwap"]]}), ValueError,
         'feature_params["features"]', "'rsii'", "known families:"),
    case("feature market Binance_Swap", lambda e: add_features(e, {"ohlcv": [[1, 60, "Binance_Swap"]]}), ValueError,
         'feature_params["features"]["ohlcv"][0][2]', "got 'Binance_Swap'", "LinearSwap, Spot"),
    case("feature family list an array", lambda e: add_features(e, {"ohlcv": np.array([[1, 60]])}), TypeError,
         'feature_params["features"]["ohlcv"] must be a list of parameter lists', "got array([[ 1, 60]])"),
    case("feature selector patterns as text", lambda e: add_features(e, selector={"method": "drop", "patterns": "rsi"}),
         TypeError, 'feature_params["selector"]["patterns"]', "got 'rsi'"),
    case("feature selector method", lambda e: add_features(e, selector={"method": "Keep", "patterns": []}), ValueError,
         "only support keep and drop", 'feature_params["selector"]["method"]', "'Keep'"),
    case("feature validating without engine", without_engine, ImportError,
         'feature_params["is_validating"]', "hqe"),
    case("feature window shorter than a bar", lambda e: add_features(e, {"volatility": [[6, 10, "Binance_LinearSwap"]]}),
         ValueError, 'feature_params["features"]["volatility"][0][1]', "one merged bar", "got 10"),
    case("feature date written with dashes", lambda e: add_features(e, date="2024-02-29"), ValueError,
         "doesn't match format", 'feature_params["date"] = \'2024-02-29\''),
    case("feature quantiles as percents",
         lambda e: add_features(e, {"high_low_quantile": [[1, 60, [80, 95], "Binance_LinearSwap"]]}), ValueError,
         'feature_params["features"]["high_low_quantile"][0][2][0]', "got 80 (a percent? write 0.8)"),
    case("feature window 2**63", lambda e: add_features(e, {"ohlcv": [[1, 2**63, "Binance_LinearSwap"]]}),
         ValueError, 'feature_params["features"]["ohlcv"][0][1]', "got 9223372036854775808"),
    case("feature request emptied by its own check", lambda e: add_features(e, emptied_request()), TypeError,
         'feature_params["features"]["ohlcv"] must be a list of parameter lists', "got EmptyingEntry()"),
    # return_params
    case("return deduplication True", lambda e: calculate_return(e, deduplication_method=True), ValueError,
         'keep must be either "first", "last" or False', 'return_params["deduplication_method"]', "True"),
    case("return horizon as text", lambda e: calculate_return(e, pred_horizons=["10"]), TypeError,
         'return_params["pred_horizons"][0]', "'10'"),
    case("return type Time", lambda e: calculate_return(e, return_type="Time"), ValueError,
         "only support time, barrier, range and duration", 'return_params["return_type"]', "'Time'"),
    case("return multi_limits 1.5", lambda e: calculate_return(e, multi_limits=1.5), TypeError,
         'return_params["multi_limits"]', "got 1.5"),
    case("return time horizons in minutes", lambda e: calculate_return(e, return_type="time", pred_horizons=[1, 5]),
         ValueError, 'return_params["pred_horizons"][0]', "dump interval (600 s)", "got 1"),
    case("return decay multiplier between the bars",
         lambda e: calculate_return(e, return_type="time", pred_horizons=[1200], decay_multipliers=[0.25], n_multi=1,
                                    multi_limits=[1, 1]),
         ValueError, 'return_params["decay_multipliers"][0]', "dump interval (600 s)", "got 0.25"),
    case("return n_multi 2.5", lambda e: calculate_return(e, n_multi=2.5), ValueError, 'return_params["n_multi"]',
         "got 2.5"),
    case("return horizon_limits NaN", lambda e: calculate_return(e, horizon_limits=[0.5, float("nan")]), ValueError,
         'return_params["horizon_limits"][1]', "got nan"),
    case("return date written with dashes", lambda e: calculate_return(e, date="2024-02-29"), ValueError,
         "doesn't match format", 'return_params["date"] = \'2024-02-29\''),
    # sampler_params
    case("sampler trigger_mode", lambda e: sample(e, trigger_mode="sometimes"), ValueError,
         "only support any and all", 'sampler_params["trigger_mode"]', "'sometimes'"),
    case("sampler min_time as text", lambda e: sample(e, min_time="30"), TypeError,
         'sampler_params["min_time"]', "got '30'"),
    case("sampler min_time missing", lambda e: sample(e, drop="min_time"), KeyError,
         'sampler_params has no key "min_time"'),
    # the settings
    case("constants None", lambda e: tools.set_constants(None), TypeError,
         "constants_dict must be a dictionary of setting names to values", "got None"),
    case("constants a list of names", lambda e: tools.set_constants(["DATES"]), TypeError,
         "constants_dict must be a dictionary", "{\"DATES\": [", "got ['DATES']"),
    # the pipeline's own arguments and its run
    case("pipeline n_jobs 0", lambda e: pipeline(e, n_jobs=0), ValueError, "n_jobs", "got 0"),
    case("pipeline initializer not callable", lambda e: pipeline(e, initializer=5), TypeError,
         "initializer must be a callable", "got 5"),
    case("pipeline dates without files", lambda e: real_pipeline(e, ["20300101", "20300102"]), ValueError,
         "20300101, 20300102", "has no rows", "data issues"),
    case("pipeline selector keeping no feature", lambda e: real_pipeline(e, ["20240229"], {
        "features": {"ohlcv": [[1, 7200, "Binance_LinearSwap"]]}, "selector": {"method": "keep", "patterns": ["rsi"]},
        "is_validating": False}), ValueError, 'feature_params["selector"]', "'rsi'", "before its workers started"),
    case("pipeline horizons none whole", lambda e: real_pipeline(e, ["20240229"], horizons=[7200.5]), ValueError,
         'return_params["pred_horizons"]', "at least one whole horizon", "got [7200.5]", "before its workers started"),
    case("pipeline date written with dashes", lambda e: real_pipeline(e, ["2024-02-29"]), ValueError,
         "Constants.DATES[0]", "'2024-02-29'"),
    case("pipeline date as a number", lambda e: real_pipeline(e, ["20240101", 20240102]), TypeError,
         "Constants.DATES[1]", "20240102"),
    case("pipeline initializer without set_constants",
         lambda e: pipeline(e, initializer=functools.partial(workers.install_fake_stages), n_jobs=2), KeyError,
         "20240101", "Constants.DATES of the worker", "set_constants"),
    # model_params_dict
    case("model num_iterations 1000", lambda e: train(e, num_iterations=[1000]), ValueError,
         M + 'num_iterations"][0]', "got 1000"),
    case("model num_iterations None", lambda e: train(e, num_iterations=[None]), TypeError,
         M + 'num_iterations"][0]', "got None"),
    case("model pnl signal_idxs 1", lambda e: train(e, signal_idxs=[1], loss_sub_params={"name": "pnl"}), ValueError,
         M + 'signal_idxs"]', "got [1]"),
    case("model params a NumPy scalar", lambda e: model.run_model(str(e.tmp), "m", True, full_features_table(),
                                                                   np.float64(1)), TypeError,
         "model_params_dict must be a dictionary", "got np.float64(1.0)"),
    case("model existing_model_dir an array", lambda e: train(e, existing_model_dir=np.array(["m"])), TypeError,
         M + 'existing_model_dir"]', "got array(['m']"),
    case("model split date as text", lambda e: train(e, sample_split_date="2024x"), ValueError,
         M + 'sample_split_date"]', "'2024x'"),
    case("model num_boost_round missing", lambda e: train(e, num_boost_round=DROP), KeyError,
         "num_boost_round", "model_params_dict has no key"),
    case("model split date before the data", lambda e: train(e, sample_split_date="20230101"), ValueError,
         "ret-60", "2023-01-01", M + 'sample_split_date"] = \'20230101\''),
    case("model split date after the data", lambda e: train(e, sample_split_date="20250101"), ValueError,
         "ret-60", "out of sample", "2025-01-01", M + 'sample_split_date"] = \'20250101\''),
    case("setting FEATURE_NAN_LIMIT as a percent", lambda e: train_with_settings(e, FEATURE_NAN_LIMIT=5), ValueError,
         "Constants.FEATURE_NAN_LIMIT", "got 5"),
    # the five sub-dictionaries
    case("X scaler vlimits reversed", lambda e: train(e, X_scaler_sub_params={"vlimits": [3, -3]}), ValueError,
         M + 'X_scaler_sub_params"]["vlimits"]', "got [3, -3]"),
    case("y scaler qlimits 1.5", lambda e: train(e, y_scaler_sub_params={"name": "clip", "qlimits": 1.5}), TypeError,
         M + 'y_scaler_sub_params"]["qlimits"]', "got 1.5"),
    case("weight recency_limit 0", lambda e: train(e, weight_sub_params={"recency_limit": 0}), ValueError,
         M + 'weight_sub_params"]["recency_limit"]', "got 0"),
    case("loss name PNL", lambda e: train(e, loss_sub_params={"name": "PNL"}), ValueError,
         "only support normal_nll", M + 'loss_sub_params"]["name"]', "'PNL'"),
    case("training objective binary", lambda e: train(e, training_sub_params={"objective": "binary"}), ValueError,
         "only support regression", M + 'training_sub_params"]["objective"]', "'binary'"),
    case("y scaler tanh inner_scale -inf", lambda e: train(e, y_scaler_sub_params={"name": "tanh",
                                                                                "inner_scale": -float("inf")}),
         ValueError, M + 'y_scaler_sub_params"]["inner_scale"]', "got -inf"),
    case("loss pnl fee -inf", lambda e: train(e, loss_sub_params={"name": "pnl", "fee": -float("inf")}), ValueError,
         M + 'loss_sub_params"]["fee"]', "got -inf"),
    case("training num_leafs", lambda e: train(e, training_sub_params={"num_leafs": 5}), ValueError,
         M + 'training_sub_params"]', "'num_leafs'", "'num_leaves'"),
    case("training num_leaves 1", lambda e: train(e, training_sub_params={"num_leaves": 1}), LightGBMError,
         "num_leaves", M + 'training_sub_params"]["num_leaves"] = 1'),
    case("training verbose -1.0", lambda e: train(e, training_sub_params={"verbose": -1.0}), LightGBMError,
         "verbose", M + 'training_sub_params"]["verbose"] = -1.0'),
    case("training seed NaN", lambda e: train(e, training_sub_params={"seed": float("nan")}), ValueError,
         M + 'training_sub_params"]["seed"] must be a finite number, got nan'),
    case("training learning_rate NaN", lambda e: train(e, training_sub_params={"learning_rate": float("nan")}),
         ValueError, M + 'training_sub_params"]["learning_rate"] must be a finite number, got nan'),
    case("training num_threads a tuple", lambda e: train(e, training_sub_params={"num_threads": (1, 2)}),
         TypeError,
         M + 'training_sub_params"]["num_threads"] must be one number, got (1, 2)'),
    case("weight recency_limit 2**64", lambda e: train(e, weight_sub_params={"recency_limit": 2**64}), ValueError,
         M + 'weight_sub_params"]["recency_limit"]', "got 18446744073709551616"),
    case("weight vlimits an array", lambda e: train(e, weight_sub_params={"max_min_ratio": 2,
                                                                         "vlimits": np.array([0.0, 5.0])}),
         TypeError, M + 'weight_sub_params"]["vlimits"]', "got array([0., 5.])"),
    case("weight vlimits reversed", lambda e: train(e, weight_sub_params={"max_min_ratio": 2, "vlimits": [5, 1]}),
         ValueError, M + 'weight_sub_params"]["vlimits"]', "got [5, 1]"),
    # the table given to training
    case("table given as a Series", table(lambda df: df["ret-60"]), TypeError,
         "the full features table must be a pandas DataFrame", "not 'Series'"),
    case("table without a label column", table(lambda df: df[["price"] + FEATURES]), ValueError,
         'no label column (a name starting with "ret-")'),
    case("table with duplicate rows", table(lambda df: df.iloc[np.r_[0:10, 0:len(df)]].sort_index(
        level=0, sort_remaining=False, kind="stable")), ValueError, "(ts, symbol)", "'AAAUSDT'"),
    case("table sorted by symbol", table(lambda df: df.sort_index(level=1)), ValueError,
         "sorted by time", '"ts"'),
    case("table with a text feature", table(text_feature), TypeError, FEATURES[0], "object"),
    case("table empty", table(lambda df: df.iloc[:0]), ValueError, "has no rows", "data issues"),
    # a stored model
    case("reuse iteration count the copy lacks", lambda e: reuse_run(e, num_iterations=[0, 50]), KeyError,
         "ni50", "holds the iteration counts [0, 2] of ret-60"),
    case("reuse label the copy lacks", lambda e: reuse_run(e, df=with_label("ret-900")), KeyError,
         "ret-900", "holds the label columns [ret-60, ret-300]"),
    case("reuse folder missing", lambda e: reuse(e.tmp / "nosuch"), FileNotFoundError, "nosuch/results",
         "existing_model_dir"),
    case("reuse damaged meta JSON", lambda e: reuse_damaged(e, INIT_SCORE, "{not json"), json.JSONDecodeError,
         INIT_SCORE),
    case("reuse NaN initial score", nan_initial_score, ValueError, INIT_SCORE, "ret-300", "nan"),
    case("reuse damaged model text", lambda e: reuse_damaged(e, BOOSTER, "tree\nversion=v4\nnum_cl"), ValueError,
         BOOSTER),
    # the store's selectors
    case("store horizon it lacks", lambda e: load_info(e, pred_horizon=90), KeyError, "ret-90", "pred_horizon=90"),
    case("store iteration count it lacks", lambda e: load_info(e, pred_horizon=60, num_iteration=50), KeyError,
         "ni50", "num_iteration=50"),
    case("store signal it lacks", lambda e: load_info(e, pred_horizon=60, num_iteration=2, signal_idx=5), KeyError,
         "s5", "signal_idx=5"),
    case("store damaged meta JSON", lambda e: load_info(e, damaged=(INIT_SCORE, "")), json.JSONDecodeError,
         INIT_SCORE),
    # the summary and the dataset half's records, written into the model directory
    case("summary record None", lambda e: model.summarize_and_save_results(str(e.tmp), "m", None), TypeError,
         "model_evaluations is None", "the dictionary run_model returns"),
    case("summary record empty", lambda e: model.summarize_and_save_results(str(e.tmp), "m", {}), KeyError,
         'model_evaluations["basic"] is missing'),
    case("summary model name escaping", lambda e: model.summarize_and_save_results(str(e.tmp), "../m", {}),
         ValueError, "model_name is '../m'", "outside output_dir"),
    case("dataset records model name onto output_dir",
         lambda e: tools.save_data_issues_and_task_runs(str(e.tmp), "m/..", {}, {"overall": {}}), ValueError,
         "model_name is 'm/..'", "output_dir itself"),
]


def date_weight(env, limit):
    env.constants.DATES = ["20240101", "20240102"]
    return tools.calculate_date_weight("linear", limit)


def swapped_long_tables(env):
    """The engine's table (empty: the run did not validate) given first, the table form's second."""
    os.makedirs(env.tmp / "m" / "results" / "meta")
    return feature.validate_and_save_features(str(env.tmp), "m", pd.DataFrame(), full_features_table(), None)


def dynamic_symbols(env, count):
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    info = env.get("small_dir")
    return data.get_dynamic_symbols({"rule": "top_turnover", "count": count}, info["data_dir"], info["run_date"],
                                    "Binance", "LinearSwap", {})


MISTAKES += [
    # a run date that names no day: taken by the table library's reader, it set the day far off the data
    case("return date empty", lambda e: calculate_return(e, date=""), ValueError,
         'return_params["date"] must be a "%Y%m%d" text of a real day', "got ''"),
    case("sampler date today", lambda e: sample(e, date="today"), ValueError,
         'sampler_params["date"] must be a "%Y%m%d" text of a real day', "got 'today'"),
    case("feature date empty", lambda e: add_features(e, date=""), ValueError,
         'feature_params["date"] must be a "%Y%m%d" text of a real day', "got ''"),
    case("summary arguments in the wrong order",
         lambda e: model.summarize_and_save_results({"basic": {}, "details": {}}, "models", "h"), TypeError,
         "output_dir must be a path", "the arguments are (output_dir, model_name, model_evaluations)"),
    case("summary record a text", lambda e: model.summarize_and_save_results(str(e.tmp), "m", "h"), TypeError,
         "model_evaluations is 'h'", "the dictionary run_model returns"),
    case("date weight limit None", lambda e: date_weight(e, None), TypeError,
         "recency_limit must be a positive finite number, got None"),
    case("date weight limit a text", lambda e: date_weight(e, "3"), TypeError,
         "recency_limit must be a positive finite number, got '3'"),
    case("validation tables swapped", swapped_long_tables, ValueError,
         "full_features_df is empty", "hqe_full_features_df has", "the other way round"),
    case("label stage on a map without prices",
         lambda e: label.calculate_return({}, {}, return_params()), KeyError,
         "price", "the date's features map is empty: no trade symbol was read"),
    case("dynamic symbols count 1.5", lambda e: dynamic_symbols(e, 1.5), ValueError,
         'dynamic_symbols["count"] must be a whole number >= 0, got 1.5'),
    case("empty day table date an int",
         lambda e: data.create_empty_dataframe(20240101, "Binance", "LinearSwap", "BTCUSDT"), TypeError,
         "strptime()", 'create_empty_dataframe: date = 20240101 (a "%Y%m%d" text'),
]


def raw_features(env, dates):
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    return data.read_raw_features(env.get("small_dir")["data_dir"], ["primary"], False, "Binance", "LinearSwap",
                                  "BTCUSDT", dates, {})


def not_counting(date, data_params, feature_params, return_params, sampler_params, task_runs, lock, event):
    """A per-date function of the caller's own that runs the stages but never counts its date."""
    dated = [dict(p, date=date) for p in (data_params, feature_params, return_params, sampler_params)]
    full, hqe_full, plan, issues, _ = parallel.prepare_daily_full_features_df_impl(*dated)
    return full, hqe_full, plan, {date: issues}


def pipeline_with(env, parallel_function):
    env.constants.DATES = ["20240101", "20240102"]
    env.constants.DUMP_TIME_INTERVAL = 600
    workers.install_fake_stages(env.monkeypatch)
    return parallel.prepare_full_features_df(None, parallel_function, PIPELINE["data"], PIPELINE["feature"],
                                             PIPELINE["return"], PIPELINE["sampler"], 1)


def stage_maps_swapped(env, stage):
    """The date's features map and its data issues given the other way round."""
    fmap = random_basic_features(6, n_symbols=2)
    env.constants.DUMP_TIME_INTERVAL = 600
    if stage == "feature":
        return feature.add_features({}, fmap, {"features": {}, "selector": {"method": "", "patterns": []},
                                               "is_validating": False, "date": "20240102"})
    return label.calculate_return({}, fmap, return_params())


def symbol_table(symbol):
    df = full_features_table()
    return df.rename(index={"BBBUSDT": symbol}, level="symbol")


def quantile(n_total):
    values = np.array([3.0, 1.0, 2.0])
    return engine.calculate_weighted_quantile(values, np.ones(3), n_total, 0.5)


PRICE = pd.DataFrame({"AAAUSDT": [1.0, 2.0]}, index=pd.Index([10**9, 2 * 10**9], name="ts"))
IS_VALID = PRICE > 0
NOT_A_MAP = "must be a dictionary from key to time-by-symbol table, as data.read_data_to_features_map returns it"
NOT_ISSUES = "data_issues must be a dictionary of data issues"
RUN_DATE_MUST = 'must be a "%Y%m%d" text of a real day, such as "20240229"'
MISTAKES += [
    # a run date: every stage reads it by one rule, and a text of seven digits names no day
    case("raw features date not in the calendar", lambda e: raw_features(e, ["20240230"]), ValueError,
         "day is out of range for month", "dates[0] = '20240230'"),
    case("raw features date an int", lambda e: raw_features(e, [20240229]), TypeError,
         "dates[0] = 20240229"),
    case("raw features dates one text", lambda e: raw_features(e, "20240229"), TypeError,
         'dates must be a list of "%Y%m%d" texts', "got '20240229'"),
    case("raw features dates None", lambda e: raw_features(e, None), TypeError,
         'dates must be a list of "%Y%m%d" texts', "got None"),
    case("raw features date of seven digits", lambda e: raw_features(e, ["20240229", "2024022"]), ValueError,
         "dates[1] " + RUN_DATE_MUST, "got '2024022'"),
    case("empty day table date of seven digits",
         lambda e: data.create_empty_dataframe("2024022", "Binance", "LinearSwap", "BTCUSDT"), ValueError,
         "create_empty_dataframe: date " + RUN_DATE_MUST, "got '2024022'"),
    # None or a text in place of a map, a dictionary, a list or a number
    case("get_symbol data_issues None",
         lambda e: data.get_symbol("AAAUSDT", True, {"AAAUSDT": "NULL"}, None), TypeError, NOT_ISSUES, "got None"),
    case("symbol map name None", lambda e: data.read_symbol_names_map(e.get("small_dir")["data_dir"], "Binance", None),
         TypeError, "mapping must be a text", "got None"),
    case("process_raw_features multiplier None", lambda e: data.process_raw_features({}, True, None), TypeError,
         "multiplier must be a number", "got None"),
    case("trade feed of feeds None", lambda e: data.get_trade_exchange_market(None), TypeError,
         "feeds must be a list of feed dictionaries", "got None"),
    case("dynamic symbols rule None",
         lambda e: data.get_dynamic_symbols(None, "unused", "20240229", "Binance", "LinearSwap", {}), TypeError,
         "dynamic_symbols must be a dictionary", "got None"),
    case("long table of None", lambda e: data.transform_features_map_to_full_features_df(None), TypeError,
         "features_map " + NOT_A_MAP, "got None"),
    case("label stage map None", lambda e: label.calculate_return(None, {}, return_params()), TypeError,
         "features_map " + NOT_A_MAP, "got None"),
    case("sampler map None", lambda e: sample_with_map(e, None), TypeError, "features_map " + NOT_A_MAP, "got None"),
    case("required columns of None", lambda e: tools.get_required_cols(None), TypeError,
         "columns must be a collection of column names", "got None"),
    case("trigger min_time as text", lambda e: sampler.check_is_triggered("any", "60", 0.5, 100, 0.0), TypeError,
         "min_time must be a number of seconds, got '60'"),
    case("trigger time None", lambda e: sampler.check_is_triggered("any", 60, 0.5, None, 0.0), TypeError,
         "time must be a number of seconds since the last sample, got None"),
    case("valid data min_time as text",
         lambda e: sampler.sample_valid_data(PRICE, IS_VALID, False, "any", "60", 0.5), TypeError,
         "min_time must be a number of seconds, got '60'"),
    case("weighted quantile n_total -3", lambda e: quantile(-3), ValueError,
         "negative dimensions are not allowed", "n_total = -3"),
    case("store num_iteration as text", lambda e: load_info(e, pred_horizon=60, num_iteration="2"), TypeError,
         "num_iteration must be an integer", "got '2'"),
    # arguments in another order
    case("feature stage maps swapped", lambda e: stage_maps_swapped(e, "feature"), KeyError,
         "price", "add_features takes (features_map, data_issues, ...)", "swapped"),
    case("label stage maps swapped", lambda e: stage_maps_swapped(e, "label"), KeyError,
         "price", "label.calculate_return takes (features_map, data_issues, ...)", "swapped"),
    case("training output_dir None",
         lambda e: model.run_model(None, "m", True, full_features_table(), model_params()), TypeError,
         "run_model: output_dir must be a path", "got None"),
    # what the training run reads from the table of the user's own
    case("table own column like a label", lambda e: train(e, with_label("ret-60_neutral")), ValueError,
         "could not convert string to float: '60_neutral'", "'ret-60_neutral'", "ret-<seconds>",
         "ret_decay-<seconds>,<multiplier>"),
    case("table symbol with a slash", lambda e: train(e, symbol_table("BBB/USDT")), ValueError,
         "symbol 'BBB/USDT'", "one folder name"),
    case("table symbol dot dot", lambda e: train(e, symbol_table("..")), ValueError, "symbol '..'",
         "one folder name"),
    case("table symbol longer than a folder name", lambda e: train(e, symbol_table("B" * 300)), ValueError,
         "(300 bytes)", "at most 255 bytes long"),
    case("table symbol of 128 two-byte letters", lambda e: train(e, symbol_table("é" * 128)), ValueError,
         "(256 bytes)", "at most 255 bytes long"),
    case("table symbol overall", lambda e: train(e, symbol_table("overall")), ValueError, "symbol 'overall'",
         "the folder of all symbols"),
    # a per-date function of the caller's own
    case("pipeline per-date function that does not count", lambda e: pipeline_with(e, not_counting),
         AssertionError, "must count its date", "update_task_runs_before_running",
         "update_task_runs_after_running"),
]


def raw_read(env, **change):
    """read_raw_features on the small sample data, with the arguments in `change` in place of its own."""
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    args = dict(data_dir=env.get("small_dir")["data_dir"], sources=["primary"], is_sources_combined=False,
                exchange="Binance", market="LinearSwap", symbol="BTCUSDT", dates=["20240229"], data_issues={})
    return data.read_raw_features(**{**args, **change})


def empty_day(**change):
    args = dict(date="20240229", exchange="Binance", market="LinearSwap", symbol="BTCUSDT")
    return data.create_empty_dataframe(**{**args, **change})


SYMBOL_MAP = "meta_info/overall/Binance_overall.json"


def damaged_symbol_map(env, edit):
    """read_data on a copy of the sample data whose symbol map file went through `edit`."""
    info = small_data(env.tmp / "raw")
    path = env.tmp / "raw" / SYMBOL_MAP
    content = json.loads(path.read_text())
    path.write_text(json.dumps(edit(content)))
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    return data.read_data_to_features_map(data_params(info))


def mapped_to_a_number(content):
    content["sample_symbol_map"]["BTCUSDT"] = 5
    return content


def rolling_mean(env, limit):
    env.constants.ROLLING_WINDOW_NAN_LIMIT = limit
    df = pd.DataFrame({"A": np.arange(6.0)}, index=pd.Index(np.arange(1, 7) * 3600 * 10**9, name="ts"))
    env.constants.DUMP_TIME_INTERVAL = 3600
    return feature.RollingStatisticsCalculator("mean", 1, 3, True).calculate(df)


def with_setting(name, value, run):
    def make(env):
        setattr(env.constants, name, value)
        return run(env)
    return make


def reuse_cut_model_text(env):
    """A reuse of a stored model (with the record of its run) whose whole model text was cut inside its
    feature_names= line."""
    copy = env.tmp / "copy"
    shutil.copytree(stored(env), copy)
    path = copy / "results/ret-60/overall/boosters/raw_model_ni0.txt"
    text = path.read_text()
    path.write_text(text[:text.index("feature_names=") + 20])
    env.constants.DATES = list(DATES)
    return reuse(copy)


def multi_index_columns(df):
    df.columns = pd.MultiIndex.from_tuples([(c, "") for c in df.columns])
    return df


def int_column(df):
    df[7] = df[FEATURES[0]]
    return df


NOT_TEXT = "must be a text"
MISTAKES += [
    # the parts of a raw file's path, and the list of sources, named by argument
    case("raw features sources one text", lambda e: raw_read(e, sources="primary"), TypeError,
         "sources must be a list of source folder names", "got 'primary'"),
    case("data sources one text", lambda e: read_data(e, sources="primary"), TypeError,
         'data_params["sources"] must be a list', "got 'primary'"),
    case("raw features sources None", lambda e: raw_read(e, sources=None), TypeError, "sources must be a list",
         "got None"),
    case("raw features sources 5", lambda e: raw_read(e, sources=5), TypeError, "sources must be a list", "got 5"),
    case("raw features sources [None]", lambda e: raw_read(e, sources=[None]), TypeError, "sources[0] " + NOT_TEXT,
         "got None"),
    case("raw features sources [5]", lambda e: raw_read(e, sources=["primary", 5]), TypeError,
         "sources[1] " + NOT_TEXT, "got 5"),
    *[case(f"raw features {name} {value!r}", lambda e, n=name, v=value: raw_read(e, **{n: v}), TypeError,
           f"{name} must be a {'path' if name == 'data_dir' else 'text'}", f"got {value!r}")
      for name in ("data_dir", "exchange", "market", "symbol") for value in (None, 5)],
    *[case(f"empty day table {name} {value!r}", lambda e, n=name, v=value: empty_day(**{n: v}), TypeError,
           f"{name} {NOT_TEXT}", f"got {value!r}")
      for name in ("exchange", "market", "symbol") for value in (None, 5)],
    case("symbol map data_dir None", lambda e: data.read_symbol_names_map(None, "Binance", "sample"), TypeError,
         "data_dir must be a path", "got None"),
    case("raw features date before the stamps", lambda e: raw_read(e, dates=["20240229", "16770101"]), ValueError,
         "dates[1] must be a day from 1677-09-22 to 2262-04-10", "got '16770101'"),
    case("raw features date after the stamps", lambda e: raw_read(e, dates=["25000101"]), ValueError,
         "dates[0] must be a day from 1677-09-22", "got '25000101'"),
    case("empty day table date after the stamps", lambda e: empty_day(date="25000101"), ValueError,
         "create_empty_dataframe: date must be a day from 1677-09-22", "got '25000101'"),
    # a damaged symbol map names its file
    case("symbol map file a list", lambda e: damaged_symbol_map(e, lambda c: list(c)), TypeError,
         SYMBOL_MAP, "must hold a JSON object of symbol maps", "got ['sample_symbol_map'"),
    case("symbol map value a number", lambda e: damaged_symbol_map(e, mapped_to_a_number), TypeError,
         SYMBOL_MAP, "'sample_symbol_map'", "must map each trade symbol to a text", "got 'BTCUSDT': 5"),
    # settings named where they are read
    case("setting ROLLING_WINDOW_NAN_LIMIT -1 in a run",
         with_setting("ROLLING_WINDOW_NAN_LIMIT", -1, lambda e: real_pipeline(e, ["20240229"])), ValueError,
         "Constants.ROLLING_WINDOW_NAN_LIMIT", "in [0, 1)", "got -1", "before its workers started"),
    case("setting ROLLING_WINDOW_NAN_LIMIT 2", lambda e: rolling_mean(e, 2), ValueError,
         "Constants.ROLLING_WINDOW_NAN_LIMIT", "got 2"),
    case("setting ROLLING_WINDOW_NAN_LIMIT as text", lambda e: rolling_mean(e, "abc"), TypeError,
         "Constants.ROLLING_WINDOW_NAN_LIMIT", "got 'abc'"),
    case("setting PRICE_SOURCE 5", with_setting("PRICE_SOURCE", 5, read_data), TypeError,
         "Constants.PRICE_SOURCE " + NOT_TEXT, "got 5"),
    *[case(f"setting {name} names no raw column{' in a run' if run else ''}",
           with_setting(name, "nonexistent", (lambda e: real_pipeline(e, ["20240229"])) if run else read_data),
           ValueError, f"Constants.{name} = 'nonexistent' names no raw column", "'mclose'", "'funding_time_sec'",
           *(["before its workers started"] if run else []))
      for name in ("PRICE_SOURCE", "MOVE_SOURCE", "FUNDING_TIME_SOURCE") for run in (False, True)],
    # a funding-time source of another role leaves out the inputs a stage reads: the setting is named
    *[case(f"setting FUNDING_TIME_SOURCE {value!r} in a run",
           with_setting("FUNDING_TIME_SOURCE", value, lambda e: real_pipeline(e, ["20240229"])), KeyError,
           f"Constants.FUNDING_TIME_SOURCE = {value!r}", "the funding-time source", '("funding_time_sec")')
      for value in ("close", "funding_rate", "bbo_mid_move")],
    case("setting FUNDING_TIME_SOURCE 'close' in a run whose features read the close",
         with_setting("FUNDING_TIME_SOURCE", "close", lambda e: real_pipeline(e, ["20240229"], {
             "features": {"volatility": [[1, 7200, "Binance_LinearSwap"]]},
             "selector": {"method": "", "patterns": []}, "is_validating": False})), KeyError,
         "Constants.FUNDING_TIME_SOURCE = 'close' takes the raw column 'close' as the funding-time source",
         "no input 'Binance_LinearSwap.cclose_3600s' is made of it"),
    # the sample data's third feed is a spot market, which has no funding table
    case("setting PRICE_SOURCE a funding column, with a spot feed", with_setting("PRICE_SOURCE", "funding_rate", read_data),
         ValueError, "Constants.PRICE_SOURCE = 'funding_rate' names no raw column", "of the market 'Spot'"),
    case("constants keyed by a number", lambda e: tools.set_constants({"DATES": ["20240101"], 1: 2}), TypeError,
         "constants_dict must be a dictionary of setting names (texts)", "got the key 1"),
    # what a training run reads
    case("table column named by an int", table(int_column), TypeError, "must be named by texts",
         "column 10 is named 7 (int)"),
    case("table columns a MultiIndex", table(multi_index_columns), TypeError, "not a MultiIndex of 2 levels"),
    # how Python decodes a file name that is not UTF-8
    case("table symbol with a lone surrogate",
         lambda e: train(e, full_features_table(symbols=["AAAUSDT", "BBB\udcff", "CCCUSDT"])), ValueError,
         "the full features table's symbol 'BBB\\udcff' holds a character that has no UTF-8 form"),
    case("training metric rmsee", lambda e: train(e, training_sub_params={"metric": "rmsee"}), ValueError,
         M + 'training_sub_params"]["metric"] = \'rmsee\'', "LightGBM does not know", "'rmse'"),
    case("training metric list with one unknown", lambda e: train(e, training_sub_params={"metrics": ["l1", "l3"]}),
         ValueError, M + 'training_sub_params"]["metrics"]', "names the metric 'l3'"),
    *[case(f"training metric {value!r}", lambda e, v=value: train(e, training_sub_params={"metric": v}), TypeError,
           M + 'training_sub_params"]["metric"] must be a metric name, names joined by ","', f"got {shown}")
      for value, shown in [(1, "1"), (2.5, "2.5"), (True, "True"), (["l2", 1], "['l2', 1], which holds 1")]],
    *[case(f"training metric {value!r}", lambda e, v=value: train(e, training_sub_params={"metric": v}), ValueError,
           M + f'training_sub_params"]["metric"] = {value!r} holds a space', "evaluate only what comes before it")
      for value in ["l2 rmse", "l2, rmse", " l1", [" l1"]]],
    case("training model_name None", lambda e: model.run_model(str(e.tmp), None, False, full_features_table(),
                                                             model_params()), TypeError,
         "run_model: model_name " + NOT_TEXT, "got None"),
    case("training model_name 5", lambda e: model.run_model(str(e.tmp), 5, False, full_features_table(),
                                                          model_params()), TypeError,
         "run_model: model_name " + NOT_TEXT, "got 5"),
    case("dataset records task_runs a DataFrame",
         lambda e: tools.save_data_issues_and_task_runs(str(e.tmp), "m", {}, pd.DataFrame({"a": [1]})), TypeError,
         "task_runs must be a dictionary of task runs (or None)"),
    case("pipeline per-date function the driver itself", lambda e: pipeline_with(e, parallel.prepare_full_features_df),
         TypeError, "parallel_function must be a callable that takes a date's eight arguments",
         "the run's driver itself"),
    case("reuse model text cut in its feature names", reuse_cut_model_text, ValueError, "raw_model_ni0.txt",
         "is not the file its run wrote"),
]


@pytest.mark.parametrize("limit, kept", [(0, [np.nan, np.nan, 1.0]), (0.5, [np.nan, 0.5, 1.0]),
                                         (0.999, [0.0, 0.5, 1.0])])
def test_a_rolling_window_missing_share_from_0_up_to_1_is_taken(env, limit, kept):
    # the mean of the last 3 bars needs ceil(3 x (1 - limit)) of them: all 3, 2, or 1
    np.testing.assert_array_equal(rolling_mean(env, limit)["A"].to_numpy()[:3], kept)


def test_a_price_source_naming_another_raw_column_is_taken(env):
    fmap, _ = with_setting("PRICE_SOURCE", "mopen", read_data)(env)
    opens = fmap["Binance_LinearSwap.mopen_3600s"]
    pd.testing.assert_frame_equal(fmap["price"], opens, check_names=False)


@pytest.mark.parametrize("value", ["index_price", "funding_rate"])
def test_a_move_source_the_trade_feed_has_is_taken_with_a_spot_feed_loaded(env, value):
    # only the trade feed (a LinearSwap one) reads the move source: the spot feed has no such column
    fmap, _ = with_setting("MOVE_SOURCE", value, read_data)(env)
    moved = fmap[f"Binance_LinearSwap.{value}_{SMALL_INTERVAL}s"]
    pd.testing.assert_frame_equal(fmap["move"], moved.cumsum(), check_names=False)


def test_a_move_source_the_trade_feed_has_is_taken_by_a_run(env):
    features = {"features": {"ohlcv": [[1, 7200, "Binance_LinearSwap"]]},
                "selector": {"method": "", "patterns": []}, "is_validating": False}
    full, *_ = with_setting("MOVE_SOURCE", "index_price", lambda e: real_pipeline(e, ["20240229"], features))(env)
    assert len(full) > 0


def tables_of_date(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
                   progress_lock, progress_update_event):
    """A caller's own per-date function, which reads no raw column."""
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, progress_lock, progress_update_event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


@pytest.mark.parametrize("name, value, per_date", [
    *[(name, "nonexistent", "the caller's own") for name in ("PRICE_SOURCE", "MOVE_SOURCE", "FUNDING_TIME_SOURCE")],
    ("ROLLING_WINDOW_NAN_LIMIT", -1, "the caller's own"),
    # the stand-in stages read no raw column and no window (the sampler reads the funding-time source by its lists)
    *[(name, value, "the system's own with stand-in stages")
      for name, value in [("PRICE_SOURCE", "nonexistent"), ("MOVE_SOURCE", "nonexistent"),
                          ("ROLLING_WINDOW_NAN_LIMIT", -1)]],
])
def test_a_setting_is_not_checked_before_a_run_that_never_reads_it(env, name, value, per_date):
    function = tables_of_date if per_date == "the caller's own" else parallel.prepare_daily_full_features_df
    setattr(env.constants, name, value)
    full, *_ = pipeline_with(env, function)
    assert len(full) > 0


# ---- a bad file of the data directory is a data issue of that file: the date goes on without it

DAILY_LIST = "meta_info/20240228/Binance_20240228.json"


def turnovers(values):
    def edit(content):
        for record, value in zip(content["symbols_info"]["LinearSwap"], values):
            record["turnover"] = value
        return content
    return edit


@pytest.mark.parametrize("values, named", [
    (["12.5", 3.0, 2.0], "the turnover of 'BTCUSDT' is '12.5'"),  # a text among numbers: could not be ordered
    (["9", "10", "8"], "the turnover of 'BTCUSDT' is '9'"),  # texts only: would rank "9" above "10"
    ([1.0, True, 2.0], "the turnover of 'ETHUSDT' is True"),
], ids=["text among numbers", "texts only", "a flag"])
def test_a_daily_list_whose_turnover_is_no_number_is_a_data_issue_of_its_file(env, values, named):
    info = small_data(env.tmp / "raw")
    path = env.tmp / "raw" / DAILY_LIST
    path.write_text(json.dumps(turnovers(values)(json.loads(path.read_text()))))
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    params = data_params(info, dynamic_symbols={"rule": "top_turnover", "count": 2}, static_symbols=["ETHUSDT"])
    fmap, issues = data.read_data_to_features_map(params)
    assert issues["dynamic_symbols"] == [[(0, 0, 0), f"TypeError: {named}, not a number (file {path})"]]
    assert list(fmap["price"].columns) == ["ETHUSDT"]  # the static symbols alone


def test_a_daily_list_with_numbers_and_nulls_ranks_by_turnover(env):
    info = small_data(env.tmp / "raw")
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    params = data_params(info, dynamic_symbols={"rule": "top_turnover", "count": 5}, static_symbols=[])
    symbols, issues = data.get_dynamic_symbols(params["dynamic_symbols"], params["data_dir"], params["date"],
                                               "Binance", "LinearSwap", {})
    assert symbols == ["BTCUSDT", "ETHUSDT", "1000PEPEUSDT", "LUNAUSDT", "FTTUSDT"] and issues == {}


# ---- the last doors: a value beyond 64 bits, a lone surrogate, a model name that is no text

S = "m\udcff"  # how Python decodes a name that is not UTF-8
NO_UTF8 = "holds a character that has no UTF-8 form"
TABLE = pd.DataFrame({"a": [1, 2]})
CURVES = pd.DataFrame({"l2": [1.0, 0.5]})
IMPORTANCE = pd.DataFrame({"gain": [1.0, 2.0], "split": [1, 2]}, index=["a|f0", "a|f1"])


def plot(env, method, **change):
    """One figure method of a fresh evaluator, its arguments as a run gives them but for `change`."""
    ev = model.ModelEvaluator(str(env.tmp), "m")
    if method == "metric_over_iterations":
        a = {"model_name": "m", "ret_col": "ret-60", "num_iterations": [0, 2], **change}
        return ev.plot_metric_over_iterations(CURVES, CURVES, str(env.tmp), a["model_name"], a["ret_col"],
                                              a["num_iterations"])
    a = {"model_name": "m", "ret_col": "ret-60", "num_iteration": 2, **change}
    return ev.plot_feature_importance(IMPORTANCE, str(env.tmp), a["model_name"], a["ret_col"], a["num_iteration"])


def progress(n):
    return parallel.ProgressBar(3).update(n)


MISTAKES += [
    case("training dump interval beyond 64 bits", lambda e: train(pinned(e, 2**64)), ValueError,
         "Constants.DUMP_TIME_INTERVAL must be a number of seconds whose nanoseconds fit 64 bits",
         "got 18446744073709551616"),
    case("training dump interval 1e300", lambda e: train(pinned(e, 1e300)), ValueError,
         "Constants.DUMP_TIME_INTERVAL must be a number of seconds whose nanoseconds fit 64 bits", "got 1e+300"),
    case("training dump interval a lone surrogate", lambda e: train(pinned(e, "\udcff")), TypeError,
         "Constants.DUMP_TIME_INTERVAL must be a number of seconds, not 'str'"),
    case("training out-of-sample start beyond 2262", lambda e: train(e, sample_split_date="22620411 23:47:16.85"),
         ValueError, "Out of bounds nanosecond timestamp",
         "raised while adding Constants.DUMP_TIME_INTERVAL = 10 s to sample_split_date '22620411 23:47:16.85'"),
    case("progress count inf", lambda e: progress(float("inf")), ValueError,
         "ProgressBar.update: n must be a count of the bar's steps (0 to N = 3), got inf"),
    case("progress count nan", lambda e: progress(float("nan")), ValueError,
         "ProgressBar.update: n must be a count of the bar's steps (0 to N = 3), got nan"),
    *[case(f"figure {method} {name} a lone surrogate", lambda e, m=method, n=name, v=value: plot(e, m, **{n: v}),
           ValueError, f"ModelEvaluator.plot_{method}: {shown} {NO_UTF8}", "got 'm\\udcff'")
      for method, name, value, shown in [
          ("metric_over_iterations", "model_name", S, "model_name"),
          ("metric_over_iterations", "ret_col", S, "ret_col"),
          ("metric_over_iterations", "num_iterations", [0, S], "num_iterations[1]"),
          ("feature_importance", "model_name", S, "model_name"),
          ("feature_importance", "ret_col", S, "ret_col"),
          ("feature_importance", "num_iteration", S, "num_iteration"),
          ("metric_over_iterations", "num_iterations", S, "num_iterations")]],
]


# ---- the inner doors: the training step a caller may call on its own, and the data directory at each dataset door

def prepare_one_label(env, rounds=2, **training):
    """model.prepare_data_and_models on its own, with the run's set-up but for the rounds and LightGBM keys."""
    env.constants.DATES = list(DATES)
    p = model_params()
    stats_x, scale_x = scaler.setup_scaler(p["X_scaler_sub_params"])
    stats_y, scale_y = scaler.setup_scaler(p["y_scaler_sub_params"])
    params, _, init, feval, _, _ = loss.setup_loss(p["training_sub_params"], p["loss_sub_params"])
    last = pd.Timestamp(SPLIT).value
    return model.prepare_data_and_models(None, last, last + 10**10, full_features_table(), FEATURES[:3], "ret-60", [],
                                         rounds, 0, {**params, **training}, stats_x, scale_x, stats_y, scale_y, init,
                                         weight.setup_weight(p["weight_sub_params"]), feval)


def no_folder(env, kind):
    """A data_dir that is no readable folder: a file, a FIFO, a text holding NUL."""
    if kind == "nul":
        return str(env.tmp / "raw\0data")
    path = env.tmp / kind
    os.mkfifo(path) if kind == "fifo" else path.write_text("")
    return str(path)


def daily(env, **data_change):
    """One date's task of the dataset run, called as a worker calls it."""
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    params = data_params(env.get("small_dir"), **data_change)
    returns = return_params(return_type="time", pred_horizons=[7200])
    return parallel.prepare_daily_full_features_df(params["date"], params, OHLCV, returns,
                                                   dict(PIPELINE["sampler"], min_time=0), {params["date"]: {}},
                                                   threading.Lock(), threading.Event())


def refusing_folder(env):
    """The dataset run on a data directory that refuses to be read, as a folder of mode 000 refuses any user
    but root (the test may run as root, who reads it anyway)."""
    folder = env.get("small_dir")["data_dir"]
    real = os.scandir

    def scandir(path="."):
        if os.fspath(path) == folder:
            raise PermissionError(13, "Permission denied", path)
        return real(path)

    env.monkeypatch.setattr(os, "scandir", scandir)
    return real_pipeline(env, ["20240229"])


DATA_DOORS = {"read_data_to_features_map": lambda e, d: read_data(e, data_dir=d),
              "prepare_daily_full_features_df": lambda e, d: daily(e, data_dir=d),
              "prepare_full_features_df": lambda e, d: real_pipeline(e, ["20240229"], data_dir=d)}
T = M + 'training_sub_params"]'
SEPARATOR = "LightGBM reads its parameters as one text of key=value pairs split at blanks and line breaks"

MISTAKES += [
    case("training inner step rounds beyond 64 bits", lambda e: prepare_one_label(e, 2**64), ValueError,
         "num_boost_round must be a whole number of rounds >= 1 that fits a 32-bit integer",
         "got 18446744073709551616"),
    case("training inner step rounds 0", lambda e: prepare_one_label(e, 0), ValueError,
         "num_boost_round must be a whole number of rounds >= 1, got 0"),
    case("training LightGBM key holding NUL", lambda e: train(e, training_sub_params={"bagging_fraction\0": 0.5}),
         ValueError, T + " has the key 'bagging_fraction\\x00', which holds a NUL character", SEPARATOR),
    case("training LightGBM value holding a line break",
         lambda e: train(e, training_sub_params={"boosting": "gbdt\ndart"}), ValueError,
         T + "[\"boosting\"] = 'gbdt\\ndart' holds a line break", SEPARATOR),
    case("training LightGBM list item holding a carriage return",
         lambda e: train(e, training_sub_params={"metric": ["l2", "l1\r"]}), ValueError,
         T + "[\"metric\"][1] = 'l1\\r' holds a line break"),
    case("training inner step LightGBM value holding NUL",
         lambda e: prepare_one_label(e, extra_trees="false\0"), ValueError,
         T + "[\"extra_trees\"] = 'false\\x00' holds a NUL character", "drop what follows"),
    case("training inner step LightGBM key holding a line break",
         lambda e: prepare_one_label(e, **{"verbosity\n": -1}), ValueError,
         T + " has the key 'verbosity\\n', which holds a line break"),
    *[case(f"{door} data_dir {kind}", lambda e, f=call, k=kind: f(e, no_folder(e, k)), error, *said)
      for door, call in DATA_DOORS.items()
      for kind, error, said in [
          ("file", NotADirectoryError, ('data_params["data_dir"] names no folder: \'/', "file' is a file, not the data")),
          ("fifo", NotADirectoryError, ('data_params["data_dir"] names no folder: \'/', "fifo' is a FIFO, not the data")),
          ("nul", ValueError, ('data_params["data_dir"] holds a NUL character, which no path holds',))]],
    case("prepare_full_features_df data_dir a folder that refuses", refusing_folder, PermissionError,
         'data_params["data_dir"] names a folder this process cannot read', "Permission denied"),
]


# A window longer than the data holds no more bars than the data has: the quantile family takes 2**40 seconds (and
# more) as every other windowed family does, giving what a window just past the data gives.
ROWS_40 = pd.DataFrame(np.random.default_rng(0).normal(size=(40, 2)), columns=["A", "B"],
                       index=pd.Index(1704067200 * 10**9 + np.arange(40) * 10**10, name="ts"))


@pytest.mark.parametrize("window", [2**40, 2**44])
def test_a_quantile_window_longer_than_the_data_is_taken_as_one_just_past_it(env, window):
    env.constants.DUMP_TIME_INTERVAL = 10
    env.constants.ROLLING_WINDOW_NAN_LIMIT = 1 - 2**-45  # one bar is enough, for every window below

    def quantiles(bars):  # 3 rows a bar (14 bars), interpolated inside the bar
        calc = feature.RollingStatisticsCalculator("quantile", 3, bars, True, 0.9)
        return calc.calculate_basic_statistics(ROWS_40, ROWS_40 + 0.5)

    past_the_data = quantiles(15)
    assert past_the_data.notna().to_numpy().sum() > 60
    pd.testing.assert_frame_equal(quantiles(window), past_the_data)


def test_a_quantile_window_of_more_bars_than_32_bits_count_is_taken_by_a_dataset_run(env):
    # 2**31 + 1 two-hour bars (as 2**40 seconds is 2**40 / 20 two-bar bars at 10-second rows)
    window = 2 * SMALL_INTERVAL * (2**31 + 1)
    request = dict(OHLCV, features={**OHLCV["features"],
                                    "high_low_quantile": [[2, window, [0.9], "Binance_LinearSwap"]]})
    full, _, _, issues, _ = real_pipeline(env, [RUN_DATE], request)
    name = f"high_low_quantile|high_0.9|2-{window}-Bi_Sw"
    assert full[name].isna().all()  # no day holds its look-back
    assert f"Feature {name} requires look_back_days" in str(issues)


# ---- settings read in order, LightGBM's keys checked for what they do in a run

def pinned(env, interval):
    """The scratch env whose settings keep the dump interval `interval`, whatever a helper above sets."""
    class Pinned:
        def __getattr__(self, name):
            return getattr(env.constants, name)

        def __setattr__(self, name, value):
            if name != "DUMP_TIME_INTERVAL":
                setattr(env.constants, name, value)

    env.constants.DUMP_TIME_INTERVAL = interval
    return types.SimpleNamespace(**dict(vars(env), constants=Pinned()))


MISTAKES += [
    case("pipeline dump interval 0", lambda e: real_pipeline(pinned(e, 0), ["20240229"]), ValueError,
         "Constants.DUMP_TIME_INTERVAL", "divides a day", "got 0", "before its workers started"),
    case("training dump interval 0", lambda e: train(pinned(e, 0)), ValueError,
         "Constants.DUMP_TIME_INTERVAL must be a number of seconds above 0", "would put rows in both samples", "got 0"),
    case("training interaction index past the columns",
         lambda e: train(e, training_sub_params={"interaction_constraints": [[0], [3]]}), ValueError,
         M + 'training_sub_params"]["interaction_constraints"]', "feature index 3", "3 feature columns"),
    case("training n_estimators", lambda e: train(e, training_sub_params={"n_estimators": 10}), ValueError,
         M + 'training_sub_params"]["n_estimators"] = 10', 'model_params_dict["num_boost_round"]'),
    case("training early_stopping_rounds", lambda e: train(e, training_sub_params={"early_stopping_rounds": 3}),
         ValueError, M + 'training_sub_params"]["early_stopping_rounds"] = 3', 'model_params_dict["num_iterations"]'),
    case("training learning_rate inf", lambda e: train(e, training_sub_params={"learning_rate": float("inf")}),
         ValueError, M + 'training_sub_params"]["learning_rate"]', "finite", "got inf"),
]



def nested(depth, item=0):
    """`item` inside `depth` lists."""
    for _ in range(depth):
        item = [item]
    return item


def holding_itself():
    loop = []
    loop.append(loop)
    return loop


def train_holding(env, sub, key, value):
    """A training run whose model_params_dict[sub][key] is `value` (put in after the helper's deep copy)."""
    params = model_params()
    params[sub][key] = value
    env.constants.DATES = list(DATES)
    return model.run_model(str(env.tmp), "m", True, full_features_table(), params)


MISTAKES += [
    case("training a list nested 5000 deep",
         lambda e: train_holding(e, "training_sub_params", "interaction_constraints", nested(5000)), ValueError,
         M + 'training_sub_params"]["interaction_constraints"] nests', "more than 100 deep"),
    case("data a list nested 5000 deep", lambda e: read_data(e, static_symbols=nested(5000, "AAAUSDT")), ValueError,
         'data_params["static_symbols"] nests', "more than 100 deep"),
    case("pipeline a key beyond the schema holding itself", lambda e: real_pipeline(e, ["20240229"],
                                                                                   note=holding_itself()),
         ValueError, 'data_params["note"] nests', "holds itself"),
]


def doubling(depth):
    """`depth` lists deep, each holding the one below twice: 2**depth paths through `depth` lists."""
    item = []
    for _ in range(depth - 1):
        item = [item, item]
    return item


class EmptyingSet(set):
    """A set whose own iteration empties the list that holds it."""

    def __iter__(self):
        self.holder.clear()
        return super().__iter__()


def emptying(depth):
    """A list of a set of `depth` nested tuples, and more items after it: the set, iterated, empties the list."""
    item = 0
    for _ in range(depth):
        item = (item,)
    held = EmptyingSet([item])
    held.holder = [held] + [[n] for n in range(8)]
    return held.holder


@pytest.mark.parametrize("value, refused", [
    (nested(100), False), (nested(101), True),
    # a set is measured by its own items, never by a subclass's iteration (which runs Python and may change
    # the containers being measured)
    (emptying(98), False), (emptying(99), True),
    (nested(48, {"k": (nested(50),)}), False), (nested(48, {"k": (nested(51),)}), True),
    (nested(97, {(((1,),),): 0}), True),  # a dictionary's keys count too
    (doubling(100), False), (doubling(1000), True),  # a shared list is measured once
])
def test_parameters_nest_at_most_100_deep(env, value, refused):
    if refused:
        with pytest.raises(ValueError, match=r'^sampler_params\["note"\] nests .* more than 100 deep'):
            sample(env, note=value)
    else:
        sample(env, note=value)  # a key beyond the schema is ignored once it passes the bound
    assert len(value) > 0  # the check leaves the value as it was


@pytest.mark.parametrize("patterns, idle", [(["rsi", "ohlcv"], [0]), (["ohlcv", "rsi", "clsoe"], [1, 2]),
                                            (["ohlcv"], [])])
def test_a_drop_pattern_in_no_feature_key_is_named_by_a_warning(env, patterns, idle):
    # every request below drops all its features, so the run stops at its door, after the warnings
    features = {"features": {"ohlcv": [[1, 7200, "Binance_LinearSwap"]]},
                "selector": {"method": "drop", "patterns": patterns}, "is_validating": False}
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=r'feature_params\["selector"\] must be a selector that keeps'):
            real_pipeline(env, ["20240229"], features)
    said = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    assert [m.split(" = ")[0] for m in said] == [f'feature_params["selector"]["patterns"][{i}]' for i in idle]
    for m, i in zip(said, idle):
        assert f" = {patterns[i]!r} is in none of the " in m and 'the "drop" selector drops nothing by it' in m


# the training run only adds the interval to the split instant: it takes any positive one
# (tests/model/test_resolve.py)
DUMP_INTERVAL_READERS = {"data": read_data, "feature": add_features, "label": calculate_return, "sampler": sample}


@pytest.mark.parametrize("interval", [0, -10, -3600, 7, 1.5, 2**64, -2**64, 1e300])
@pytest.mark.parametrize("stage", list(DUMP_INTERVAL_READERS))
def test_a_dump_interval_that_does_not_divide_a_day_is_named_by_each_stage(env, stage, interval):
    with pytest.raises(ValueError, match=r"Constants.DUMP_TIME_INTERVAL must be a whole number of seconds above 0 "
                                         rf"that divides a day \(86400 s\), such as 10, 60 or 600, got {re.escape(str(interval))}$"):
        DUMP_INTERVAL_READERS[stage](pinned(env, interval))


@pytest.mark.parametrize("interval", ["10", "\udcff", b"10"], ids=["text", "lone surrogate", "bytes"])
@pytest.mark.parametrize("stage", list(DUMP_INTERVAL_READERS))
def test_a_dump_interval_that_is_no_number_is_named_by_each_stage(env, stage, interval):
    with pytest.raises(TypeError, match=r"^Constants.DUMP_TIME_INTERVAL must be a number of seconds, not "
                                         rf"'{type(interval).__name__}'$"):
        DUMP_INTERVAL_READERS[stage](pinned(env, interval))


@pytest.mark.parametrize("make, error, words", MISTAKES)
def test_a_user_mistake_ends_in_an_error_naming_its_subject(env, make, error, words):
    with pytest.raises(error) as err:
        make(env)
    shown = "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))
    missing = [w for w in words if w not in shown]
    assert not missing, f"{missing} not in:\n{shown}"


# ---- a flag is taken by its truth; a text, NaN and a value without a truth (an array, a table, pd.NA) are
# refused by name

def feed_flag(env, value):
    feeds = [dict(f) for f in data_params(env.get("small_dir"))["feeds"]]
    feeds[0]["is_trade"] = value
    return read_data(env, feeds=feeds)


def model_flag(sub):
    return lambda env, key, value: train(env, **{sub: {key: value}})


FLAG_READERS = {
    "data_params": lambda env, key, value: (feed_flag(env, value) if key == "is_trade"
                                            else read_data(env, **{key: value})),
    "feature_params": lambda env, key, value: add_features(env, validating=value),
    "return_params": lambda env, key, value: calculate_return(env, **{key: value}),
    "sampler_params": lambda env, key, value: sample(env, **{key: value}),
    **{M + sub + '"]': model_flag(sub) for sub in ("X_scaler_sub_params", "y_scaler_sub_params",
                                                    "weight_sub_params", "loss_sub_params")},
}
FLAGS = [("data_params", "is_sources_combined", '["is_sources_combined"]'),
         ("data_params", "is_trade", '["feeds"][0]["is_trade"]'),
         ("feature_params", "is_validating", '["is_validating"]')]
FLAGS += [("return_params", k, f'["{k}"]') for k in (
    "is_inner_move", "is_internal_weighted", "is_duration_qlimits_shared", "is_funding_adjusting",
    "is_horizon_adjusting", "is_neutral", "is_discrete")]
FLAGS += [("sampler_params", k, f'["{k}"]') for k in ("is_invalid_skipped", "is_move_shared")]
FLAGS += [(M + sub + '"]', k, f'["{k}"]') for sub, keys in (
    ("X_scaler_sub_params", ["is_limits_shared"]), ("y_scaler_sub_params", ["is_limits_shared"]),
    ("weight_sub_params", ["is_qlimits_shared", "is_clipped", "is_sign_balanced", "is_scale_adjusting",
                           "is_pos_neg_shared"]),
    ("loss_sub_params", ["is_init_score_shared"])) for k in keys]
NO_FLAG = {"array": (lambda: np.array([True]), TypeError), "Series": (lambda: pd.Series([True]), TypeError),
           "DataFrame": (pd.DataFrame, TypeError), "NA": (lambda: pd.NA, TypeError),
           "text": (lambda: "False", TypeError), "NaN": (lambda: np.float64("nan"), ValueError)}


@pytest.mark.parametrize("kind", list(NO_FLAG))
@pytest.mark.parametrize("where, key, place", FLAGS, ids=[w.replace(M, "").rstrip('"]') + p for w, _, p in FLAGS])
def test_a_value_that_is_no_flag_is_refused_naming_the_key(env, where, key, place, kind):
    make, error = NO_FLAG[kind]
    with pytest.raises(error) as err:
        FLAG_READERS[where](env, key, make())
    assert f"{where}{place} must be a flag (True or False), got " in str(err.value)


ROWS = pd.MultiIndex.from_product([[1, 2], ["AAAUSDT", "BBBUSDT"]], names=["ts", "symbol"])
Y = pd.Series([1.0, -1.0, 2.0, -2.0], index=ROWS)
SYMBOL = pd.Series(ROWS.get_level_values("symbol"), index=ROWS)
TWO_ROWS = pd.DataFrame({"A": [1.0, 2.0]})


def weights(**flags):
    args = dict(is_qlimits_shared=True, is_clipped=False, is_sign_balanced=False, is_scale_adjusting=False,
                is_pos_neg_shared=True)
    return weight.WeightCalculator(None, 2, 2, None, [0.1, 0.9], **{**args, **flags})


FUNDING_TIME = pd.Series([1.0], index=pd.Index([1], name="ts"))
FLAG_ARGUMENTS = [
    ("get_current_time", "is_log", lambda env, v: tools.get_current_time(v)),
    ("get_basic_features", "is_trade", lambda env, v: tools.Constants.get_basic_features(v)),
    ("calculate_funding_time", "is_non_interval", lambda env, v: data.calculate_funding_time(FUNDING_TIME, v)),
    ("get_symbol", "is_trade", lambda env, v: data.get_symbol("AAAUSDT", v, {"AAAUSDT": "AAA"}, {})),
    ("read_raw_features", "is_sources_combined",
     lambda env, v: data.read_raw_features(str(env.tmp), ["p"], v, "Binance", "LinearSwap", "AAAUSDT", ["20240101"],
                                           {})),
    ("calculate_start_time", "is_to_raw_features",
     lambda env, v: feature.LookBackCalculator.calculate_start_time(0, 1, 1, v)),
    ("RollingStatisticsCalculator", "interpolate",
     lambda env, v: feature.RollingStatisticsCalculator("mean", 1, 2, v).calculate_basic_statistics(TWO_ROWS,
                                                                                                     TWO_ROWS)),
    ("ReturnPreparedData", "is_inner_move",
     lambda env, v: label.ReturnPreparedData("range", v, 3, False, 0, 0, None, None, None, None).update_merge_step()),
    ("sample_valid_data", "is_move_shared",
     lambda env, v: sampler.sample_valid_data(TWO_ROWS, TWO_ROWS > 0, v, "any", 0, 0)),
    ("ClipScaler", "is_limits_shared",
     lambda env, v: scaler.ClipScaler(None, [0.01, 0.99], v).calculate_scaler_stats_dict(None, Y.to_frame("f"))),
    ("WeightCalculator", "is_clipped", lambda env, v: weights(is_clipped=v).calculate_max_min_weight(Y, SYMBOL)),
    ("WeightCalculator", "is_sign_balanced",
     lambda env, v: weights(is_sign_balanced=v).calculate_sign_balanced_weight(Y, SYMBOL)),
    ("calculate_scores", "is_prediction", lambda env, v: model.calculate_scores(Y, Y, Y, None, v)),
    ("run_model", "is_dumping",
     lambda env, v: model.run_model(str(env.tmp), "m", v, full_features_table(), model_params())),
]


NOT_FLAGS = [(pd.Series([True]), TypeError, "0    True"), ("False", TypeError, "'False'"),
             ("yes", TypeError, "'yes'"), (float("nan"), ValueError, "nan"),
             # shown cut short, never inside a character of two bytes
             ("a" + "é" * 60, TypeError, "'a" + "é" * 37 + "...")]
# every other kind of NaN, and texts written as bytes
OTHER_NOT_FLAGS = {"Decimal NaN": (decimal.Decimal("NaN"), ValueError, "Decimal('NaN')"),
                   "Decimal sNaN": (decimal.Decimal("sNaN"), ValueError, "Decimal('sNaN')"),
                   "complex NaN": (complex("nan"), ValueError, "(nan+0j)"),
                   "complex NaN part": (complex(1, float("nan")), ValueError, "(1+nanj)"),
                   "np.complex128 NaN": (np.complex128(float("nan")), ValueError, "np.complex128(nan+0j)"),
                   "np.complex64 NaN": (np.complex64(float("nan")), ValueError, "np.complex64(nan+0j)"),
                   "bytes": (b"False", TypeError, "b'False'"),
                   "bytearray": (bytearray(b"no"), TypeError, "bytearray(b'no')")}


@pytest.mark.parametrize("value, error, shown", NOT_FLAGS, ids=["Series", "False", "yes", "NaN", "long text"])
@pytest.mark.parametrize("function, name, call", FLAG_ARGUMENTS, ids=[f"{f}-{n}" for f, n, _ in FLAG_ARGUMENTS])
def test_a_flag_argument_that_is_no_flag_is_refused_naming_it(env, function, name, call, value, error, shown):
    with pytest.raises(error) as err:
        call(env, value)
    assert str(err.value).startswith(f"{name} must be a flag (True or False), got {shown}")
    assert not list(env.tmp.iterdir())  # refused before any work: run_model made no folder, trained nothing


@pytest.mark.parametrize("kind", list(OTHER_NOT_FLAGS))
def test_every_nan_and_bytes_are_no_flag_as_argument_or_key(env, kind):
    value, error, shown = OTHER_NOT_FLAGS[kind]
    with pytest.raises(error) as err:
        tools.Constants.get_basic_features(value)
    assert str(err.value) == f"is_trade must be a flag (True or False), got {shown}"
    with pytest.raises(error) as err:
        calculate_return(env, is_neutral=value)
    assert str(err.value).startswith(f'return_params["is_neutral"] must be a flag (True or False), got {shown}')


@pytest.mark.parametrize("value, same_as", [([], False), ([0], True), ({}, False), (2.5, True),
                                            (decimal.Decimal(0), False), (decimal.Decimal("Infinity"), True),
                                            (complex(0, 0), False), (np.complex128(1j), True)])
def test_a_flag_argument_takes_any_other_value_by_its_truth(value, same_as):
    """Only a text, NaN and a value without a truth of its own are refused: any other value reads as its
    truth, as the interpreter reads it."""
    assert tools.Constants.get_basic_features(value) == tools.Constants.get_basic_features(same_as)
    expect = data.calculate_funding_time(FUNDING_TIME, same_as)
    pd.testing.assert_series_equal(data.calculate_funding_time(FUNDING_TIME, value), expect)


def test_a_first_flag_check_made_while_pandas_series_is_replaced_keeps_refusing_a_series():
    """The classes a flag refuses are looked up once per process: a stand-in for pandas.Series in place at
    that first look (a test counting the tables built) is not kept, so later checks still refuse a Series."""
    code = ("import pandas as pd\n"
            "from parvane._ext import tools\n"
            "real = pd.Series\n"
            "pd.Series = lambda *a, **k: real(*a, **k)\n"
            "tools.Constants.get_basic_features(1)\n"
            "pd.Series = real\n"
            "try:\n"
            "    tools.Constants.get_basic_features(real([True]))\n"
            "except TypeError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("is_trade must be a flag (True or False), got 0    True"), out.stdout


# ---- every path argument takes an os.PathLike (pathlib.Path) as it takes its text

def same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return a.equals(b)
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same, a, b))
    return a == b


def written(folder):
    """The files under `folder`, relative to it."""
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, files in os.walk(folder) for f in files)


def raw_dir(env, kind):
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    return kind(env.get("small_dir")["data_dir"])


def out_dir(env, kind):
    return kind(env.tmp / kind.__name__)


def trained(env, kind):
    env.constants.DATES = list(DATES)
    model.run_model(out_dir(env, kind), "m", True, full_features_table(), model_params(num_boost_round=2,
                                                                                       num_iterations=[0]))
    return written(out_dir(env, kind))


def reused(env, kind):
    """The table with the predictions of the stored model."""
    env.constants.DATES = list(DATES)
    df = full_features_table()
    model.run_model("unused", "again", False, df, model_params(
        existing_model_dir=kind(stored(env)), sample_split_date=None, num_iterations=[0, 2],
        y_scaler_sub_params={"name": "clip"}))
    return df.filter(like="y_pred_")


def summarized(env, kind):
    env.monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)
    os.makedirs(env.tmp / kind.__name__ / "m" / "results" / "meta")
    model.summarize_and_save_results(out_dir(env, kind), "m", env.get("stored_run")[1])
    return written(out_dir(env, kind))


def exported(env, kind):
    model.load_and_save_model_info(kind(stored(env)), pred_horizon=60, output_dir=out_dir(env, kind))
    return written(out_dir(env, kind))


def saved(env, kind, call):
    call(out_dir(env, kind))
    return written(out_dir(env, kind))


RUN_DATE = "20240229"
OHLCV = {"features": {"ohlcv": [[1, 7200, "Binance_LinearSwap"]]}, "selector": {"method": "", "patterns": []},
         "is_validating": False}
PATH_USES = [
    ("data_params[data_dir]", lambda env, kind: read_data(env, data_dir=raw_dir(env, kind))),
    ("prepare_full_features_df data_params[data_dir]",
     lambda env, kind: [real_pipeline(env, [RUN_DATE], OHLCV, data_dir=raw_dir(env, kind))[i] for i in (0, 3)]),
    ("read_symbol_names_map", lambda env, kind: data.read_symbol_names_map(raw_dir(env, kind), "Binance", "sample")),
    ("read_meta_info", lambda env, kind: data.read_meta_info(raw_dir(env, kind), RUN_DATE, "Binance", "LinearSwap",
                                                             {})),
    ("get_dynamic_symbols", lambda env, kind: data.get_dynamic_symbols(
        {"rule": "top_turnover", "count": 2}, raw_dir(env, kind), RUN_DATE, "Binance", "LinearSwap", {})),
    ("read_raw_features", lambda env, kind: data.read_raw_features(
        raw_dir(env, kind), ["primary"], False, "Binance", "LinearSwap", "BTCUSDT", [RUN_DATE], {})),
    ("save_data", lambda env, kind: saved(env, kind, lambda out: (os.makedirs(out), tools.save_data(
        {"a": 1}, "", "json", kind(os.path.join(out, "a.json")))))),
    ("save_data copy", lambda env, kind: saved(env, kind, lambda out: tools.save_data(
        kind(stored(env) / "results" / "meta"), "", "copy", kind(out)))),
    ("validate_and_save_features", lambda env, kind: saved(env, kind, lambda out: (
        os.makedirs(os.path.join(out, "m", "results", "meta")),
        feature.validate_and_save_features(out, "m", full_features_table(), full_features_table(), None)))),
    ("save_data_issues_and_task_runs", lambda env, kind: saved(
        env, kind, lambda out: tools.save_data_issues_and_task_runs(out, "m", {}, {"overall": {}}))),
    ("run_model output_dir", trained),
    ("summarize_and_save_results", summarized),
    ("model_params_dict[existing_model_dir]", reused),
    ("resolve_existing_model", lambda env, kind: model.resolve_existing_model(kind(stored(env)), None)),
    ("load_and_save_model_info model_dir, output_dir", exported),
]


@pytest.mark.parametrize("use", [u for _, u in PATH_USES], ids=[i for i, _ in PATH_USES])
def test_a_path_given_as_a_pathlib_path_gives_what_its_text_gives(env, use):
    as_text = use(env, str)
    assert same(use(env, pathlib.Path), as_text)
    assert len(as_text)  # something was read or written


# ---- a value that tests false is "none" wherever a false value is (a flag's value by its truth)

def signals(env, value):
    return train(env, signal_idxs=value)["basic"]["signal_idxs"]


FALSE_AS_NONE = [
    ("signal_idxs -0.0", lambda env, v: signals(env, v), -0.0, []),
    ("signal_idxs np.int64(0)", lambda env, v: signals(env, v), np.int64(0), None),
    ("duration_vlimits 0.0", lambda env, v: calculate_return(env, duration_handling_method="clip",
                                                             duration_vlimits=v), 0.0, None),
    ("half_life -0.0", lambda env, v: calculate_return(env, half_life=v), -0.0, 0),
    ("sampler recency_method np.float64(0)", lambda env, v: sample(env, recency_method=v), np.float64(0), None),
    ("flag np.bool_(True)", lambda env, v: sample(env, is_move_shared=v), np.bool_(True), True),
    ("flag np.float64(0.0)", lambda env, v: calculate_return(env, is_neutral=v), np.float64(0.0), False),
    ("flag None", lambda env, v: read_data(env, is_sources_combined=v), None, False),
    ("argument flag a number", lambda env, v: tools.Constants.get_basic_features(v), 2, True),
]


@pytest.mark.parametrize("call, value, meaning", [c[1:] for c in FALSE_AS_NONE], ids=[c[0] for c in FALSE_AS_NONE])
def test_a_value_is_taken_by_its_truth_where_the_system_reads_its_truth(env, call, value, meaning):
    assert same(call(env, value), call(env, meaning))


# ---- a whole number may be written 3, 3.0 or np.int64(3) wherever the shared rule reads one

def ohlcv_values(env, step, window):
    features = dict(OHLCV, features={"ohlcv": [[step, window, "Binance_LinearSwap"]]})
    return real_pipeline(env, [RUN_DATE], features)[0].to_numpy()  # a key keeps the caller's text of the value


WHOLE_NUMBERS = [
    ("data look_back_days", lambda env, n: read_data(env, look_back_days=n), 1),
    ("data look_ahead_days", lambda env, n: read_data(env, look_ahead_days=n), 1),
    ("data dynamic count", lambda env, n: read_data(env, dynamic_symbols={"rule": "top_turnover", "count": n}), 2),
    ("return n_multi", lambda env, n: calculate_return(env, n_multi=n), 3),
    ("return merge_step", lambda env, n: calculate_return(env, merge_step=n), 3),
    ("feature merge step", lambda env, n: ohlcv_values(env, n, 7200), 1),
    ("feature window", lambda env, n: ohlcv_values(env, 1, n), 7200),
    ("pipeline n_jobs", lambda env, n: [pipeline(env, n_jobs=n)[i] for i in (0, 3)], 1),
]


@pytest.mark.parametrize("written_as", [float, np.int64, np.float64])
@pytest.mark.parametrize("call, n", [c[1:] for c in WHOLE_NUMBERS], ids=[c[0] for c in WHOLE_NUMBERS])
def test_a_whole_number_written_as_a_float_or_numpy_integer_gives_what_the_int_gives(env, call, n, written_as):
    assert same(call(env, written_as(n)), call(env, n))
