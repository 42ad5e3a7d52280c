"""End-to-end quickstart: a whole run on generated market data.

Run with `make demo`. It generates the `demo` sample data, walks one date through the stages by hand
(read, features, labels), then builds the full features table for every run date with two worker processes
and writes the data issues and task runs into a model directory. Its feature windows are chosen so that every
feature has values: none is left out of a model for missing values. The training half then trains a model with
a built-in objective and one with a custom loss, writes each model directory (meta files, model texts,
figures), reopens the first through the model info store, exports a copy narrowed to one horizon,
iteration count and signal, and reuses that copy for prediction without training. Everything goes into the
folder `out/demo` of the checkout (ignored by git), which each run replaces.
"""
import os
import shutil
import sys

import pandas as pd

import parvane._ext as ext

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "out", "demo")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from make_sample_data import make_sample_data  # noqa: E402
from every_family import EVERY_FAMILY  # noqa: E402

tools, parallel = ext.tools, ext.parallel

# Every family, with windows that give each feature values on the generated markets (every_family.py).
FEATURE_PARAMS = {
    "features": EVERY_FAMILY,
    "selector": {"method": "", "patterns": []},
    "is_validating": False,
}
# Each label averages n_multi sub-horizons; they must fall on the 10-second bars for every horizon and decay
# multiple (30 s and 150 s for the multiplier 0.5), or the horizon or multiplier is refused before any date
# is read: 2/3 and 4/3 give 20, 30, 40 s for the 30-second decay label.
RETURN_PARAMS = {
    "pred_horizons": [60, 300], "decay_multipliers": [0.5], "return_type": "time", "is_inner_move": False,
    "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
    "n_multi": 3, "multi_limits": [2 / 3, 4 / 3], "half_life": 0, "duration_handling_method": None,
    "duration_vlimits": None, "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
    "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
    "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
    "is_neutral": False, "is_discrete": False,
}
# A sample is taken after 60 seconds (divided by the date's recency weight) or a move of 5 basis points, whichever
# comes first. With time alone the samples of a date would lie on a fixed grid from its first row, which is also
# the first row of a bar, and meet the first rows of later bars again and again, where the features of the bar
# still filling are most often missing; the moves spread them.
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                  "is_move_shared": False, "trigger_mode": "any", "min_time": 60, "min_move": 5.0}

CONSTANTS = {}

# Every key of the model parameters is required; the loss sub-parameters choose the loss.
BUILTIN_LOSS = {"name": "", "init_method": "", "is_init_score_shared": True, "dof": 5.0, "fee": 0.0,
                "sensitivity": 1.0}
NORMAL_NLL_LOSS = {"name": "normal_nll", "init_method": "analytical", "is_init_score_shared": False, "dof": 5.0,
                   "fee": 0.0, "sensitivity": 1.0}


