"""Market data input: one date of the `bench` sample profile (about 50 symbols,
3 feeds, look-back 1 and look-ahead 1 day) read by `read_data_to_features_map`
against the same through pandas read_csv and the literal pandas steps.

Prints the speed ratio (target >= 10x), the decompressed-CSV throughput per
core (the native reader pinned to one CPU) against the floor of decompressing
and converting the same files with plain std::from_chars on that core (built
from bench/read_limit.cpp; target >= 80 %), the native call's peak memory over
the size of the tables it returns (target <= 1.5), and the cost of real-data
gaps: the same date with one look-back file missing and one symbol starting at
noon against the complete date (time <= 1.15x, peak memory <= 1.1x).

With --baseline PKG (the package directory of another build, such as a copy of
build/dev/pkg made before a change) the clean date's read time of this build is
compared with that build's, each timed in its own processes taking turns, so
both see the same load (target <= 1.05x).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_data.py [--profile bench] [--repeat 3] [--baseline PKG]
"""

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from parvane._ext import data, tools  # noqa: E402
from support.reference import data as ref  # noqa: E402
from common import day_params  # noqa: E402


def table_bytes(features_map):
    total = 0
    seen = set()
    for df in features_map.values():
        total += df.to_numpy().nbytes
        if id(df.index) not in seen:
            seen.add(id(df.index))
            total += df.index.nbytes
    return total


def read_dates(params):
    import datetime as dt
    day = dt.datetime.strptime(params["date"], "%Y%m%d")
    return {(day + dt.timedelta(days=k)).strftime("%Y%m%d")
            for k in range(-params["look_back_days"], params["look_ahead_days"] + 1)}


def decompressed_bytes(params):
    """Size of the CSV text the date's reading goes through."""
    import zstandard
    total = 0
    for path in bar_files(params):
        with open(path, "rb") as fh:
            total += len(zstandard.ZstdDecompressor().stream_reader(fh, read_across_frames=True).read())
    return total


def bar_files(params):
    """The bar files of the dates the reading covers."""
    dates, out = read_dates(params), []
    for root, _, files in os.walk(params["data_dir"]):
        if os.path.basename(root) in dates:
            out += [os.path.join(root, n) for n in files if n.endswith(".csv.zst")]
    return sorted(out)


