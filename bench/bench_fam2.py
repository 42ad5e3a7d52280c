"""Feature stage with every family: one date of the `bench` sample profile (about 50 symbols, look-back 1
and look-ahead 1 day at 10-second rows, a trade feed and two reference feeds), the request of every feature
family that the quickstart and the family tests make (`examples/every_family.py`): the native
`feature.add_features` (no engine installed) against the pandas transcriptions of the same families run in the same process.

Prints the speed ratio (target >= 20x), whether the results agree, and the peak memory of the native stage
over the size of its inputs plus outputs. A family whose table form is not built on this branch is left out
of both sides and named.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_fam2.py [--repeat 3]

The pandas side of the rolling quantile inside a bar uses the engine's weighted-quantile kernel, as the
rolling statistics do by design (its plain-Python transcription is for small test tables only).
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import numpy as np  # noqa: E402

from parvane._ext import engine, feature, tools  # noqa: E402
from support.reference import feature as ref  # noqa: E402
from every_family import EVERY_FAMILY  # noqa: E402
from common import (best_of, day_bounds, memory_text, pandas_stage, sample_map, stage_memory,  # noqa: E402
                    transcription)

REQUEST = EVERY_FAMILY
MERGE_STEPS = sorted({seq[0] for seqs in REQUEST.values() for seq in seqs if seq and isinstance(seq[0], int)})


def built_families(fmap):
    """The families whose table form is built here and that have a transcription."""
    built, left_out = {}, []
    probe = feature.PYFeatureCalculator()
    small = {k: v.iloc[:400] for k, v in fmap.items()}
    small = probe.add_merged_interval_features(small, MERGE_STEPS)
    for family, seqs in REQUEST.items():
        try:
            getattr(probe, f"add_{family}_features")(dict(small), *seqs[0])
        except NotImplementedError:
            left_out.append(family)
            continue
        if transcription(family) is None:
            left_out.append(family)
            continue
        built[family] = seqs
    return built, left_out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    fmap, date = sample_map()
    interval = tools.Constants.DUMP_TIME_INTERVAL
    limit = tools.Constants.ROLLING_WINDOW_NAN_LIMIT
    request, left_out = built_families(fmap)
    params = {"features": request, "selector": {"method": "", "patterns": []}, "is_validating": False, "date": date}
    rows, symbols = fmap["price"].shape
    print(f"feature stage on the bench sample profile: {len(fmap)} input tables of {rows} rows x {symbols} symbols; "
          f"{len(request)} families as examples/every_family.py requests them")
    if left_out:
        print(f"  left out (table form not built on this branch): {', '.join(left_out)}")

    memory = stage_memory(lambda: feature.add_features(fmap, {}, params), fmap.values())
    native_t, result = best_of(lambda: feature.add_features(fmap, {}, params), args.repeat)
    start, end = day_bounds(date, interval)
    # The quantile inside a bar is the engine's kernel on both sides.
    ref.rolling_weighted_quantile = engine.calculate_rolling_weighted_quantile
    pandas_t, expected = best_of(lambda: pandas_stage(fmap, request, start, end, interval, limit), 1)
    table_map = result[0]
    keys = [k for k in expected if "|" in k]
    worst, worst_key = 0.0, ""
    for k in keys:
        a, e = table_map[k].to_numpy(np.float64), expected[k].to_numpy(np.float64)
        if not np.array_equal(np.isnan(a), np.isnan(e)):
            worst, worst_key = np.inf, k
            continue
        both = ~np.isnan(a) & np.isfinite(e)
        diff = np.abs(a[both] - e[both]) / np.maximum(np.abs(e[both]), 1e-3)
        if diff.size and diff.max() > worst:
            worst, worst_key = float(diff.max()), k
    # Logarithms come from the C++ library on one side and from NumPy on the other (last-bit differences),
    # which a correlation of nearly flat windows magnifies.
    agree = [k for k in table_map if "|" in k] == keys and worst < 1e-6
    print(f"native {native_t:.3f} s, pandas {pandas_t:.3f} s, ratio {pandas_t / native_t:.1f}x "
          f"(target >= 20x), {len(keys)} features, results agree: {agree} "
          f"(largest relative difference {worst:.1e}{' at ' + worst_key if worst_key else ''})")
    print(memory_text(*memory))


if __name__ == "__main__":
    main()
