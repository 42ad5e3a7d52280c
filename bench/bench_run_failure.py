"""A failing date ends a pool run about as soon as the dates already begun have ended: forty dates of 1 s on four
workers, the date at position 30 failing at once. Target: about one date's time (the dates begun when the failure
came), not the dates before the failed one run to the end (about ten dates' time on four workers).

Each measurement is a fresh process that runs once to start the shared-state service and the workers, then
times a run that fails; it counts the dates that began. The builds take turns within each round.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_run_failure.py [--baseline PKG ...] [--rounds 3]
"""

import argparse
import json
import os
import statistics
import sys

from common import measure_in_child

CHILD = r'''
import contextlib, io, json, os, sys, tempfile, time
import pandas as pd
from parvane._ext import parallel, tools

job = json.loads(sys.argv[1])
dates = [f"2024{m:02d}{d:02d}" for m in range(1, 3) for d in range(1, 29)][:job["dates"]]
tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 600})
marks = tempfile.mkdtemp()

def per_date(date, data, feature, ret, sampler, task_runs, lock, event):
    parallel.update_task_runs_before_running(date, task_runs, lock)
    if data.get("count"):
        open(os.path.join(marks, date), "w").close()
        if date == dates[job["failing"]]:
            raise ValueError(f"the date {date} failed")
        time.sleep(job["seconds"])
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    index = pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0]}, index=index)
    return table, table.iloc[:0], None, {date: {}}

def run(data):
    with contextlib.redirect_stdout(io.StringIO()):
        return parallel.prepare_full_features_df(None, per_date, data, {}, {}, {}, job["n_jobs"])

run({})  # starts the service and the workers
t0 = time.perf_counter()
try:
    run({"count": True})
    raised = "nothing"
except ValueError as e:
    raised = str(e)
wall = time.perf_counter() - t0
print(json.dumps({"wall": wall, "begun": len(os.listdir(marks)), "raised": raised}))
'''


def measure(pkg, job):
    return measure_in_child(CHILD, pkg, job)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", nargs="*", default=[])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dates", type=int, default=40)
    ap.add_argument("--failing", type=int, default=30, help="the failing date's position")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    ours = os.path.dirname(os.path.dirname(os.path.abspath(__import__("parvane").__file__)))
    builds = {"this build": ours, **{f"baseline {i + 1}": b for i, b in enumerate(args.baseline)}}
    job = {"dates": args.dates, "failing": args.failing, "seconds": args.seconds, "n_jobs": args.jobs}
    got = {b: [] for b in builds}
    order = list(builds.items())
    for r in range(args.rounds):
        for b, pkg in order[r % len(order):] + order[:r % len(order)]:
            got[b].append(measure(pkg, job))
    print(f"{args.dates} dates of {args.seconds:g} s on {args.jobs} workers, the date at position {args.failing} "
          f"failing at once; median of {args.rounds} rounds, builds alternated")
    for b, runs in got.items():
        wall = statistics.median(x["wall"] for x in runs)
        print(f"  {b:12s} ({builds[b]}): run {wall:.2f} s (runs {', '.join(f'{x['wall']:.2f}' for x in runs)}); "
              f"dates begun {', '.join(str(x['begun']) for x in runs)}; raised {runs[0]['raised']!r}")


if __name__ == "__main__":
    main()