def read_limit_seconds(params):
    """The decompress + from_chars floor on one core: (wall seconds, CPU seconds), or None without a
    compiler."""
    import resource
    exe = os.path.join(tempfile.gettempdir(), "parvane_read_limit")
    src = os.path.join(HERE, "read_limit.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        try:
            subprocess.run(["c++", "-O2", "-std=c++20", src, "-o", exe, "-lzstd"], check=True)
        except (OSError, subprocess.CalledProcessError):
            return None
    files = bar_files(params)
    wall = cpu = float("inf")
    for _ in range(3):
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run([exe, *files], capture_output=True, text=True, check=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall = min(wall, float(out.stdout.split()[0]))
        cpu = min(cpu, r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)
    return wall, cpu


def gaps_params(params):
    """The same date with one look-back file missing and one symbol starting at noon of the run date
    (a copy of the data directory of hard links; the two changed files are new)."""
    import numpy as np
    import zstandard
    src = params["data_dir"]
    dst = src.rstrip("/") + "_gaps"
    if not os.path.isdir(dst):
        shutil.copytree(src, dst, copy_function=os.link)
        ex, mk = params["feeds"][0]["exchange"], params["feeds"][0]["market"]
        run = params["date"]
        first = sorted(os.listdir(os.path.join(dst, params["sources"][0], ex.lower(), mk.lower() + "_qsl2")))[0]
        day_dirs = os.path.join(dst, params["sources"][0], ex.lower(), mk.lower() + "_qsl2", first)
        dates = sorted(os.listdir(day_dirs))
        symbols = sorted(f.split("_")[2] for f in os.listdir(os.path.join(day_dirs, dates[0])))
        os.remove(os.path.join(day_dirs, dates[0], f"{ex}_{mk}_{symbols[10]}_{dates[0]}.csv.zst"))
        late = os.path.join(day_dirs, run, f"{ex}_{mk}_{symbols[20]}_{run}.csv.zst")
        with open(late, "rb") as fh:
            text = zstandard.ZstdDecompressor().stream_reader(fh, read_across_frames=True).read()
        lines = text.split(b"\n")
        body = [ln for ln in lines[1:] if ln]
        os.remove(late)  # a hard link: write a new file
        with open(late, "wb") as fh:
            fh.write(zstandard.ZstdCompressor().compress(b"\n".join([lines[0]] + body[len(body) // 2:]) + b"\n"))
        del np
    return dict(params, data_dir=dst)


def peak_in_child(params):
    """Peak memory (KiB above the start) of one reading in a fresh process: freed memory that an
    earlier call left to the allocator would hide the peak of a later one."""
    script = (
        "import gc, json, sys\n"
        f"sys.path.insert(0, {HERE!r})\n"
        "from common import rss_kib\n"
        "from parvane._ext import data\n"
        "params = json.loads(sys.argv[1])\n"
        "gc.collect(); base = rss_kib('VmRSS')\n"
        "fm = data.read_data_to_features_map(params)\n"
        "print(rss_kib('VmHWM') - base)\n")
    import json
    out = subprocess.run([sys.executable, "-c", script, json.dumps(params)], capture_output=True, text=True,
                         check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return int(out.stdout.split()[-1])


def read_seconds_in_child(pkg, params, repeat):
    """Best time of `repeat` readings of the date by the build in `pkg`, in a fresh process."""
    script = (
        "import json, sys, time\n"
        "from parvane._ext import data\n"
        "params = json.loads(sys.argv[1])\n"
        "data.read_data_to_features_map(params)\n"
        "best = cpu = float('inf')\n"
        f"for _ in range({repeat}):\n"
        "    t, c = time.perf_counter(), time.process_time(); fm = data.read_data_to_features_map(params)\n"
        "    best = min(best, time.perf_counter() - t); cpu = min(cpu, time.process_time() - c); del fm\n"
        "print(best, cpu)\n")
    import json
    path = os.pathsep.join([os.path.abspath(pkg)] + [p for p in sys.path if "pkg" not in p])
    out = subprocess.run([sys.executable, "-c", script, json.dumps(params)], capture_output=True, text=True,
                         check=True, env=dict(os.environ, PYTHONPATH=path))
    wall, cpu = out.stdout.split()[-2:]
    return float(wall), float(cpu)


def against_baseline(params, baseline, repeat):
    import parvane
    ours = os.path.dirname(os.path.dirname(os.path.abspath(parvane.__file__)))
    new = base = (float("inf"),) * 2
    for _ in range(repeat):  # taking turns, so that both see the same load
        base = tuple(map(min, base, read_seconds_in_child(baseline, params, 3)))
        new = tuple(map(min, new, read_seconds_in_child(ours, params, 3)))
    # CPU seconds as well as wall time: on a shared machine the threads also wait for others' work
    print(f"clean date against the baseline build ({baseline}): read {new[0]:.3f} s vs {base[0]:.3f} s, "
          f"{new[0] / base[0]:.3f}x; CPU {new[1]:.3f} s vs {base[1]:.3f} s, {new[1] / base[1]:.3f}x "
          "(target <= 1.05x)")


def best_of(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        gc.collect()
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile", default="bench")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", default=None, help="package directory of a build to compare the read time with")
    args = ap.parse_args()

    params = day_params(args.profile)
    if args.baseline:
        against_baseline(params, args.baseline, args.repeat)
    C = tools.Constants

    fm, issues = data.read_data_to_features_map(params)
    size = table_bytes(fm)
    n_keys, shape = len(fm), fm["price"].shape
    assert issues == {}, issues
    del fm
    gc.collect()
    print(f"{args.profile}: {n_keys} keys of {shape[0]} rows x {shape[1]} symbols, tables {size / 2**20:.0f} MiB")
    # in a fresh process: memory freed here earlier would hide the peak
    peak = peak_in_child(params)
    print(f"native peak memory over returned tables: {peak * 1024 / size:.2f} (target <= 1.5)")

    native_t, fm = best_of(lambda: data.read_data_to_features_map(params), args.repeat)
    del fm
    gc.collect()

    # per-core throughput: the reader sizes its thread pool from the CPU affinity
    mb = decompressed_bytes(params) / 1e6
    try:
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})
        one_t, one_cpu = float("inf"), float("inf")
        for _ in range(2):
            gc.collect()
            c0 = time.process_time()
            t, fm = best_of(lambda: data.read_data_to_features_map(params), 1)
            one_cpu = min(one_cpu, time.process_time() - c0)
            one_t = min(one_t, t)
            del fm
        os.sched_setaffinity(0, cpus)
    except (AttributeError, OSError):
        one_t = None
    gc.collect()

    pandas_t, fm = best_of(lambda: ref.read_data_to_features_map(C, params), 1)
    del fm
    gc.collect()

    print(f"read_data_to_features_map: native {native_t:.3f} s, pandas {pandas_t:.3f} s, "
          f"ratio {pandas_t / native_t:.1f}x (target >= 10x)")
    print(f"decompressed CSV: {mb:.0f} MB; throughput {mb / native_t:.0f} MB/s on all threads"
          + (f", {mb / one_t:.0f} MB/s on one core" if one_t else ""))
    limit = read_limit_seconds(params) if one_t else None
    if limit:
        # CPU seconds as well as wall time: on a shared machine the pinned core also runs others' work
        print(f"one core: reader {one_t:.3f} s ({one_cpu:.3f} s CPU), decompress + from_chars floor "
              f"{limit[0]:.3f} s ({limit[1]:.3f} s CPU): {limit[0] / one_t:.0%} of the floor by wall time, "
              f"{limit[1] / one_cpu:.0%} by CPU time (target >= 80 %)")

    # real-data gaps: the complete date against the same date with a missing and a late file
    gaps = gaps_params(params)
    fm, issues = data.read_data_to_features_map(gaps)
    assert list(issues) and fm["price"].shape == shape, (issues, fm["price"].shape)
    del fm
    ct = gt = float("inf")
    for _ in range(args.repeat):  # interleaved, so that both see the same load
        ct = min(ct, best_of(lambda: data.read_data_to_features_map(params), 1)[0])
        gt = min(gt, best_of(lambda: data.read_data_to_features_map(gaps), 1)[0])
    cm, gm = peak_in_child(params), peak_in_child(gaps)
    print(f"one missing look-back file + one symbol from noon: read {gt:.3f} s vs {ct:.3f} s complete, "
          f"{gt / ct:.2f}x (target <= 1.15x); peak memory {gm / 1024:.0f} vs {cm / 1024:.0f} MiB, "
          f"{gm / cm:.2f}x (target <= 1.1x)")


if __name__ == "__main__":
    main()
