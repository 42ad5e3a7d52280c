"""Texts that are not UTF-8: on Linux a folder or file named in another encoding reaches Python as a text with
lone surrogates (`os.fsdecode(b"r\\xe9cords")`). Where the system opens, lists or makes files such a name is
read and written like any other; where a text must be UTF-8 (a name it compares with its own, writes into a
record or hands to LightGBM) the door refuses it before any work, naming the argument or key."""

import datetime
import os
import shutil
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
for sub in ("model", "label", "sampler"):
    if os.path.join(TESTS, sub) not in sys.path:
        sys.path.insert(0, os.path.join(TESTS, sub))

from driver_tables import DATES, full_features_table, model_params  # noqa: E402
from label_tables import random_basic_features, return_params  # noqa: E402
from parvane._ext import data, feature, label, loss, model, sampler, scaler, tools, weight  # noqa: E402
from support.sample import SMALL_INTERVAL, data_params, small_data  # noqa: E402
from test_sampler import DATES as SAMPLER_DATES  # noqa: E402
from test_sampler import features_map, params as sampler_params  # noqa: E402

ODD = os.fsdecode(b"r\xe9cords")  # a folder name in Latin-1, as Python decodes it
S = "x\udcff"  # a text with a lone surrogate, at one key of a door
NO_UTF8 = "holds a character that has no UTF-8 form"


@pytest.fixture(scope="module")
def small_dir(tmp_path_factory):
    return small_data(tmp_path_factory.mktemp("small"))


@pytest.fixture
def env(request, tmp_path, constants):
    return types.SimpleNamespace(tmp=tmp_path, constants=constants, get=request.getfixturevalue)


def same_maps(got, want):
    assert list(got) == list(want)
    for key in want:
        pd.testing.assert_frame_equal(got[key], want[key])


# ---- folders and files named in another encoding ------------------------------------------------------------

def read_small(env, folder, faults=()):
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    info = small_data(folder, faults=faults)
    return data.read_data_to_features_map(data_params(info)), info


@pytest.mark.parametrize("faults", [(), ("corrupt",), ("non_numeric",)])
def test_a_data_folder_and_a_source_named_in_another_encoding_read_like_plain_names(env, faults):
    plain, _ = read_small(env, env.tmp / "plain", faults)
    odd, info = read_small(env, os.path.join(env.tmp, ODD), faults)
    same_maps(odd[0], plain[0])
    assert odd[1] == plain[1] and bool(odd[1]) == bool(faults)  # a damaged file's entry as in a plain folder
    # the backup source under a name in another encoding, read first
    os.rename(os.path.join(info["data_dir"], "backup"), os.path.join(info["data_dir"], ODD))
    params = data_params(info, sources=[ODD, "primary"])
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    renamed = data.read_data_to_features_map(params)
    os.rename(os.path.join(info["data_dir"], ODD), os.path.join(info["data_dir"], "backup"))
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    same_maps(renamed[0], data.read_data_to_features_map(data_params(info, sources=["backup", "primary"]))[0])


def test_the_reading_of_one_symbol_takes_a_data_folder_in_another_encoding(env, small_dir):
    # the per-symbol reader builds its paths apart from the date's reading
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    odd_dir = os.path.join(env.tmp, ODD)
    shutil.copytree(small_dir["data_dir"], odd_dir)
    args = (False, "Binance", "LinearSwap", "BTCUSDT", [small_dir["run_date"]], {})
    got = data.read_raw_features(odd_dir, ["primary"], *args)
    want = data.read_raw_features(small_dir["data_dir"], ["primary"], *args[:-1], {})
    assert list(got[0]) == list(want[0])
    for key in want[0]:
        pd.testing.assert_series_equal(got[0][key], want[0][key])
    assert got[1] == want[1] == {}


def test_a_daily_list_symbol_without_a_utf8_form_is_a_data_issue_of_the_list_and_the_date_goes_on(env):
    info = small_data(env.tmp / "d")
    day = (datetime.datetime.strptime(info["run_date"], "%Y%m%d") - datetime.timedelta(days=1)).strftime("%Y%m%d")
    listed = os.path.join(info["data_dir"], "meta_info", day, f"Binance_{day}.json")
    with open(listed) as f:
        text = f.read()
    with open(listed, "w") as f:
        f.write(text.replace('"ETHUSDT"', '"ETH\\udce9USDT"'))  # how a JSON file holds a name decoded from Latin-1
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    fmap, issues = data.read_data_to_features_map(data_params(info, static_symbols=[]))
    assert sorted(fmap["price"].columns) == ["1000PEPEUSDT", "BTCUSDT"]
    [(_, entry)] = issues["dynamic_symbols"]
    assert entry.startswith("ValueError: the symbol 'ETH\\udce9USDT' holds a character that has no UTF-8 form")
    assert listed in entry


