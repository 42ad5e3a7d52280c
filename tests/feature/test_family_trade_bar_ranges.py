"""The trade-bar range families (high_low_quantile, high_low_time, volatility,
fixedstart) in their three forms."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature
from support.reference import fixedstart as fixedstart_ref
from support.reference import high_low_quantile as hlq_ref
from support.reference import high_low_time as hlt_ref
from support.reference import volatility as volatility_ref

from family_checks import check_engine_agreement, check_keys, check_values, family_tests, method, start_ns
from feature_tables import REF_SWAP, TRADE, make_index
from market_tables import feature_keys

# family: (reference, parameters for (merge step, signal time, market), inputs in read order, market positions)
FAMILIES = {
    "high_low_quantile": (hlq_ref, lambda m, st, em: (m, st, [0.9, 0.5, 0.975], em),
                          ["price", "high", "low", "chigh", "clow"], (3,)),
    "high_low_time": (hlt_ref, lambda m, st, em: (m, st, em), ["high", "low", "chigh", "clow"], (2,)),
    "volatility": (volatility_ref, lambda m, st, em: (m, st, em),
                   ["price", "high", "low", "close", "chigh", "clow", "cclose"], (2,)),
    "fixedstart": (fixedstart_ref, lambda m, st, em: (m, em),
                   ["price", "open", "high", "low", "copen", "chigh", "clow", "bpq", "spq", "cbpq", "cspq"], (1,)),
}


globals().update(family_tests(FAMILIES, seed=11))


@pytest.mark.parametrize("family, m, st, values", [
    ("high_low_quantile", 1, 300, [290] * 2), ("high_low_quantile", 6, 300, [300] * 2),
    ("high_low_time", 1, 300, [290, 290, 290, 580, 580]), ("high_low_time", 3, 300, [300, 300, 300, 570, 570]),
    ("volatility", 1, 300, [300, 290, 290]), ("volatility", 2, 120, [140, 120, 120]),
    ("volatility", 3, 600, [630, 600, 600]), ("volatility", 3, 20, [30, 0, 0]),
    ("fixedstart", 1, 0, [0, -10] * 3 + [0, -10, -10]), ("fixedstart", 3, 0, [30, 0] * 3 + [30, 0, 0]),
    ("fixedstart", 6, 0, [60, 0] * 3 + [60, 0, 0]),
])
def test_look_back_worked_cases(family, m, st, values):
    params = FAMILIES[family][1](m, st, TRADE)
    if family == "high_low_quantile":
        params = (m, st, [0.9], TRADE)
    out = method(feature.LookBackCalculator(start_ns()), family)({}, *params)
    assert list(out.values()) == values


def test_engine_agrees_with_table_form(engine, generated_date):
    # Trades fill about 70 % of the generated dump intervals: windows of merge step 1 are short.
    request = {
        "high_low_quantile": [[1, 30, [0.9, 0.99], TRADE], [3, 600, [0.75], REF_SWAP], [6, 1800, [0.95], TRADE]],
        "high_low_time": [[1, 30, TRADE], [3, 600, TRADE], [6, 1800, REF_SWAP]],
        "volatility": [[1, 30, TRADE], [3, 600, REF_SWAP], [6, 1800, TRADE]],
        "fixedstart": [[1, TRADE], [3, REF_SWAP], [6, TRADE]],
    }
    check_engine_agreement(request, generated_date)


# ---------------------------------------------------------------- high_low_quantile


@pytest.mark.parametrize("quantile, high, low", [
    (0.95, "0.95", "0.05"), (0.9, "0.9", "0.1"), (0.99, "0.99", "0.01"), (0.975, "0.975", "0.025"),
    (0.8, "0.8", "0.2"), (0.5, "0.5", "0.5"), (0.25, "0.25", "0.75"), (1.0, "1.0", "0.0"),
    (1, "1", "0"), (0, "0", "1"), (1e-05, "1e-05", "0.99999"), (np.float64(0.9), "0.9", "0.1"),
])
def test_quantile_key_texts(engine, fmap, quantile, high, low):
    keys = [f"high_low_quantile|high_{high}|1-300-Bi_Sw", f"high_low_quantile|low_{low}|1-300-Bi_Sw"]
    check_keys("high_low_quantile", (1, 300, [quantile], TRADE), fmap, keys)


def test_quantile_one_is_the_rolling_extreme(fmap):
    out = feature.PYFeatureCalculator().add_high_low_quantile_features(dict(fmap), 3, 300, [1.0], TRADE)
    price = fmap[f"{TRADE}.price"]
    for stat, key in (("max", "high"), ("min", "low")):
        extreme = feature.RollingStatisticsCalculator(stat, 3, 10, True).calculate(
            fmap[f"{TRADE}.{key}_30s"], fmap[f"{TRADE}.c{key}_30s"])
        q = "1.0" if key == "high" else "0.0"
        pd.testing.assert_frame_equal(out[f"high_low_quantile|{key}_{q}|3-300-Bi_Sw"], np.log(extreme / price))


def test_empty_and_repeated_quantiles(engine, fmap):
    target = dict(fmap)
    assert feature.PYFeatureCalculator().add_high_low_quantile_features(target, 3, 300, [], TRADE) is target
    assert feature_keys(target) == []
    del target[f"{TRADE}.clow_30s"]
    with pytest.raises(KeyError, match="clow_30s"):
        feature.PYFeatureCalculator().add_high_low_quantile_features(target, 3, 300, [], TRADE)
    check_keys("high_low_quantile", (3, 300, [0.9, 0.90], TRADE), fmap,
               ["high_low_quantile|high_0.9|3-300-Bi_Sw", "high_low_quantile|low_0.1|3-300-Bi_Sw"])


def test_a_quantile_that_is_no_number_fails_after_the_earlier_ones(engine, fmap):
    kept = ["high_low_quantile|high_0.9|3-300-Bi_Sw", "high_low_quantile|low_0.1|3-300-Bi_Sw"]
    for calc in (feature.PYFeatureCalculator(), feature.HQEFeatureCalculator(),
                 feature.LookBackCalculator(start_ns())):
        target = dict(fmap) if calc.func_suffix == "features" else {}
        with pytest.raises(TypeError):
            method(calc, "high_low_quantile")(target, 3, 300, [0.9, "0.5"], TRADE)
        assert feature_keys(target) == kept, calc.func_suffix


@pytest.mark.parametrize("quantile, named", [(1.5, "1.5"), (-0.5, "-0.5"), (2, "2.0")])
def test_a_level_outside_zero_to_one_fails_when_computed(fmap, quantile, named):
    """The level is no position in the window: pandas' error, once the earlier levels are stored."""
    target = dict(fmap)
    with pytest.raises(ValueError, match=rf"^quantile value {named} not in \[0, 1\]$"):
        feature.PYFeatureCalculator().add_high_low_quantile_features(target, 3, 300, [0.9, quantile], TRADE)
    assert feature_keys(target) == ["high_low_quantile|high_0.9|3-300-Bi_Sw", "high_low_quantile|low_0.1|3-300-Bi_Sw"]


