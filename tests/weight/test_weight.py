import math

import numpy as np
import pandas as pd
import pytest

from parvane._ext import weight
from support.reference import scaler_weight as ref

KEYS = ["recency_method", "recency_limit", "max_min_ratio", "vlimits", "qlimits", "is_qlimits_shared",
        "is_clipped", "is_sign_balanced", "is_scale_adjusting", "is_pos_neg_shared"]
DAY = 86400 * 10**9


def stamp(text):
    return pd.Timestamp(text).value


def calc(**kw):
    p = dict(recency_method=None, recency_limit=2, max_min_ratio=1, vlimits=None, qlimits=[0, 1],
             is_qlimits_shared=True, is_clipped=True, is_sign_balanced=False, is_scale_adjusting=False,
             is_pos_neg_shared=True)
    p.update(kw)
    return weight.WeightCalculator(*[p[k] for k in KEYS])


@pytest.fixture
def dates(constants):
    constants.DATES = ["20240101", "20240102", "20240103"]
    return constants.DATES


# ---------------------------------------------------------------- factory and the plain case

def test_factory_reads_every_key_in_order():
    p = dict.fromkeys(KEYS, 0)
    for missing in KEYS:
        q = {k: v for k, v in p.items() if k != missing}
        with pytest.raises(KeyError) as e:
            weight.setup_weight(q)
        assert e.value.args[0] == missing
    fn = weight.setup_weight(dict(p, extra="ignored"))
    assert type(fn.__self__) is weight.WeightCalculator and fn.__name__ == "calculate_weight"
    assert [getattr(fn.__self__, k) for k in KEYS] == [0] * 10


def test_switched_off_components_give_exactly_one(dates):
    ts = np.array([stamp("2024-01-01 12:00"), stamp("2024-01-03 12:00")])
    w = calc(max_min_ratio=0.5).calculate_weight(np.array([0.3, -2.0]), ts, np.array(["A", "B"]))
    assert w.dtype == np.float64 and list(w) == [1.0, 1.0]


# ---------------------------------------------------------------- recency

def test_a_row_at_midnight_belongs_to_the_day_it_closes(constants):
    constants.DATES = ["20240101", "20240102"]
    ts = np.array([stamp("2024-01-01 00:00:10"), stamp("2024-01-02 00:00"), stamp("2024-01-02 00:00:10"),
                   stamp("2024-01-03 00:00")])
    r = calc(recency_method="linear", recency_limit=3).calculate_recency_weight(ts)
    np.testing.assert_allclose(r, [0.5, 0.5, 1.5, 1.5], rtol=1e-15)
    # the day after the last run date is never needed for the last day's rows
    constants.DATES = ["20240101"]
    assert list(calc().calculate_recency_weight(ts[:2])) == [1.0, 1.0]


W = 'weight_sub_params["'


def setup_params(**kw):
    p = dict(recency_method="linear", recency_limit=2, max_min_ratio=2, vlimits=None, qlimits=[0.1, 0.9],
             is_qlimits_shared=True, is_clipped=True, is_sign_balanced=False, is_scale_adjusting=False,
             is_pos_neg_shared=True)
    p.update(kw)
    return p


@pytest.mark.parametrize("kw, error, words", [
    ({"recency_method": "log"}, ValueError, ["only support linear and exponential", W + "recency_method\"] = 'log'"]),
    ({"recency_limit": 0}, ValueError, [W + 'recency_limit"] must be a positive number > 0, got 0']),
    ({"max_min_ratio": "3"}, TypeError, [W + 'max_min_ratio"] must be a number, got \'3\'']),
    ({"vlimits": [3, 1]}, ValueError, [W + 'vlimits"] must be [lower, upper] with lower < upper, got [3, 1]']),
    ({"qlimits": [0.9, 0.1]}, ValueError, [W + 'qlimits"] must be quantile levels [lower, upper] with lower <= upper']),
    ({"qlimits": [0.1]}, ValueError, [W + 'qlimits"] must be quantile levels [lower, upper], got [0.1]']),
    ({"is_clipped": "yes"}, TypeError, [W + 'is_clipped"] must be a flag (True or False), got \'yes\'']),
    ({"recency_limit": math.inf}, ValueError, [W + 'recency_limit"] must be a finite positive number > 0, got inf']),
    ({"max_min_ratio": math.inf}, ValueError, [W + 'max_min_ratio"] must be a finite number, got inf']),
    ({"vlimits": [0, math.inf]}, ValueError, [W + 'vlimits"][1] must be a finite number, got inf']),
])
def test_bad_parameters_name_the_key_and_the_value(kw, error, words):
    with pytest.raises(error) as err:
        weight.setup_weight(setup_params(**kw))
    shown = "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))
    for w in words:
        assert w in shown
    # limits and the recency limit are read only when their component is on
    weight.setup_weight(setup_params(recency_method=None, recency_limit=None, max_min_ratio=1, vlimits="x",
                                     qlimits=None))


