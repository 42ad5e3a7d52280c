"""End-to-end quickstart: the steps a research script takes, on generated data.

Run with `make demo`.
"""
import json
import os
import sys
import tempfile

import parvane._ext as ext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from make_sample_data import make_sample_data  # noqa: E402

tools = ext.tools

RETURN_PARAMS = dict(
    pred_horizons=[60, 300], decay_multipliers=[], return_type="range", is_inner_move=False, merge_step=6,
    is_internal_weighted=False, direction="forward", horizon_limits=[0.5, 2], n_multi=3, multi_limits=[0.5, 1.5],
    half_life=600, duration_handling_method=None, duration_vlimits=None, duration_qlimits=[0.05, 0.95],
    is_duration_qlimits_shared=False, target_time_selection_method=None, candidate_significance=1.0,
    candidate_compression_side=None, deduplication_method=None, is_funding_adjusting=True,
    is_horizon_adjusting=True, is_neutral=False, is_discrete=False)


def main():
    work = tempfile.mkdtemp(prefix="parvane-demo-")
    raw_dir = os.path.join(work, "raw")
    print("generating demo market data ...")
    info = make_sample_data(raw_dir, profile="demo", seed=0)
    tools.set_constants({"DATES": info["dates"]})
    print("dates:", tools.Constants.DATES)

    # one date: raw files -> features map
    run_date = info["run_date"]
    features_map, data_issues = ext.data.read_data_to_features_map(dict(info["data_params"], date=run_date))
    print(f"read {run_date}: {len(features_map)} keys, data issues: {data_issues}")
    for key in ["price", "move", "funding_rate", "funding_time"]:
        print(f"  {key}: {features_map[key].shape[0]} rows x {features_map[key].shape[1]} symbols")

    # forward-return labels
    features_map, data_issues = ext.label.calculate_return(features_map, data_issues,
                                                           dict(RETURN_PARAMS, date=run_date))
    for key in tools.get_required_cols(features_map, "label"):
        print(f"  label {key}: coverage {features_map[key].notna().to_numpy().mean():.1%}")

    # the bookkeeping a dataset run returns, written into a fresh model directory
    task_runs = {"overall": {"start_time": tools.get_current_time(), "end_time": tools.get_current_time(),
                             "total": 0.0}}
    # the writer creates no folders: the model directory's meta folder is the caller's
    meta = os.path.join(work, "models", "demo_model", "results", "meta")
    os.makedirs(meta, exist_ok=True)
    tools.save_data_issues_and_task_runs(os.path.join(work, "models"), "demo_model", data_issues, task_runs)
    for name in sorted(os.listdir(meta)):
        with open(os.path.join(meta, name)) as fh:
            print(name, "->", json.load(fh))


if __name__ == "__main__":
    main()