def test_float_parameters_enter_key_texts(engine, fmap):
    out = feature.LookBackCalculator(start_ns()).add_high_low_quantile_look_back({}, 1, 300.0, [0.9], TRADE)
    assert list(out) == ["high_low_quantile|high_0.9|1-300.0-Bi_Sw", "high_low_quantile|low_0.1|1-300.0-Bi_Sw"]
    check_keys("high_low_quantile", (1, 300.0, [0.9], TRADE), fmap, list(out))


# ---------------------------------------------------------------- high_low_time


def small_bar_map(n=60, m=1, **columns):
    index = make_index(n)
    cols = pd.Index(["AAA"], name="symbol")
    out = {}
    for name, values in columns.items():
        t = pd.DataFrame(np.asarray(values, dtype=np.float64).reshape(n, 1), index=index, columns=cols)
        out[f"{TRADE}.{name}" if name == "price" else f"{TRADE}.{name}_{10 * m}s"] = t
    return out


def test_high_low_time_in_a_rising_market():
    rising = np.arange(60) + 100.0
    fm = small_bar_map(high=rising, low=rising - 1, chigh=rising, clow=rising - 1)
    out = feature.PYFeatureCalculator().add_high_low_time_features(fm, 1, 100, TRADE)
    high0, low0, diff, high1, low1 = (out[k]["AAA"].to_numpy() for k in feature_keys(out))
    valid = ~np.isnan(high0)
    assert valid.sum() == 60 - 8  # 9 of the 10 bars of the window must be present
    np.testing.assert_array_equal(high0[valid], 0.0)
    np.testing.assert_allclose(low0[valid], (np.minimum(np.arange(60), 9) * 10 / 100)[valid])
    np.testing.assert_allclose(diff[valid], 1 - np.exp(-low0[valid]))
    assert np.isnan(high1).all() and not np.isnan(low1[-10:]).any()


