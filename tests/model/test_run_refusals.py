"""What a training run refuses before it trains, each error naming the key, column, rows or file at fault:
bad model parameters (and sub-dictionaries, named at their place), tables it cannot train on, a reuse asking
for what the stored model lacks or holding unsound stored values; and the note that names the label column
and symbol of an error from inside the run."""

import json
import math
import os
import shutil

import numpy as np
import pandas as pd
import pytest
from lightgbm.basic import LightGBMError

from driver_tables import DATES, FEATURES, SYMBOLS, full_features_table, model_params, train_and_store
from evaluation_records import make_record
from parvane._ext import model, tools


@pytest.fixture(autouse=True)
def run_dates(constants):
    constants.DATES = list(DATES)


def shown(err):
    return "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))


def refused(tmp_path, capsys, df, params, error, words):
    """The run fails with `error` whose text or notes hold every word, before making anything."""
    with pytest.raises(error) as err:
        model.run_model(str(tmp_path), "m", True, df, params)
    for w in words:
        assert w in shown(err)
    assert not os.path.exists(tmp_path / "m")
    assert not [c for c in df.columns if c.startswith("y_pred")]
    return capsys.readouterr().out


M = 'model_params_dict["'


@pytest.mark.parametrize("over, error, words", [
    ({"existing_model_dir": 5}, TypeError, [M + 'existing_model_dir"] must be the path of a model directory', "got 5"]),
    ({"sample_split_date": "2024x"}, ValueError, [M + "sample_split_date\"] = '2024x'"]),
    ({"sample_split_date": ""}, ValueError, [M + 'sample_split_date"] must be a date such as "20240312", got \'\'']),
    ({"stats_percentiles": (0.25,)}, TypeError, [M + 'stats_percentiles"] must be a list of fractions, got (0.25,)']),
    ({"stats_percentiles": [1.5]}, ValueError, [M + 'stats_percentiles"][0] must be a fraction in [0, 1], got 1.5']),
    ({"stats_percentiles": [25]}, ValueError, [M + 'stats_percentiles"][0]', "got 25 (a percent? write 0.25)"]),
    ({"num_boost_round": 0}, ValueError, [M + 'num_boost_round"] must be a whole number of rounds >= 1, got 0']),
    ({"num_boost_round": 6.5}, ValueError, [M + 'num_boost_round"] must be a whole number of rounds >= 1, got 6.5']),
    ({"log_evaluation_period": True}, TypeError, [M + 'log_evaluation_period"]', "got True"]),
    ({"log_evaluation_period": -1}, ValueError, [M + 'log_evaluation_period"]', "got -1"]),
    ({"num_iterations": [None]}, TypeError, [M + 'num_iterations"][0] must be an iteration count >= 0, got None']),
    ({"num_iterations": [0, 1000]}, ValueError,
     [M + 'num_iterations"][1] must be an iteration count from 0 (all rounds) to "num_boost_round" = 6, got 1000']),
    ({"num_iterations": [-1]}, ValueError, [M + 'num_iterations"][0]', "got -1"]),
    ({"num_iterations": 3}, TypeError, [M + 'num_iterations"] must be a list of iteration counts, got 3']),
    ({"signal_idxs": "0"}, TypeError, [M + 'signal_idxs"] must be a list of signal indices, got \'0\'']),
    ({"signal_idxs": [1], "loss_sub_params": {"name": "pnl"}}, ValueError,
     [M + "signal_idxs\"] must hold signal indices below 1 (the loss 'pnl' gives 1 signal), got [1]"]),
    ({"signal_idxs": [0, 2], "loss_sub_params": {"name": "t_nll"}}, ValueError, ["below 2", "got [0, 2]"]),
    ({"X_scaler_sub_params": {"vlimits": [3, -3]}}, ValueError,
     [M + 'X_scaler_sub_params"]["vlimits"] must be [lower, upper] with lower < upper, got [3, -3]']),
    ({"y_scaler_sub_params": {"name": "tanh", "inner_scale": 0}}, ValueError,
     [M + 'y_scaler_sub_params"]["inner_scale"] must be a number other than 0, got 0']),
    ({"loss_sub_params": {"name": "PNL"}}, ValueError,
     ["only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl", M + "loss_sub_params\"][\"name\"] = 'PNL'"]),
    ({"loss_sub_params": {"name": "soft_pnl", "sensitivity": 0}}, ZeroDivisionError,
     [M + 'loss_sub_params"]["sensitivity"] must be a number other than 0, got 0']),
    ({"training_sub_params": {"objective": "binary"}}, ValueError,
     ["only support regression, regression_l2", M + "training_sub_params\"][\"objective\"] = 'binary'"]),
    ({"weight_sub_params": {"recency_limit": 0}}, ValueError,
     [M + 'weight_sub_params"]["recency_limit"] must be a positive number > 0, got 0']),
    ({"weight_sub_params": None}, TypeError, [M + 'weight_sub_params"] must be a dictionary, got None']),
    # quantiles written as percents, arrays where a list is meant, ints NumPy holds in no native type
    ({"X_scaler_sub_params": {"name": "clip", "vlimits": None, "qlimits": [1, 99]}}, ValueError,
     [M + 'X_scaler_sub_params"]["qlimits"][1] must be a quantile level in [0, 1], got 99 (a percent? write 0.99)']),
    ({"weight_sub_params": {"max_min_ratio": 2, "vlimits": None, "qlimits": [10, 0.9]}}, ValueError,
     [M + 'weight_sub_params"]["qlimits"][0]', "got 10 (a percent? write 0.1)"]),
    ({"y_scaler_sub_params": {"name": "clip", "vlimits": np.array([-3, 3])}}, TypeError,
     [M + 'y_scaler_sub_params"]["vlimits"] must be [lower, upper] or a false value (a list, not an array)']),
    ({"weight_sub_params": {"max_min_ratio": 2, "vlimits": np.array([0.0, 5.0])}}, TypeError,
     [M + 'weight_sub_params"]["vlimits"]', "(a list, not an array), got array([0., 5.])"]),
    ({"weight_sub_params": {"recency_limit": 2**64}}, ValueError,
     [M + 'weight_sub_params"]["recency_limit"]', "fits a 64-bit integer", "got 18446744073709551616"]),
    # counts LightGBM takes as C ints
    ({"num_boost_round": 2**31}, ValueError, [M + 'num_boost_round"]', "fits a 32-bit integer, got 2147483648"]),
    ({"y_scaler_sub_params": {"name": "tanh", "inner_scale": -math.inf}}, ValueError,
     [M + 'y_scaler_sub_params"]["inner_scale"] must be a finite number, got -inf']),
    ({"loss_sub_params": {"name": "pnl", "fee": -math.inf}}, ValueError,
     [M + 'loss_sub_params"]["fee"] must be a finite number, got -inf']),
    ({"training_sub_params": {"num_leafs": 5}}, ValueError,
     [M + "training_sub_params\"] has the key 'num_leafs'", "closest known names: 'num_leaf', 'num_leaves'"]),
    # values LightGBM's own parser refuses, before anything is trained
    ({"training_sub_params": {"seed": "x"}}, LightGBMError,
     ['Parameter seed should be of type int, got "x"', M + 'training_sub_params"]["seed"] = \'x\'']),
    ({"training_sub_params": {"bagging_fraction": 2.0}}, LightGBMError,
     ["(bagging_fraction) <= (1.0)", M + 'training_sub_params"]["bagging_fraction"] = 2.0']),
    ({"training_sub_params": {"learning_rate": -0.1}}, LightGBMError,
     ["(learning_rate) > (0.0)", M + 'training_sub_params"]["learning_rate"] = -0.1']),
    # numbers that are not finite, named before LightGBM's parser reads them
    ({"training_sub_params": {"seed": math.nan}}, ValueError,
     [M + 'training_sub_params"]["seed"] must be a finite number, got nan']),
    ({"training_sub_params": {"learning_rate": math.inf}}, ValueError,
     [M + 'training_sub_params"]["learning_rate"] must be a finite number, got inf']),
    ({"training_sub_params": {"feature_contri": [1.0, math.nan, 1.0]}}, ValueError,
     [M + 'training_sub_params"]["feature_contri"] must hold finite numbers, got [1.0, nan, 1.0]']),
    # keys that set what the run owns, under any of LightGBM's names for them
    ({"training_sub_params": {"num_iterations": 5}}, ValueError,
     [M + 'training_sub_params"]["num_iterations"] = 5 would set LightGBM\'s number of rounds',
      'write the rounds in model_params_dict["num_boost_round"]']),
    ({"training_sub_params": {"n_estimators": 5}}, ValueError,
     [M + 'training_sub_params"]["n_estimators"] = 5', 'model_params_dict["num_boost_round"]']),
    ({"training_sub_params": {"num_round": 5}}, ValueError,
     [M + 'training_sub_params"]["num_round"] = 5', 'model_params_dict["num_boost_round"]']),
    ({"training_sub_params": {"early_stopping_round": 2}}, ValueError,
     [M + 'training_sub_params"]["early_stopping_round"] = 2 would stop training early on the out-of-sample rows',
      'model_params_dict["num_iterations"]']),
    ({"training_sub_params": {"n_iter_no_change": 2}}, ValueError, [M + 'training_sub_params"]["n_iter_no_change"]']),
    # keys that point into the feature columns: ret-60 keeps 3 of the 4 (one is dropped for its holes)
    ({"training_sub_params": {"interaction_constraints": [[0, 1], [3]]}}, ValueError,
     [M + 'training_sub_params"]["interaction_constraints"] = [[0, 1], [3]] holds the feature index 3, but the '
      "label column ret-60 is trained on 3 feature columns (0: a|f0|1-BiSw, 1: a|f1|1-BiSw, 2: b|sparse|2-BiSw): "
      "an index must be from 0 to 2"]),
    ({"training_sub_params": {"interaction_constraints": "[0],[-1]"}}, ValueError, ["holds the feature index -1"]),
    ({"training_sub_params": {"monotone_constraints": [1, 0, -1, 1]}}, ValueError,
     [M + 'training_sub_params"]["monotone_constraints"] = [1, 0, -1, 1] holds 4 values, but the label column '
      "ret-60 is trained on 3 feature columns", "give one value per feature column, in this order"]),
    ({"training_sub_params": {"fc": "1,1"}}, ValueError, [M + "training_sub_params\"][\"fc\"] = '1,1' holds 2 values"]),
    ({"training_sub_params": {"categorical_feature": [1, 7]}}, ValueError,
     [M + 'training_sub_params"]["categorical_feature"] = [1, 7] holds the feature index 7']),
])
def test_bad_model_parameters_name_the_key_and_the_value(tmp_path, capsys, over, error, words):
    assert "train " not in refused(tmp_path, capsys, full_features_table(), model_params(**over), error, words)


