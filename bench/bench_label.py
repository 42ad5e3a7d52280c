"""Label stage: one date of the `bench` sample profile (about 50 symbols,
look-back 1 and look-ahead 1 day at 10-second rows), prediction horizons 60,
300 and 1800 with n_multi 3, return types "time", "range" and "barrier": the
native `label.calculate_return` against the pandas transcription run in the
same process. The transcription finds barrier touches with its own vectorised
NumPy search (a doubling table of window extremes), not with the engine's
kernel, so the barrier ratio compares two independent implementations.

Prints the speed ratio per return type (targets: "time" >= 5x, "barrier" >=
10x; "range" has none) and the peak memory of the native call (NumPy
allocations traced, and the process's peak RSS) against the size of the label
tables it adds.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_label.py [--repeat 3] [--synthetic]

Without --synthetic the date is read with `data.read_data_to_features_map`
from the sample data directory (generated once into the temp folder); if that
reader is unavailable the benchmark falls back to synthetic basic features of
the same shape.
"""

import argparse
import gc
import os
import sys
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "label"))

import numpy as np  # noqa: E402

from parvane._ext import label, tools  # noqa: E402
from support.reference import label as ref  # noqa: E402
from common import best_of, reset_peak, rss_kib, sample_map  # noqa: E402

BASIC = ["price", "move", "funding_rate", "funding_time"]
TARGETS = {"time": 5, "range": None, "barrier": 10}


def sample_features():
    fm, date = sample_map()
    return {k: fm[k] for k in BASIC}, date


def synthetic_features():
    from label_tables import DATE, random_basic_features

    return random_basic_features(0, interval=10, n_symbols=50, gap_share=0.02), DATE


def params_for(return_type, date):
    return {
        "pred_horizons": [60, 300, 1800], "decay_multipliers": [], "return_type": return_type,
        "is_inner_move": False, "merge_step": 6, "is_internal_weighted": False, "direction": "forward",
        "horizon_limits": [0.5, 2], "n_multi": 3, "multi_limits": [0.5, 1.5], "half_life": 600,
        "duration_handling_method": None, "duration_vlimits": None, "duration_qlimits": [0.05, 0.95],
        "is_duration_qlimits_shared": False, "target_time_selection_method": None, "candidate_significance": 1.0,
        "candidate_compression_side": None, "deduplication_method": None, "is_funding_adjusting": True,
        "is_horizon_adjusting": True, "is_neutral": False, "is_discrete": False, "date": date,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--synthetic", action="store_true")
    args = ap.parse_args()

    if args.synthetic:
        (features, date), source = synthetic_features(), "synthetic tables"
    else:
        (features, date), source = sample_features(), "bench sample profile"
    interval = tools.Constants.DUMP_TIME_INTERVAL
    rows, symbols = features["price"].shape
    print(f"label stage on {source}: {rows} rows x {symbols} symbols, horizons 60/300/1800, n_multi 3")

    for return_type, target in TARGETS.items():
        params = params_for(return_type, date)

        gc.collect()
        base = rss_kib("VmRSS")
        have_peak = reset_peak()
        tracemalloc.start()
        fm, _ = label.calculate_return(dict(features), {}, params)
        traced = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        peak = rss_kib("VmHWM") if have_peak else rss_kib("VmRSS")
        added = sum(fm[k].to_numpy().nbytes for k in fm if k not in features)
        del fm

        native_t, fm = best_of(lambda: label.calculate_return(dict(features), {}, params), args.repeat)
        pandas_t, expected = best_of(lambda: ref.calculate_return(
            dict(features), {}, params, interval=interval, hitting_time=ref.hitting_time_doubling), 1)
        agree = all(np.allclose(fm[0][k].to_numpy(), expected[0][k].to_numpy(), rtol=1e-12, atol=0, equal_nan=True)
                    for k in expected[0] if k not in features)
        goal = f" (target >= {target}x)" if target else ""
        print(f"{return_type:8s} native {native_t:.3f} s, pandas {pandas_t:.3f} s, "
              f"ratio {pandas_t / native_t:.1f}x{goal}, results agree: {agree}")
        print(f"{'':8s} native peak of NumPy allocations {traced / 2**20:.0f} MiB, "
              f"{traced / max(added, 1):.1f}x the {added / 2**20:.1f} MiB of labels it adds"
              + (f"; process peak RSS +{(peak - base) / 1024:.0f} MiB" if have_peak else ""))


if __name__ == "__main__":
    main()
