"""The memory a dataset run leaves with its caller: the caller's growth over a run against the joined tables'
bytes, and what each pool worker holds once the run has ended.

Data: the date benchmark's two feeds (bench_date_memory.py) at 10 symbols over 10 days; the run reads the
middle 8 dates with one day of look-back and look-ahead. Each measurement runs in a fresh process, the two
builds taking turns within each round:

- caller, 4 jobs and 1 job: the peak resident size a run adds to the caller (VmHWM, reset before the run;
  the process's second run, the first having started the shared-state service and the pool's workers) and
  its traced Python and NumPy memory at its peak (tracemalloc: the results and the join), each over the
  bytes of the two joined tables (target <= 2x with workers; a one-job run's caller also runs the dates);
  and the run's wall time;
- workers, 4 jobs: each worker's resident size, proportional set size and table memory (the memory files it
  holds open) right after the run and a few seconds later, when it waits idle for the next run (target <=
  200 MiB each), against a fresh process that imported the module;
- the joined tables of the two builds are compared (identical: same index, order, dtypes, values).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_run_memory.py --baseline /work/prev-pkg [--rounds 3]
"""

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_date_memory import FEATURES, RETURN_PARAMS, SAMPLER_PARAMS, profile_data  # noqa: E402

CHILD = r'''
import contextlib, gc, hashlib, io, json, os, subprocess, sys, time, tracemalloc
import pandas as pd
from parvane._ext import parallel, tools
sys.path[:0] = [os.path.join(sys.argv[2], "tests"), os.path.join(sys.argv[2], "bench")]
from support import workers
from common import measure_in_child, table_file_bytes

job = json.loads(sys.argv[1])
settings = {"DATES": job["dates"], "DUMP_TIME_INTERVAL": 10}
tools.set_constants(settings)

def status(pid, field):
    with open(f"/proc/{pid}/status") as fh:
        return next(int(l.split()[1]) * 1024 for l in fh if l.startswith(field + ":"))

def pss(pid):
    with open(f"/proc/{pid}/smaps_rollup") as fh:
        return next(int(l.split()[1]) * 1024 for l in fh if l.startswith("Pss:"))

def held(pids):
    return {p: dict(rss=status(p, "VmRSS"), pss=pss(p), tables=table_file_bytes(p)) for p in pids}

def digest(t):
    h = hashlib.sha256()
    h.update(repr((list(t.columns), [str(d) for d in t.dtypes], list(t.index.names))).encode())
    h.update(pd.util.hash_pandas_object(t.index.to_frame(), index=False).to_numpy().tobytes())
    h.update(pd.util.hash_pandas_object(t.reset_index(drop=True), index=False).to_numpy().tobytes())
    return h.hexdigest()[:16]

n_jobs = job["n_jobs"]
init = workers.initializer(settings) if n_jobs > 1 else None
args = (init, parallel.prepare_daily_full_features_df, job["data_params"], job["feature_params"],
        job["return_params"], job["sampler_params"], n_jobs)
out = {}
with contextlib.redirect_stdout(io.StringIO()):  # the first run starts the service and the workers
    parallel.prepare_full_features_df(*args)
time.sleep(4)  # the workers go idle
gc.collect()
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
before = status("self", "VmRSS")
if job["traced"]:
    tracemalloc.start()
t0 = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    full, hqe, plan, issues, task_runs = parallel.prepare_full_features_df(*args)
out["wall"] = time.perf_counter() - t0
out["traced"] = tracemalloc.get_traced_memory()[1] if job["traced"] else 0
tracemalloc.stop()
out["peak"] = status("self", "VmHWM") - before
out["result"] = sum(int(t.memory_usage(index=True, deep=True).sum()) for t in (full, hqe))
out["digest"] = digest(full) + digest(hqe)
if n_jobs > 1:
    pids = sorted({task_runs[d]["pid"] for d in job["dates"]} - {os.getpid()})
    out["after"] = held(pids)
    time.sleep(4)  # past the workers' wait for a next task
    out["idle"] = held(pids)
    fresh = subprocess.Popen([sys.executable, "-c", "import sys, joblib, parvane._ext; sys.stdin.read()"],
                             stdin=subprocess.PIPE)
    time.sleep(4)
    out["fresh"] = held([fresh.pid])[fresh.pid]
    fresh.stdin.close(); fresh.wait()
print(json.dumps(out))
'''


def measure(pkg, job):
    return measure_in_child(CHILD, pkg, job, os.path.dirname(HERE))


def mib(b):
    return f"{b / 2**20:.0f} MiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", default=None, help="package directory of a build to compare with")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--symbols", type=int, default=10)
    ap.add_argument("--jobs", type=int, nargs="+", default=[4, 1])
    # a sampler that keeps many rows: the joined tables are then large beside the rest of the caller
    ap.add_argument("--min-time", type=int, default=30)
    ap.add_argument("--min-move", type=float, default=2.0)
    args = ap.parse_args()
    import parvane

    ours = os.path.dirname(os.path.dirname(os.path.abspath(parvane.__file__)))
    info = profile_data(args.symbols, 10)
    job = dict(dates=info["dates"][1:-1], data_params=dict(info["data_params"], look_back_days=1, look_ahead_days=1),
               feature_params={"features": FEATURES, "selector": {"method": "", "patterns": []},
                               "is_validating": False},
               return_params=RETURN_PARAMS, sampler_params=dict(SAMPLER_PARAMS, min_time=args.min_time,
                                                                min_move=args.min_move))
    builds = [("this build", ours)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"{args.symbols} symbols, {len(job['dates'])} dates; medians of {args.rounds} rounds, builds alternated")
    for n_jobs in args.jobs:
        got = {label: [] for label, _ in builds}
        for r in range(args.rounds):
            for label, pkg in builds if r % 2 == 0 else builds[::-1]:
                got[label].append(measure(pkg, dict(job, n_jobs=n_jobs, traced=False)))
                got[label][-1]["traced"] = measure(pkg, dict(job, n_jobs=n_jobs, traced=True))["traced"]
        print(f"n_jobs = {n_jobs}:")
        for label, _ in builds:
            runs = got[label]
            size = runs[0]["result"]
            med = lambda key: statistics.median(x[key] for x in runs)  # noqa: E731
            print(f"  {label}: result {mib(size)}; caller peak +{mib(med('peak'))} = {med('peak') / size:.2f}x, "
                  f"traced peak {mib(med('traced'))} = {med('traced') / size:.2f}x (target <= 2x); "
                  f"run {med('wall'):.2f} s (best {min(x['wall'] for x in runs):.2f} s)")
            if n_jobs > 1:
                for when in ("after", "idle"):
                    workers = [w for x in runs for w in x[when].values()]
                    print(f"    workers {'right after the run' if when == 'after' else 'idle, 4 s later'}: RSS "
                          f"median {mib(statistics.median(w['rss'] for w in workers))}, max "
                          f"{mib(max(w['rss'] for w in workers))}; PSS max {mib(max(w['pss'] for w in workers))}; "
                          f"table memory max {mib(max(w['tables'] for w in workers))}"
                          + (" (target <= 200 MiB each)" if when == "idle" else ""))
                fresh = runs[0]["fresh"]
                print(f"    a fresh process that imported the module: RSS {mib(fresh['rss'])}, PSS {mib(fresh['pss'])}")
        if args.baseline:
            same = {x["digest"] for label, _ in builds for x in got[label]}
            print(f"  tables identical to the baseline's: {len(same) == 1}")


if __name__ == "__main__":
    main()