def test_missing_keys_keep_the_reading_order_across_the_dictionaries(tmp_path, capsys):
    params = model_params(training_sub_params={"objective": "binary"}, loss_sub_params={"name": "PNL"})
    del params["y_scaler_sub_params"]["qlimits"], params["training_sub_params"]["alpha"]
    # the label scaler's key is read before the loss's, the built-in loss's keys before the loss name is checked
    refused(tmp_path, capsys, full_features_table(), params, KeyError,
            ["qlimits", M + 'y_scaler_sub_params"] has no key "qlimits"'])
    params["y_scaler_sub_params"]["qlimits"] = [0.01, 0.99]
    refused(tmp_path, capsys, full_features_table(), params, KeyError, ["alpha"])


def sort_by_symbol(df):
    return df.sort_index(level=1)


def duplicate_rows(df):
    return pd.concat([df.iloc[:10], df]).sort_index(level=0, sort_remaining=False, kind="stable")


def text_feature(df):
    df[FEATURES[0]] = df[FEATURES[0]].astype(str)
    return df


def no_label_value(df):
    df["ret-60"] = np.nan
    return df


def symbol_missing(df):
    rows = df.index.to_frame(index=False)
    rows.loc[rows["symbol"] == "CCCUSDT", "symbol"] = np.nan
    df.index = pd.MultiIndex.from_frame(rows)
    return df