def model_dirs(folder):
    return sorted(os.listdir(os.fsencode(folder))) if os.path.isdir(folder) else []


@pytest.mark.parametrize("where", ["output_dir", "model_name"])
def test_a_model_directory_named_in_another_encoding_is_refused_before_training(env, where):
    env.constants.DATES = list(DATES)
    out = os.path.join(env.tmp, ODD if where == "output_dir" else "out")
    name = ODD if where == "model_name" else "m"
    with pytest.raises(ValueError, match=f"run_model: {where} {NO_UTF8}"):
        model.run_model(out, name, True, full_features_table(), model_params())
    assert model_dirs(env.tmp) == []  # nothing made, nothing left "being written"


@pytest.mark.parametrize("where", ["output_dir", "model_name"])
def test_a_summary_or_records_into_a_folder_named_in_another_encoding_are_refused_at_the_door(env, where):
    env.constants.DATES = list(DATES)
    plain = env.tmp / "plain"
    record = model.run_model(str(plain), "m", False, full_features_table(), model_params())
    odd = os.path.join(env.tmp, "odd")
    out = os.path.join(odd, ODD) if where == "output_dir" else odd
    name = ODD if where == "model_name" else "m"
    with pytest.raises(ValueError, match=f"summarize_and_save_results: {where} {NO_UTF8}.*LightGBM"):
        model.summarize_and_save_results(out, name, record)
    with pytest.raises(ValueError, match=f"save_data_issues_and_task_runs: {where} {NO_UTF8}"):
        tools.save_data_issues_and_task_runs(out, name, {}, None)
    assert model_dirs(odd) == []


RENAMED_MODEL = """
import os, sys
sys.path.insert(0, sys.argv[2])
from driver_tables import DATES, full_features_table, model_params
from parvane._ext import model, tools
tools.Constants.DATES = list(DATES)
out = sys.argv[1]
model.summarize_and_save_results(out, "m", model.run_model(out, "m", False, full_features_table(), model_params()))
odd = os.path.join(out, os.fsdecode(b"r\\xe9cords"))
os.rename(os.path.join(out, "m"), odd)
info = model.load_and_save_model_info(odd, output_dir=os.path.join(out, "export"))
reused = model.run_model(os.path.join(out, "again"), "m", False, full_features_table(),
                         model_params(existing_model_dir=odd))
print("done", type(info).__name__, sorted(reused))
"""


def test_a_model_directory_renamed_into_another_encoding_is_read_exported_and_reused(tmp_path):
    # in a process of its own, whose console refuses what has no UTF-8 form, as a UTF-8 terminal does
    done = subprocess.run([sys.executable, "-c", RENAMED_MODEL, str(tmp_path), os.path.join(TESTS, "model")],
                          capture_output=True, timeout=600, env=dict(os.environ, PYTHONIOENCODING="utf-8:strict"))
    out = done.stdout.decode()
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert "load existing model info from " + os.path.join(str(tmp_path), "r\\udce9cords") in out
    assert os.listdir(tmp_path / "export") and "done ModelInfo" in out


def test_a_lightgbm_model_saved_into_a_folder_named_in_another_encoding_has_the_usual_bytes(tmp_path):
    import lightgbm as lgb

    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3))
    booster = lgb.train({"verbose": -1, "num_leaves": 4}, lgb.Dataset(x, x @ [1.0, -2.0, 0.5]), 3)
    odd = os.path.join(tmp_path, ODD)
    os.mkdir(odd)
    for ni in (-1, 2):
        tools.save_data(booster, "", "lightgbm", os.path.join(odd, "m.txt"), ni=ni)
        tools.save_data(booster, "", "lightgbm", str(tmp_path / "m.txt"), ni=ni)
        with open(os.path.join(odd, "m.txt"), "rb") as a, open(tmp_path / "m.txt", "rb") as b:
            assert a.read() == b.read()
    assert sorted(os.listdir(odd)) == ["m.txt"]


# ---- every door: a text with a lone surrogate at one argument or key -------------------------------------------

def read_data(env, **change):
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    return data.read_data_to_features_map(data_params(env.get("small_dir"), **change))


def feeds_with(env, i, key):
    feeds = [dict(f) for f in data_params(env.get("small_dir"))["feeds"]]
    feeds[i][key] = S
    return feeds


def add_features(env, features=None, selector=None, date="20240102"):
    env.constants.DUMP_TIME_INTERVAL = 600
    params = {"features": {"ohlcv": [[1, 600, "Binance_LinearSwap"]]} if features is None else features,
              "selector": {"method": "", "patterns": []} if selector is None else selector,
              "is_validating": False, "date": date}
    return feature.add_features({}, {}, params)


def calculate_return(env, **change):
    env.constants.DUMP_TIME_INTERVAL = 600
    return label.calculate_return(random_basic_features(6, n_symbols=2), {}, return_params(**change))


