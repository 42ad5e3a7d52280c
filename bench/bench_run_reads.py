"""A dataset run's reading of its days: each raw file read once while its day stays in the windows of a
process's consecutive dates.

Data: the bench profile (its three feeds, one source) with 20 symbols and 24 consecutive days (generated once),
read one day back and one ahead: a run of the 22 middle dates. Each run is `prepare_full_features_df` with the
real stages (ohlcv and volume features, the bench labels, the sampler) in a fresh process, with one job (the
tasks in the caller) and with four workers; this build and each baseline build take turns within each round.

Printed per build and job count (best of the rounds, and the median): the wall time, the CPU seconds of the
caller and of the workers (each worker's user + system time, read from /proc before the run's process ends)
and per date, the bytes read (rchar of the caller and the workers, less what each worker read before its first
date as it loaded its libraries) over the bytes of the files the run's windows hold (target at one job: <= 1.15),
the caller's and the largest worker's peak resident set (VmHWM), and whether the builds' tables and data issues
agree. Target: about 2x less CPU per date at one job. Several baselines may be given, each taking its turn in
every round (the order turning from round to round).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_run_reads.py [--baseline /work/prev-pkg [PKG ...]]
        [--rounds 3] [--jobs 1 4] [--symbols 20] [--dates 22]
"""

import argparse
import datetime as dt
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from common import BENCH_DIR, RETURN_PARAMS, measure_in_child  # noqa: E402

