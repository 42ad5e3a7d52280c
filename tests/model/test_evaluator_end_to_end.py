"""A small real training run, written as a model directory, reopened, narrowed and exported through the store,
and reused for prediction without training: the reused predictions equal those of the trained model."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

from figure_support import no_figure_left_open, small_figures  # noqa: F401
from parvane._ext import model, tools

DATES = ["20240101", "20240102"]
SYMBOLS = ["BTCUSDT", "ETHUSDT"]


def full_features(seed=0):
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("2024-01-01 00:10").value
    ts = start + 600_000_000_000 * np.arange(2 * 144 - 2, dtype=np.int64)
    index = pd.MultiIndex.from_product([ts, SYMBOLS], names=["ts", "symbol"])
    n = len(index)
    a, b = rng.normal(size=n), rng.normal(size=n)
    label = 20 * a - 5 * b + 10 * rng.normal(size=n)
    return pd.DataFrame({"price": 100 + rng.normal(size=n), "f|a|Bi_Sw": a, "f|b|Bi_Sw": b,
                         "ret-60": label, "ret_decay-60,2": 0.8 * label + rng.normal(size=n)}, index=index)


def params(existing_model_dir, loss, num_iterations=(3,), signal_idxs=()):
    return {
        "existing_model_dir": existing_model_dir, "sample_split_date": "20240102", "stats_percentiles": [0.25, 0.75],
        "num_boost_round": 8, "log_evaluation_period": 0, "num_iterations": list(num_iterations), "signal_idxs": list(signal_idxs),
        "X_scaler_sub_params": {"name": "", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": True,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "y_scaler_sub_params": {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "loss_sub_params": loss,
        "weight_sub_params": {"recency_method": "linear", "recency_limit": 2.0, "max_min_ratio": 1.0, "vlimits": None,
                              "qlimits": [0.1, 0.9], "is_qlimits_shared": True, "is_clipped": False,
                              "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
        "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1,
                                "num_leaves": 4, "min_data_in_leaf": 5, "seed": 0, "deterministic": True,
                                "num_threads": 1, "learning_rate": 0.2},
    }


BUILTIN = {"name": "", "init_method": "", "is_init_score_shared": True, "dof": 5.0, "fee": 0.0, "sensitivity": 1.0}
NORMAL_NLL = {"name": "normal_nll", "init_method": "analytical", "is_init_score_shared": False, "dof": 5.0,
              "fee": 0.0, "sensitivity": 1.0}


@pytest.mark.parametrize("loss, signal", [(BUILTIN, 0), (NORMAL_NLL, 1)], ids=["builtin", "normal_nll"])
def test_train_write_export_and_reuse(tmp_path, constants, small_figures, capsys, loss, signal):
    tools.set_constants({"DATES": DATES})
    out = str(tmp_path / "models")
    trained_df = full_features()
    rec = model.run_model(out, "m1", False, trained_df, params(None, dict(loss)))
    model.summarize_and_save_results(out, "m1", rec)
    os.makedirs(out + "/m1/scripts")
    with open(out + "/m1/scripts/train.py", "w") as fh:
        fh.write("# the caller's script\n")

    # the whole directory indexes with every part the run wrote
    info = model.load_and_save_model_info(out + "/m1").info_dict
    assert [k for k in info["results"] if k != "meta"] == ["ret-60"]
    assert sorted(info["results"]["ret-60"]) == sorted(["overall"] + SYMBOLS)
    overall = info["results"]["ret-60"]["overall"]
    assert set(overall["boosters"]) >= {"raw_ni0", "raw_ni3"}
    assert len(overall["plots"]["model_performance"]["ni3"]) == len(rec["basic"]["signal_idxs"])
    assert info["results"]["meta"]["init_score"]["ret-60"] == rec["details"]["ret-60"]["init_score"]

    # an exported copy narrowed to the horizon, the iteration count 3 and one signal
    export = str(tmp_path / "export")
    model.load_and_save_model_info(out + "/m1", 60, 3, signal, export)
    plots = sorted(os.listdir(export + "/results/ret-60/overall/plots"))
    assert plots == ["feature_importance_ni3.png", "metric_over_iterations.png",
                     f"model_performance_ni3_s{signal}.png"]
    assert os.path.isfile(export + "/scripts/train.py")
    assert not os.path.exists(export + "/dump")

    # reuse: no training, every row out of sample, the same predictions as the trained model (the copy holds
    # the statistics of the selected count and signal only)
    capsys.readouterr()
    reused_df = full_features()
    reused = model.run_model(str(tmp_path / "again"), "m2", False, reused_df, params(export, dict(loss), [3], [signal]))
    printed = capsys.readouterr().out
    assert "load ret-60 model" in printed and "train ret-60 model" not in printed
    column = f"y_pred_ret-60_ni3_s{signal}"
    first_out = trained_df.index.get_level_values(0) > pd.Timestamp("2024-01-02").value
    assert trained_df.loc[first_out, column].notna().all()
    np.testing.assert_allclose(reused_df.loc[first_out, column].to_numpy(),
                               trained_df.loc[first_out, column].to_numpy(), rtol=1e-12, atol=1e-12)
    assert reused["details"]["ret-60"]["init_score"] == rec["details"]["ret-60"]["init_score"]
    # the reused model's in-sample statistics are the stored ones
    stored = rec["details"]["ret-60"]["full_features_stats"]["stats"]["label"]["overall"]["insample"]
    assert reused["details"]["ret-60"]["insample"]["y_true_stats"]["overall"]["mean"] == pytest.approx(
        stored["mean"], rel=1e-12)

    # and the reused run writes a model directory of its own
    model.summarize_and_save_results(str(tmp_path / "again"), "m2", reused)
    assert os.path.isfile(str(tmp_path / "again/m2/results/ret-60/overall/boosters/raw_model_ni3.txt"))


@pytest.mark.parametrize("unusable, loss", [("after_split", BUILTIN), ("everywhere", BUILTIN),
                                           ("everywhere", NORMAL_NLL)], ids=["after_split", "everywhere", "own_models"])
def test_symbol_without_usable_rows_gets_empty_sheets(tmp_path, constants, small_figures, monkeypatch, unusable,
                                                      loss):
    """A symbol with no usable row in one or both sets is still evaluated: the run and the model directory
    complete, its sheets are drawn from empty samples with the sample's columns and empty statistics, and a
    narrowed export keeps them (also when, with initial scores per symbol, the symbol has no model)."""
    tools.set_constants({"DATES": DATES})
    df = full_features()
    gone = df.index.get_level_values(1) == "ETHUSDT"
    if unusable == "after_split":
        gone &= df.index.get_level_values(0) > pd.Timestamp("2024-01-02").value
    df.loc[gone, "ret-60"] = np.nan
    rec = model.run_model(str(tmp_path), "m", False, df, params(None, dict(loss)))
    assert rec["basic"]["evaluated_symbols"] == SYMBOLS
    assert ("ETHUSDT" in rec["details"]["ret-60"]["model"]) == (loss is BUILTIN or unusable == "after_split")

    sheets = {}
    real = model.ModelEvaluator.plot_model_performance

    def spy(self, ins, outs, ins_stats, outs_stats, *rest):
        sheets[rest[-1]] = (ins, outs, ins_stats, outs_stats)
        return real(self, ins, outs, ins_stats, outs_stats, *rest)

    monkeypatch.setattr(model.ModelEvaluator, "plot_model_performance", spy)
    model.summarize_and_save_results(str(tmp_path), "m", rec)
    assert list(sheets) == ["overall"] + SYMBOLS
    for symbol in ["overall"] + SYMBOLS:
        assert os.path.isfile(tmp_path / f"m/results/ret-60/{symbol}/plots/model_performance_ni3_s0.png")
    ins, outs, ins_stats, outs_stats = sheets["ETHUSDT"]
    columns = list(sheets["overall"][1].columns)
    empty_sets = [outs] if unusable == "after_split" else [ins, outs]
    for sample in empty_sets:
        assert len(sample) == 0 and list(sample.columns) == columns
    for stats in [outs_stats] if unusable == "after_split" else [ins_stats, outs_stats]:
        assert (stats["count"] == 0).all() and stats.drop(columns="count").isna().all().all()
    if unusable == "after_split":
        assert len(ins) == (ins.index.get_level_values(1) == "ETHUSDT").sum() > 0
    model.load_and_save_model_info(str(tmp_path / "m"), 60, 3, 0, str(tmp_path / "export"))
    assert os.listdir(tmp_path / "export/results/ret-60/ETHUSDT/plots") == ["model_performance_ni3_s0.png"]


@pytest.mark.parametrize("option, value", [("mode.chained_assignment", "raise"), ("mode.copy_on_write", True),
                                           ("mode.copy_on_write", "warn")])
def test_run_writes_into_a_filtered_table_without_warnings(tmp_path, constants, small_figures, option, value):
    """The prediction columns go into the caller's table even when it was cut from a larger one, and neither
    the run nor the model directory warns about chained assignment, under each of pandas' modes."""
    tools.set_constants({"DATES": DATES})
    full = full_features()
    df = full[full.index.get_level_values(0) > full.index[0][0]]  # a filtered table, as a caller would pass it
    with pd.option_context(option, value), warnings.catch_warnings():
        for category in (DeprecationWarning, FutureWarning, pd.errors.SettingWithCopyWarning,
                         pd.errors.ChainedAssignmentError):
            warnings.simplefilter("error", category)
        rec = model.run_model(str(tmp_path), "m", False, df, params(None, dict(BUILTIN)))
        first = df["y_pred_ret-60_ni3_s0"].to_numpy().copy()
        model.run_model(str(tmp_path), "m", False, df, params(None, dict(BUILTIN)))  # the column is replaced
        model.summarize_and_save_results(str(tmp_path), "m", rec)
    assert list(df.columns) == list(full.columns) + ["y_pred_ret-60_ni3_s0"]
    assert "y_pred_ret-60_ni3_s0" not in full.columns
    np.testing.assert_array_equal(df["y_pred_ret-60_ni3_s0"].to_numpy(), first)
    assert np.isfinite(first).sum() > 0
