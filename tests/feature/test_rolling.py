"""RollingStatisticsCalculator against the pandas transcription, plus the worked examples."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature
from support.reference import feature as ref

from feature_tables import DAY0, INTERVAL, make_index, random_table

RSC = feature.RollingStatisticsCalculator
BASIC = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime"]
DERIVED = ["std", "lr", "corr", "maxref", "minref"]
UNSUPPORTED = "only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, corr, maxref and minref"


def assert_tables(actual, expected, exact=True):
    if isinstance(expected, tuple):
        assert isinstance(actual, tuple) and len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_tables(a, e, exact)
        return
    assert actual.index.equals(expected.index) and actual.columns.equals(expected.columns)
    assert actual.dtypes.eq(np.float64).all()
    a, e = actual.to_numpy(), expected.to_numpy()
    if exact:
        np.testing.assert_array_equal(a, e)
    else:
        np.testing.assert_allclose(a, e, rtol=1e-12, atol=0, equal_nan=True)


# Merge steps 1, 3 and 6, with the first row at every position of its bar.
GRIDS = [(m, p) for m in (1, 3, 6) for p in range(m)]


@pytest.fixture(params=GRIDS, ids=[f"m{m}-pos{p}" for m, p in GRIDS])
def grid(request):
    m, p = request.param
    rng = np.random.default_rng(100 * m + p)
    index = make_index(130, first_count=DAY0 // INTERVAL + 1 + p)
    tables = [random_table(rng, index) for _ in range(4)]
    return m, tables


@pytest.mark.parametrize("interpolate", [False, True])
@pytest.mark.parametrize("r", [1, 2, 5, 10])
@pytest.mark.parametrize("stat", BASIC + DERIVED)
def test_statistic_matches_reference(grid, stat, r, interpolate):
    m, (df, cdf, ref_df, ref_cdf) = grid
    q = 0.3 if stat == "quantile" else None
    if stat not in ("lr", "corr", "maxref", "minref"):
        ref_df = ref_cdf = None
    inputs = [t.copy() for t in (df, cdf) if t is not None]
    actual = RSC(stat, m, r, interpolate, q).calculate(df, cdf, ref_df, ref_cdf)
    expected = ref.calculate(stat, df, cdf, ref_df, ref_cdf, m=m, r=r, interpolate=interpolate, q=q)
    assert_tables(actual, expected)
    for before, after in zip(inputs, (df, cdf)):
        pd.testing.assert_frame_equal(before, after)  # inputs never change


@pytest.mark.parametrize("stat", ["mean", "max", "quantile", "maxtime", "std", "maxref"])
@pytest.mark.parametrize("q", [0.0, 1.0, np.nan])
def test_quantile_ends_and_defaults(stat, q):
    """cdf omitted: the table is its own current table; q at both ends, and a NaN level (no position)."""
    rng = np.random.default_rng(7)
    index = make_index(60, first_count=DAY0 // INTERVAL + 2)
    df = random_table(rng, index)
    q = q if stat == "quantile" else None
    extra = (df,) if stat == "maxref" else ()
    actual = RSC(stat, 3, 4, True, q).calculate(df, None, *extra)
    expected = ref.calculate(stat, df, None, *extra, m=3, r=4, interpolate=True, q=q)
    assert_tables(actual, expected)


@pytest.mark.parametrize("interpolate", [False, True])
@pytest.mark.parametrize("q, named", [(-1, "-1.0"), (2, "2.0"), (1.5, "1.5"), (-0.5, "-0.5"), (np.inf, "inf")])
def test_quantile_level_outside_zero_to_one_fails_when_computed(q, named, interpolate):
    """pandas' error, raised by the statistic, not by the constructor; the window would be read outside."""
    df = random_table(np.random.default_rng(8), make_index(40))
    calculator = RSC("quantile", 3, 4, interpolate, q)
    for compute in (calculator.calculate, calculator.calculate_without_interpolate):
        with pytest.raises(ValueError, match=rf"^quantile value {named} not in \[0, 1\]$"):
            compute(df)
    # the engine's weighted quantile inside bars keeps its rule for any level
    assert calculator.calculate_with_interpolate(df, df, df).shape == df.shape


def test_interpolated_quantile_takes_the_kernels_largest_merge_step_and_names_the_next():
    df = random_table(np.random.default_rng(9), make_index(40))
    assert RSC("quantile", 2**31 - 1, 3, True, 0.5).calculate(df).shape == df.shape
    with pytest.raises(OverflowError, match="merge_step = 2147483648: .* up to 2147483647"):
        RSC("quantile", 2**31, 3, True, 0.5).calculate(df)


def test_merge_step_one_ignores_current_table():
    rng = np.random.default_rng(3)
    df = random_table(rng, make_index(50))
    cdf = random_table(rng, make_index(50))
    for stat in BASIC:
        q = 0.5 if stat == "quantile" else None
        with_c = RSC(stat, 1, 4, True, q).calculate(df, cdf)
        without = RSC(stat, 1, 4, False, q).calculate(df)
        assert_tables(with_c, without)


