"""Import time and memory of parvane._ext, each run a fresh interpreter.

- alone: the libraries the module binds imported first, then `import parvane._ext` timed by itself (best of
  several runs; target <= 50 ms);
- cold: `import parvane._ext` in a bare interpreter, as a caller or a dataset worker pays it: its time, the
  process's resident set (VmRSS) and proportional set size (Pss) after it, and which of LightGBM, Matplotlib's
  pyplot and SciPy's optimiser it loaded;
- idle worker: a small dataset run (four dates, two workers, the test suite's stand-in stages) and each worker's
  resident set and proportional set size once it waits idle for a next run, past its wait for a next task.

With --baseline PKG (the package directory of another build; repeat it for several) every build is measured
in turn within each round, the order rotating from round to round, with the ratios of the medians.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_import.py \
        [--baseline /work/base-733/build/dev/pkg --baseline /work/base-cur/build/dev/pkg] [--rounds 7]
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
LIBS = ("import os, time, json, shutil, copy, numpy, pandas, lightgbm, scipy.optimize, matplotlib.pyplot, "
        "matplotlib.gridspec, threading, multiprocessing, joblib, collections, importlib.util, datetime")
ALONE = LIBS + "; import time as _t; t = _t.perf_counter(); import parvane._ext; print(_t.perf_counter() - t)"
LIBRARIES = ("matplotlib.pyplot", "lightgbm", "scipy.optimize")
MEMORY = """
def memory(pid):
    with open(f"/proc/{pid}/status") as fh:
        rss = next(int(l.split()[1]) for l in fh if l.startswith("VmRSS:"))
    with open(f"/proc/{pid}/smaps_rollup") as fh:
        pss = next(int(l.split()[1]) for l in fh if l.startswith("Pss:"))
    return {"rss_kib": rss, "pss_kib": pss}
"""
COLD = MEMORY + f"""
import json, sys, time
t = time.perf_counter()
import parvane._ext
took = time.perf_counter() - t
print(json.dumps(dict(memory("self"), time=took, loaded=[m for m in {LIBRARIES!r} if m in sys.modules])))
"""
WORKER = MEMORY + f"""
import contextlib, io, json, sys, time
sys.path.insert(0, {TESTS!r})
from parvane._ext import parallel, tools
from support import workers
settings = {{"DATES": ["20240101", "20240102", "20240103", "20240104"], "DUMP_TIME_INTERVAL": 600}}
tools.set_constants(settings)
workers.install_fake_stages()
params = [{{"data_dir": "unused", "look_back_days": 1}},
          {{"features": {{}}, "selector": {{"method": "", "patterns": []}}, "is_validating": False}},
          {{"horizons": [60, 600]}},
          {{"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True, "is_move_shared": False,
            "trigger_mode": "any", "min_time": 1800, "min_move": 30.0}}]
with contextlib.redirect_stdout(io.StringIO()):
    *_, task_runs = parallel.prepare_full_features_df(workers.initializer(settings, fake_stages=True),
                                                      parallel.prepare_daily_full_features_df, *params, 2)
time.sleep(4)  # past the workers' wait for a next task: idle
pids = sorted({{task_runs[d]["pid"] for d in settings["DATES"]}})
print(json.dumps([memory(p) for p in pids]))
"""


def run(code, pkg):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONPATH=pkg, MPLBACKEND="Agg")).stdout


def own_package():
    """The package directory this interpreter imports parvane from."""
    return os.path.dirname(os.path.dirname(importlib.util.find_spec("parvane").origin))


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", action="append", default=[], help="package directory of a build to compare with")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    builds = [("this build", own_package())] + [(os.path.abspath(b), os.path.abspath(b)) for b in args.baseline]
    alone = {name: [] for name, _ in builds}
    cold = {name: [] for name, _ in builds}
    idle = {name: [] for name, _ in builds}
    for r in range(args.rounds):
        turn = builds[r % len(builds):] + builds[:r % len(builds)]
        for name, pkg in turn:
            alone[name].append(float(run(ALONE, pkg)))
            cold[name].append(json.loads(run(COLD, pkg)))
            idle[name].extend(json.loads(run(WORKER, pkg)))

    def med(got, key):
        return statistics.median(g[key] for g in got)

    for name, _ in builds:
        got = cold[name]
        print(f"{name}:\n  import after its libraries: best {min(alone[name]) * 1e3:.1f} ms, median "
              f"{statistics.median(alone[name]) * 1e3:.1f} ms (target <= 50 ms)")
        print(f"  cold import: best {min(g['time'] for g in got) * 1e3:.0f} ms, median "
              f"{med(got, 'time') * 1e3:.0f} ms; RSS {mib(med(got, 'rss_kib'))}, PSS {mib(med(got, 'pss_kib'))}; "
              f"loaded: {', '.join(got[0]['loaded']) or 'none'}")
        print(f"  idle dataset worker: RSS median {mib(med(idle[name], 'rss_kib'))}, "
              f"PSS median {mib(med(idle[name], 'pss_kib'))} ({len(idle[name])} workers)")
    for name, _ in builds[1:]:
        a, b = cold["this build"], cold[name]
        print(f"this build / {name}: cold import time {med(a, 'time') / med(b, 'time'):.2f}x, "
              f"RSS {med(a, 'rss_kib') / med(b, 'rss_kib'):.2f}x "
              f"({(med(a, 'rss_kib') - med(b, 'rss_kib')) / 1024:+.0f} MiB), "
              f"PSS {med(a, 'pss_kib') / med(b, 'pss_kib'):.2f}x; idle worker RSS "
              f"{(med(idle['this build'], 'rss_kib') - med(idle[name], 'rss_kib')) / 1024:+.0f} MiB, PSS "
              f"{(med(idle['this build'], 'pss_kib') - med(idle[name], 'pss_kib')) / 1024:+.0f} MiB")


if __name__ == "__main__":
    main()
