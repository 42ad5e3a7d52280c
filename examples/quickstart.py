"""End-to-end quickstart: the dataset half of a run on generated market data.

Run with `make demo`. It generates the `demo` sample data, walks one date through the stages by hand
(read, features, labels), then builds the full features table for every date with two worker processes
and writes the data issues and task runs into a model directory.
"""
import os
import sys
import tempfile

import parvane._ext as ext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from make_sample_data import make_sample_data  # noqa: E402

tools, parallel = ext.tools, ext.parallel

FEATURE_PARAMS = {
    "features": {"ohlcv": [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Bybit_LinearSwap"]],
                 "volume": [[1, 60, "Binance_LinearSwap"]],
                 "high_low_quantile": [[6, 600, [0.9, 0.99], "Binance_LinearSwap"]],
                 "high_low_time": [[6, 600, "Binance_LinearSwap"]],
                 "volatility": [[6, 600, "Binance_LinearSwap"]],
                 "fixedstart": [[6, "Binance_LinearSwap"]],
                 "rsi": [[6, 14, "Binance_LinearSwap"]],
                 "macd": [[6, 12, 26, 9, "Binance_LinearSwap"]],
                 "price_trend": [[6, 600, "Binance_LinearSwap"]],
                 "price_move_range": [[6, 600, "Binance_LinearSwap"]],
                 "price_volume_corr": [[6, 600, "Binance_LinearSwap"]],
                 "basis": [[6, 600, "Binance_LinearSwap", "Okex_Spot"]],
                 "index": [[6, 600, "Binance_LinearSwap"]],
                 "funding_rate": [[6, 600, "Binance_LinearSwap"]],
                 "funding_time": [["Binance_LinearSwap"]],
                 "time": [[]]},
    "selector": {"method": "", "patterns": []},
    "is_validating": False,
}
RETURN_PARAMS = {
    "pred_horizons": [60, 300], "decay_multipliers": [0.5], "return_type": "time", "is_inner_move": False,
    "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
    "n_multi": 3, "multi_limits": [0.5, 1.5], "half_life": 0, "duration_handling_method": None,
    "duration_vlimits": None, "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
    "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
    "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
    "is_neutral": False, "is_discrete": False,
}
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                  "is_move_shared": False, "trigger_mode": "any", "min_time": 60, "min_move": 20.0}

CONSTANTS = {}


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
    for key in tools.get_required_cols(features_map, "label"):
        print(f"  label {key}: coverage {features_map[key].notna().to_numpy().mean():.1%}")


def main():
    work = tempfile.mkdtemp(prefix="parvane-demo-")
    print("generating demo market data ...")
    info = make_sample_data(os.path.join(work, "raw"), profile="demo", seed=0)
    CONSTANTS["DATES"] = info["dates"]
    tools.set_constants(CONSTANTS)
    print("dates:", tools.Constants.DATES)

    one_date_by_hand(info["data_params"], info["run_date"])

    print("dataset half, two workers:")
    full, hqe_full, plan, data_issues, task_runs = parallel.prepare_full_features_df(
        init_worker, parallel.prepare_daily_full_features_df, info["data_params"], FEATURE_PARAMS, RETURN_PARAMS,
        SAMPLER_PARAMS, 2)
    print(f"full features table: {len(full)} rows x {full.shape[1]} columns")
    for stage in ["data", "feature", "label", "sampler", "transform", "total"]:
        mean = sum(task_runs[d][stage] for d in info["dates"]) / len(info["dates"])
        print(f"  {stage:9s} {mean:7.3f} s per date")

    # the model directory's meta folder is the caller's to make
    models = os.path.join(work, "models")
    os.makedirs(os.path.join(models, "demo_model", "results", "meta"))
    tools.save_data_issues_and_task_runs(models, "demo_model", data_issues, task_runs)
    print(f"data issues on {len(data_issues)} date(s); written to {models}/demo_model/results/meta")


if __name__ == "__main__":
    main()