FEATURES = {"ohlcv": [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Okex_Spot"]],
            "volume": [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Okex_Spot"]]}
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                  "is_move_shared": False, "trigger_mode": "any", "min_time": 300, "min_move": 20.0}


def profile_data(n_symbols, n_dates):
    """The raw data of `n_symbols` symbols over `n_dates` + 2 days (written once) and its description."""
    from support.sample import generator

    name = f"run{n_symbols}x{n_dates}"
    first = dt.date(2024, 4, 1)
    days = [(first + dt.timedelta(days=k)).strftime("%Y%m%d") for k in range(n_dates + 2)]
    generator.PROFILES[name] = dict(generator.PROFILES["bench"], n_symbols=n_symbols, dates=days)
    out = os.path.join(BENCH_DIR, name)
    stamp = os.path.join(out, "info.json")
    if not os.path.exists(stamp):
        print(f"writing {n_symbols} symbols x {len(days)} days of raw data into {out} (once)", flush=True)
        info = generator.make_sample_data(out, profile=name, seed=0)
        with open(stamp, "w") as fh:
            json.dump(info, fh)
    with open(stamp) as fh:
        return json.load(fh)


# One run in a fresh process: the figures of the caller and of each worker, read before the process ends
# (a kept worker lives until then).
CHILD = r'''
import contextlib, functools, hashlib, io, json, os, resource, shutil, sys, tempfile, time
import pandas as pd
from parvane._ext import parallel, tools

job = json.loads(sys.argv[1])
settings = {"DATES": job["dates"], "DUMP_TIME_INTERVAL": 10}
tools.set_constants(settings)
tick = os.sysconf("SC_CLK_TCK")

def proc(pid):
    with open(f"/proc/{pid}/stat") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/io") as fh:
        rchar = next(int(l.split()[1]) for l in fh if l.startswith("rchar"))
    with open(f"/proc/{pid}/status") as fh:
        hwm = next(int(l.split()[1]) * 1024 for l in fh if l.startswith("VmHWM"))
    return {"cpu": (int(fields[11]) + int(fields[12])) / tick, "rchar": rchar, "peak": hwm}

own0 = proc("self")
r0 = resource.getrusage(resource.RUSAGE_SELF)
t0 = time.perf_counter()
started = tempfile.mkdtemp(prefix="parvane_bench_reads_")


def noted_start(settings, folder):
    # what the worker read before its first date (its libraries, as it loads them) is not the files' reading
    import os
    from parvane._ext import tools
    with open("/proc/self/io") as fh:
        rchar = next(int(l.split()[1]) for l in fh if l.startswith("rchar"))
    with open(os.path.join(folder, str(os.getpid())), "w") as fh:
        fh.write(str(rchar))
    tools.set_constants(settings)


init = functools.partial(noted_start, settings, started) if job["n_jobs"] > 1 else None
with contextlib.redirect_stdout(io.StringIO()):
    full, hqe, plan, issues, runs = parallel.prepare_full_features_df(
        init, parallel.prepare_daily_full_features_df, job["data_params"], job["feature_params"],
        job["return_params"], job["sampler_params"], job["n_jobs"])
wall = time.perf_counter() - t0
r1 = resource.getrusage(resource.RUSAGE_SELF)
own = proc("self")
pids = {runs[d]["pid"] for d in job["dates"]} - {os.getpid()}
workers = [proc(p) for p in pids]
loading = {int(n): int(open(os.path.join(started, n)).read()) for n in os.listdir(started)}
shutil.rmtree(started)
h = hashlib.sha256()
h.update(pd.util.hash_pandas_object(full, index=True).to_numpy().tobytes())
h.update(json.dumps(issues, sort_keys=False).encode())
print(json.dumps({"wall": wall, "caller_cpu": (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime),
                  "worker_cpu": sum(w["cpu"] for w in workers), "workers": len(workers),
                  "rchar": own["rchar"] - own0["rchar"] + sum(w["rchar"] for w in workers) - sum(loading.values()),
                  "loading": max(loading.values(), default=0),
                  "caller_peak": own["peak"], "worker_peak": max([w["peak"] for w in workers], default=0),
                  "rows": len(full), "digest": h.hexdigest()[:16]}))
'''


def measure(pkg, job):
    return measure_in_child(CHILD, pkg, job)


def window_bytes(info, params, dates):
    """The bytes of the bar files (of the run's sources) on the days the run's windows hold."""
    first = dt.datetime.strptime(dates[0], "%Y%m%d") - dt.timedelta(days=params["look_back_days"])
    last = dt.datetime.strptime(dates[-1], "%Y%m%d") + dt.timedelta(days=params["look_ahead_days"])
    days = {(first + dt.timedelta(days=k)).strftime("%Y%m%d") for k in range((last - first).days + 1)}
    return sum(os.path.getsize(f) for f in info["files"] if os.path.basename(os.path.dirname(f)) in days)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", nargs="+", default=["/work/prev-pkg"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--jobs", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--symbols", type=int, default=20)
    ap.add_argument("--dates", type=int, default=22)
    args = ap.parse_args()
    ours = os.path.dirname(os.path.dirname(os.path.abspath(__import__("parvane").__file__)))
    info = profile_data(args.symbols, args.dates)
    dates = info["dates"][1:-1]
    params = dict(info["data_params"], look_back_days=1, look_ahead_days=1,
                  dynamic_symbols={"rule": "top_turnover", "count": args.symbols})
    files = window_bytes(info, params, dates)
    builds = {"this build": ours, **{f"baseline {i + 1}": b for i, b in enumerate(args.baseline)}}
    print(f"{args.symbols} symbols x {len(dates)} dates, {files / 1e6:.0f} MB of bar files in the windows; "
          + "; ".join(f"{b} {p}" for b, p in builds.items()), flush=True)
    for n_jobs in args.jobs:
        job = {"dates": dates, "data_params": params, "feature_params": {"features": FEATURES, "selector": {
            "method": "", "patterns": []}, "is_validating": False}, "return_params": RETURN_PARAMS,
            "sampler_params": SAMPLER_PARAMS, "n_jobs": n_jobs}
        got = {b: [] for b in builds}
        order = list(builds.items())
        for r in range(args.rounds):
            for b, pkg in order[r % len(order):] + order[:r % len(order)]:
                got[b].append(measure(pkg, job))
        print(f"\nn_jobs = {n_jobs}:")
        for b, runs in got.items():
            cpu = [(x["caller_cpu"] + x["worker_cpu"]) / len(dates) for x in runs]
            wall = [x["wall"] for x in runs]
            print(f"  {b:12s}: wall {min(wall):6.1f} s (median {statistics.median(wall):6.1f}), "
                  f"CPU per date {min(cpu):5.2f} s (median {statistics.median(cpu):5.2f}; caller "
                  f"{min(x['caller_cpu'] for x in runs):6.1f} s, workers {min(x['worker_cpu'] for x in runs):6.1f} s), "
                  f"read {min(x['rchar'] for x in runs) / files:4.2f}x the files (median "
                  f"{statistics.median(x['rchar'] for x in runs) / files:4.2f}x, most {max(x['rchar'] for x in runs) / files:4.2f}x), peaks caller "
                  f"{max(x['caller_peak'] for x in runs) / 2**20:5.0f} MiB, worker "
                  f"{max(x['worker_peak'] for x in runs) / 2**20:5.0f} MiB"
                  + (f"; a worker read {max(x['loading'] for x in runs) / 2**20:.0f} MiB as it loaded its "
                     "libraries, not counted" if n_jobs > 1 else ""))
        a = got["this build"]
        for name, b in got.items():
            if name == "this build":
                continue
            ratio = statistics.median([(x["caller_cpu"] + x["worker_cpu"]) for x in b]) / \
                statistics.median([(x["caller_cpu"] + x["worker_cpu"]) for x in a])
            wall = statistics.median([x["wall"] for x in b]) / statistics.median([x["wall"] for x in a])
            same = {x["digest"] for x in a + b}
            print(f"  {name} / this build (medians): CPU {ratio:.2f}x, wall {wall:.2f}x; tables and data issues "
                  f"{'identical' if len(same) == 1 else 'DIFFER: ' + ', '.join(sorted(same))}", flush=True)


if __name__ == "__main__":
    main()