def every_feature_holed(df):
    df.loc[df.index[::5], FEATURES] = np.nan
    return df


@pytest.mark.parametrize("make, over, error, words", [
    (lambda df: df.iloc[:0], {}, ValueError, ["the full features table has no rows", "data issues"]),
    (lambda df: df[["price"] + FEATURES], {}, ValueError, ['no label column (a name starting with "ret-")', "'price'"]),
    (lambda df: df[["price", "ret-60"]], {}, ValueError, ['no feature column (a name holding "|")']),
    (text_feature, {}, TypeError, ["must hold numbers; 1 do not: ['a|f0|1-BiSw' (object)]"]),
    (duplicate_rows, {}, ValueError,
     ["10 rows whose (ts, symbol) an earlier row already has, the first at row 3 "
      "(ts 2024-01-02 00:10:00, symbol 'AAAUSDT')"]),
    (sort_by_symbol, {}, ValueError, ['must be sorted by time (its "ts" level)', "row 288 (ts 2024-01-02 00:10:00"]),
    (symbol_missing, {}, ValueError,
     ['row 2 (ts 2024-01-02 00:10:00) has no symbol (a missing value in its "symbol" level)']),
    (no_label_value, {}, ValueError,
     ["ret-60 has no row to train on: its label is missing or not finite on all 432 rows stamped up to "
      "2024-01-03 00:00:00 (sample_split_date)"]),
    (lambda df: df, {"sample_split_date": "20230101"}, ValueError,
     ["ret-60 has no row to train on: no row of the table is stamped up to 2023-01-01 00:00:00",
      "rows run from 2024-01-02 00:10:00 to 2024-01-04 00:00:00",
      "model_params_dict[\"sample_split_date\"] = '20230101' lies before every row"]),
    (lambda df: df, {"sample_split_date": "20250101"}, ValueError,
     ["ret-60 has no row to evaluate out of sample: no row of the table is stamped from 2025-01-01 00:00:10 on",
      "model_params_dict[\"sample_split_date\"] = '20250101' lies after every row: the table's rows run from "
      "2024-01-02 00:10:00 to 2024-01-04 00:00:00"]),
    (every_feature_holed, {}, ValueError, ["ret-60 has no feature column left: all 4 were dropped for missing values"]),
])
def test_tables_a_run_cannot_train_on_are_refused(tmp_path, capsys, make, over, error, words):
    out = refused(tmp_path, capsys, make(full_features_table()), model_params(**over), error, words)
    assert "train " not in out


