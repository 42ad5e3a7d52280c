"""Every rolling statistic as a recipe node, evaluated natively the way a
family's table form evaluates it, against RollingStatisticsCalculator (itself
checked against the pandas transcription). The Python-free recipe sources are
compiled with a small entry point (native/recipe_probe.cpp) for this test."""

import ctypes
import fcntl
import hashlib
import os
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature

from feature_tables import DAY0, INTERVAL, make_index, random_table

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SOURCES = [os.path.join(HERE, "native", "recipe_probe.cpp")] + [
    os.path.join(ROOT, "src", "ext", *p) for p in (
        ("feature", "native", "recipe_build.cpp"), ("feature", "native", "recipe_plan.cpp"),
        ("feature", "native", "recipe_evaluate.cpp"), ("feature", "native", "rolling.cpp"),
        ("feature", "native", "grid.cpp"), ("feature", "native", "merged.cpp"), ("native", "parallel.cpp"),
        ("native", "forks.cpp"), ("native", "control_groups.cpp"), ("native", "system_files.cpp"),
        ("engine", "native", "kernels.cpp"))]

# The statistics in the order of the recipe's RollStat.
STATS = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime", "std", "corr",
         "lr slope", "lr intercept", "lr r2", "maxref", "minref"]
TWO_SERIES = {"corr", "lr slope", "lr intercept", "lr r2", "maxref", "minref"}