@pytest.mark.parametrize("method", [None, "linear", "exponential"])
def test_rows_of_unlisted_dates_fail_with_the_dates(dates, method):
    ts = np.array([stamp("2024-01-02 12:00"), stamp("2024-01-05 12:00"), stamp("2023-12-31 12:00")])
    with pytest.raises(KeyError, match=r"\['20231231', '20240105'\]"):
        calc(recency_method=method).calculate_recency_weight(ts)


def test_unknown_recency_method_fails_at_the_first_weights(dates):
    c = calc(recency_method="log")
    with pytest.raises(ValueError, match="^only support linear and exponential$"):
        c.calculate_weight(np.array([1.0]), np.array([stamp("2024-01-02 12:00")]), np.array(["A"]))


def test_recency_reads_the_dates_at_every_call(constants):
    c = calc(recency_method="exponential", recency_limit=4)
    ts = np.array([stamp("2024-01-01 12:00"), stamp("2024-01-02 12:00")])
    constants.DATES = ["20240101", "20240102"]
    np.testing.assert_allclose(c.calculate_recency_weight(ts), [0.4, 1.6], rtol=1e-14)
    constants.DATES = ["20240102", "20240101"]
    np.testing.assert_allclose(c.calculate_recency_weight(ts), [1.6, 0.4], rtol=1e-14)


# ---------------------------------------------------------------- magnitude

@pytest.mark.parametrize("clipped, expected", [(True, [2.0, 3.0, 4.0]), (False, [1.5, 3.0, 11.0])])
def test_magnitude_worked_numbers(clipped, expected):
    m = calc(max_min_ratio=2, vlimits=[1, 3], is_clipped=clipped).calculate_max_min_weight(
        np.array([0.5, -2.0, 10.0]), np.array(["A", "A", "A"]))
    assert list(m) == expected


def test_magnitude_limits_per_symbol_and_shared():
    y = np.array([1.0, -4.0, 2.0, 7.0, -7.0])
    sym = np.array(["A", "A", "A", "B", "B"])
    per = calc(max_min_ratio=3, qlimits=[0, 1], is_qlimits_shared=False).calculate_max_min_weight(y, sym)
    # A: L=1, U=4 -> a + (4 - 3)/2; B: L=U=7 -> weight 0
    np.testing.assert_array_equal(per, [1.5, 4.5, 2.5, 0.0, 0.0])
    shared = calc(max_min_ratio=3, qlimits=[0, 1], is_qlimits_shared=True).calculate_max_min_weight(y, sym)
    np.testing.assert_array_equal(shared, np.abs(y) + (7 - 3) / 2)
    one = np.array(["A"] * 5)
    np.testing.assert_array_equal(
        calc(max_min_ratio=3, qlimits=[0.2, 0.7], is_qlimits_shared=False).calculate_max_min_weight(y, one),
        calc(max_min_ratio=3, qlimits=[0.2, 0.7], is_qlimits_shared=True).calculate_max_min_weight(y, one))


def test_magnitude_ratio_must_compare_with_one():
    with pytest.raises(TypeError):
        calc(max_min_ratio=None).calculate_max_min_weight(np.array([1.0]), np.array(["A"]))


# ---------------------------------------------------------------- sign balance