def test_a_label_whose_rows_all_lack_a_feature_is_refused(tmp_path, capsys, constants):
    constants.FEATURE_NAN_LIMIT = 1.0  # nothing dropped: the holes stay in the features
    df = full_features_table()
    ts = df.index.get_level_values(0)
    df.loc[ts <= pd.Timestamp("20240103").value, FEATURES[1]] = np.nan
    refused(tmp_path, capsys, df, model_params(), ValueError,
            ["ret-60 has no row to train on: each of the 405 rows stamped up to 2024-01-03 00:00:00 "
             "(sample_split_date) that have a label misses a value in one of its 4 feature columns"])


def test_dropped_features_are_printed_with_their_share(capsys):
    df = full_features_table()
    model.resolve_model_cols(None, df, pd.Timestamp("20240103").value)
    assert capsys.readouterr().out.splitlines()[0] == (
        "ret-60: 1 of 4 features dropped, each missing on more than 0.05 of the 405 in-sample rows with a label "
        "(Constants.FEATURE_NAN_LIMIT): b|holes|2-BiSw (9.1%)")


@pytest.mark.parametrize("loss_shared, switched", [
    (False, 'model_params_dict["X_scaler_sub_params"]["is_limits_shared"], '
            'model_params_dict["y_scaler_sub_params"]["is_limits_shared"], '
            'model_params_dict["loss_sub_params"]["is_init_score_shared"]'),
    (True, 'model_params_dict["X_scaler_sub_params"]["is_limits_shared"], '
           'model_params_dict["y_scaler_sub_params"]["is_limits_shared"]'),
])
def test_symbols_seen_only_out_of_sample_switch_to_shared_settings_with_a_printed_line(capsys, loss_shared, switched):
    df = full_features_table(symbols=SYMBOLS + ["NEWUSDT", "ZZZUSDT"])
    ts, symbol = df.index.get_level_values(0), df.index.get_level_values(1)
    split = pd.Timestamp("20240103").value
    df = df[~((ts <= split) & symbol.isin(["NEWUSDT", "ZZZUSDT"]))]
    params = model_params(loss_sub_params={"is_init_score_shared": loss_shared})
    x, y, loss_params = params["X_scaler_sub_params"], params["y_scaler_sub_params"], params["loss_sub_params"]
    *_, evaluated = model.resolve_symbols(None, split, split + 600 * 10**9, df, x, y, loss_params)
    assert evaluated == [] and x["is_limits_shared"] and y["is_limits_shared"] and loss_params["is_init_score_shared"]
    assert capsys.readouterr().out == (
        "symbols without an in-sample row (NEWUSDT, ZZZUSDT): scaler limits and initial scores are shared by all "
        f"symbols (set to True: {switched}) and no symbol is evaluated on its own (evaluated_symbols is [])\n")

    # every symbol traded in sample: nothing is switched, nothing said
    model.resolve_symbols(None, split, split + 600 * 10**9, full_features_table(), x, y, loss_params)
    assert capsys.readouterr().out == ""


# ---- errors from inside the run

def test_errors_inside_the_run_name_the_label_column_and_symbol(monkeypatch, constants):
    params = model_params(num_iterations=[3])
    constants.DATES = DATES[1:]  # the training rows of the first date have no date weight
    with pytest.raises(KeyError, match="20240102") as err:
        model.run_model("unused", "m", False, full_features_table(), params)
    assert err.value.__notes__ == ['raised by the training run at label column ret-60, step "prepare and train"']

    constants.DATES = list(DATES)
    real = model.update_insample_dict

    def fails_for_one_symbol(info, lc, k, i, symbol, part):
        if symbol == "BBBUSDT":
            raise RuntimeError("boom")
        return real(info, lc, k, i, symbol, part)

    monkeypatch.setattr(model, "update_insample_dict", fails_for_one_symbol)
    with pytest.raises(RuntimeError, match="^boom") as err:
        model.run_model("unused", "m", False, full_features_table(), model_params(num_iterations=[3]))
    assert err.value.__notes__ == ['raised by the training run at label column ret-60, iteration count 3, signal 0, '
                                   'symbol BBBUSDT, step "evaluate"']