def sample(env, **change):
    env.constants.DATES = list(SAMPLER_DATES)
    return sampler.sample_data(features_map(2), sampler_params(**change))


def train(env, output_dir=None, model_name="m", **over):
    env.constants.DATES = list(DATES)
    return model.run_model(str(output_dir or env.tmp), model_name, True, full_features_table(), model_params(**over))


MP = 'model_params_dict["'
TRAINING = model_params()["training_sub_params"]
LOSS = model_params()["loss_sub_params"]
LOSSES = "only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl"


def in_folder(folder, call):
    """`call()` with `folder` as the working folder."""
    here = os.getcwd()
    os.chdir(folder)
    try:
        return call()
    finally:
        os.chdir(here)


def door(id, call, at, instead=""):
    """A door refusing the text at `at`, saying `instead` what to give."""
    return pytest.param(call, at, instead, False, id=id)


def option(id, call, at, fixed):
    """An option whose refusal is a fixed text ("only support clip and tanh"): kept, with a note naming the key."""
    return pytest.param(call, at, fixed, True, id=id)


DOORS = [
    door("data feed exchange", lambda e: read_data(e, feeds=feeds_with(e, 0, "exchange")),
         'data_params["feeds"][0]["exchange"]', 'use one of "Binance"'),
    door("data feed market", lambda e: read_data(e, feeds=feeds_with(e, 1, "market")),
         'data_params["feeds"][1]["market"]', 'use one of "LinearSwap"'),
    door("data mapping", lambda e: read_data(e, mapping=S), 'data_params["mapping"]'),
    *[door(f"setting {name}", lambda e, n=name: setattr(e.constants, n, S) or read_data(e), f"Constants.{name}")
      for name in ("INDEX_NAME", "PRICE_SOURCE", "MOVE_SOURCE", "FUNDING_TIME_SOURCE")],
    door("data static symbol", lambda e: read_data(e, static_symbols=["BTCUSDT", S]),
         'data_params["static_symbols"][1]', "give the symbol as UTF-8 text"),
    door("raw features exchange", lambda e: data.read_raw_features(str(e.tmp), ["p"], False, S, "LinearSwap", "BTC",
                                                                   ["20240101"], {}), "exchange"),
    door("raw features market", lambda e: data.read_raw_features(str(e.tmp), ["p"], False, "Binance", S, "BTC",
                                                                 ["20240101"], {}), "market"),
    door("raw features symbol", lambda e: data.read_raw_features(str(e.tmp), ["p"], False, "Binance", "LinearSwap",
                                                                 S, ["20240101"], {}), "symbol"),
    door("feature market", lambda e: add_features(e, {"ohlcv": [[1, 600, S]]}),
         'feature_params["features"]["ohlcv"][0][2]', "Binance_LinearSwap"),
    door("feature reference market", lambda e: add_features(e, {"ohlcv": [[1, 600, "Binance_LinearSwap", S]]}),
         'feature_params["features"]["ohlcv"][0][3]', "Binance_LinearSwap"),
    door("feature family name", lambda e: add_features(e, {S: [[1]]}), 'a key of feature_params["features"]',
         "ohlcv"),
    option("feature selector method", lambda e: add_features(e, selector={"method": S, "patterns": []}),
         'feature_params["selector"]["method"]', "only support keep and drop"),
    door("feature selector pattern", lambda e: add_features(e, selector={"method": "keep", "patterns": [S]}),
         'feature_params["selector"]["patterns"][0]'),
    *[option(f"label {key}", lambda e, k=key: calculate_return(e, **{k: S}), f'return_params["{key}"]', fixed)
      for key, fixed in [("return_type", "only support time, barrier, range and duration"),
                         ("direction", "only support forward, backward and nearest"),
                         ("duration_handling_method", "only support clip and drop"),
                         ("target_time_selection_method", "only support hitting, first, last, dominant and endpoint"),
                         ("candidate_compression_side", "only support valid, invalid and both"),
                         ("deduplication_method", 'keep must be either "first", "last" or False')]],
    option("sampler recency_method", lambda e: sample(e, recency_method=S), 'sampler_params["recency_method"]',
         "only support linear and exponential"),
    option("sampler trigger_mode", lambda e: sample(e, trigger_mode=S), 'sampler_params["trigger_mode"]',
         "only support any and all"),
    option("scaler name", lambda e: scaler.setup_scaler(dict(model_params()["X_scaler_sub_params"], name=S)),
         'scaler_sub_params["name"]', "only support clip and tanh"),
    option("weight recency_method", lambda e: weight.setup_weight(dict(model_params()["weight_sub_params"],
                                                                     recency_method=S)),
         'weight_sub_params["recency_method"]', "only support linear and exponential"),
    option("loss name", lambda e: loss.setup_loss(TRAINING, dict(LOSS, name=S)), 'loss_sub_params["name"]', LOSSES),
    option("loss init_method", lambda e: loss.setup_loss(TRAINING, dict(LOSS, name="pnl", init_method=S)),
         'loss_sub_params["init_method"]', "only support analytical and numerical"),
    *[door(f"training {key}", lambda e, k=key, v=value: loss.setup_loss(dict(TRAINING, **{k: v}), LOSS),
           f'training_sub_params["{key}"]{place}', "LightGBM reads its parameters as UTF-8 text")
      for key, value, place in [("metric", S, ""), ("metric", ["l2", S], "[1]"), ("boosting", S, ""),
                                ("output_model", S, ""), ("device_type", S, "")]],
    option("run X scaler", lambda e: train(e, X_scaler_sub_params={"name": S}), MP + 'X_scaler_sub_params"]["name"]',
         "only support clip and tanh"),
    option("run y scaler", lambda e: train(e, y_scaler_sub_params={"name": S}), MP + 'y_scaler_sub_params"]["name"]',
         "only support clip and tanh"),
    option("run loss", lambda e: train(e, loss_sub_params={"name": S}), MP + 'loss_sub_params"]["name"]', LOSSES),
    option("run weight", lambda e: train(e, weight_sub_params={"recency_method": S}),
         MP + 'weight_sub_params"]["recency_method"]', "only support linear and exponential"),
    door("run training metric", lambda e: train(e, training_sub_params={"metric": S}),
         MP + 'training_sub_params"]["metric"]'),
    door("run model_name", lambda e: train(e, model_name=S), "run_model: model_name"),
    # a path relative to the test's folder: the refusal shows the path cut at 80 characters, and the odd
    # character must be shown whatever the length of the temporary folder's path
    door("run output_dir", lambda e: in_folder(e.tmp, lambda: train(e, output_dir=S)), "run_model: output_dir",
         "LightGBM writes"),
]


