"""Training runs end to end on a synthetic full features table: the record's
shape, the prediction columns, statistics against pandas, folded models,
the cases a run must survive, and reuse of a stored model."""

import json
import os

import numpy as np
import pandas as pd
import pytest

from driver_tables import DATES, FEATURES, SPLIT, SYMBOLS, full_features_table, model_params
from parvane._ext import model, tools, weight
from support.reference.model import describe, scores

LAST = pd.Timestamp(SPLIT).value
FIRST = LAST + 10 * 10**9
PCTS = [0.01, 0.05, 0.1, 0.25, 0.5, 0.9, 0.95, 0.99]


@pytest.fixture(autouse=True)
def run_dates(constants):
    constants.DATES = list(DATES)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """One training run with the built-in loss and shared initial scores."""
    tools.Constants.DATES = list(DATES)
    out = tmp_path_factory.mktemp("models")
    df = full_features_table()
    params = model_params()
    percentiles = params["stats_percentiles"]
    import contextlib
    import io

    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        record = model.run_model(str(out), "m", True, df, params)
    tools.Constants.DATES = []
    return dict(out=out, df=df, params=params, percentiles=percentiles, record=record, console=buf.getvalue())


def sample_sets(df, lc, features):
    """The raw train and test rows of a label column, computed with pandas."""
    sub = df[np.isfinite(df[features + [lc]]).all(axis=1)]
    ts = sub.index.get_level_values(0)
    return sub[ts <= LAST], sub[ts >= FIRST]


def test_record_shape_and_console(trained):
    record, df, params = trained["record"], trained["df"], trained["params"]
    assert list(record) == ["basic", "details"]
    basic = record["basic"]
    assert basic == {"ret_cols": ["ret-60", "ret-300"], "num_iterations": [0, 3], "signal_idxs": [0],
                     "evaluated_symbols": SYMBOLS}
    assert basic["num_iterations"] is params["num_iterations"]
    assert trained["percentiles"] == [0.25, 0.5]
    assert list(record["details"]) == ["ret-60", "ret-300"]
    d = record["details"]["ret-60"]
    assert list(d) == ["full_features_stats", "X_scaler_stats", "y_scaler_stats", "raw_model", "init_score", "model",
                       "metric_over_iterations", "importance", "insample", "outsample"]
    ffs = d["full_features_stats"]
    assert ffs["spec"] == {"dropped_features": ["b|holes|2-BiSw"]}
    assert list(ffs["stats"]) == ["feature", "label", "prediction"]
    assert list(ffs["stats"]["feature"]) == FEATURES[:3]
    symbol_list = ["overall"] + SYMBOLS
    assert list(ffs["stats"]["feature"][FEATURES[0]]) == symbol_list
    assert list(ffs["stats"]["label"]) == symbol_list
    assert list(ffs["stats"]["prediction"]) == ["ni0", "ni3"]
    assert list(ffs["stats"]["prediction"]["ni3"]) == ["s0"]
    assert list(ffs["stats"]["prediction"]["ni3"]["s0"]) == symbol_list
    describe_keys = ["count", "mean", "std", "min", "1%", "5%", "10%", "25%", "50%", "90%", "95%", "99%", "max",
                     "skew", "kurt"]
    assert list(ffs["stats"]["feature"][FEATURES[1]]["BBBUSDT"]["outsample"]) == describe_keys + ["corr", "cos"]
    assert list(ffs["stats"]["label"]["overall"]["insample"]) == describe_keys
    assert list(ffs["stats"]["prediction"]["ni0"]["s0"]["AAAUSDT"]["insample"]) == describe_keys + [
        "loss", "mse", "mae", "corr", "cos"]
    assert d["y_scaler_stats"] == {} and list(d["X_scaler_stats"]) == ["lower", "upper"]
    assert list(d["init_score"]) == ["overall"]
    assert list(d["model"]) == symbol_list and len({id(b) for b in d["model"].values()}) == 1
    assert list(d["metric_over_iterations"]) == ["train", "test"]
    assert list(d["metric_over_iterations"]["train"]) == ["l2"] and len(d["metric_over_iterations"]["test"]["l2"]) == 6
    assert list(d["importance"]) == ["ni0", "ni3"]
    assert list(d["importance"]["ni0"]) == FEATURES[:3]
    assert d["importance"]["ni0"][FEATURES[0]]["split"] >= d["importance"]["ni3"][FEATURES[0]]["split"]
    for part in ("insample", "outsample"):
        p = d[part]
        assert list(p) == ["y_true", "y_true_decay", "y_true_stats", "y_pred", "y_pred_stats"]
        assert p["y_true"].name == "y_true"
        assert list(p["y_true_decay"].columns) == ["y_true_decay-0.5", "y_true_decay-2"]
        assert list(p["y_true_stats"]) == symbol_list
        assert p["y_pred"]["ni3"]["s0"].name == "y_pred"
        assert p["y_pred_stats"]["ni3"]["s0"]["CCCUSDT"] == ffs["stats"]["prediction"]["ni3"]["s0"]["CCCUSDT"][part]
        assert p["y_pred_stats"]["ni3"]["s0"]["CCCUSDT"] is not ffs["stats"]["prediction"]["ni3"]["s0"]["CCCUSDT"][part]

    assert [c for c in df.columns if c.startswith("y_pred")] == [
        "y_pred_ret-60_ni0_s0", "y_pred_ret-60_ni3_s0", "y_pred_ret-300_ni0_s0", "y_pred_ret-300_ni3_s0"]
    lines = [line for line in trained["console"].splitlines() if not line.startswith("[")]
    assert lines == [
        "ret-60: 1 of 4 features dropped, each missing on more than 0.05 of the 405 in-sample rows with a label "
        "(Constants.FEATURE_NAN_LIMIT): b|holes|2-BiSw (9.1%)",
        "ret-300: 1 of 4 features dropped, each missing on more than 0.05 of the 432 in-sample rows with a label "
        "(Constants.FEATURE_NAN_LIMIT): b|holes|2-BiSw (8.6%)",
        "====================run ret-60 model====================", "scale ret-60 data", "train ret-60 model",
        "evaluate ret-60 ni0", "evaluate ret-60 ni3",
        "====================run ret-300 model====================", "scale ret-300 data", "train ret-300 model",
        "evaluate ret-300 ni0", "evaluate ret-300 ni3", "save full features"]
    dumped = pd.read_csv(os.path.join(trained["out"], "m", "dump", "full_features.csv"))
    assert len(dumped) == len(df) and "y_pred_ret-300_ni3_s0" in dumped.columns