def test_a_value_lightgbm_refuses_while_training_names_its_key(monkeypatch, constants):
    # a check LightGBM makes only with the data: its error keeps its text and gains the key it came from
    import lightgbm

    def refuses(params, *args, **kwargs):
        raise LightGBMError("Check failed: (min_data_in_leaf) >= (0) at config.cpp, line 1 .")

    constants.DATES = list(DATES)
    monkeypatch.setattr(lightgbm, "train", refuses)
    with pytest.raises(LightGBMError, match="min_data_in_leaf") as err:
        model.run_model("unused", "m", False, full_features_table(), model_params(num_iterations=[0]))
    assert err.value.__notes__[0] == (
        'LightGBM refused the value of model_params_dict["training_sub_params"]["min_data_in_leaf"] = 20')


# ---- the model name: a folder of its own inside output_dir, at every door that writes the model directory

NAME_DOORS = {
    "run_model": lambda out, name: model.run_model(out, name, False, full_features_table(),
                                                   model_params(num_boost_round=2, num_iterations=[0])),
    "run_model dumping": lambda out, name: model.run_model(out, name, True, full_features_table(),
                                                           model_params(num_boost_round=2, num_iterations=[0])),
    "summarize_and_save_results": lambda out, name: model.summarize_and_save_results(
        out, name, make_record(symbols=("BTC",), num_iterations=(2,), n_in=20, n_out=10)),
    "save_data_issues_and_task_runs": lambda out, name: tools.save_data_issues_and_task_runs(
        out, name, {"20240101": {"BTCUSDT": ["a gap"]}}, {"overall": {"start": "20240101"}}),
}


@pytest.mark.parametrize("name, where", [
    ("sub/..", "would be output_dir itself"),
    ("a/./b/../..//", "would be output_dir itself"),
    ("sub/../..", "would be '{parent}', outside output_dir"),
    ("../escaped", "would be '{parent}/escaped', outside output_dir"),
    ("../out", "would be output_dir itself"),   # output_dir's own name, reached from above
])
@pytest.mark.parametrize("door", NAME_DOORS, ids=list(NAME_DOORS))
def test_a_model_name_resolving_onto_or_outside_output_dir_is_refused(tmp_path, door, name, where):
    out = tmp_path / "out"
    out.mkdir()
    function = door.split()[0]
    with pytest.raises(ValueError) as err:
        NAME_DOORS[door](str(out), name)
    assert str(err.value).startswith(f"{function}: model_name is {name!r}, which names no folder of its own "
                                     f"inside output_dir: the model directory {str(out) + '/' + name!r} "
                                     + where.format(parent=tmp_path))
    assert [p for p in tmp_path.rglob("*")] == [out]   # refused before anything was written


@pytest.mark.parametrize("name, model_dir", [
    ("a/b", "out/a/b"),
    ("a/../b", "out/b"),
    ("/b", "out/b"),   # joined as text: output_dir + "//b"
    ("../out/b", "out/b"),
])
@pytest.mark.parametrize("door", [d for d in NAME_DOORS if d != "run_model"])   # (which writes nothing)
def test_a_model_name_with_folders_staying_inside_is_taken(tmp_path, monkeypatch, door, name, model_dir):
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)
    NAME_DOORS[door](str(tmp_path / "out"), name)
    written = sorted(os.path.relpath(os.path.join(d, f), tmp_path) for d, _, fs in os.walk(tmp_path) for f in fs)
    assert written and all(w.startswith(model_dir + "/") for w in written), written


# ---- reuse of a stored model

@pytest.fixture(scope="module")
def stored_run(tmp_path_factory):
    """The record and model directory of a short run (iteration counts 0 and 2), written without figures."""
    return train_and_store(tmp_path_factory.mktemp("stored"), num_boost_round=3, num_iterations=[0, 2],
                      y_scaler_sub_params={"name": "clip"}, training_sub_params={"num_threads": 1})


@pytest.fixture
def stored(stored_run):
    return stored_run[0]


def hand_copy(stored, tmp_path):
    """A copy of the stored model to edit by hand: without the record of its run, which would refuse any edited
    file before the checks of what the file holds."""
    copy = tmp_path / "copy"
    shutil.copytree(stored, copy)
    os.remove(copy / "parvane_record.json")
    return copy


def edited_copy(stored, tmp_path, name, edit):
    """A copy of the stored model whose results/meta/<name>.json went through `edit`."""
    copy = hand_copy(stored, tmp_path)
    path = copy / "results" / "meta" / f"{name}.json"
    data = json.loads(path.read_text())
    edit(data)
    path.write_text(json.dumps(data))
    return copy, str(path)