def test_worked_example_mean_bar_ends():
    """m = 3, r = 2, first interval count 1: bar values at rows 2, 5, 8."""
    index = make_index(9, first_count=DAY0 // INTERVAL + 1)
    values = np.arange(9, dtype=float) + 1.0
    df = pd.DataFrame({"A": values}, index=index)
    out = RSC("mean", 3, 2, False).calculate(df)["A"].to_numpy()
    b0, b1, b2 = values[2], values[5], values[8]
    np.testing.assert_array_equal(out[:5], np.nan)
    np.testing.assert_array_equal(out[5:8], (b0 + b1) / 2)
    assert out[8] == (b1 + b2) / 2


def test_worked_example_ewm_inside_bar():
    """m = 3, r = 3: alpha 1/4, weights 1/12 and 1/6 inside the bar."""
    index = make_index(12, first_count=DAY0 // INTERVAL + 1)
    df = pd.DataFrame({"A": np.linspace(1, 2, 12)}, index=index)
    cdf = pd.DataFrame({"A": np.linspace(5, 9, 12)}, index=index)
    bar_end = RSC("ewm", 3, 3, False).calculate(df)["A"].to_numpy()
    out = RSC("ewm", 3, 3, True).calculate(df, cdf)["A"].to_numpy()
    for row, w in ((6, 1 / 12), (7, 1 / 6)):
        y, x = bar_end[5], cdf["A"].iloc[row]
        assert out[row] == pytest.approx(y * (1 - w) + x * w, rel=1e-15)
    assert out[8] == bar_end[8]


@pytest.mark.parametrize(
    "values, r, minp, sign, expected",
    [
        ([1, 3, 3, 2], 2, 1, 1, [0, 1, 1, 2]),
        ([1, 3, 3, 2], 2, 1, -1, [0, 0, 1, 3]),
        ([2, 1, 2, 0, 5], 3, 3, 1, [-1, -1, 0, 2, 4]),
        ([2, 1, 2, 0, 5], 3, 3, -1, [-1, -1, 1, 3, 3]),
        ([np.nan, 5, np.nan, np.nan, 4], 3, 1, 1, [-1, 1, 1, 1, 4]),
        ([np.nan, 5, np.nan, np.nan, 4], 3, 2, 1, [-1] * 5),
        ([np.nan, np.nan], 2, 1, 1, [-1, -1]),
        ([], 3, 1, 1, []),
        ([1, np.nan, 2], 1, 1, 1, [0, -1, 2]),
        ([4, np.nan, 4, 1], 10, 1, 1, [0, 0, 0, 0]),
        ([np.inf, 1, np.nan, 2], 2, 1, 1, [0, 0, 1, 3]),
        ([1, 3, 3, 2], 0, 1, 1, [-1] * 4),
        ([], -5, 1, 1, []),
    ],
)
def test_find_rolling_extreme_position(values, r, minp, sign, expected):
    pos = RSC.find_rolling_extreme_position(np.array(values, dtype=float), r, minp, sign)
    assert pos.dtype == np.int64
    assert pos.tolist() == expected


def test_extreme_position_reads_unaligned_values_alike():
    values = np.array([2, 1, np.nan, 0, 5, 3], dtype=float)
    raw = np.zeros(values.nbytes + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + 4  # 4 bytes past an aligned address
    shifted = np.ndarray(values.shape, dtype=float, buffer=raw[start:start + values.nbytes])
    shifted[...] = values
    for sign in (1, -1):
        np.testing.assert_array_equal(RSC.find_rolling_extreme_position(shifted, 3, 1, sign),
                                      RSC.find_rolling_extreme_position(values, 3, 1, sign))


@pytest.mark.parametrize("r", [-1, -5, -1_000_000, -2**63])
def test_negative_rolling_step_is_an_index_error(r):
    """A window reaching back a negative number of elements would read past the values."""
    with pytest.raises(IndexError, match=rf"^rolling_step must be 0 or more, got {r}$"):
        RSC.find_rolling_extreme_position(np.array([1.0, 3.0, 2.0]), r, 1, 1)


def test_extreme_position_without_required_values_is_no_error():
    """A minimum count of 0 (a window of no bar) gives -1, not an index error."""
    pos = RSC.find_rolling_extreme_position(np.array([np.nan, 1.0, np.nan]), 1, 0, 1)
    assert pos.tolist() == [-1, 1, -1]


def test_maxtime_gives_index_stamps_exactly():
    rng = np.random.default_rng(5)
    index = make_index(80, first_count=DAY0 // INTERVAL + 3)
    df = random_table(rng, index, infs=False)
    out = RSC("maxtime", 3, 5, True).calculate(df, random_table(rng, index, infs=False))
    stamps = out.stack().to_numpy().astype(np.int64)
    assert len(stamps) and np.isin(stamps, index.to_numpy()).all()


@pytest.mark.parametrize("stat", [s for s in BASIC + DERIVED if s != "ewm"])
@pytest.mark.parametrize("interpolate", [False, True])
def test_window_of_no_bar_is_all_nan(stat, interpolate):
    """A signal time below one merged bar gives rolling step 0: every cell NaN."""
    rng = np.random.default_rng(11)
    df = random_table(rng, make_index(40))
    q = 0.5 if stat == "quantile" else None
    out = RSC(stat, 3, 0, interpolate, q).calculate(df, df, df, df)
    for table in out if isinstance(out, tuple) else (out,):
        assert table.shape == df.shape and table.isna().all().all()


@pytest.mark.parametrize("interpolate", [False, True])
def test_ewm_of_centre_of_mass_zero_is_the_bar_value(interpolate):
    """ewm's rolling step is a centre of mass, not a window: 0 gives α = 1."""
    rng = np.random.default_rng(12)
    df = random_table(rng, make_index(40), infs=False)
    cdf = random_table(rng, make_index(40), infs=False)
    out = RSC("ewm", 3, 0, interpolate).calculate(df, cdf)
    assert_tables(out, ref.calculate("ewm", df, cdf, m=3, r=0, interpolate=interpolate))
    bar_ends = df.iloc[2::3]  # the first row is at interval count 1: bars end at rows 2, 5, ...
    present = bar_ends.notna().to_numpy() & (np.arange(len(bar_ends)) > 0)[:, None]
    np.testing.assert_array_equal(out.iloc[2::3].to_numpy()[present], bar_ends.to_numpy()[present])
    if interpolate:  # inside a bar: (1 − p/3)·E + (p/3)·current
        e, c = out.iloc[2].to_numpy(), cdf.iloc[3].to_numpy()
        np.testing.assert_allclose(out.iloc[3].to_numpy(), e * (1 - 1 / 3) + c / 3, rtol=1e-15)


@pytest.mark.parametrize("interpolate", [False, True])
def test_std_of_constant_window_is_zero(interpolate):
    """E[x^2] - E[x]^2 may round below zero; the variance is clamped, never NaN."""
    index = make_index(60)
    df = pd.DataFrame({"A": np.full(60, 0.1), "B": np.full(60, 1e8 / 3)}, index=index)
    out = RSC("std", 3, 4, interpolate).calculate(df)
    valid = out.iloc[12:]
    assert valid.notna().all().all() and (valid == 0).all().all()


@pytest.mark.parametrize("stat", ["Mean", "", "std ", "median", "maxrefs"])
def test_unknown_statistic(stat):
    df = random_table(np.random.default_rng(0), make_index(10))
    with pytest.raises(ValueError) as err:
        RSC(stat, 1, 2, False).calculate(df)
    assert str(err.value) == UNSUPPORTED


@pytest.mark.parametrize("stat, sign", [("max", 1), ("maxtime", 1), ("maxref", 1), ("mintime", -1),
                                        ("mi", -1), ("", -1), ("MAX", -1)])
def test_get_sign(stat, sign):
    assert RSC.get_sign(stat) == sign


def test_min_periods_follows_nan_limit(constants):
    """r = 10 allows one missing bar value with the default limit; a limit of 0 allows none."""
    index = make_index(30)
    values = np.arange(30, dtype=float)
    values[12] = np.nan
    df = pd.DataFrame({"A": values}, index=index)
    assert RSC("mean", 1, 10, False).calculate(df)["A"].iloc[15] == np.mean(np.delete(values[6:16], 6))
    constants.ROLLING_WINDOW_NAN_LIMIT = 0.0
    assert np.isnan(RSC("mean", 1, 10, False).calculate(df)["A"].iloc[15])


def test_quantile_without_q_fails():
    df = random_table(np.random.default_rng(0), make_index(10))
    with pytest.raises(TypeError):
        RSC("quantile", 1, 2, False).calculate(df)


def test_table_without_rows_fails():
    empty = pd.DataFrame({"A": []}, index=make_index(0), dtype=float)
    with pytest.raises(IndexError):
        RSC("mean", 1, 2, False).calculate(empty)


def test_lr_returns_slope_intercept_r2():
    rng = np.random.default_rng(2)
    index = make_index(40)
    x = random_table(rng, index, nan_runs=False, infs=False, ties=False)
    y = 2.0 * x + 1.0
    slope, intercept, r2 = RSC("lr", 1, 5, False).calculate(x, None, y)
    np.testing.assert_allclose(slope.iloc[4:], 2.0, rtol=1e-9)
    np.testing.assert_allclose(intercept.iloc[4:], 1.0, rtol=1e-8)
    np.testing.assert_allclose(r2.iloc[4:], 1.0, rtol=1e-9)


def test_interval_setting_is_read_at_each_call(constants):
    """Bar ends follow the dump interval of the moment (I = 5 s shifts them)."""
    index = pd.Index((np.arange(30) + DAY0 // 5 + 1) * 5 * 10**9, name="ts")
    df = random_table(np.random.default_rng(9), index)
    constants.DUMP_TIME_INTERVAL = 5
    actual = RSC("max", 4, 3, True).calculate(df, df)
    assert_tables(actual, ref.calculate("max", df, df, m=4, r=3, interpolate=True, interval=5))
