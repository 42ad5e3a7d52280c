"""What a date really takes under a memory control group, against the loaded window the dataset run's memory
check starts from: the factor the check weighs a date with, and the memory of a fresh worker.

Each measurement runs in a fresh process inside a private memory control group (made under this process's
own; the benchmark stops where none can be made) and reads the group's own account (v1:
memory.max_usage_in_bytes, reset before each date; v2: memory.peak), which is what the kernel's out-of-memory
killer weighs. Data: the bench profile's dates with a trade feed and one reference feed (bench_date_memory.py),
10 and 20 symbols, one day of look-back and look-ahead, the same features, labels and sampling; and the
demo profile (three feeds) with every feature family, as the quickstart asks for them (--every).

- window: the loaded window's bytes as the run's check counts them (from its refusal under a limit that
  leaves a few MiB of room: dates x rows x (columns + 1) x 8);
- a worker's dates: the group's peak over what it held before, for a pool worker's task of the first and of
  a warm date (the worker keeps freed table memory for its next date), over the window;
- a one-job run: the caller running the tasks of two dates itself, and the join;
- a fresh worker: the group's usage of a process that has imported the module.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_cgroup_memory.py [--symbols 10 20] [--every]
        [--baseline PKG]

With --baseline the same is measured for another build (its check's refusal text must name the window's shape).
"""
import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from bench_date_memory import FEATURES, SAMPLER_PARAMS, profile_data  # noqa: E402
from common import RETURN_PARAMS, bench_data  # noqa: E402
from support.cgroups import private_memory_group  # noqa: E402

CHILD = r'''
import contextlib, gc, io, json, os, re, sys
job = json.loads(sys.argv[1])
g, v2 = job["group"], job["v2"]

def read(name):
    with open(os.path.join(g, name)) as fh:
        return int(fh.read().split()[0])

def write(name, text):
    with open(os.path.join(g, name), "w") as fh:
        fh.write(text)

def usage():
    return read("memory.current" if v2 else "memory.usage_in_bytes")

def reset_peak():
    if not v2:
        write("memory.max_usage_in_bytes", "0")

def peak():
    return read("memory.peak" if v2 else "memory.max_usage_in_bytes")

from parvane._ext import _parallel_run_task, parallel, tools
dates = job["run_dates"]
tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 10})
params = [job["data_params"], job["feature_params"], job["return_params"], job["sampler_params"]]
gc.collect()
out = {"fresh": usage()}
if job["mode"] == "window":
    write("memory.max" if v2 else "memory.limit_in_bytes", str(usage() + (8 << 20)))
    try:
        parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, *params, 1)
    except MemoryError as e:
        out["refusal"] = str(e)
    write("memory.max" if v2 else "memory.limit_in_bytes", "max" if v2 else "-1")
elif job["mode"] == "worker":
    def whole_date(date):
        return parallel.prepare_daily_full_features_df_impl(*(dict(p, date=date) for p in params))
    for i, date in enumerate(dates):
        gc.collect(); base = usage(); reset_peak()
        result = _parallel_run_task((os.getppid(), 1), None, whole_date, (date,))
        out[f"date{i}"] = peak() - base
        del result
else:  # a one-job run in the caller
    gc.collect(); base = usage(); reset_peak()
    with contextlib.redirect_stdout(io.StringIO()):
        result = parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, *params, 1)
    out["run"] = peak() - base
print(json.dumps(out))
'''


def measure(pkg, group, job, mode):
    group.set_limit(None)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(pkg)] +
                                                        [p for p in sys.path if "pkg" not in p]))
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(dict(job, mode=mode, group=group.path,
                                                                        v2=group.v2))],
                          capture_output=True, text=True, env=env, preexec_fn=group.enter)
    if done.returncode:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def window_bytes(refusal):
    m = re.search(r"(\d+) dates x (\d+) rows x (\d+) columns", refusal or "")
    if not m:
        raise RuntimeError(f"no window's shape in the check's refusal: {refusal!r}")
    dates, rows, columns = map(int, m.groups())
    return dates * rows * (columns + 1) * 8


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, nargs="+", default=[10, 20])
    ap.add_argument("--every", action="store_true", help="also the demo profile with every feature family")
    ap.add_argument("--baseline", default=None)
    args = ap.parse_args()
    group = private_memory_group("bench-run-memory")
    if group is None:
        print("no private memory control group can be made here: nothing measured")
        return
    import parvane

    ours = os.path.dirname(os.path.dirname(os.path.abspath(parvane.__file__)))
    builds = [("this build", ours)] + ([("baseline", args.baseline)] if args.baseline else [])
    mib = 2 ** 20
    try:
        jobs = []
        for n in args.symbols:
            info = profile_data(n)
            jobs.append((f"{n} symbols, two feeds, {len(FEATURES)} families", dict(
                run_dates=info["dates"][1:3],
                data_params=dict(info["data_params"], look_back_days=1, look_ahead_days=1),
                feature_params={"features": FEATURES, "selector": {"method": "", "patterns": []},
                                "is_validating": False},
                return_params=RETURN_PARAMS, sampler_params=SAMPLER_PARAMS)))
        if args.every:
            sys.path.insert(0, os.path.join(HERE, "..", "examples"))
            from every_family import EVERY_FAMILY

            info = bench_data("demo")
            jobs.append((f"the demo profile, every family ({len(EVERY_FAMILY)})", dict(
                run_dates=info["dates"][1:3], data_params=dict(info["data_params"], look_back_days=1),
                feature_params={"features": EVERY_FAMILY, "selector": {"method": "", "patterns": []},
                                "is_validating": False},
                return_params=RETURN_PARAMS, sampler_params=SAMPLER_PARAMS)))
        for title, job in jobs:
            print(f"{title}:")
            for label, pkg in builds:
                window = window_bytes(measure(pkg, group, job, "window").get("refusal"))
                worker = measure(pkg, group, job, "worker")
                run = measure(pkg, group, job, "run")
                print(f"  {label}: loaded window {window / mib:.0f} MiB; a worker's first date {worker['date0'] / mib:.0f} "
                      f"MiB = {worker['date0'] / window:.2f}x, warm date {worker['date1'] / mib:.0f} MiB = "
                      f"{worker['date1'] / window:.2f}x; a one-job run of 2 dates {run['run'] / mib:.0f} MiB = "
                      f"{run['run'] / window:.2f}x; a fresh worker {worker['fresh'] / mib:.0f} MiB")
    finally:
        group.remove()


if __name__ == "__main__":
    main()