def reuse(directory, df=None, **over):
    params = model_params(existing_model_dir=str(directory), sample_split_date=None,
                          **{"num_iterations": [0, 2], "y_scaler_sub_params": {"name": "clip"}, **over})
    return model.run_model("unused", "again", False, full_features_table() if df is None else df, params)


def test_a_reuse_failing_inside_speaks_of_the_reuse(stored):
    df = full_features_table(symbols=SYMBOLS + ["NEWUSDT"])
    with pytest.raises(KeyError, match="NEWUSDT") as err:
        reuse(stored, df=df)
    assert err.value.__notes__[-1] == (f"raised while reusing the stored model {str(stored)!r} (existing_model_dir; "
                                       'nothing is trained), at label column ret-60, step "load and scale"')


def test_reuse_asking_for_what_the_stored_model_lacks_names_what_it_holds(stored, tmp_path, capsys):
    with pytest.raises(KeyError, match="ni1") as err:
        reuse(stored, num_iterations=[0, 1])
    assert "holds the iteration counts [0, 2] of ret-60" in shown(err)

    df = full_features_table()
    df["ret-900"] = df["ret-60"]
    with pytest.raises(KeyError, match="ret-900") as err:
        reuse(stored, df=df)
    assert "holds the label columns [ret-60, ret-300]" in shown(err)

    with pytest.raises(KeyError, match=r"\['a\|f1\|1-BiSw'\] not in index") as err:
        reuse(stored, df=full_features_table().drop(columns=[FEATURES[1]]))
    assert "was trained on 3 feature columns for ret-60; the table lacks 1 of them" in shown(err)

    def only_signal_1(stats):
        for lc in stats.values():
            for by_signal in lc["stats"]["prediction"].values():
                by_signal["s1"] = by_signal.pop("s0")

    copy, _ = edited_copy(stored, tmp_path, "full_features_stats", only_signal_1)
    with pytest.raises(KeyError, match="s0") as err:
        reuse(copy)
    assert "holds the signals [1] of ret-60" in shown(err)
    assert "train " not in capsys.readouterr().out


def nan_initial_score(scores):
    scores["ret-300"]["overall"] = [float("nan")]


def reversed_limits(stats):
    lower, upper = stats["ret-60"]["lower"]["BBBUSDT"], stats["ret-60"]["upper"]["BBBUSDT"]
    lower["ret-60"], upper["ret-60"] = upper["ret-60"], lower["ret-60"]


def renamed_feature(stats):
    for rows in stats["ret-300"].values():
        for cells in rows.values():
            cells["a|f9|1-BiSw"] = cells.pop("a|f1|1-BiSw")


def feature_missing_for_one_symbol(stats):
    del stats["ret-60"]["upper"]["CCCUSDT"]["a|f0|1-BiSw"]


def label_limit_of_another_column(stats):
    stats["ret-60"]["lower"]["AAAUSDT"]["ret-300"] = -1.0


@pytest.mark.parametrize("name, edit, words", [
    ("init_score", nan_initial_score, ['["ret-300"]["overall"][0] must be a finite number, got nan']),
    ("y_scaler_stats", reversed_limits, ['the limits ["ret-60"]["lower"]["BBBUSDT"]["ret-60"] and '
                                         '["ret-60"]["upper"]["BBBUSDT"]["ret-60"] are reversed']),
    # limits are applied by column name: each row names exactly the columns the model scales
    ("X_scaler_stats", renamed_feature, ['["ret-300"]["lower"]["AAAUSDT"]["a|f9|1-BiSw"] is a limit of the column '
                                         "'a|f9|1-BiSw', which the stored model of ret-300 does not scale (its "
                                         "feature columns: ['a|f0|1-BiSw', 'a|f1|1-BiSw', 'b|sparse|2-BiSw'])"]),
    ("X_scaler_stats", feature_missing_for_one_symbol, ['["ret-60"]["upper"]["CCCUSDT"] holds no limit of the '
                                                        "column 'a|f0|1-BiSw', which the stored model of ret-60 "
                                                        "scales (one of its feature columns)"]),
    ("y_scaler_stats", label_limit_of_another_column, ['["ret-60"]["lower"]["AAAUSDT"]["ret-300"] is a limit of the '
                                                       "column 'ret-300', which the stored model of ret-60 does not "
                                                       "scale (its label column: 'ret-60')"]),
])
def test_unsound_stored_values_are_refused_naming_the_file(stored, tmp_path, name, edit, words):
    copy, path = edited_copy(stored, tmp_path, name, edit)
    with pytest.raises(ValueError) as err:
        reuse(copy)
    assert str(err.value).startswith(path + ": ")
    for w in words:
        assert w in str(err.value)


