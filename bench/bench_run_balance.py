"""Uneven dates over a pool's workers: eight dates on four workers, the first two taking 2 s each and the
rest almost nothing. The run should take about its slowest date (target: within 1.5x of it, 3 s), not two
slow dates one after the other in one worker.

Each measurement is a fresh process that runs once to start the shared-state service and the workers, then
times a second run (the per-date function sleeps, so the figure is the dispatch alone); the builds take turns
within each round.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_run_balance.py [--baseline PKG ...] [--rounds 3]
"""

import argparse
import json
import os
import statistics
import sys

from common import measure_in_child

CHILD = r'''
import contextlib, io, json, sys, time
import pandas as pd
from parvane._ext import parallel, tools

job = json.loads(sys.argv[1])
dates = [f"202401{d:02d}" for d in range(1, job["dates"] + 1)]
tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 600})
slow = set(dates[:job["slow"]])

def per_date(date, data, feature, ret, sampler, task_runs, lock, event):
    parallel.update_task_runs_before_running(date, task_runs, lock)
    if date in slow:
        time.sleep(job["seconds"])
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    index = pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0]}, index=index)
    return table, table.iloc[:0], None, {date: {}}

def run():
    with contextlib.redirect_stdout(io.StringIO()):
        return parallel.prepare_full_features_df(None, per_date, {}, {}, {}, {}, job["n_jobs"])

run()  # starts the service and the workers
t0 = time.perf_counter()
out = run()
wall = time.perf_counter() - t0
pids = [out[4][d]["pid"] for d in dates]
print(json.dumps({"wall": wall, "slow_workers": len({pids[i] for i in range(job["slow"])})}))
'''


def measure(pkg, job):
    return measure_in_child(CHILD, pkg, job)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", nargs="*", default=[])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dates", type=int, default=8)
    ap.add_argument("--slow", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    ours = os.path.dirname(os.path.dirname(os.path.abspath(__import__("parvane").__file__)))
    builds = {"this build": ours, **{f"baseline {i + 1}": b for i, b in enumerate(args.baseline)}}
    job = {"dates": args.dates, "slow": args.slow, "seconds": args.seconds, "n_jobs": args.jobs}
    got = {b: [] for b in builds}
    order = list(builds.items())
    for r in range(args.rounds):
        for b, pkg in order[r % len(order):] + order[:r % len(order)]:
            got[b].append(measure(pkg, job))
    print(f"{args.dates} dates on {args.jobs} workers, the first {args.slow} taking {args.seconds:g} s; "
          f"median of {args.rounds} rounds, builds alternated; target <= {1.5 * args.seconds:g} s")
    for b, runs in got.items():
        wall = statistics.median(x["wall"] for x in runs)
        print(f"  {b:12s} ({builds[b]}): run {wall:.2f} s = {wall / args.seconds:.2f}x its slowest date "
              f"(runs {', '.join(f'{x['wall']:.2f}' for x in runs)}); slow dates on "
              f"{statistics.median(x['slow_workers'] for x in runs):g} workers")


if __name__ == "__main__":
    main()
