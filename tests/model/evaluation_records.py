"""Synthetic model evaluation records shaped as a training run returns them: a tiny real LightGBM booster,
in-sample and out-of-sample label, decay and signal series indexed by ("ts", "symbol"), and statistics
entries with missing values stored as None."""

import copy

import lightgbm as lgb
import numpy as np
import pandas as pd

PERCENTILES = [0.01, 0.05, 0.1, 0.9, 0.95, 0.99]
T0 = 1_704_067_200_000_000_000  # 2024-01-01 00:00:00 UTC in ns


def describe(values, scores=None):
    """A statistics entry: count, mean, std, min, percentiles, max, skew, kurt, then the scores; NaN as None."""
    s = pd.Series(values, dtype="float64")
    entry = dict(s.describe(percentiles=PERCENTILES))
    entry["skew"] = s.skew()
    entry["kurt"] = s.kurt()
    entry.update(scores or {})
    return {k: (None if v is None or np.isnan(v) else float(v)) for k, v in entry.items()}


def scores(y, p):
    if len(y) == 0:
        return {}
    return {"loss": float(np.mean((y - p) ** 2)), "mse": float(np.mean((y - p) ** 2)),
            "mae": float(np.mean(np.abs(y - p))), "corr": float(np.corrcoef(y, p)[0, 1]) if np.std(y) > 0 and np.std(p) > 0 else None,
            "cos": float(np.dot(y, p) / (np.linalg.norm(y) * np.linalg.norm(p)))}


def tiny_booster(seed=0, rounds=6, n_features=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(200, n_features))
    y = X[:, 0] + 0.3 * rng.normal(size=200)
    names = [f"f|x{j}|Bi_Sw" for j in range(n_features)]
    ds = lgb.Dataset(X, y, feature_name=names, free_raw_data=False)
    test = lgb.Dataset(X[::-1].copy(), y[::-1].copy(), reference=ds)
    evals = {}
    booster = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4, "min_data_in_leaf": 5,
                         "seed": seed, "deterministic": True, "num_threads": 1}, ds, num_boost_round=rounds,
                        valid_sets=[ds, test], valid_names=["train", "test"],
                        callbacks=[lgb.record_evaluation(evals)])
    return booster, X, evals


def sample_part(rng, symbols, n_rows, start, num_iterations, signal_idxs, decay):
    """One sample part with n_rows rows per symbol, every 10 s from `start`."""
    ts = np.repeat(start + 10_000_000_000 * np.arange(n_rows, dtype=np.int64), len(symbols))
    sym = np.tile(np.array(symbols, dtype=object), n_rows)
    index = pd.MultiIndex.from_arrays([ts, sym], names=["ts", "symbol"])
    y_true = pd.Series(rng.normal(size=len(index)), index=index, name="y_true")
    y_true_decay = pd.DataFrame({f"y_true_decay-{m}": y_true * m + rng.normal(size=len(index)) for m in decay},
                                index=index)
    keys = ["overall"] + list(symbols)

    def rows(obj, key):
        return obj if key == "overall" else obj[obj.index.get_level_values(1) == key]

    y_pred, y_pred_stats = {}, {}
    for k in num_iterations:
        y_pred[f"ni{k}"], y_pred_stats[f"ni{k}"] = {}, {}
        for i in signal_idxs:
            p = pd.Series(0.5 * y_true.to_numpy() + rng.normal(size=len(index)) * (1 + i), index=index, name="y_pred")
            y_pred[f"ni{k}"][f"s{i}"] = p
            y_pred_stats[f"ni{k}"][f"s{i}"] = {
                key: describe(rows(p, key), scores(rows(y_true, key).to_numpy(), rows(p, key).to_numpy()))
                for key in keys}
    return {"y_true": y_true, "y_true_decay": y_true_decay,
            "y_true_stats": {key: describe(rows(y_true, key)) for key in keys},
            "y_pred": y_pred, "y_pred_stats": y_pred_stats}


def make_record(ret_cols=("ret-60",), symbols=("BTC", "ETH"), num_iterations=(2, 5), signal_idxs=(0,),
                n_in=150, n_out=100, decay=(0.5, 2.0), per_symbol_models=False, x_scaler=False, seed=0):
    rng = np.random.default_rng(seed)
    booster, _, evals = tiny_booster(seed)
    features = booster.feature_name()
    basic = {"ret_cols": list(ret_cols), "num_iterations": list(num_iterations), "signal_idxs": list(signal_idxs),
             "evaluated_symbols": list(symbols)}
    details = {}
    for lc in ret_cols:
        insample = sample_part(rng, symbols, n_in, T0, num_iterations, signal_idxs, decay)
        outsample = sample_part(rng, symbols, n_out, T0 + 86_400_000_000_000, num_iterations, signal_idxs, decay)
        keys = ["overall"] + list(symbols)
        stats = {
            "spec": {"dropped_features": ["f|dropped|Bi_Sw"]},
            "stats": {
                "feature": {f: {key: {"insample": describe(rng.normal(size=5)), "outsample": describe([])}
                                for key in keys} for f in features},
                "label": {key: {"insample": insample["y_true_stats"][key], "outsample": outsample["y_true_stats"][key]}
                          for key in keys},
                "prediction": {ik: {sk: {key: {"insample": insample["y_pred_stats"][ik][sk][key],
                                               "outsample": outsample["y_pred_stats"][ik][sk][key]}
                                         for key in keys} for sk in insample["y_pred_stats"][ik]}
                               for ik in insample["y_pred_stats"]},
            }}
        if per_symbol_models:
            init_score = {s: [0.1 * (j + 1)] for j, s in enumerate(symbols)}
            models = {s: booster for s in symbols}
        else:
            init_score = {"overall": [0.25]}
            models = {key: booster for key in keys}
        x_stats = {"lower": {"overall": {f: -1.0 for f in features}},
                   "upper": {"overall": {f: 1.0 for f in features}}} if x_scaler else {}
        importance = {f"ni{k}": {f: {"gain": float(g), "split": int(s)} for f, g, s in zip(
            features, booster.feature_importance("gain", iteration=k), booster.feature_importance("split", iteration=k))}
            for k in num_iterations}
        details[lc] = {
            "full_features_stats": stats, "X_scaler_stats": x_stats, "y_scaler_stats": {},
            "raw_model": booster, "init_score": init_score, "model": models,
            "metric_over_iterations": {"train": {"l2": list(evals["train"]["l2"])},
                                       "test": {"l2": list(evals["test"]["l2"])}},
            "importance": importance, "insample": insample, "outsample": outsample}
    return {"basic": basic, "details": details}


def copy_record(record):
    """A copy whose frames and dictionaries are new and whose boosters are shared."""
    memo = {}
    for lc, d in record["details"].items():
        memo[id(d["raw_model"])] = d["raw_model"]
        for m in d["model"].values():
            memo[id(m)] = m
    return copy.deepcopy(record, memo)


def sheet_inputs(record, ret_col="ret-60", ni="ni3", signal="s0"):
    """The in- and out-of-sample frames and statistics frames a performance sheet of
    the whole record is drawn from, as the evaluator hands them over."""
    d = record["details"][ret_col]
    parts = (d["insample"], d["outsample"])
    frames = [pd.concat([p["y_true"], p["y_true_decay"], p["y_pred"][ni][signal]], axis=1) for p in parts]
    stats = [pd.DataFrame.from_dict({"y_true": p["y_true_stats"]["overall"],
                                     "y_pred": p["y_pred_stats"][ni][signal]["overall"]}, orient="index")
             for p in parts]
    return frames, stats