def test_scaler_limits_in_another_key_order_give_the_same_predictions(stored, tmp_path):
    # a hand edit or a re-serialisation with sorted keys changes no prediction: limits go by column name
    def turned(stats):
        for lc, sides in stats.items():
            stats[lc] = {side: {row: dict(reversed(cells.items())) for row, cells in reversed(rows.items())}
                         for side, rows in reversed(sides.items())}

    copy, _ = edited_copy(stored, tmp_path, "X_scaler_stats", turned)
    path = copy / "results" / "meta" / "y_scaler_stats.json"
    path.write_text(json.dumps(json.loads(path.read_text()), sort_keys=True))
    df, again = full_features_table(), full_features_table()
    tanh = {"X_scaler_sub_params": {"name": "tanh"}}   # every value moves with its limits (clip moves only the tails)
    reuse(hand_copy(stored, tmp_path / "plain"), df=df, **tanh)
    reuse(copy, df=again, **tanh)
    predictions = [c for c in df.columns if c.startswith("y_pred_")]
    assert predictions and predictions == [c for c in again.columns if c.startswith("y_pred_")]
    pd.testing.assert_frame_equal(again[predictions], df[predictions], check_exact=True)


def test_a_sound_stored_model_is_reused(stored):
    record = reuse(stored, num_iterations=[2])
    assert list(record["details"]) == ["ret-60", "ret-300"]


# ---- files named on failure

def test_an_unreadable_meta_file_is_named(stored, tmp_path):
    copy = hand_copy(stored, tmp_path)
    (copy / "results" / "meta" / "init_score.json").write_text("")
    with pytest.raises(json.JSONDecodeError) as err:
        reuse(copy)
    notes = err.value.__notes__
    assert notes[0] == f"raised while reading {copy}/results/meta/init_score.json"
    assert notes[1] == f"raised while loading the model directory '{copy}'"
    assert notes[2].startswith(f"raised while opening the stored model of existing_model_dir '{copy}'")


def test_store_selector_errors_keep_their_text_and_name_the_selectors(stored):
    with pytest.raises(KeyError) as err:
        model.load_and_save_model_info(str(stored), pred_horizon=90, num_iteration=2)
    assert err.value.args == ("ret-90",)
    assert err.value.__notes__ == [f"'{stored}/results/meta/metric_over_iterations.json' holds the label columns "
                                   "ret-60, ret-300",
                                   f"raised while loading the model directory '{stored}', pred_horizon=90, "
                                   "num_iteration=2"]


def test_the_evaluator_names_the_file_and_the_figure_it_was_at(stored_run, tmp_path, monkeypatch):
    record = stored_run[1]
    details = dict(record["details"], **{"ret-300": dict(record["details"]["ret-300"], init_score={"overall": [object()]})})
    with pytest.raises(TypeError, match="not JSON serializable") as err:
        model.summarize_and_save_results(str(tmp_path), "m", {"basic": record["basic"], "details": details})
    assert err.value.__notes__ == [f"raised while writing {tmp_path}/m/results/meta/init_score.json"]

    def fails_for_one_symbol(self, *args):
        if args[-1] == "BBBUSDT":
            raise RuntimeError("boom")

    monkeypatch.setattr(model.ModelEvaluator, "plot_metric_over_iterations", lambda self, *args: None)
    monkeypatch.setattr(model.ModelEvaluator, "plot_feature_importance", lambda self, *args: None)
    monkeypatch.setattr(model.ModelEvaluator, "plot_model_performance", fails_for_one_symbol)
    with pytest.raises(RuntimeError, match="^boom") as err:
        model.ModelEvaluator(str(tmp_path), "m").save_plots(record)
    # a figure's own error names its file: label column, iteration count, signal and symbol
    assert err.value.__notes__ == [f"while drawing {tmp_path}/m/results/ret-60/BBBUSDT/plots/model_performance_ni0_s0.png"]


# ---- the record of the stored run: parameters, and the source of a reuse

def test_the_stored_run_records_what_decides_its_predictions(stored, stored_run):
    params = json.loads((stored / "parvane_record.json").read_text())["parameters"]
    assert params["X_scaler_sub_params"] == {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99]}
    assert params["y_scaler_sub_params"] == {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99]}
    assert params["loss_sub_params"] == {"name": None}
    record = stored_run[1]
    assert list(params["feature_cols"]) == ["ret-60", "ret-300"]
    for lc in ("ret-60", "ret-300"):
        assert params["feature_cols"][lc] == list(record["details"][lc]["full_features_stats"]["stats"]["feature"])


