"""What a dataset run's warnings cost with one job, three loky workers and three pool threads: a run of three
dates whose first issues the same warning from one line 1,000,000 times under the caller's "ignore" filter
(and 300,000 times under "default"). Target: a pooled run costs at most 1.5 times the one-job run, in time and
in peak memory, as it keeps and carries only what the caller's filters show.

Each measurement is a fresh process that runs once without warnings (starting the shared-state service and the
workers), then times the run with them, sampling the resident memory of itself and every process under it (the
service, the workers) every 10 ms: the peak of that sum is the peak memory, and its rise over the sum before the
run is what the run's warnings and dates took (a pool's workers and service hold their own memory before the run:
the peak alone compares pools, the rise compares what the warnings cost).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_run_warnings.py [--baseline PKG ...] [--rounds 1]
"""

import argparse
import json
import os
import statistics
import sys

from common import measure_in_child

CHILD = r'''
import contextlib, io, json, os, sys, threading, time, warnings
import joblib
import pandas as pd
from parvane._ext import parallel, tools

job = json.loads(sys.argv[1])
dates = ["20240101", "20240102", "20240103"]
tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 600})

def per_date(date, data, feature, ret, sampler, task_runs, lock, event):
    parallel.update_task_runs_before_running(date, task_runs, lock)
    if date == dates[0]:
        for _ in range(data.get("count", 0)):
            warnings.warn("the same warning from one line", UserWarning)
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    index = pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0]}, index=index)
    return table, table.iloc[:0], None, {date: {}}

def tree_rss(pid):
    """The resident bytes of `pid` and every process under it."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/statm") as fh:
                total += int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as fh:
                    todo += [int(c) for c in fh.read().split()]
        except (OSError, ValueError):
            pass
    return total

def run(data):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        with joblib.parallel_config(backend=job["backend"]):
            with warnings.catch_warnings(record=True) as shown:
                warnings.simplefilter(job["action"])
                parallel.prepare_full_features_df(None, per_date, data, {}, {}, {}, job["n_jobs"])
    return len(shown)

run({})  # starts the service and the workers
before = tree_rss(os.getpid())
peak, done = [before], threading.Event()
def sample():
    while not done.wait(0.01):
        peak[0] = max(peak[0], tree_rss(os.getpid()))
sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
t0 = time.perf_counter()
shown = run({"count": job["count"]})
wall = time.perf_counter() - t0
done.set()
sampler.join()
print(json.dumps({"wall": wall, "peak": peak[0], "rise": peak[0] - before, "shown": shown}))
'''

SETUPS = [("one job", "loky", 1), ("loky, 3 jobs", "loky", 3), ("threading, 3 jobs", "threading", 3)]


def measure(pkg, job):
    return measure_in_child(CHILD, pkg, job)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", nargs="*", default=[])
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--ignored", type=int, default=1_000_000)
    ap.add_argument("--default", type=int, default=300_000)
    args = ap.parse_args()
    ours = os.path.dirname(os.path.dirname(os.path.abspath(__import__("parvane").__file__)))
    builds = {"this build": ours, **{f"baseline {i + 1}": b for i, b in enumerate(args.baseline)}}
    for action, count in (("ignore", args.ignored), ("default", args.default)):
        print(f"{count:,} identical warnings of the first of three dates under {action!r}; median of "
              f"{args.rounds} round(s); peak resident memory of the process and all under it")
        for b, pkg in builds.items():
            base = None
            for name, backend, n_jobs in SETUPS:
                runs = [measure(pkg, {"backend": backend, "n_jobs": n_jobs, "action": action, "count": count})
                        for _ in range(args.rounds)]
                wall = statistics.median(r["wall"] for r in runs)
                peak = statistics.median(r["peak"] for r in runs) / 2**20
                rise = statistics.median(r["rise"] for r in runs) / 2**20
                base = base or (wall, peak)
                print(f"  {b:12s} {name:18s} {wall:6.2f} s ({wall / base[0]:4.2f}x)  peak {peak:5.0f} MiB "
                      f"({peak / base[1]:4.2f}x), rise {rise:4.0f} MiB  "
                      f"shown {runs[0]['shown']}")


if __name__ == "__main__":
    main()
