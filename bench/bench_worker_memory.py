"""A pool worker's peak against its number of dates: two workers with 3 dates each and with 6 dates each, 10
symbols sampled on every bar (each date's result some tens of MiB). A worker's result leaves it as each date
ends, so its peak should not grow with its dates (target: 6 dates each within 1.10x of 3 dates each).

Each run is `prepare_full_features_df` with the real stages in a fresh process (bench_run_reads.py's child:
peaks are the processes' VmHWM); the builds take turns within each round.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_worker_memory.py [--baseline PKG ...] [--rounds 3]
"""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_run_reads import FEATURES, RETURN_PARAMS, SAMPLER_PARAMS, measure, profile_data  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", nargs="*", default=[])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--symbols", type=int, default=10)
    ap.add_argument("--per-worker", type=int, nargs=2, default=[3, 6])
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    ours = os.path.dirname(os.path.dirname(os.path.abspath(__import__("parvane").__file__)))
    most = args.jobs * max(args.per_worker)
    info = profile_data(args.symbols, most)
    params = dict(info["data_params"], look_back_days=1, look_ahead_days=1,
                  dynamic_symbols={"rule": "top_turnover", "count": args.symbols})
    builds = {"this build": ours, **{f"baseline {i + 1}": b for i, b in enumerate(args.baseline)}}
    sampler = dict(SAMPLER_PARAMS, min_time=0, min_move=0.0)  # a sample on every bar
    got = {(b, k): [] for b in builds for k in args.per_worker}
    order = list(builds.items())
    for r in range(args.rounds):
        for k in args.per_worker:
            for b, pkg in order[r % len(order):] + order[:r % len(order)]:
                job = {"dates": info["dates"][1:1 + args.jobs * k], "data_params": params,
                       "feature_params": {"features": FEATURES, "selector": {"method": "", "patterns": []},
                                          "is_validating": False},
                       "return_params": RETURN_PARAMS, "sampler_params": sampler, "n_jobs": args.jobs}
                got[(b, k)].append(measure(pkg, job))
    print(f"{args.symbols} symbols sampled on every bar, {args.jobs} workers; medians of {args.rounds} rounds, "
          "builds alternated")
    low, high = args.per_worker
    for b in builds:
        peak = {k: statistics.median(x["worker_peak"] for x in got[(b, k)]) for k in args.per_worker}
        caller = {k: statistics.median(x["caller_peak"] for x in got[(b, k)]) for k in args.per_worker}
        print(f"  {b:12s}: worker peak {peak[low] / 2**20:.0f} MiB at {low} dates each, {peak[high] / 2**20:.0f} MiB "
              f"at {high} dates each = {peak[high] / peak[low]:.2f}x (target <= 1.10x); caller peak "
              f"{caller[low] / 2**20:.0f} -> {caller[high] / 2**20:.0f} MiB, {got[(b, high)][0]['rows']} rows at {high}")


if __name__ == "__main__":
    main()
