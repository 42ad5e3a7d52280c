"""The market context families (basis, index, funding_rate, funding_time, time)
in their three forms."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature
from support.reference import basis as basis_ref
from support.reference import funding_rate as funding_rate_ref
from support.reference import funding_time as funding_time_ref
from support.reference import index as index_ref
from support.reference import time as time_ref

from family_checks import (check_engine_agreement, check_other_rows, check_values, family_tests, start_ns,
                           with_other_symbols)
from feature_tables import REF_SPOT, REF_SWAP, TRADE, make_index
from market_tables import feature_keys
from support.maps import RecordingMap

# family: (reference, parameters for (merge step, signal time), inputs in read order as (market, key),
#          market positions)
FAMILIES = {
    "basis": (basis_ref, lambda m, st: (m, st, TRADE, REF_SPOT),
              [(TRADE, "price"), (REF_SPOT, "price"), (TRADE, "mclose"), (TRADE, "cmclose"), (REF_SPOT, "mclose"),
               (REF_SPOT, "cmclose")], (2, 3)),
    "index": (index_ref, lambda m, st: (m, st, TRADE),
              [(TRADE, "price"), (TRADE, "index_price"), (TRADE, "mclose"), (TRADE, "cmclose"),
               (TRADE, "index_price_N"), (TRADE, "cindex_price_N")], (2,)),
    "funding_rate": (funding_rate_ref, lambda m, st: (m, st, TRADE),
                     [(TRADE, "funding_rate"), (TRADE, "funding_rate_N"), (TRADE, "cfunding_rate_N")], (2,)),
    "funding_time": (funding_time_ref, lambda m, st: (TRADE,), [(TRADE, "funding_time")], (0,)),
    "time": (time_ref, lambda m, st: (), [("", "price")], ()),
}


globals().update(family_tests(
    FAMILIES, seed=31, markets=None, more_requests={"basis": [[3, 300, REF_SWAP, TRADE]], "funding_time": [[REF_SWAP]]},
    look_back_cases=[(1, 300, 0, 10), (6, 600, 0, 10), (30, 3600, 0, 10), (3, 300, 0, 0), (7, 700, 1, 20),
                     (3, 20, 0, 10)]))


def test_engine_agrees_with_table_form(engine, generated_date):
    request = {
        "basis": [[1, 300, TRADE, REF_SPOT], [3, 600, TRADE, REF_SWAP], [6, 1800, REF_SWAP, TRADE]],
        "index": [[1, 300, TRADE], [3, 600, REF_SWAP], [6, 1800, TRADE]],
        "funding_rate": [[1, 300, TRADE], [3, 600, REF_SWAP], [6, 1800, TRADE]],
        "funding_time": [[TRADE], [REF_SWAP]],
        "time": [[]],
    }
    table_map, _ = check_engine_agreement(request, generated_date)
    assert table_map["time|day_of_week"].dtypes.unique().tolist() == [np.int64]


# ---------------------------------------------------------------- basis and index


def test_basis_needs_a_reference_market(fmap):
    with pytest.raises(TypeError, match="ref_exchange_market"):
        feature.PYFeatureCalculator().add_basis_features(dict(fmap), 3, 300, TRADE)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        feature.LookBackCalculator(start_ns()).add_basis_look_back({}, 3, 300, TRADE)


def test_basis_of_a_market_against_itself_and_swapped(fmap):
    calc = feature.PYFeatureCalculator()
    same = calc.add_basis_features(dict(fmap), 3, 300, TRADE, TRADE)
    price = fmap[f"{TRADE}.price"]
    for key in ("basis|basis0|Bi_Sw-Bi_Sw", "basis|basis1|3-300-Bi_Sw-Bi_Sw", "basis|basis2|3-300-Bi_Sw-Bi_Sw"):
        values = same[key].to_numpy()
        assert np.nanmax(np.abs(values)) == 0.0 and not np.isnan(values).all()
    assert same["basis|basis0|Bi_Sw-Bi_Sw"].isna().equals(price.isna())
    swapped = calc.add_basis_features(dict(fmap), 3, 300, REF_SPOT, TRADE)
    pd.testing.assert_frame_equal(swapped["basis|basis0|Ok_Sp-Bi_Sw"], fmap[f"{REF_SPOT}.price"] / price - 1)


def test_basis_of_a_reference_market_with_other_symbols(fmap):
    # Every value on the union of both markets' symbols, sorted; missing where one market lacks it.
    out = check_values("basis", (3, 300, TRADE, REF_SPOT), with_other_symbols(fmap, REF_SPOT), basis_ref)
    assert all(list(out[key].columns) == ["AAA", "BBB", "ZZZ"] for key in feature_keys(out))
    check_other_rows("basis", (3, 300, TRADE, REF_SPOT), fmap, REF_SPOT)


def test_index_of_a_market_without_index_price(fmap):
    with pytest.raises(KeyError) as err:
        feature.PYFeatureCalculator().add_index_features(dict(fmap), 3, 300, REF_SPOT)
    assert err.value.args == (f"{REF_SPOT}.index_price",)


# ---------------------------------------------------------------- funding_rate and funding_time


def test_latest_values_are_the_input_tables(fmap):
    out = feature.PYFeatureCalculator().add_funding_rate_features(dict(fmap), 3, 300, TRADE)
    assert out["funding_rate|rate0|Bi_Sw"] is fmap[f"{TRADE}.funding_rate"]
    out = feature.PYFeatureCalculator().add_funding_time_features(dict(fmap), TRADE)
    assert out["funding_time|time0|Bi_Sw"] is fmap[f"{TRADE}.funding_time"]


def hours_map(hours):
    n = len(hours)
    table = pd.DataFrame(np.asarray(hours, dtype=np.float64).reshape(n, 1), index=make_index(n),
                         columns=pd.Index(["AAA"], name="symbol"))
    return {f"{TRADE}.funding_time": table}


@pytest.mark.parametrize("hours, periods", [
    # a rise to 7.9972 h gives a period of 8 h; 4.5 h rounds to 4 (half to even), 5.5 h to 6
    ([1.0, 0.9, 7.9972, 7.9, 0.1, 4.5, 4.4, 0.2, 5.5, 5.4], [np.nan, np.nan, 8, 8, 8, 4, 4, 4, 6, 6]),
    # a missing row hides the rise after it; before the first rise there is no period
    ([3.0, 2.9, np.nan, 7.9972, 7.9, 8.5, 8.4], [np.nan, np.nan, np.nan, np.nan, np.nan, 8, 8]),
    # a period that rounds to 0 h has no length: missing, not infinite
    ([0.1, 0.05, 0.4, 0.3, 0.0, 2.2, 2.1], [np.nan, np.nan, np.nan, np.nan, np.nan, 2, 2]),
])
def test_funding_period(hours, periods):
    fm = hours_map(hours)
    out = feature.PYFeatureCalculator().add_funding_time_features(fm, TRADE)
    expected = np.asarray(hours) / np.asarray(periods, dtype=np.float64)
    np.testing.assert_array_equal(out["funding_time|time1|Bi_Sw"]["AAA"].to_numpy(), expected)


def test_funding_time_expressions_store_both_keys(engine):
    exprs = feature.HQEFeatureCalculator().add_funding_time_exprs({}, TRADE)
    assert list(exprs) == ["funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"]
    assert repr(exprs["funding_time|time0|Bi_Sw"]) == f"Literal('{TRADE}.funding_time')"


# ---------------------------------------------------------------- time


@pytest.mark.parametrize("stamp, day_of_week, cos, sin", [
    ("2024-01-04 12:00:00", 4, -1.0, 0.0),    # a Thursday at noon
    ("2024-01-02 00:00:00", 2, 1.0, 0.0),     # midnight carries the new day's weekday
    ("2024-01-06 23:59:50", 6, None, None),   # Saturday's last row, then Sunday 0
    ("2024-01-07 00:00:00", 0, 1.0, 0.0),
    ("2024-01-03 06:00:00", 3, 0.0, 1.0),
    ("2024-01-03 18:00:00", 3, 0.0, -1.0),
])
def test_calendar_worked_cases(stamp, day_of_week, cos, sin):
    ts = pd.Timestamp(stamp).value
    index = pd.Index([ts, ts + 10**10], name="ts")
    price = pd.DataFrame([[np.nan, 1.0], [2.0, np.nan]], index=index, columns=pd.Index(["A", "B"], name="symbol"))
    out = feature.PYFeatureCalculator().add_time_features({"price": price})
    dow = out["time|day_of_week"]
    assert dow.dtypes.unique().tolist() == [np.int64] and dow.index is index and dow.columns is price.columns
    assert dow.iloc[0].tolist() == [day_of_week] * 2
    if cos is not None:
        np.testing.assert_allclose(out["time|time_of_day0"].iloc[0], cos, atol=1e-11)
        np.testing.assert_allclose(out["time|time_of_day1"].iloc[0], sin, atol=1e-11)


def test_calendar_needs_the_price_rows():
    target = RecordingMap()
    with pytest.raises(KeyError, match="price"):
        feature.PYFeatureCalculator().add_time_features(target)
    assert target.reads == ["price"] and feature_keys(target) == []


def test_funding_period_expressions_round_as_the_table_form(engine):
    """The engine has no rounding: the expression rounds halves to even through floor division."""
    from hqe.feature.sim import _Evaluator

    rises = [0.5, 1.5, 2.5, 3.5, 4.5, 0.49999999999999994, 1.4999999999999998, 2.5000000000000004, 7.9972, 0.3]
    hours = [0.0] + [h for x in rises for h in (x, x - 0.001, 0.001)]
    fm = hours_map(hours)
    table = feature.PYFeatureCalculator().add_funding_time_features(fm, TRADE)
    exprs = feature.HQEFeatureCalculator().add_funding_time_exprs({}, TRADE)
    evaluator = object.__new__(_Evaluator)
    evaluator.cache = {f"{TRADE}.funding_time": fm[f"{TRADE}.funding_time"]}
    for key, expression in exprs.items():
        np.testing.assert_array_equal(evaluator.evaluate(expression).to_numpy(), table[key].to_numpy(), err_msg=key)
    periods = (table["funding_time|time0|Bi_Sw"] / table["funding_time|time1|Bi_Sw"])["AAA"].to_numpy()[1::3]
    expected = np.rint(rises)
    expected[expected == 0] = np.nan
    np.testing.assert_allclose(periods, expected, rtol=1e-15)
