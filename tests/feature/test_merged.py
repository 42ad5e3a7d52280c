"""MergedIntervalFeatureCalculator against the pandas transcription."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature
from support.reference import feature as ref

from feature_tables import DAY0, INTERVAL, make_index, random_table

MIFC = feature.MergedIntervalFeatureCalculator
AGGS = ["first", "max", "min", "last", "sum", "other"]


@pytest.mark.parametrize("agg", AGGS)
@pytest.mark.parametrize("m, pos", [(m, p) for m in (1, 2, 3, 6) for p in range(m)])
def test_merged_bars_match_reference(agg, m, pos):
    rng = np.random.default_rng(10 * m + pos)
    index = make_index(97, first_count=DAY0 // INTERVAL + 1 + pos)  # ends inside a bar too
    cdf = random_table(rng, index)
    before = cdf.copy()
    new_df, new_cdf = MIFC(agg, m).calculate(cdf)
    exp_df, exp_cdf = ref.merged_bars(cdf, agg if agg != "other" else "sum", m)
    for actual, expected in ((new_df, exp_df), (new_cdf, exp_cdf)):
        assert actual.index.equals(cdf.index) and actual.columns.equals(cdf.columns)
        np.testing.assert_array_equal(actual.to_numpy(), expected.to_numpy())
    pd.testing.assert_frame_equal(cdf, before)


def test_merge_step_one_is_identity():
    cdf = random_table(np.random.default_rng(1), make_index(20), infs=False)
    for agg in AGGS:
        new_df, new_cdf = MIFC(agg, 1).calculate(cdf)
        np.testing.assert_array_equal(new_df.to_numpy(), cdf.to_numpy())
        np.testing.assert_array_equal(new_cdf.to_numpy(), cdf.to_numpy())


def test_sum_bar_of_missing_values_is_nan_and_running_sum_skips_gaps():
    index = make_index(6, first_count=DAY0 // INTERVAL + 1)  # rows 0-2 and 3-5 are whole bars (m = 3)
    cdf = pd.DataFrame({"A": [np.nan, np.nan, np.nan, 2.0, np.nan, 3.0]}, index=index)
    new_df, new_cdf = MIFC("sum", 3).calculate(cdf)
    np.testing.assert_array_equal(new_df["A"].to_numpy(), [np.nan] * 5 + [5.0])
    np.testing.assert_array_equal(new_cdf["A"].to_numpy(), [np.nan, np.nan, np.nan, 2.0, np.nan, 5.0])


def test_first_and_max_inside_a_bar():
    index = make_index(6, first_count=DAY0 // INTERVAL + 1)
    cdf = pd.DataFrame({"A": [9.0, 1.0, 4.0, np.nan, 3.0, np.nan]}, index=index)
    new_first, first = MIFC("first", 3).calculate(cdf)
    _, high = MIFC("max", 3).calculate(cdf)
    np.testing.assert_array_equal(new_first["A"].to_numpy(), [np.nan, np.nan, 9.0, 9.0, 9.0, 3.0])
    np.testing.assert_array_equal(first["A"].to_numpy(), [9.0, 9.0, 9.0, np.nan, 3.0, 3.0])
    np.testing.assert_array_equal(high["A"].to_numpy(), [9.0, 9.0, 9.0, np.nan, 3.0, 3.0])


def test_table_without_rows_fails():
    empty = pd.DataFrame({"A": []}, index=make_index(0), dtype=float)
    with pytest.raises(IndexError):
        MIFC("sum", 3).calculate(empty)