# ---------------------------------------------------------------- volatility


def test_volatility_variance_rounding_below_zero_is_zero():
    rng = np.random.default_rng(3)
    n = 200
    close = 1e4 * (1 + rng.integers(0, 2, n) * 2e-16)
    price = np.full(n, 1e4)
    fm = small_bar_map(n, price=price, high=close, low=close, close=close, chigh=close, clow=close, cclose=close)
    out = feature.PYFeatureCalculator().add_volatility_features(fm, 1, 100, TRADE)
    mean = lambda x: x.rolling(10, min_periods=9).mean()  # noqa: E731
    s = pd.Series(close)
    assert ((mean(s * s) - mean(s) ** 2) < 0).any()  # the unclamped variance goes below zero
    high = out[f"volatility|std_norm_high|1-100-Bi_Sw"]["AAA"].to_numpy()
    assert not np.isnan(high[9:]).any()
    check_values("volatility", (1, 100, TRADE), fm, volatility_ref)


# ---------------------------------------------------------------- fixedstart


def test_fixedstart_at_merge_step_one(fmap):
    out = feature.PYFeatureCalculator().add_fixedstart_features(dict(fmap), 1, TRADE)
    get = lambda name: out[f"fixedstart|{name}|1-Bi_Sw"]  # noqa: E731
    for name in ("open", "high", "low", "imbalance"):
        pd.testing.assert_frame_equal(get(name + "1"), get(name + "0"))
    np.testing.assert_allclose(get("imbalance2"), get("imbalance0"), rtol=1e-12)
    n = len(fmap["price"]) // 2
    assert get("imbalance0")["AAA"].iloc[n] == 1.0  # only buy notional in that bar


def test_fixedstart_current_bar_without_trades(fmap):
    fm = dict(fmap)
    for side in ("cbpq", "cspq"):
        t = fm[f"{TRADE}.{side}_30s"].copy()
        t.iloc[10:20] = 0.0
        fm[f"{TRADE}.{side}_30s"] = t
    out = feature.PYFeatureCalculator().add_fixedstart_features(fm, 3, TRADE)
    assert out["fixedstart|imbalance1|3-Bi_Sw"].iloc[10:20].isna().all().all()
    pd.testing.assert_frame_equal(out["fixedstart|imbalance2|3-Bi_Sw"].iloc[10:20],
                                  out["fixedstart|imbalance0|3-Bi_Sw"].iloc[10:20])


def test_fixedstart_float_merge_step(engine, fmap):
    out = feature.LookBackCalculator(start_ns()).add_fixedstart_look_back({}, 3.0, TRADE)
    assert list(out)[0] == "fixedstart|open0|3.0-Bi_Sw" and list(out.values())[:2] == [30.0, 0.0]
    exprs = feature.HQEFeatureCalculator().add_fixedstart_exprs({}, 3.0, TRADE)
    assert list(exprs) == list(out)
    # the key keeps the text 3.0; the bars read are those of merge step 3 (not the missing "open_30.0s")
    table = feature.PYFeatureCalculator().add_fixedstart_features(dict(fmap), 3.0, TRADE)
    whole = feature.PYFeatureCalculator().add_fixedstart_features(dict(fmap), 3, TRADE)
    assert [k for k in table if k.startswith("fixedstart")] == list(out)
    for key in out:
        pd.testing.assert_frame_equal(table[key], whole[key.replace("|3.0-", "|3-")])