def test_prediction_columns_hold_the_signals_of_both_sets(trained):
    df, d = trained["df"], trained["record"]["details"]["ret-300"]
    features = FEATURES[:3]
    train, test = sample_sets(df, "ret-300", features)
    column = df["y_pred_ret-300_ni3_s0"]
    ins, outs = d["insample"]["y_pred"]["ni3"]["s0"], d["outsample"]["y_pred"]["ni3"]["s0"]
    assert ins.index.equals(train.index) and outs.index.equals(test.index)
    np.testing.assert_array_equal(column.loc[train.index].to_numpy(), ins.to_numpy())
    np.testing.assert_array_equal(column.loc[test.index].to_numpy(), outs.to_numpy())
    assert column.drop(train.index.append(test.index)).isna().all()
    assert column.notna().sum() == len(train) + len(test)
    # the signal is the raw model's output plus the shared initial score, on the scaled features
    booster, init = d["raw_model"], d["init_score"]["overall"][0]
    X = pd.concat([train, test])[features]
    lower = pd.DataFrame(d["X_scaler_stats"]["lower"]).T.loc[X.index.get_level_values(1)].to_numpy()
    upper = pd.DataFrame(d["X_scaler_stats"]["upper"]).T.loc[X.index.get_level_values(1)].to_numpy()
    scaled = np.minimum(np.maximum(X.to_numpy(), lower), upper)
    np.testing.assert_allclose(column.loc[X.index].to_numpy(), booster.predict(scaled, num_iteration=3) + init,
                               rtol=1e-12)