@pytest.mark.parametrize("call, at, instead, fixed", DOORS)
def test_a_text_without_a_utf8_form_is_refused_naming_its_key(env, call, at, instead, fixed):
    with pytest.raises(ValueError) as refused:
        call(env)
    text = str(refused.value)
    if fixed:
        assert text.startswith(instead)
        assert refused.value.__notes__ == [f"{at} = 'x\\udcff', which {NO_UTF8} (a lone surrogate, as Python "
                                           "decodes bytes that are not UTF-8)"]
    else:
        assert text.startswith(f"{at} {NO_UTF8}"), text
        assert "\\udcff" in text and instead in text


DATES_AT = [
    door("data date", lambda e: read_data(e, date=S), 'data_params["date"]'),
    door("feature date", lambda e: add_features(e, date=S), 'feature_params["date"]'),
    door("label date", lambda e: calculate_return(e, date=S), 'return_params["date"]'),
    door("sampler date", lambda e: sample(e, date=S), 'sampler_params["date"]'),
    door("run split date", lambda e: train(e, sample_split_date=S), MP + 'sample_split_date"]'),
    door("empty day table date", lambda e: data.create_empty_dataframe(S, "Binance", "LinearSwap", "BTC"),
         "create_empty_dataframe: date"),
]


@pytest.mark.parametrize("call, at, instead, fixed", DATES_AT)
def test_a_date_without_a_utf8_form_is_no_date_of_its_key(env, call, at, instead, fixed):
    with pytest.raises(ValueError, match=r'must be a .*"20240(229|312)", got \'x\\udcff\'') as refused:
        call(env)
    assert str(refused.value).startswith(at)


def test_a_name_no_file_system_name_has_is_refused_naming_its_key(env):
    # "\ud800" is no surrogate escape of a byte: no file name holds it
    with pytest.raises(ValueError, match=r'data_params\["sources"\]\[0\] holds a character that no file name has'):
        read_data(env, sources=["x\ud800"])
    with pytest.raises(ValueError, match=r'data_params\["data_dir"\] holds a character that no file name has'):
        read_data(env, data_dir="x\ud800")


def test_doors_reading_files_take_a_name_in_another_encoding(env, small_dir):
    env.constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    # a source folder that is not there reads no file, like any other missing source
    fmap, issues = read_data(env, sources=["primary", S])
    assert issues == {} and len(fmap["price"].columns) > 0
    # the daily list of an exchange whose file is not there is a data issue naming the file
    symbols, issues = data.get_dynamic_symbols({"rule": "top_turnover", "count": 2}, small_dir["data_dir"],
                                               small_dir["run_date"], S, "LinearSwap", {})
    assert symbols == [] and "FileNotFoundError" in issues["dynamic_symbols"][0][1]
    assert "/x\\udcff_" in issues["dynamic_symbols"][0][1]
