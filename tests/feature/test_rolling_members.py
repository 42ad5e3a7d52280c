"""RollingStatisticsCalculator's members: `calculate` evaluates a statistic
natively, and must still go through the members it is defined through (and the
fresh calculators and the quantile kernel they look up) once a caller has
replaced any of them; the members themselves give the reference values."""

import numpy as np
import pytest

from parvane._ext import engine, feature
from support.reference import feature as ref

from feature_tables import DAY0, INTERVAL, make_index, random_table
from test_rolling import assert_tables

RSC = feature.RollingStatisticsCalculator
DERIVED = ["std", "lr", "corr", "maxref", "minref"]


@pytest.fixture
def tables():
    rng = np.random.default_rng(21)
    index = make_index(90, first_count=DAY0 // INTERVAL + 2)
    return [random_table(rng, index) for _ in range(4)]


@pytest.mark.parametrize("interpolate", [False, True])
@pytest.mark.parametrize("m", [1, 3])
@pytest.mark.parametrize("stat", DERIVED)
def test_derived_member_matches_reference(tables, stat, m, interpolate):
    """The member evaluates the statistic on whole tables, each window by a fresh calculator."""
    df, cdf, ref_df, ref_cdf = tables
    actual = RSC(stat, m, 4, interpolate).calculate_derived_statistics(df, ref_df, cdf, ref_cdf)
    expected = ref.calculate(stat, df, cdf, ref_df, ref_cdf, m=m, r=4, interpolate=interpolate)
    assert_tables(actual, expected)


@pytest.mark.parametrize("member, stat", [("calculate_basic_statistics", "mean"),
                                          ("calculate_without_interpolate", "max"),
                                          ("calculate_with_interpolate", "quantile"),
                                          ("calculate_derived_statistics", "corr")])
def test_overridden_member_is_called(tables, member, stat):
    calls = []

    def spy(self, *args):
        calls.append(member)
        return getattr(RSC, member)(self, *args)

    sub = type("Sub", (RSC,), {member: spy})
    q = 0.3 if stat == "quantile" else None
    actual = sub(stat, 3, 4, True, q).calculate(*tables)
    assert calls == [member]
    args = tables if stat == "corr" else tables[:2]
    assert_tables(actual, ref.calculate(stat, *args, m=3, r=4, interpolate=True, q=q))


def test_replaced_quantile_kernel_is_called(tables, monkeypatch):
    calls = []
    own = engine.calculate_rolling_weighted_quantile

    def spy(*args):
        calls.append(args)
        return own(*args)

    monkeypatch.setattr(engine, "calculate_rolling_weighted_quantile", spy)
    df, cdf = tables[:2]
    actual = RSC("quantile", 3, 4, True, 0.3).calculate(df, cdf)
    assert len(calls) == 1
    assert_tables(actual, ref.calculate("quantile", df, cdf, m=3, r=4, interpolate=True, q=0.3))


@pytest.mark.parametrize("stat", ["std", "maxref", "maxtime"])
def test_replaced_calculator_class_builds_the_windows(tables, stat, monkeypatch):
    """Derived statistics and the interpolated extreme times use fresh calculators of the submodule."""
    stats = []

    class Spy(RSC):
        def __init__(self, stat_type, *args):
            stats.append(stat_type)
            RSC.__init__(self, stat_type, *args)

    monkeypatch.setattr(feature, "RollingStatisticsCalculator", Spy)
    actual = RSC(stat, 3, 4, True).calculate(*tables)
    assert stats == {"std": ["mean", "mean"], "maxref": ["maxtime", "max"], "maxtime": ["max"]}[stat]
    args = tables if stat == "maxref" else tables[:2]
    assert_tables(actual, ref.calculate(stat, *args, m=3, r=4, interpolate=True))

