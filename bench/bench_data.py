"""Market data input: one date of the `bench` sample profile (about 50 symbols,
3 feeds, look-back 1 and look-ahead 1 day) read by `read_data_to_features_map`
against the same through pandas read_csv and the literal pandas steps.

Prints the speed ratio (target >= 10x), the decompressed-CSV throughput per
core (the native reader pinned to one CPU) and the native call's peak memory
over the size of the tables it returns (target <= 1.5).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_data.py [--profile bench] [--repeat 3]
"""

import argparse
import gc
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from parvane._ext import data, tools  # noqa: E402
from support.reference import data as ref  # noqa: E402
from common import day_params, reset_peak, rss_kib  # noqa: E402


def table_bytes(features_map):
    total = 0
    seen = set()
    for df in features_map.values():
        total += df.to_numpy().nbytes
        if id(df.index) not in seen:
            seen.add(id(df.index))
            total += df.index.nbytes
    return total


def decompressed_bytes(params):
    """Size of the CSV text the date's reading goes through."""
    import zstandard
    total = 0
    for root, _, files in os.walk(params["data_dir"]):
        for name in files:
            if name.endswith(".csv.zst"):
                with open(os.path.join(root, name), "rb") as fh:
                    total += len(zstandard.ZstdDecompressor().stream_reader(fh, read_across_frames=True).read())
    return total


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
    args = ap.parse_args()

    params = day_params(args.profile)
    C = tools.Constants

    # memory first, while the process is fresh
    gc.collect()
    base = rss_kib("VmRSS")
    have_peak = reset_peak()
    fm, issues = data.read_data_to_features_map(params)
    peak = rss_kib("VmHWM") if have_peak else rss_kib("VmRSS")
    size = table_bytes(fm)
    n_keys, shape = len(fm), fm["price"].shape
    assert issues == {}, issues
    del fm
    gc.collect()
    print(f"{args.profile}: {n_keys} keys of {shape[0]} rows x {shape[1]} symbols, tables {size / 2**20:.0f} MiB")
    if have_peak:
        print(f"native peak memory over returned tables: {(peak - base) * 1024 / size:.2f} (target <= 1.5)")

    native_t, fm = best_of(lambda: data.read_data_to_features_map(params), args.repeat)
    del fm
    gc.collect()

    # per-core throughput: the reader sizes its thread pool from the CPU affinity
    mb = decompressed_bytes(params) / 1e6
    try:
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})
        one_t, fm = best_of(lambda: data.read_data_to_features_map(params), 1)
        os.sched_setaffinity(0, cpus)
        del fm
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


if __name__ == "__main__":
    main()
