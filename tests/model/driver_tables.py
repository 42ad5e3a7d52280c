"""A synthetic full features table and model parameters for the training driver.

    df = full_features_table()            # ("ts", "symbol") rows over DATES, sorted
    params = model_params()               # every key of model_params_dict
"""

from __future__ import annotations

import copy

import numpy as np
import pandas as pd

DATES = ["20240102", "20240103"]
SPLIT = "20240103"
SYMBOLS = ["AAAUSDT", "BBBUSDT", "CCCUSDT"]
STEP_NS = 600 * 10**9  # one row every 10 minutes per symbol
FEATURES = ["a|f0|1-BiSw", "a|f1|1-BiSw", "b|sparse|2-BiSw", "b|holes|2-BiSw"]


def full_features_table(seed: int = 0, symbols=SYMBOLS, dates=DATES) -> pd.DataFrame:
    """Rows every 10 minutes for every symbol over ``dates``; two label columns
    that depend on the features, three decay columns, a feature missing on
    4 % of the labelled in-sample rows (kept) and one missing on 10 % (dropped)."""
    rng = np.random.default_rng(seed)
    start = pd.Timestamp(dates[0]).value
    end = pd.Timestamp(dates[-1]).value + 86400 * 10**9
    ts = np.arange(start + STEP_NS, end + 1, STEP_NS, dtype=np.int64)
    index = pd.MultiIndex.from_product([ts, list(symbols)], names=["ts", "symbol"])
    n = len(index)
    f0 = rng.standard_normal(n)
    f1 = rng.standard_normal(n)
    sparse = rng.standard_normal(n)
    holes = rng.standard_normal(n)
    ret60 = 3 * f0 - 2 * f1 + rng.standard_normal(n)
    ret300 = 2 * f0 + f1 + rng.standard_normal(n) * 2
    ret60[rng.random(n) < 0.05] = np.nan
    sparse[rng.permutation(n)[: int(0.04 * n)]] = np.nan
    holes[rng.permutation(n)[: int(0.10 * n)]] = np.nan
    df = pd.DataFrame(
        {
            "price": 100 + rng.standard_normal(n),
            FEATURES[0]: f0,
            FEATURES[1]: f1,
            FEATURES[2]: sparse,
            FEATURES[3]: holes,
            "ret-60": ret60,
            "ret-300": ret300,
            "ret_decay-60,0.5": ret60 * 0.5,
            "ret_decay-60,2": ret60 * 2,
            "ret_decay-300,2": ret300 * 2,
        },
        index=index,
    )
    # a non-finite feature and label here and there: such rows take no part
    df.iloc[5, df.columns.get_loc(FEATURES[0])] = np.inf
    df.iloc[7, df.columns.get_loc("ret-300")] = -np.inf
    df.iloc[9, df.columns.get_loc("ret_decay-60,2")] = np.nan
    return df


def model_params(**overrides) -> dict:
    params = {
        "existing_model_dir": None,
        "sample_split_date": SPLIT,
        "stats_percentiles": [0.25, 0.5],
        "num_boost_round": 6,
        "log_evaluation_period": 3,
        "num_iterations": [0, 3],
        "signal_idxs": [],
        "X_scaler_sub_params": {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "y_scaler_sub_params": {"name": None, "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False,
                                "inner_scale": 1.0, "outer_scale": 1.0},
        "loss_sub_params": {"name": None, "init_method": "analytical", "is_init_score_shared": True, "dof": 5,
                            "fee": 0.0, "sensitivity": 1.0},
        "weight_sub_params": {"recency_method": "linear", "recency_limit": 2.0, "max_min_ratio": 1.0, "vlimits": None,
                              "qlimits": [0.1, 0.9], "is_qlimits_shared": True, "is_clipped": False,
                              "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
        "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "num_leaves": 7,
                                "min_data_in_leaf": 20, "learning_rate": 0.1, "verbose": -1, "num_threads": 2,
                                "deterministic": True, "seed": 1},
    }
    for key, value in overrides.items():
        if isinstance(value, dict) and isinstance(params.get(key), dict):
            params[key] = {**params[key], **value}
        else:
            params[key] = value
    return copy.deepcopy(params)


def summarize_without_figures(output_dir, model_name, record):
    """summarize_and_save_results without the figures: they play no part in reuse and take seconds."""
    from parvane._ext import model

    save_plots = model.ModelEvaluator.save_plots
    model.ModelEvaluator.save_plots = lambda self, record: None
    try:
        model.summarize_and_save_results(str(output_dir), model_name, record)
    finally:
        model.ModelEvaluator.save_plots = save_plots


def train_and_store(out, **params):
    """A short training run over DATES (model_params with `params`) stored in `out`/"m" without figures:
    (the model directory, the run's record)."""
    from parvane._ext import model, tools

    tools.Constants.DATES = list(DATES)
    try:
        record = model.run_model(str(out), "m", False, full_features_table(), model_params(**params))
        summarize_without_figures(out, "m", record)
    finally:
        tools.Constants.DATES = []
    return out / "m", record