def test_statistics_match_pandas(trained):
    df, d = trained["df"], trained["record"]["details"]["ret-60"]
    stats = d["full_features_stats"]["stats"]
    features = FEATURES[:3]
    train, test = sample_sets(df, "ret-60", features)
    for part, rows in (("insample", train), ("outsample", test)):
        for symbol in ["overall", "BBBUSDT"]:
            sel = rows if symbol == "overall" else rows[rows.index.get_level_values(1) == symbol]
            y = sel["ret-60"]  # the label scaler is the identity
            got = stats["feature"][FEATURES[2]][symbol][part]
            want = describe(sel[FEATURES[2]], PCTS)
            assert {k: got[k] for k in want} == want
            sc = scores(y.to_numpy(), sel[FEATURES[2]].to_numpy(), is_prediction=False)
            assert got["corr"] == pytest.approx(sc["corr"], rel=1e-12)
            assert stats["label"][symbol][part] == describe(y, PCTS)
            assert d[part]["y_true_stats"][symbol] == describe(y, PCTS)

            pred = d[part]["y_pred"]["ni0"]["s0"]
            pred = pred if symbol == "overall" else pred[pred.index.get_level_values(1) == symbol]
            got = stats["prediction"]["ni0"]["s0"][symbol][part]
            want = describe(pred, PCTS)
            assert {k: got[k] for k in want} == want
            mse = np.mean((y.to_numpy() - pred.to_numpy()) ** 2)
            assert got["mse"] == mse and got["loss"] == pytest.approx(mse, rel=1e-12)
            assert got["mae"] == np.mean(np.abs(y.to_numpy() - pred.to_numpy()))


def test_two_output_loss_with_initial_scores_per_symbol(tmp_path, capsys):
    df = full_features_table(seed=1)
    params = model_params(
        loss_sub_params={"name": "normal_nll", "is_init_score_shared": False},
        num_iterations=[0], signal_idxs=None, log_evaluation_period=100,
        X_scaler_sub_params={"name": None},
    )
    record = model.run_model(str(tmp_path), "m", False, df, params)
    d = record["details"]["ret-60"]
    assert record["basic"]["signal_idxs"] == [0, 1]
    assert list(d["init_score"]) == SYMBOLS and list(d["model"]) == SYMBOLS
    assert [c for c in df.columns if c.startswith("y_pred_ret-60")] == ["y_pred_ret-60_ni0_s0", "y_pred_ret-60_ni0_s1"]
    assert list(d["metric_over_iterations"]["test"]) == ["normal_nll", "l2"]
    features = list(d["full_features_stats"]["stats"]["feature"])
    train, test = sample_sets(df, "ret-60", features)
    raw = d["raw_model"]
    for symbol, booster in d["model"].items():
        X = test[test.index.get_level_values(1) == symbol][features]
        np.testing.assert_allclose(booster.predict(X), raw.predict(X) + np.asarray(d["init_score"][symbol]),
                                   rtol=1e-12, atol=1e-12)
    ins = d["insample"]["y_pred"]["ni0"]
    assert list(ins) == ["s0", "s1"] and not os.path.exists(tmp_path / "m")
    assert "save full features" not in capsys.readouterr().out


