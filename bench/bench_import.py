"""Import time and memory of parvane._ext, each run a fresh interpreter.

- alone: the libraries the module binds imported first, then `import parvane._ext` timed by itself (best of
  several runs; target <= 50 ms);
- cold: `import parvane._ext` in a bare interpreter, as a dataset worker pays it: its time, the process's
  resident set after it (VmRSS) and which of the libraries loaded at their first use (LightGBM, pyplot,
  SciPy's optimiser) it loaded anyway.

With --baseline PKG (the package directory of another build, such as /work/prev-pkg) the cold import is
measured for both builds taking turns (A B A B ...), with the ratios of the medians.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_import.py [--baseline PKG] [--rounds 7]
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys

LIBS = ("import os, time, json, shutil, copy, numpy, pandas, lightgbm, scipy.optimize, matplotlib.pyplot, "
        "matplotlib.gridspec, threading, multiprocessing, joblib, collections, importlib.util, datetime")
ALONE = LIBS + "; import time as _t; t = _t.perf_counter(); import parvane._ext; print(_t.perf_counter() - t)"
DEFERRED = ("matplotlib", "lightgbm", "scipy.optimize")
COLD = f"""
import json, sys, time
t = time.perf_counter()
import parvane._ext
took = time.perf_counter() - t
status = dict(line.split(":", 1) for line in open("/proc/self/status"))
print(json.dumps({{"time": took, "rss_kib": int(status["VmRSS"].split()[0]),
                  "loaded": [m for m in {DEFERRED!r} if m in sys.modules]}}))
"""


def run(code, pkg=None):
    env = dict(os.environ)
    if pkg:
        env["PYTHONPATH"] = pkg
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=env).stdout


def own_package():
    """The package directory this interpreter imports parvane from."""
    return os.path.dirname(os.path.dirname(importlib.util.find_spec("parvane").origin))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", help="package directory of the build to compare with")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    runs = [float(run(ALONE)) for _ in range(args.rounds)]
    print(f"import parvane._ext after its libraries: best {min(runs) * 1e3:.1f} ms, "
          f"median {statistics.median(runs) * 1e3:.1f} ms (target <= 50 ms)")

    builds = {"this build": own_package()}
    if args.baseline:
        builds["baseline"] = os.path.abspath(args.baseline)
    cold = {name: [] for name in builds}
    for _ in range(args.rounds):
        for name, pkg in builds.items():
            cold[name].append(json.loads(run(COLD, pkg)))
    for name, got in cold.items():
        times = [g["time"] for g in got]
        rss = statistics.median(g["rss_kib"] for g in got) / 1024
        print(f"cold import, {name}: best {min(times) * 1e3:.0f} ms, median {statistics.median(times) * 1e3:.0f} ms, "
              f"resident {rss:.0f} MiB, loaded of {', '.join(DEFERRED)}: {got[0]['loaded'] or 'none'}")
    if args.baseline:
        def med(name, key):
            return statistics.median(g[key] for g in cold[name])
        print(f"cold import, this build / baseline: time {med('this build', 'time') / med('baseline', 'time'):.2f}x, "
              f"resident {med('this build', 'rss_kib') / med('baseline', 'rss_kib'):.2f}x, "
              f"resident saved {(med('baseline', 'rss_kib') - med('this build', 'rss_kib')) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