def model_params(sample_split_date, loss_sub_params, existing_model_dir=None):
    return {
        "existing_model_dir": existing_model_dir, "sample_split_date": sample_split_date,
        "stats_percentiles": [0.25, 0.75], "num_boost_round": 60, "log_evaluation_period": 20,
        "num_iterations": [50], "signal_idxs": [],
        "X_scaler_sub_params": {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": True,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "y_scaler_sub_params": {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": True,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "loss_sub_params": dict(loss_sub_params),
        "weight_sub_params": {"recency_method": "linear", "recency_limit": 2.0, "max_min_ratio": 1.0,
                              "vlimits": None, "qlimits": [0.1, 0.9], "is_qlimits_shared": True, "is_clipped": False,
                              "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
        "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1,
                                "num_leaves": 15, "min_data_in_leaf": 50, "learning_rate": 0.05, "seed": 0,
                                "num_threads": 2},
    }


def init_worker():
    # Each worker process is a fresh interpreter: it gets the run's settings here. The import sits inside
    # the function so that the function travels to the workers on its own.
    import parvane._ext as ext

    ext.tools.set_constants(CONSTANTS)


def one_date_by_hand(data_params, run_date):
    features_map, data_issues = ext.data.read_data_to_features_map(dict(data_params, date=run_date))
    print(f"read {run_date}: {len(features_map)} keys, "
          f"{features_map['price'].shape[0]} rows x {features_map['price'].shape[1]} symbols")
    features_map, *_ = ext.feature.add_features(features_map, data_issues, dict(FEATURE_PARAMS, date=run_date))
    features = tools.get_required_cols(features_map, "feature")
    print(f"  {len(features)} features, e.g. {features[:3]}")
    features_map, data_issues = ext.label.calculate_return(features_map, data_issues,
                                                           dict(RETURN_PARAMS, date=run_date))
    for key in tools.get_required_cols(features_map, "label") + tools.get_required_cols(features_map, "label_decay"):
        print(f"  label {key}: coverage {features_map[key].notna().to_numpy().mean():.1%}")


def main():
    work = WORK
    shutil.rmtree(work, ignore_errors=True)  # the previous run's output
    os.makedirs(work)
    print(f"demo folder: {work}")
    print("generating demo market data ...")
    info = make_sample_data(os.path.join(work, "raw"), profile="demo", seed=0)
    # The first generated day has no day before it on disk: it serves as the look-back day of the second, and the
    # run starts there. (As a run date it would lack the history of its windows at the start of the day and the
    # funding-time feature until its first funding, and its missing look-back files would be data issues.) The
    # last date has no day after it: its missing look-ahead files are its data issues, and the labels of its
    # last minutes reach only to the last price before midnight.
    dates = info["dates"][1:]
    data_params = dict(info["data_params"], look_back_days=1)
    CONSTANTS["DATES"] = dates
    tools.set_constants(CONSTANTS)
    print("dates:", tools.Constants.DATES)

    one_date_by_hand(data_params, info["run_date"])

    print("dataset half, two workers:")
    full, hqe_full, plan, data_issues, task_runs = parallel.prepare_full_features_df(
        init_worker, parallel.prepare_daily_full_features_df, data_params, FEATURE_PARAMS, RETURN_PARAMS,
        SAMPLER_PARAMS, 2)
    print(f"full features table: {len(full)} rows x {full.shape[1]} columns")
    for stage in ["data", "feature", "label", "sampler", "transform", "total"]:
        mean = sum(task_runs[d][stage] for d in dates) / len(dates)
        print(f"  {stage:9s} {mean:7.3f} s per date")

    # the records of the dataset half go into the model directory's meta folder (made as needed)
    models = os.path.join(work, "models")
    tools.save_data_issues_and_task_runs(models, "demo_model", data_issues, task_runs)
    print(f"data issues on {len(data_issues)} date(s); written to {models}/demo_model/results/meta")
    for date, by_key in data_issues.items():  # date -> symbol or category -> messages
        key, messages = next(iter(by_key.items()))
        print(f"  {date}: {sum(map(len, by_key.values()))} issue(s), e.g. {key}: {messages[0]}")

    training_half(full, dates, models)


# ---- the training half: models on the full features table ------------------------------------------------

def print_summary(record):
    """The out-of-sample score of every label column and signal, and the strongest features."""
    basic = record["basic"]
    for ret_col in basic["ret_cols"]:
        stats = record["details"][ret_col]["full_features_stats"]["stats"]["prediction"]
        ni = next(iter(stats))  # the first iteration count asked for
        for i in basic["signal_idxs"]:
            out = stats[ni][f"s{i}"]["overall"]["outsample"]
            print(f"  {ret_col} {ni} signal {i}: out of sample {int(out['count'])} rows, loss {out['loss']:.4g}, "
                  f"corr {out['corr']:.3f}, cos {out['cos']:.3f}")
        importance = record["details"][ret_col]["importance"][ni]
        top = sorted(importance, key=lambda f: importance[f]["gain"], reverse=True)[:3]
        print(f"  {ret_col} top features by gain: {top}")


def without_ret300(table):
    """The table without the label ret-300 and its decay labels (which would pair with no label)."""
    return table[[c for c in table.columns if c != "ret-300" and not c.startswith("ret_decay-300,")]]


def training_half(full, dates, models):
    # three symbols keep the demo's figures few: every evaluated symbol gets a performance sheet per
    # label column, iteration count and signal
    symbols = sorted(full.index.get_level_values("symbol").unique())[:3]
    table = full[full.index.get_level_values("symbol").isin(symbols)].copy()
    split = dates[-1]  # the last date is out of sample
    print(f"training half on {symbols}, out of sample from {split}:")
    for name, loss in (("demo_model", BUILTIN_LOSS), ("demo_nll", NORMAL_NLL_LOSS)):
        cols = table if name == "demo_model" else without_ret300(table)
        print(f"{name}:")
        record = ext.model.run_model(models, name, False, cols, model_params(split, loss))
        print_summary(record)
        ext.model.summarize_and_save_results(models, name, record)
    model_dir = os.path.join(models, "demo_model")

    # the caller keeps its scripts beside the results: a model directory is exported with them
    os.makedirs(os.path.join(model_dir, "scripts"), exist_ok=True)
    shutil.copy(os.path.abspath(__file__), os.path.join(model_dir, "scripts"))
    print(f"model directory {model_dir}:")
    listing = [(os.path.relpath(folder, model_dir), sorted(files)) for folder, _, files in sorted(os.walk(model_dir))]
    width = max(len(folder) for folder, _ in listing)
    for folder, files in listing:
        if files:
            print(f"  {folder:{width}s} {len(files):3d} files: {', '.join(files[:3])}{', ...' if len(files) > 3 else ''}")

    info = ext.model.load_and_save_model_info(model_dir).info_dict
    labels = [k for k in info["results"] if k != "meta"]
    print(f"reopened: label columns {labels}, symbols {[k for k in info['results'][labels[0]] if k != 'overall']}")
    export_dir = os.path.join(models, "demo_model_ret60_ni50_s0")
    ext.model.load_and_save_model_info(model_dir, pred_horizon=60, num_iteration=50, signal_idx=0,
                                       output_dir=export_dir)
    print(f"exported ret-60 at 50 iterations, signal 0, to {export_dir}")

    # the stored copy knows one label column: the table to predict carries that one (and its decay labels)
    reused = without_ret300(table[[c for c in table.columns if not c.startswith("y_pred_")]]).copy()
    ext.model.run_model(models, "demo_reuse", False, reused, model_params(split, BUILTIN_LOSS, export_dir))
    column = "y_pred_ret-60_ni50_s0"
    out_of_sample = table.index.get_level_values("ts") > pd.Timestamp(split).value
    gap = (reused.loc[out_of_sample, column] - table.loc[out_of_sample, column]).abs().max()
    print(f"reused the exported copy without training: out-of-sample predictions differ by at most {gap:.3g}")
    print(f"model directories in {models}: {', '.join(sorted(os.listdir(models)))}")


if __name__ == "__main__":
    main()