@pytest.mark.parametrize("over, key, stored_value, given", [
    ({"X_scaler_sub_params": {"name": "tanh"}}, 'model_params_dict["X_scaler_sub_params"]["name"]', "'clip'", "'tanh'"),
    ({"y_scaler_sub_params": {"name": "clip", "qlimits": [0.05, 0.95]}}, 'model_params_dict["y_scaler_sub_params"]["qlimits"]',
     "[0.01, 0.99]", "[0.05, 0.95]"),
    ({"loss_sub_params": {"name": "t_nll"}}, 'model_params_dict["loss_sub_params"]["name"]', "None", "'t_nll'"),
])
def test_a_reuse_with_other_parameters_is_refused_naming_the_key(stored, capsys, over, key, stored_value, given):
    with pytest.raises(ValueError) as err:
        reuse(stored, **over)
    assert str(err.value).startswith(f"{key} is {given}, but the model in '{stored}' was trained with {stored_value}")
    assert "load ret-60 model" not in capsys.readouterr().out


def test_a_loss_whose_outputs_differ_from_a_model_without_record_is_refused(stored, tmp_path):
    copy = hand_copy(stored, tmp_path)
    with pytest.raises(ValueError, match="the loss 't_nll' gives 2 output.s. per row, but the model in .* gives 1 .* "
                                         "the loss's outputs don't match the stored model"):
        reuse(copy, loss_sub_params={"name": "t_nll"}, signal_idxs=[0])


@pytest.mark.parametrize("where", ["the source", "inside it", "holding it"])
def test_a_reuse_run_is_not_written_over_its_source(stored, tmp_path, where):
    copy = tmp_path / "copy"
    shutil.copytree(stored, copy)
    record = reuse(copy, num_iterations=[2])
    out, name = {"the source": (tmp_path, "copy"), "inside it": (copy, "again"),
                 "holding it": (tmp_path.parent, tmp_path.name)}[where]
    before = {p: p.read_bytes() for p in copy.rglob("*") if p.is_file()}
    with pytest.raises(ValueError, match=f"the stored model this run reused"):
        model.summarize_and_save_results(str(out), name, record)
    assert {p: p.read_bytes() for p in copy.rglob("*") if p.is_file()} == before
    assert not (copy / "again").exists()


def test_a_stored_model_text_changed_after_its_run_is_named_before_it_is_loaded(stored, tmp_path, capsys):
    copy = tmp_path / "copy"
    shutil.copytree(stored, copy)
    path = copy / "results/ret-300/overall/boosters/raw_model_ni0.txt"   # the whole model ("raw_ni0") of counts [0, 2]
    text = path.read_text()
    at = text.index("leaf_value=") + len("leaf_value=")
    digit = next(i for i in range(at, len(text)) if text[i].isdigit() and text[i] != "7")
    path.write_text(text[:digit] + "7" + text[digit + 1:])   # still a whole model text
    with pytest.raises(ValueError, match="raw_model_ni0.txt' is not the file its run wrote") as err:
        reuse(copy)
    assert "raised while loading the stored model text" in shown(err)


@pytest.mark.parametrize("symbol", [".BBB", "é" * 127 + "B"], ids=["hidden", "255 bytes"])
def test_a_symbol_that_is_one_folder_name_travels_through_training_reuse_and_export(tmp_path, constants, symbol):
    """A symbol beginning with "." or of the longest folder name is a symbol like any other: trained, recorded,
    reopened, reused and exported, folders and files alike."""
    symbols = [SYMBOLS[0], symbol, SYMBOLS[2]]
    constants.DATES = list(DATES)
    record = model.run_model(str(tmp_path), "m", False, full_features_table(symbols=symbols),
                             model_params(num_boost_round=2, num_iterations=[0]))
    assert record["basic"]["evaluated_symbols"] == symbols
    from driver_tables import summarize_without_figures
    summarize_without_figures(tmp_path, "m", record)
    stored = tmp_path / "m"
    assert sorted(os.listdir(stored / "results" / "ret-60" / symbol / "boosters")) == ["model.txt", "model_ni0.txt"]

    info = model.load_and_save_model_info(str(stored), pred_horizon=60, output_dir=str(tmp_path / "x"))
    assert symbol in info.info_dict["results"]["ret-60"]
    copied = tmp_path / "x" / "results" / "ret-60" / symbol / "boosters"
    assert (copied / "model_ni0.txt").read_bytes() == (stored / "results/ret-60" / symbol /
                                                       "boosters/model_ni0.txt").read_bytes()

    df = full_features_table(symbols=symbols)
    model.run_model("unused", "again", False, df, model_params(existing_model_dir=str(stored), sample_split_date=None,
                                                               num_iterations=[0]))
    assert df.loc[(slice(None), symbol), "y_pred_ret-60_ni0_s0"].notna().any()