def test_equal_quantile_levels_give_the_two_middle_values(monkeypatch):
    # [0.5, 0.5]: the "lower" rule takes the value at floor(0.5 (k - 1)), the "higher" one at ceil, so with an even
    # count k the label scaler's limits and the magnitude weight's limits are the two middle values
    df = full_features_table(seed=3)
    kept = FEATURES[:3]  # the fourth is dropped for its holes
    for lc in ("ret-60", "ret-300"):
        train, _ = sample_sets(df, lc, kept)
        if len(train) % 2:
            df.loc[train.index[0], lc] = np.nan
    weights = []
    original = weight.WeightCalculator.calculate_max_min_weight

    def spy(self, y, symbol):
        out = original(self, y, symbol)
        weights.append((np.array(y), np.array(out)))
        return out

    monkeypatch.setattr(weight.WeightCalculator, "calculate_max_min_weight", spy)
    params = model_params(
        num_iterations=[0],
        y_scaler_sub_params={"name": "tanh", "qlimits": [0.5, 0.5], "is_limits_shared": True, "inner_scale": 0.01},
        weight_sub_params={"max_min_ratio": 3.0, "vlimits": None, "qlimits": [0.5, 0.5], "is_qlimits_shared": True,
                           "is_clipped": True})
    record = model.run_model("unused", "m", False, df, params)
    for lc, (y, w) in zip(("ret-60", "ret-300"), weights):
        train, _ = sample_sets(df, lc, kept)
        labels = np.sort(train[lc].to_numpy())
        k = len(labels)
        assert k % 2 == 0 and len(y) == k
        stats = record["details"][lc]["y_scaler_stats"]
        assert stats["lower"]["overall"][lc] == labels[k // 2 - 1] and stats["upper"]["overall"][lc] == labels[k // 2]
        a = np.sort(np.abs(y))
        lower, upper = a[k // 2 - 1], a[k // 2]
        assert lower < upper
        np.testing.assert_allclose(w, np.clip(np.abs(y), lower, upper) + (upper - 3.0 * lower) / 2.0, rtol=1e-12)


def test_symbol_without_test_rows_is_described_as_empty():
    df = full_features_table(seed=2)
    after = (df.index.get_level_values(0) >= FIRST) & (df.index.get_level_values(1) == "CCCUSDT")
    df.loc[after, "ret-60"] = np.nan  # traded after the split, but no usable row
    params = model_params(num_iterations=[0], **{"training_sub_params": {"num_threads": 1}})
    record = model.run_model("unused", "m", False, df, params)
    d = record["details"]["ret-60"]
    assert record["basic"]["evaluated_symbols"] == SYMBOLS
    empty = d["full_features_stats"]["stats"]["feature"][FEATURES[0]]["CCCUSDT"]["outsample"]
    assert empty["count"] == 0.0 and all(v is None for k, v in empty.items() if k != "count")
    pred = d["full_features_stats"]["stats"]["prediction"]["ni0"]["s0"]["CCCUSDT"]
    assert pred["outsample"]["count"] == 0.0 and pred["outsample"]["loss"] is None
    assert pred["insample"]["count"] > 0
    assert d["outsample"]["y_true_stats"]["CCCUSDT"]["count"] == 0.0
    assert df.loc[after, "y_pred_ret-60_ni0_s0"].isna().all()


def test_no_iterations_and_no_labels(capsys):
    """No iteration count: no prediction; a table without a label column is refused (nothing to train)."""
    df = full_features_table(seed=3)
    record = model.run_model("unused", "m", False, df, model_params(num_iterations=[]))
    d = record["details"]["ret-300"]
    assert d["importance"] == {} and d["full_features_stats"]["stats"]["prediction"] == {}
    assert d["insample"]["y_pred"] == {} and d["outsample"]["y_pred_stats"] == {}
    assert not [c for c in df.columns if c.startswith("y_pred")]
    assert "evaluate" not in capsys.readouterr().out
    bare = df[["price"] + FEATURES]
    with pytest.raises(ValueError, match=r"no label column .* its columns are \['price', 'a\|f0\|1-BiSw'"):
        model.run_model("unused", "m", False, bare, model_params())
    assert capsys.readouterr().out == ""


def test_a_training_without_metrics_records_none():
    # "metric": "None" is LightGBM's own way to evaluate nothing: the run keeps empty metric records
    record = model.run_model("unused", "m", False, full_features_table(),
                             model_params(num_iterations=[3], training_sub_params={"metric": "None"}))
    assert record["details"]["ret-60"]["metric_over_iterations"] == {"train": {}, "test": {}}


def test_missing_parameter_fails_before_anything_runs(capsys):
    params = model_params()
    del params["training_sub_params"]
    with pytest.raises(KeyError, match="training_sub_params"):
        model.run_model("unused", "m", True, full_features_table(), params)
    assert capsys.readouterr().out == ""


def test_reuse_of_a_stored_model(trained, tmp_path, capsys, monkeypatch):
    out = trained["out"]
    os.makedirs(out / "m" / "results" / "meta", exist_ok=True)
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)  # figures are not reused
    model.summarize_and_save_results(str(out), "m", trained["record"])
    capsys.readouterr()

    df = full_features_table()
    params = model_params(existing_model_dir=str(out / "m"), sample_split_date=None)
    record = model.run_model(str(tmp_path), "again", False, df, params)
    console = capsys.readouterr().out
    assert console.startswith(f"load existing model info from {out / 'm'}\n")
    assert "load ret-60 model" in console and "train " not in console
    assert sorted(record["basic"]["evaluated_symbols"]) == SYMBOLS  # in the order the folder lists them
    first = trained["df"]
    for column in ["y_pred_ret-60_ni0_s0", "y_pred_ret-300_ni3_s0"]:
        np.testing.assert_allclose(df[column].to_numpy(), first[column].to_numpy(), rtol=1e-12)
    d, before = record["details"]["ret-60"], trained["record"]["details"]["ret-60"]
    ins = d["full_features_stats"]["stats"]["label"]["AAAUSDT"]["insample"]
    assert ins["count"] == 0.0 and all(v is None for k, v in ins.items() if k != "count")
    assert d["insample"]["y_true_stats"]["AAAUSDT"] == before["insample"]["y_true_stats"]["AAAUSDT"]
    stored = before["insample"]["y_pred_stats"]["ni3"]["s0"]["overall"]
    assert d["insample"]["y_pred_stats"]["ni3"]["s0"]["overall"]["mean"] == stored["mean"]
    assert len(d["insample"]["y_true"]) == 0
    assert d["X_scaler_stats"] == before["X_scaler_stats"]
    assert d["metric_over_iterations"] == before["metric_over_iterations"]


def test_replaced_statistics_functions_are_called_and_agree(monkeypatch):
    params = model_params(num_iterations=[0], **{"training_sub_params": {"num_threads": 1}})
    native = model.run_model("unused", "m", False, full_features_table(seed=4), params)
    calls = []
    real = model.calculate_scores

    def spy(*args, **kwargs):
        calls.append(args[4] if len(args) > 4 else kwargs.get("is_prediction", True))
        return real(*args, **kwargs)

    monkeypatch.setattr(model, "calculate_scores", spy)
    through = model.run_model("unused", "m", False, full_features_table(seed=4), model_params(
        num_iterations=[0], **{"training_sub_params": {"num_threads": 1}}))
    # per label column: 3 features x 4 symbols x 2 sets, then one signal x 4 symbols x 2 sets
    assert len(calls) == 2 * (3 * 4 * 2 + 4 * 2) and calls[:24] == [False] * 24
    for lc in ["ret-60", "ret-300"]:
        a = native["details"][lc]["full_features_stats"]["stats"]
        b = through["details"][lc]["full_features_stats"]["stats"]
        assert a == b


def test_prepare_data_and_models_returns_its_sixteen_values_in_order():
    """Called on its own, as a caller replacing it would see it: the finite rows split at the two instants, a
    NaN decay label keeping its row, features and label clipped, a trained raw model whose folded model adds
    the initial score, and the caller's table untouched."""
    from parvane._ext import loss, scaler, weight

    df = full_features_table(seed=5)
    decay = ["ret_decay-60,0.5", "ret_decay-60,2"]
    df.iloc[11, df.columns.get_loc(decay[0])] = np.nan
    before = df.copy()
    features = FEATURES[:3]
    p = model_params(X_scaler_sub_params={"name": "clip"}, y_scaler_sub_params={"name": "clip"})
    stats_x, scale_x = scaler.setup_scaler(p["X_scaler_sub_params"])
    stats_y, scale_y = scaler.setup_scaler(p["y_scaler_sub_params"])
    training, _, init, feval, _, _ = loss.setup_loss(p["training_sub_params"], p["loss_sub_params"])
    out = model.prepare_data_and_models(None, LAST, FIRST, df, features, "ret-60", decay, 4, 0, training, stats_x,
                                        scale_x, stats_y, scale_y, init, weight.setup_weight(p["weight_sub_params"]),
                                        feval)
    assert len(out) == 16
    (X_stats, y_stats, raw, init_score, models, metrics, X_raw_train, y_raw_train, y_decay_train, X_train,
     y_train, X_raw_test, y_raw_test, y_decay_test, X_test, y_test) = out
    pd.testing.assert_frame_equal(df, before)
    train, test = sample_sets(df, "ret-60", features)
    for rows, X_raw, y_raw, y_decay, X, y in ((train, X_raw_train, y_raw_train, y_decay_train, X_train, y_train),
                                              (test, X_raw_test, y_raw_test, y_decay_test, X_test, y_test)):
        pd.testing.assert_frame_equal(X_raw, rows[features])
        pd.testing.assert_series_equal(y_raw, rows["ret-60"])
        pd.testing.assert_frame_equal(y_decay, rows[decay])
        assert X.index.equals(rows.index) and y.index.equals(rows.index)
    assert np.isnan(y_decay_train.loc[df.index[11], decay[0]])
    assert list(X_stats) == ["lower", "upper"] and list(y_stats) == ["lower", "upper"]
    # the label clipped to its own limits (1 % and 99 %), the features to theirs
    assert y_train.max() < y_raw_train.max() and y_train.min() > y_raw_train.min()
    assert (X_train.max() < X_raw_train.max()).all()
    assert raw.num_trees() == 4 and list(metrics) == ["train", "test"] and len(metrics["test"]["l2"]) == 4
    assert list(models) == list(init_score) == ["overall"]
    np.testing.assert_allclose(models["overall"].predict(X_test.to_numpy()),
                               raw.predict(X_test.to_numpy()) + init_score["overall"][0], rtol=1e-12)


@pytest.mark.parametrize("result, error, match", [(5, TypeError, "^cannot unpack non-iterable int object$"),
                                                  ((None, 0), ValueError, r"^not enough values to unpack \(expected 3, got 2\)$"),
                                                  (iter(range(9)), ValueError, r"^too many values to unpack \(expected 3\)$")])
def test_a_replaced_step_with_a_result_of_another_size_fails_as_unpacking_does(monkeypatch, result, error, match):
    monkeypatch.setattr(model, "resolve_existing_model", lambda *args: result)
    with pytest.raises(error, match=match):
        model.run_model("unused", "m", False, full_features_table(), model_params())


def test_decay_labels_of_a_whole_float_horizon_pair_with_no_label_and_are_named():
    """A decay label pairs with its label by the horizon's text: a table whose decay labels name the horizon 60
    as a float ("ret_decay-60.0,<m>", as a run given 60.0 writes them) trains ret-60 as before, with empty decay
    samples, and the run names the decay labels it leaves out."""
    df = full_features_table(seed=4)
    params = model_params(num_iterations=[0], training_sub_params={"num_threads": 1})
    expected = model.run_model("unused", "m", False, df, params)["details"]["ret-60"]
    renamed = df.rename(columns=lambda c: c.replace("ret_decay-60,", "ret_decay-60.0,"))
    with pytest.warns(UserWarning, match=r"2 decay label columns .* pair with no label column .*"
                                         r"'ret_decay-60.0,0.5', 'ret_decay-60.0,2'"):
        got = model.run_model("unused", "m", False, renamed, params)["details"]["ret-60"]
    for sample in ("insample", "outsample"):
        assert list(got[sample]["y_true_decay"].columns) == []
        assert len(got[sample]["y_true_decay"]) == len(expected[sample]["y_true_decay"])
        pd.testing.assert_series_equal(got[sample]["y_true"], expected[sample]["y_true"])


# Run in a child: before such a split was refused by name, the scalers fitted on no training rows crashed the
# process (and LightGBM refused an empty evaluation set in its own words).
NO_TRAINING_ROWS = """
import sys
import pandas as pd
from driver_tables import FEATURES, full_features_table, model_params
from parvane._ext import loss, model, scaler, weight

last, first = pd.Timestamp(sys.argv[1]).value, pd.Timestamp(sys.argv[4]).value
name = None if sys.argv[2] == "None" else sys.argv[2]
p = model_params(X_scaler_sub_params={"name": name, "is_limits_shared": sys.argv[3] == "True"},
                 y_scaler_sub_params={"name": name})
stats_x, scale_x = scaler.setup_scaler(p["X_scaler_sub_params"])
stats_y, scale_y = scaler.setup_scaler(p["y_scaler_sub_params"])
training, _, init, feval, _, _ = loss.setup_loss(p["training_sub_params"], p["loss_sub_params"])
try:
    model.prepare_data_and_models(None, last, first, full_features_table(), FEATURES[:3], "ret-60",
                                  ["ret_decay-60,0.5"], 4, 0, training, stats_x, scale_x, stats_y, scale_y, init,
                                  weight.setup_weight(p["weight_sub_params"]), feval)
    print("trained")
except ValueError as err:
    print(err)
"""


@pytest.mark.parametrize("last, first, refusal", [
    ("20231231", "20231231 00:00:10", "train on: no row of full_features_df with a finite label and finite "
                                      "features is stamped up to last_insample_ts = 2023-12-31 00:00:00"),
    ("20240101 23:59:59", "20240102", "train on: no row of full_features_df with a finite label and finite "
                                      "features is stamped up to last_insample_ts = 2024-01-01 23:59:59"),
    (SPLIT, "20300101", "evaluate out of sample: no row of full_features_df with a finite label and finite "
                        "features is stamped from first_outsample_ts = 2030-01-01 00:00:00 on"),
])
@pytest.mark.parametrize("name, shared", [("clip", False), ("tanh", False), ("clip", True), (None, False)])
def test_a_period_without_rows_is_refused_naming_the_label_and_the_period(last, first, refusal, name, shared):
    from support.processes import run_child

    done = run_child(NO_TRAINING_ROWS, last, name, shared, first)
    assert done.returncode == 0, done.stderr
    said = done.stdout.strip().splitlines()[-1]
    assert said.startswith(f"ret-60 has no row to {refusal}"), said


# Run in a child: a thread count that got past the door would crash the process or end it for want of memory.
THREADS = """
import sys
from driver_tables import DATES, full_features_table, model_params
from parvane._ext import model, tools

tools.Constants.DATES = list(DATES)
p = model_params(training_sub_params={sys.argv[1]: eval(sys.argv[2])})
try:
    model.run_model(sys.argv[3], "m", False, full_features_table(), p)
    print("trained")
except ValueError as err:
    print(err)
"""


@pytest.mark.parametrize("key, value", [("num_threads", "10**6"), ("num_threads", "2**31 - 1"),
                                        ("nthreads", "10**20"), ("n_jobs", "10**6")])
def test_a_run_refuses_a_thread_count_no_machine_can_start(key, value, tmp_path):
    from support.processes import run_child

    done = run_child(THREADS, key, value, tmp_path)
    assert done.returncode == 0, done.stderr
    said = done.stdout.strip().splitlines()[-1]
    assert said.startswith(f'model_params_dict["training_sub_params"]["{key}"] must be a thread count from '
                           f"-2147483648 to 16384"), said


# Run in a child: an instant of -1 ns once crashed the process (it was read with the interpreter lock released).
SPLIT_INSTANTS = """
import json, sys
from driver_tables import DATES, FEATURES, full_features_table, model_params
from parvane._ext import loss, model, scaler, tools, weight

tools.Constants.DATES = list(DATES)
p = model_params()
stats_x, scale_x = scaler.setup_scaler(p["X_scaler_sub_params"])
stats_y, scale_y = scaler.setup_scaler(p["y_scaler_sub_params"])
training, _, init, feval, _, _ = loss.setup_loss(p["training_sub_params"], p["loss_sub_params"])
for last, first in json.loads(sys.argv[1]):
    try:
        out = model.prepare_data_and_models(None, last, first, full_features_table(), FEATURES[:3], "ret-60", [], 2, 0,
                                            training, stats_x, scale_x, stats_y, scale_y, init,
                                            weight.setup_weight(p["weight_sub_params"]), feval)
        print("trained", len(out[6]), len(out[11]))
    except ValueError as err:
        print(err)
"""

EARLIEST = -2**63 + 1


def test_split_instants_at_and_before_1970_are_instants_like_any_other():
    """-1 ns (the last instant of 1969), -2, 0 and the earliest stamp pandas holds are split instants like any
    other: as last_insample_ts they leave no row to train on, named; as first_outsample_ts every finite row is
    out of sample."""
    from support.processes import run_child

    stamps = {-1: "1969-12-31 23:59:59.999999999", -2: "1969-12-31 23:59:59.999999998", 0: "1970-01-01 00:00:00",
              EARLIEST: "1677-09-21 00:12:43.145224193"}
    cases = [(v, FIRST) for v in stamps] + [(LAST, v) for v in stamps]
    done = run_child(SPLIT_INSTANTS, json.dumps(cases))
    assert done.returncode == 0, done.stderr
    said = [line for line in done.stdout.splitlines() if line.startswith(("trained", "ret-60"))]
    train, test = sample_sets(full_features_table(), "ret-60", FEATURES[:3])
    expected = [f"ret-60 has no row to train on: no row of full_features_df with a finite label and finite features "
                f"is stamped up to last_insample_ts = {text} (864 rows in the table)" for text in stamps.values()]
    expected += [f"trained {len(train)} {len(train) + len(test)}"] * len(stamps)
    assert said == expected


# Run in a child: this split once crashed the process.
AROUND_1970 = """
import json, sys, tempfile
import numpy as np
from driver_tables import full_features_table, model_params, summarize_without_figures
from parvane._ext import model, tools

def run(dates, **over):
    tools.Constants.DATES = list(dates)
    df = full_features_table(dates=dates)
    out = tempfile.mkdtemp(dir=sys.argv[1])  # under the test's own folder
    record = model.run_model(out, "m", False, df, model_params(num_iterations=[0], num_boost_round=3,
                                                              training_sub_params={"num_threads": 1}, **over))
    d = record["details"]["ret-60"]
    return out, record, df.filter(like="y_pred_"), [len(d["insample"]["y_true"]), len(d["outsample"]["y_true"])]

said = {}
old = run(["19691231", "19700101"], sample_split_date="1969-12-31 23:59:59.999999999")
new = run(["20240101", "20240102"], sample_split_date="2024-01-01 23:59:59.999999999")
said["sizes"] = old[3]
said["same"] = bool(np.array_equal(old[2].to_numpy(), new[2].to_numpy(), equal_nan=True))
summarize_without_figures(new[0], "m", new[1])
reused = [run(dates, existing_model_dir=new[0] + "/m", sample_split_date=None)
          for dates in (["19691231", "19700101"], ["20240101", "20240102"])]
said["reused sizes"] = reused[0][3]
said["reused same"] = bool(np.array_equal(reused[0][2].to_numpy(), reused[1][2].to_numpy(), equal_nan=True))
said["reused rows"] = reused[0][2].notna().sum().tolist()
print(json.dumps(said))
"""


def test_a_table_around_1970_trains_and_is_reused_as_the_same_table_at_another_time(tmp_path):
    """Rows stamped before, at and after 1970-01-01: split one nanosecond before midnight, the run trains as on the
    same table at another time, bit for bit; a reuse predicts every row, those stamped up to 0 included."""
    from support.processes import run_child

    done = run_child(AROUND_1970, tmp_path)
    assert done.returncode == 0, done.stderr
    said = json.loads(done.stdout.strip().splitlines()[-1])
    df = full_features_table(dates=["19691231", "19700101"])
    ts = df.index.get_level_values(0)
    finite = np.isfinite(df[FEATURES[:3] + ["ret-60"]]).all(axis=1)
    # in sample up to -1 ns, out of sample from one dump interval later on: the row stamped 0 is in neither
    assert said["sizes"] == [int((finite & (ts <= -1)).sum()), int((finite & (ts >= 10**10 - 1)).sum())]
    assert said["same"] and said["reused same"]
    assert said["reused sizes"] == [0, int(finite.sum())]
    assert said["reused rows"][0] == int(finite.sum())
