"""The engine's kernels against small hand-worked examples and against
independent transcriptions on random data (NaN runs, ties, odd strides)."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from parvane._ext import engine
from support.reference import kernels as ref

NAN = np.nan


def assert_same(actual, expected):
    """Exact equality, NaN equal to NaN: the kernels keep one fixed operation order."""
    actual = np.asarray(actual)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual, expected)


def layouts(a):
    """The same 2-D table in several memory layouts: C, Fortran, strided and reversed views,
    and a packed record field (strides that are no whole number of items)."""
    big = np.full((a.shape[0] * 2, a.shape[1] * 3), -7.0, dtype=a.dtype)
    big[::2, ::3] = a
    rev = np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    packed = np.zeros(a.shape, dtype=[("v", a.dtype), ("pad", "u1")])
    packed["v"] = a
    return {
        "C": np.ascontiguousarray(a),
        "F": np.asfortranarray(a),
        "strided": big[::2, ::3],
        "reversed": rev,
        "packed": packed["v"],
    }


def random_table(rng, rows, cols, nan_share=0.15, ties=False):
    if ties:
        a = rng.integers(0, 5, size=(rows, cols)).astype(np.float64)
    else:
        a = rng.normal(size=(rows, cols)).cumsum(axis=0)
    a[rng.random((rows, cols)) < nan_share] = NAN
    # a run of NaN in one column
    if nan_share and rows > 6 and cols:
        start = rng.integers(0, rows - 5)
        a[start:start + 5, 0] = NAN
    return a


# ---- weighted quantile --------------------------------------------------------

@pytest.mark.parametrize(
    "values, weights, n_total, q, expected",
    [
        ([3, NAN, 1, 2], [1, 1, 1, 1], 4, 0.5, 2.0),           # NaN dropped
        ([1, 2, 3], [1, 0, 1], 3, 0.5, 2.5),                    # zero weight still a lower point
        ([1, 2], [1, 3], 2, 0.5, 1.5),
        ([5, 1, 9], [0, 0, 0], 3, 0.0, 1.0),                    # q 0: smallest, weights ignored
        ([5, 1, 9], [1, 1, 0], 3, 1.0, 9.0),                    # q 1: largest even at weight 0
        ([5, 1, 9], [1, NAN, 1], 3, 0.3, 9.0),                  # NaN weight: largest kept value
        # a level outside [0, 1] goes through the interpolation too
        ([5, 1, 9], [1, 1, 1], 3, -0.5, 1.0),                   # below 0: stops at the first entry
        ([5, 1, 9], [1, 1, 1], 3, 1.5, 9.0),                    # above 1: never stops
        ([5, 1, 9], [1, 1, 1], 3, -1e-300, 1.0),
        ([5, 1, 9], [1, 1, 1], 3, NAN, 9.0),                    # NaN level: NaN target, largest
        ([5, 1, 9], [1, 1, 1], 3, np.inf, 9.0),                 # infinite levels: NaN target
        ([5, 1, 9], [1, 1, 1], 3, -np.inf, 9.0),
        ([5, 1, 9], [1, 1, 1], 3, np.float32(-2), 1.0),
        ([NAN, NAN], [1, 1], 2, 0.5, NAN),                      # nothing kept
        ([NAN, NAN], [1, 1], 2, 0.0, NAN),
        ([1, 2, 100, 200], [1, 1, 1, 1], 2, 0.5, 1.5),          # entries beyond n_total ignored
        ([1.0, 2.0, 3.0], [1, 1, 1], 0, 0.5, NAN),              # n_total 0: nothing to take
        ([4, 4, 8], [3, 1, 1], 3, 0.5, 4.0),                    # equal values, earlier entry first
    ],
)
def test_weighted_quantile_examples(values, weights, n_total, q, expected):
    got = engine.calculate_weighted_quantile(np.array(values, float), np.array(weights, float), n_total, q)
    assert type(got) is float
    np.testing.assert_equal(got, expected)


def test_weighted_quantile_equal_weights_is_linear_quantile():
    rng = np.random.default_rng(1)
    v = rng.normal(size=25)
    for q in (0.1, 0.25, 0.5, 0.9):
        got = engine.calculate_weighted_quantile(v, np.ones(25), 25, q)
        assert got == pytest.approx(np.quantile(v, q), rel=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_weighted_quantile_matches_reference(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 40))
    values = rng.integers(-3, 4, size=n).astype(float) if seed % 2 else rng.normal(size=n)
    values[rng.random(n) < 0.2] = NAN
    weights = rng.random(n)
    weights[rng.random(n) < 0.1] = 0.0
    n_total = int(rng.integers(0, n + 1))
    # strided and reversed buffers
    vbuf = np.repeat(values, 2)[::2]
    wbuf = weights[::-1].copy()[::-1]
    for q in (0.0, 1.0, 0.5, float(rng.random()), -0.2, 1.3, NAN):
        got = engine.calculate_weighted_quantile(vbuf, wbuf, n_total, q)
        np.testing.assert_equal(got, ref.weighted_quantile(values, weights, n_total, q))


# ---- rolling weighted quantile -----------------------------------------------

def test_rolling_worked_example():
    df = np.full((6, 1), NAN)
    cdf = np.full((6, 1), NAN)
    df[0], df[3] = 10, 20
    cdf[1], cdf[2], cdf[4], cdf[5] = 12, 14, 15, 25
    out = np.asarray(engine.calculate_rolling_weighted_quantile(df, cdf, 3, 2, 0.5, 1, 0))
    assert out.dtype == np.float64 and out.shape == (6, 1)
    col = out[:, 0]
    assert np.isnan(col[[0, 3]]).all()
    assert col[1] == 11.0 and col[2] == 12.0
    for row, c in ((4, 15.0), (5, 25.0)):
        p = (row - 3) / 3
        expected = ref.weighted_quantile(np.array([10, 20, c]), np.array([1 - p, 1, p]), 3, 0.5)
        assert col[row] == expected


@pytest.mark.parametrize(
    "case, rows, m, r, min_periods, start_idx, expect_nan_rows",
    [
        ("merge step 1: all NaN", 8, 1, 3, 1, 0, range(8)),
        ("start_idx 2: rows before it NaN", 9, 3, 2, 1, 2, [0, 1, 2, 5, 8]),
        ("min_periods 3: rows before the third bar end NaN", 12, 3, 3, 3, 0, [0, 1, 2, 3, 4, 5, 6, 9]),
    ],
)
def test_rolling_nan_cells(case, rows, m, r, min_periods, start_idx, expect_nan_rows):
    df = np.arange(rows, dtype=float).reshape(rows, 1) + 1
    cdf = df + 0.5
    out = np.asarray(engine.calculate_rolling_weighted_quantile(df, cdf, m, r, 0.5, min_periods, start_idx))
    nan_rows = set(np.flatnonzero(np.isnan(out[:, 0])))
    assert nan_rows == set(expect_nan_rows)


def test_rolling_nan_inputs_leave_cells_nan():
    # bar ends at rows 0, 3, 6; min_periods 2 with r 2
    df = np.array([[1.0], [NAN], [NAN], [NAN], [NAN], [NAN], [3.0], [NAN], [NAN], [4.0], [NAN]])
    cdf = np.array([[NAN], [5.0], [5.0], [NAN], [6.0], [6.0], [NAN], [7.0], [NAN], [NAN], [8.0]])
    out = np.asarray(engine.calculate_rolling_weighted_quantile(df, cdf, 3, 2, 0.5, 2, 0))[:, 0]
    # window at bar 1 holds 1 and NaN: fewer than 2 values, rows 4, 5 NaN;
    # bar 2 window (NaN, 3): still too few; bar 3 window (3, 4) at row 10 (table ends inside the bar)
    assert np.isnan(out[:10]).all()
    assert out[10] == ref.weighted_quantile(np.array([3.0, 4.0, 8.0]), np.array([2 / 3, 1, 1 / 3]), 3, 0.5)


@pytest.mark.parametrize("m", [2, 3, 6])
@pytest.mark.parametrize("r, min_periods", [(1, 1), (3, 2), (5, 5)])
@pytest.mark.parametrize("ties", [False, True])
def test_rolling_matches_reference(m, r, min_periods, ties):
    rng = np.random.default_rng(m * 100 + r * 10 + min_periods + ties)
    rows, cols = 61, 4
    df = random_table(rng, rows, cols, ties=ties)
    cdf = random_table(rng, rows, cols, nan_share=0.1, ties=ties)
    start_idx = int(rng.integers(0, m))
    for q in (0.0, 0.3, 0.5, 1.0, -0.4, 1.7, NAN):
        expected = ref.rolling_weighted_quantile(df, cdf, m, r, q, min_periods, start_idx)
        for name, d in layouts(df).items():
            got = engine.calculate_rolling_weighted_quantile(d, layouts(cdf)[name], m, r, q, min_periods,
                                                            start_idx)
            assert_same(got, expected)


def test_rolling_larger_cdf_uses_leading_block():
    rng = np.random.default_rng(5)
    df = random_table(rng, 20, 3)
    cdf = random_table(rng, 25, 5)
    got = engine.calculate_rolling_weighted_quantile(df, cdf, 4, 3, 0.5, 2, 1)
    assert_same(got, ref.rolling_weighted_quantile(df, cdf[:20, :3], 4, 3, 0.5, 2, 1))


def test_rolling_step_beyond_the_table():
    """A window longer than the table holds every bar: the work buffers follow the rows."""
    rng = np.random.default_rng(9)
    df, cdf = random_table(rng, 12, 2), random_table(rng, 12, 2)
    got = engine.calculate_rolling_weighted_quantile(df, cdf, 3, 2**30, 0.5, 1, 0)
    assert_same(got, ref.rolling_weighted_quantile(df, cdf, 3, 12, 0.5, 1, 0))


def test_rolling_empty_tables():
    for shape in ((0, 3), (7, 0)):
        out = np.asarray(engine.calculate_rolling_weighted_quantile(np.zeros(shape), np.zeros(shape), 3, 2,
                                                                   0.5, 1, 0))
        assert out.shape == shape


# ---- first hitting time --------------------------------------------------------

T = np.array([100, 200, 300, 400, 500], dtype=np.int64)


@pytest.mark.parametrize(
    "column, threshold, sign, expected",
    [
        ([0, 1, 2, 1, 3], 1.0, 1, [200, 300, 500, 500, 500]),
        ([0, 1, 2, 1, 3], 1.0, -1, [500, 500, 400, 500, 500]),
        ([2, 2, 2, 2, 2], 0.5, 1, [500] * 5),                      # constant column: never hit
        ([0, 3, 1, 4, 2], 0.0, 1, [100, 200, 300, 400, 500]),      # threshold 0: hit at its own time
        ([0, 3, 1, 4, 2], 0.0, -1, [100, 200, 300, 400, 500]),
        ([NAN, 0, 5, 9, 1], 1.0, 1, [500] * 5),                    # NaN at row 0 blocks the column
        ([0, 1, 1, 2, 2], 1.0, 1, [200, 400, 400, 500, 500]),      # a move of exactly threshold hits
    ],
)
def test_hitting_time_examples(column, threshold, sign, expected):
    lp = np.array(column, dtype=float).reshape(-1, 1)
    out = engine.find_first_hitting_time(T, lp, threshold, sign)
    arr = np.asarray(out)
    assert arr.dtype == np.int64 and arr.shape == (5, 1)
    assert arr[:, 0].tolist() == expected


def test_hitting_time_default_is_last_tvalue_and_extra_times_ignored():
    t = np.array([1, 2, 3, 4, 99], dtype=np.int64)   # longer than the rows
    lp = np.array([[0.0], [0.0], [0.0]])
    assert np.asarray(engine.find_first_hitting_time(t, lp, 1.0, 1))[:, 0].tolist() == [99, 99, 99]


@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
def test_hitting_time_empty(shape):
    t = np.arange(1, shape[0] + 2, dtype=np.int64)
    out = np.asarray(engine.find_first_hitting_time(t, np.zeros(shape), 1.0, 1))
    assert out.shape == shape and out.dtype == np.int64


def test_hitting_time_minimum_of_both_directions_is_first_touch():
    rng = np.random.default_rng(3)
    lp = rng.normal(scale=0.3, size=(80, 3)).cumsum(axis=0)
    t = np.arange(80, dtype=np.int64) * 10
    both = np.minimum(engine.find_first_hitting_time(t, lp, 0.5, 1), engine.find_first_hitting_time(t, lp, 0.5, -1))
    for i in range(3):
        for p in range(80):
            moved = np.flatnonzero(np.abs(lp[p:, i] - lp[p, i]) >= 0.5)
            assert both[p, i] == (t[p + moved[0]] if moved.size else t[-1])


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("threshold", [0.0, 0.7, 2.0, -0.3])
@pytest.mark.parametrize("sign", [1, -1])
def test_hitting_time_matches_references(seed, threshold, sign):
    rng = np.random.default_rng(seed)
    rows = 70
    lp = random_table(rng, rows, 4, nan_share=0.0, ties=bool(seed % 2))
    t = np.sort(rng.integers(0, 10**12, size=rows + 2)).astype(np.int64)
    expected = ref.first_hitting_time_scan(t, lp, threshold, sign)
    for d in layouts(lp).values():
        assert_same(engine.find_first_hitting_time(t, d, threshold, sign), expected)
    # with NaN the heap's own rules decide (a NaN at the top blocks the column)
    lp_nan = random_table(rng, rows, 4, nan_share=0.05, ties=bool(seed % 2))
    t_strided = np.repeat(t, 3)[::3]
    assert_same(engine.find_first_hitting_time(t_strided, lp_nan, threshold, sign),
                ref.first_hitting_time(t, lp_nan, threshold, sign))


# ---- the Python face: buffers, sizes, conversions --------------------------------

F1 = np.ones(4)
F2 = np.ones((6, 2))
I1 = np.arange(6, dtype=np.int64)


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def test_kernels_accept_read_only_buffers_and_leave_inputs_unchanged():
    rng = np.random.default_rng(11)
    df, cdf = readonly(random_table(rng, 30, 2)), readonly(random_table(rng, 30, 2))
    before = df.copy(), cdf.copy()
    out = engine.calculate_rolling_weighted_quantile(df, cdf, 3, 2, 0.5, 1, 1)
    assert_same(out, ref.rolling_weighted_quantile(df, cdf, 3, 2, 0.5, 1, 1))
    assert_same(df, before[0]) and assert_same(cdf, before[1])
    t = readonly(np.arange(30, dtype=np.int64))
    engine.find_first_hitting_time(t, df, 0.5, 1)
    assert engine.calculate_weighted_quantile(readonly(F1), readonly(F1), 4, 0.5) == 1.0


def test_results_offer_the_buffer_protocol():
    out = engine.calculate_rolling_weighted_quantile(F2, F2, 3, 2, 0.5, 1, 0)
    view = memoryview(out)
    assert view.ndim == 2 and view.format == "d" and view.shape == (6, 2)
    hit = memoryview(engine.find_first_hitting_time(I1, F2, 1.0, 1))
    assert hit.ndim == 2 and hit.itemsize == 8 and hit.format in ("l", "q")


@pytest.mark.parametrize(
    "kernel, args, error, match",
    [
        # buffers of the wrong kind
        ("calculate_weighted_quantile", (np.ones(4, np.float32), F1, 4, 0.5), ValueError, "values"),
        ("calculate_weighted_quantile", (F1, np.ones((4, 1)), 4, 0.5), ValueError, "weights"),
        ("calculate_weighted_quantile", (None, F1, 4, 0.5), TypeError, "values"),
        ("calculate_weighted_quantile", ([1.0, 2.0], F1, 2, 0.5), TypeError, "values"),
        ("find_first_hitting_time", (I1.astype(np.float64), F2, 1.0, 1), ValueError, "tvalues"),
        ("find_first_hitting_time", (I1.astype(np.uint64), F2, 1.0, 1), ValueError, "tvalues"),
        ("find_first_hitting_time", (I1, F2.astype(np.int64), 1.0, 1), ValueError, "log_pvalues"),
        ("find_first_hitting_time", (I1, F2.astype(">f8"), 1.0, 1), ValueError, "log_pvalues"),
        ("calculate_rolling_weighted_quantile", (F1, F2, 3, 2, 0.5, 1, 0), ValueError, "df_values"),
        # integer parameters: 32-bit C ints
        ("calculate_weighted_quantile", (F1, F1, 2**31, 0.5), OverflowError, "C int"),
        ("calculate_weighted_quantile", (F1, F1, -(2**31) - 1, 0.5), OverflowError, "C int"),
        ("calculate_weighted_quantile", (F1, F1, 2.0, 0.5), TypeError, "integer"),
        ("find_first_hitting_time", (I1, F2, 1.0, 2**40), OverflowError, "C int"),
        ("calculate_rolling_weighted_quantile", (F2, F2, 3, 2, 0.5, 1, 2**31), OverflowError, "C int"),
        # float parameters: real numbers
        ("calculate_weighted_quantile", (F1, F1, 4, "0.5"), TypeError, "real number"),
        ("find_first_hitting_time", (I1, F2, None, 1), TypeError, "real number"),
        # sizes that would read outside the buffers
        ("calculate_weighted_quantile", (F1, F1, 5, 0.5), ValueError, "n_total"),
        ("calculate_weighted_quantile", (np.ones(6), F1, 5, 0.5), ValueError, "n_total"),
        ("calculate_weighted_quantile", (F1, F1, -1, 0.5), ValueError, "negative dimensions"),
        ("find_first_hitting_time", (I1[:5], F2, 1.0, 1), ValueError, "tvalues has 5 entries"),
        ("find_first_hitting_time", (I1[:0], np.zeros((0, 2)), 1.0, 1), ValueError, "empty"),
        ("calculate_rolling_weighted_quantile", (F2, F2, 0, 2, 0.5, 1, 0), ZeroDivisionError,
         "integer division or modulo by zero"),
        ("calculate_rolling_weighted_quantile", (F2, F2, -3, 2, 0.5, 1, 0), ValueError, "merge_step"),
        ("calculate_rolling_weighted_quantile", (F2, F2, 3, 0, 0.5, 1, 0), ValueError, "rolling_step"),
        ("calculate_rolling_weighted_quantile", (F2, F2, 3, 2, 0.5, 0, 0), ValueError, "min_periods"),
        ("calculate_rolling_weighted_quantile", (F2, F2, 3, 2, 0.5, 1, 3), ValueError, "start_idx"),
        ("calculate_rolling_weighted_quantile", (F2, F2, 3, 2, 0.5, 1, -1), ValueError, "start_idx"),
        ("calculate_rolling_weighted_quantile", (F2, F2[:5], 3, 2, 0.5, 1, 0), ValueError, "cdf_values"),
        ("calculate_rolling_weighted_quantile", (F2, F2[:, :1], 3, 2, 0.5, 1, 0), ValueError, "cdf_values"),
    ],
)
def test_bad_arguments_raise(kernel, args, error, match):
    with pytest.raises(error, match=match):
        getattr(engine, kernel)(*args)


def test_keyword_arguments_and_bool_ints():
    out = engine.calculate_rolling_weighted_quantile(
        cdf_values=F2, df_values=F2, merge_step=3, rolling_step=2, q=0.5, min_periods=True, start_idx=False)
    assert np.asarray(out).shape == (6, 2)
    assert engine.calculate_weighted_quantile(q=1, n_total=4, weights=F1, values=np.arange(4.0)) == 3.0


def test_kernels_run_on_the_thread_pool_in_a_forked_child():
    """The pool's threads do not survive fork(): a child starts its own and gets the same result."""
    script = textwrap.dedent("""
        import os
        import numpy as np
        from parvane._ext import engine
        rng = np.random.default_rng(0)
        df = np.asfortranarray(rng.normal(size=(5000, 64)))
        cdf = np.asfortranarray(rng.normal(size=(5000, 64)))
        run = lambda: np.asarray(engine.calculate_rolling_weighted_quantile(df, cdf, 3, 5, 0.5, 1, 0))
        a = run()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if all(np.array_equal(a, run(), equal_nan=True) for _ in range(3)) else 1)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), np.array_equal(a, run(), equal_nan=True))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120,
                         check=True)
    assert out.stdout.split() == ["0", "True"]