@pytest.mark.parametrize("y, scale, expected", [
    ([1, 1, 1, -1], False, [2 / 3, 2 / 3, 2 / 3, 2]),
    ([1, 2, 3, -2], True, [4 / 3, 4 / 3, 4 / 3, 4]),
    ([1, -1, 0], False, [1, 1, 1]),
])
def test_sign_balance_worked_numbers(y, scale, expected):
    y = np.array(y, dtype=float)
    s = calc(is_sign_balanced=True, is_scale_adjusting=scale).calculate_sign_balanced_weight(y, np.array(["A"] * len(y)))
    np.testing.assert_allclose(s, expected, rtol=1e-15)


def test_sign_balance_fills_groups_lacking_a_sign_with_the_mean():
    y = np.array([1.0, -1.0, 2.0, 3.0])
    sym = np.array(["A", "A", "B", "B"])
    c = calc(is_sign_balanced=True, is_pos_neg_shared=False)
    assert list(c.calculate_sign_balanced_weight(y, sym)) == [1.0, 1.0, 1.0, 1.0]
    # shared: B's rows keep the ordinary positive-row weight
    shared = calc(is_sign_balanced=True).calculate_sign_balanced_weight(y, sym)
    np.testing.assert_allclose(shared, [4 / 6, 2.0, 4 / 6, 4 / 6], rtol=1e-15)


# ---------------------------------------------------------------- the product

@pytest.mark.parametrize("kw, component", [
    (dict(is_sign_balanced=True), "sign-balanced weight is NaN on 3 of 3 rows"),
    (dict(max_min_ratio=2, vlimits=[2, 2]), "magnitude weight is 0 on every row"),
])
def test_weights_that_are_not_numbers_name_their_component(dates, kw, component):
    ts = np.full(3, stamp("2024-01-02 12:00"))
    with pytest.raises(ValueError, match=component):
        calc(**kw).calculate_weight(np.array([1.0, 2.0, 3.0]), ts, np.array(["A", "B", "A"]))


def test_components_are_looked_up_on_the_instance(dates):
    class Custom(weight.WeightCalculator):
        def calculate_recency_weight(self, ts):
            return [1.0, 3.0]

    c = Custom(*[None, 1, 1, None, None, True, True, False, False, True])
    out = c.calculate_weight(np.array([1.0, 2.0]), np.zeros(2, dtype=np.int64), ["A", "A"])
    np.testing.assert_allclose(out, [0.5, 1.5], rtol=1e-15)


COMBOS = [
    dict(recency_method="linear", recency_limit=3, max_min_ratio=4, vlimits=None, qlimits=[0.1, 0.9],
         is_qlimits_shared=False, is_clipped=True, is_sign_balanced=True, is_scale_adjusting=True,
         is_pos_neg_shared=False),
    dict(recency_method="exponential", recency_limit=5, max_min_ratio=2, vlimits=[0.2, 1.5], qlimits=None,
         is_qlimits_shared=True, is_clipped=False, is_sign_balanced=True, is_scale_adjusting=False,
         is_pos_neg_shared=True),
    dict(recency_method="", recency_limit=None, max_min_ratio=1.5, vlimits=None, qlimits=[0.25, 0.75],
         is_qlimits_shared=True, is_clipped=True, is_sign_balanced=True, is_scale_adjusting=True,
         is_pos_neg_shared=True),
]


@pytest.mark.parametrize("p", COMBOS)
def test_weights_match_the_transcription(dates, p):
    rng = np.random.default_rng(11)
    n = 3000
    ts = stamp("2024-01-01") + rng.integers(1, 3 * 8640, n) * 10 * 10**9
    y = np.round(rng.standard_normal(n), 3)
    y[rng.random(n) < 0.05] = 0.0
    sym = rng.choice(["BTC", "ETH", "SOL", "DOGE"], n)
    y[sym == "DOGE"] = np.abs(y[sym == "DOGE"])  # one symbol without negative labels
    got = weight.setup_weight(p)(y, ts, pd.Index(sym))
    want = ref.sample_weight(y, ts, sym, dates, p)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    assert got.mean() == pytest.approx(1.0, rel=1e-12)