@pytest.fixture(scope="module")
def probe_lib(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.fail("a C++ compiler is needed to build the recipe probe")
    digest = hashlib.sha256()
    for path in SOURCES:
        with open(path, "rb") as fh:
            digest.update(fh.read())
    for folder, _, files in os.walk(os.path.join(ROOT, "src", "ext")):
        for name in sorted(files):
            if name.endswith(".hpp"):
                with open(os.path.join(folder, name), "rb") as fh:
                    digest.update(fh.read())
    out_dir = os.path.join(ROOT, "build", "recipe_probe")
    os.makedirs(out_dir, exist_ok=True)
    lib = os.path.join(out_dir, f"recipe_probe_{digest.hexdigest()[:16]}.so")
    # one process compiles it; the other pytest-xdist workers wait for it rather than compile it too
    with open(lib + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(lib):
            tmp = str(tmp_path_factory.mktemp("probe") / "probe.so")
            # The module's own flags: results must follow the same operation order.
            cmd = [compiler, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-fPIC", "-shared", "-pthread",
                   "-fopenmp", "-I", os.path.join(ROOT, "src", "ext"), "-o", tmp] + SOURCES
            subprocess.run(cmd, check=True, capture_output=True)
            os.replace(tmp, lib)
    return ctypes.CDLL(lib)


@pytest.fixture(scope="module")
def probe(probe_lib):
    f = probe_lib.recipe_probe_roll
    ptr = ctypes.c_void_p
    f.argtypes = [ctypes.c_int, ptr, ctypes.c_int64, ctypes.c_int64, ptr, ptr, ptr, ptr, ctypes.c_int64,
                  ctypes.c_int64, ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.c_double, ptr]
    f.restype = ctypes.c_int
    return f


def run_probe(probe, stat, df, cdf, ref_df, ref_cdf, m, r, interpolate, q):
    ts = np.ascontiguousarray(df.index.to_numpy(np.int64))
    arrays = [None if t is None else np.asfortranarray(t.to_numpy(np.float64)) for t in (df, cdf, ref_df, ref_cdf)]
    out = np.empty(df.shape, order="F")
    ptrs = [None if a is None else a.ctypes.data for a in arrays]
    rc = probe(STATS.index(stat), ts.ctypes.data, df.shape[0], df.shape[1], *ptrs, m, r, int(interpolate),
               q, float(INTERVAL), 0.1, out.ctypes.data)
    assert rc == 0
    return out


def expected(stat, df, cdf, ref_df, ref_cdf, m, r, interpolate, q):
    name = stat.split()[0]
    calc = feature.RollingStatisticsCalculator(name, m, r, interpolate, q)
    if stat in ("maxref", "minref"):
        # The node's window treats +-inf in the located series as missing, as
        # every window does; the calculator locates them as ordinary values.
        finite = [None if t is None else t.mask(np.isinf(t)) for t in (ref_df, ref_cdf)]
        res = calc.calculate(df, cdf, *finite)
    elif stat in TWO_SERIES:
        res = calc.calculate(df, cdf, ref_df, ref_cdf)
    else:
        res = calc.calculate(df, cdf)
    if name == "lr":
        res = res[["slope", "intercept", "r2"].index(stat.split()[1])]
    values = res.to_numpy()
    if name in ("maxtime", "mintime"):
        # The node is the time since the extreme, in seconds.
        values = (df.index.to_numpy(np.int64)[:, None] - values) / 1e9
    return values


GRIDS = [(1, 0), (3, 0), (3, 1), (3, 2), (4, 3)]


@pytest.mark.parametrize("stat", STATS)
@pytest.mark.parametrize("m, pos", GRIDS)
def test_statistic_node_matches_the_calculator(probe, stat, m, pos):
    rng = np.random.default_rng(7 * m + pos)
    index = make_index(90, first_count=DAY0 // INTERVAL + 1 + pos)
    df, cdf, ref_df, ref_cdf = (random_table(rng, index) for _ in range(4))
    q = 0.3 if stat == "quantile" else None
    for r in (1, 4, 10):
        for interpolate in (True, False):
            args = (df, cdf, ref_df, ref_cdf) if stat in TWO_SERIES else (df, cdf, None, None)
            actual = run_probe(probe, stat, *args, m, r, interpolate, 0.5 if q is None else q)
            want = expected(stat, *args, m, r, interpolate, q)
            np.testing.assert_array_equal(actual, want, err_msg=f"{stat} r={r} interpolate={interpolate}")


def test_statistic_node_without_a_running_value_uses_the_series(probe):
    rng = np.random.default_rng(3)
    df = random_table(rng, make_index(40, first_count=DAY0 // INTERVAL + 2))
    for stat in ("mean", "std", "maxtime"):
        actual = run_probe(probe, stat, df, None, None, None, 3, 4, True, 0.5)
        np.testing.assert_array_equal(actual, expected(stat, df, None, None, None, 3, 4, True, None))


def test_values_at_one_extreme_share_its_location(probe_lib):
    locators = probe_lib.recipe_probe_locators
    assert [locators(k) for k in (1, 6)] == [2, 2]


def test_located_stamps_are_found_wherever_they_lie(probe_lib):
    # Irregular stamps; each row's stamp sought is its own, one far before or
    # after it, one between two stamps, one outside the index, missing, or the
    # same as the row above's.
    rng = np.random.default_rng(5)
    ts = np.cumsum(rng.integers(1, 4, 300)).astype(np.int64) * INTERVAL * 10**9
    n = len(ts)
    rows = np.arange(n)
    cases = {
        "own": ts.astype(float),
        "before": ts[np.maximum(rows - rng.integers(0, 200, n), 0)].astype(float),
        "after": ts[np.minimum(rows + rng.integers(1, 200, n), n - 1)].astype(float),
        "between": (ts + 1).astype(float),
        "outside": np.where(rows % 2 == 0, ts[0] - 10**9, ts[-1] + 10**9).astype(float),
        "missing": np.full(n, np.nan),
        "runs": np.where(rows % 5 == 4, np.nan, np.where(rows % 14 < 7, ts[rows // 7 * 7], ts[-1] + 1)),
    }
    f = probe_lib.recipe_probe_locate
    f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p]
    f.restype = None
    for name, t in cases.items():
        pos = np.empty(n, dtype=np.int64)
        f(t.ctypes.data, ts.ctypes.data, n, pos.ctypes.data)
        found = np.searchsorted(ts, np.nan_to_num(t).astype(np.int64))
        hit = ~np.isnan(t) & (found < n) & (ts[np.minimum(found, n - 1)] == np.nan_to_num(t).astype(np.int64))
        np.testing.assert_array_equal(pos, np.where(hit, found, -1), err_msg=name)


# ---------------------------------------------------------------- element-wise nodes

EDGES = np.array([0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 0.49999999999999994, 1.4999999999999998, 2.5000000000000004,
                  4.5, 7.9972, 0.0, -0.0, 3.0, -7.25, 1e300, -1e-300, np.inf, -np.inf, np.nan, 7.0, -7.0, 13.5])


def run_op(probe_lib, name, a, b=None):
    f = probe_lib.recipe_probe_op
    f.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p,
                  ctypes.c_void_p, ctypes.c_double, ctypes.c_void_p]
    f.restype = ctypes.c_int
    a = np.asfortranarray(a, dtype=np.float64)
    b = None if b is None else np.asfortranarray(b, dtype=np.float64)
    ts = np.ascontiguousarray(make_index(a.shape[0]).to_numpy(np.int64))
    out = np.empty(a.shape, order="F")
    rc = f(name.encode(), ts.ctypes.data, a.shape[0], a.shape[1], a.ctypes.data,
           None if b is None else b.ctypes.data, float(INTERVAL), out.ctypes.data)
    assert rc == 0
    return out


def test_elementwise_nodes_follow_numpy(probe_lib):
    a = np.stack([EDGES, EDGES[::-1]], axis=1)
    divisors = np.stack([np.array([1, 2, -2, 7, -7, 0.5, 3, -3, 1, 7, 2, 7, 7, 0, 0, 7, 7, 7, 2, 1, 0.0, 2, -1.5]),
                         np.full(len(EDGES), 7.0)], axis=1)
    with np.errstate(all="ignore"):
        cases = {
            "round": (None, np.rint(a)),
            "floor_div": (divisors, np.floor_divide(a, divisors)),
            "mod": (divisors, np.remainder(a, divisors)),
            "where_positive": (divisors, np.where(divisors > 0, a, np.nan)),
            "ffill": (None, pd.DataFrame(a).ffill().to_numpy()),
            "first": (None, np.broadcast_to(a[0], a.shape)),
        }
    for name, (b, want) in cases.items():
        np.testing.assert_array_equal(run_op(probe_lib, name, a, b), want, err_msg=name)
    x = np.stack([np.linspace(-50, 50, 23), EDGES], axis=1)
    for name in ("cos", "sin"):
        with np.errstate(all="ignore"):
            np.testing.assert_allclose(run_op(probe_lib, name, x), getattr(np, name)(x), rtol=1e-15, atol=1e-15,
                                       equal_nan=True, err_msg=name)
    # Zeros, negative, infinite and missing values take the exact special values.
    with np.errstate(all="ignore"):
        got, want = run_op(probe_lib, "log", a), np.log(a)
    special = ~(np.isfinite(a) & (a > 0))
    np.testing.assert_array_equal(got[special], want[special])
    np.testing.assert_allclose(got[~special], want[~special], rtol=1e-15)
