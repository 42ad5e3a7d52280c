import math

import numpy as np
import pytest
import scipy.optimize

from parvane._ext import loss
from support.reference import loss as ref

from support.losses import custom_losses, position_losses

from .conftest import dataset

Q = loss.Loss.calculate_weighted_quantile


# ---------------------------------------------------------------- weighted quantile

@pytest.mark.parametrize("values, weight, q, expected", [
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.5, 2.5),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.25, 2),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.75, 3),
    ([1, 2, 3], [1, 1, 1], 0.5, 2),
    ([10, 20, 30], [1, 1, 2], 0.5, 25),
    ([10, 20, 30], [1, 1, 2], 0.9, 30),
    ([10, 20, 30], [1, 1, 2], 0.1, 10),
    ([3, 1, 2], [1, 1, 1], 0.0, 1),
    ([3, 1, 2], [1, 0, 1], 0.0, 2),
    ([1, 2, 3], [1, 1, 0], 1.0, 2),
    ([5, 7, 9], [0, 0, 0], 0.3, 7),
    ([5, 7, 9], [0, 0, 0], 0.7, 5),
    ([5, 7, 9], [0, 0, 0], 0.5, 6),
    ([2, 1, 2], [3, 1, 0], 0.9, 2),
    # positions past the end stay on the last entry
    ([4], [0], 0.3, 4),
    ([4], [0], 0.5, 4),
    ([1, 2, 3], [1, 1, 1], 1.5, 3),
])
def test_weighted_quantile_cases(values, weight, q, expected):
    got = Q(np.array(values, dtype=float), np.array(weight, dtype=float), q)
    assert got == expected and type(got) is float


def test_weighted_quantile_matches_the_transcription():
    rng = np.random.default_rng(3)
    for _ in range(300):
        n = int(rng.integers(1, 40))
        v = rng.integers(-5, 6, n).astype(float)  # ties keep their input order
        w = rng.integers(0, 4, n).astype(float)
        q = float(rng.choice([0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0, rng.random()]))
        assert Q(v, w, q) == ref.weighted_quantile(v, w, q)
    with pytest.raises(IndexError):
        Q(np.array([]), np.array([]), 0.5)


# ---------------------------------------------------------------- closed forms

Y = np.array([1.0, -0.5, 2.0])
W = np.array([1.0, 1.0, 2.0])


@pytest.mark.parametrize("obj, fee, expected", [
    (loss.PNLLoss("pnl", "", True, 0.2), 0.2, 0.81818182),
    (loss.SoftPNLLoss("soft_pnl", "", True, 0.2, 2), 0.2, 0.57564627),
    (loss.NormalizedPNLLoss("normalized_pnl", "", True, 0.2, 2), 0.2, 0.40909091),
])
def test_pnl_closed_forms(obj, fee, expected):
    assert obj.calculate_init_score_analytical(Y, W) == [pytest.approx(expected, abs=1e-8)]
    obj.fee = 1.2
    assert obj.calculate_init_score_analytical(Y, W) == [0]
    obj.fee = 1.125  # the weighted mean label exactly at the fee
    got = obj.calculate_init_score_analytical(Y, W)
    assert got == [0] and type(got[0]) is int


def test_likelihood_closed_forms():
    y, w = np.array([1.0, 3.0]), np.array([3.0, 1.0])
    assert loss.NormalDistributionNLLLoss("n", "", True).calculate_init_score_analytical(y, w) == \
        [1.5, pytest.approx(math.log(0.75), rel=1e-15)]
    for dof, y1 in [(4, math.log(0.375)), (2.5, math.log(0.75 / 5)), (2, 0), (1, 0)]:
        got = loss.TDistributionNLLLoss("t", "", True, dof).calculate_init_score_analytical(y, w)
        assert got == [1.5, pytest.approx(y1, rel=1e-15)]
        if dof <= 2:
            assert got[1] == 0 and type(got[1]) is int


@pytest.mark.parametrize("obj, y, sign", [
    (loss.NormalDistributionNLLLoss("n", "", True), [0.7, 0.7], -1),
    (loss.TDistributionNLLLoss("t", "", True, 5), [0.7], -1),
    (loss.SoftPNLLoss("soft_pnl", "", True, 0.1, 2), [0.5, 0.2], 1),
    (loss.SoftPNLLoss("soft_pnl", "", True, 0.1, 2), [-0.5], -1),
])
def test_infinite_closed_forms_are_clamped_with_their_sign(obj, y, sign):
    y = np.array(y)
    score = obj.calculate_init_score_analytical(y, np.ones(len(y)))[-1]
    assert math.isfinite(score) and math.copysign(1, score) == sign
    # the learner starts from it: the gradients stay finite in float32
    pred = np.column_stack([y, np.full(len(y), score)]) if obj.pred_count == 2 else np.full(len(y), score)
    grad, hess = obj.objective(pred, dataset(y))
    assert np.all(np.isfinite(grad.astype(np.float32))) and np.all(np.isfinite(hess.astype(np.float32)))


def test_zero_weights_fail():
    for obj in custom_losses().values():
        with pytest.raises(ZeroDivisionError):
            obj.calculate_init_score_analytical(Y, np.zeros(3))


def test_closed_forms_match_numpy():
    rng = np.random.default_rng(9)
    y, w = rng.standard_normal(500) + 0.3, rng.uniform(0, 2, 500)
    objs = custom_losses()
    np.testing.assert_allclose(objs["normal_nll"].calculate_init_score_analytical(y, w), ref.nll_init_score(y, w),
                               rtol=1e-14)
    np.testing.assert_allclose(objs["t_nll"].calculate_init_score_analytical(y, w), ref.nll_init_score(y, w, 3.5),
                               rtol=1e-14)
    for name in position_losses():
        np.testing.assert_allclose(objs[name].calculate_init_score_analytical(y, w),
                                   ref.pnl_init_score(y, w, 0.1, name, 2.0), rtol=1e-14)


# ---------------------------------------------------------------- init_score_dict

def test_zero_initial_scores_are_integers_under_overall():
    for method in (None, ""):
        got = loss.NormalDistributionNLLLoss("n", method, False).calculate_init_score(Y, ["B", "A", "B"], W)
        assert got == {"overall": [0, 0]} and all(type(v) is int for v in got["overall"])


@pytest.mark.parametrize("method", ["Analytical", "numeric", 1])
def test_unknown_methods_fail(method):
    with pytest.raises(ValueError, match="^only support analytical and numerical$"):
        loss.PNLLoss("pnl", method, True, 0.1).calculate_init_score(Y, ["A"] * 3, W)


def test_per_symbol_scores_group_rows_by_sorted_symbol():
    obj = loss.PNLLoss("pnl", "analytical", False, 0.0)
    got = obj.calculate_init_score(np.array([1.0, -3.0, 2.0, -1.0]), np.array(["B", "A", "B", "B"]),
                                   np.array([1.0, 5.0, 1.0, 1.0]))
    assert list(got) == ["A", "B"]
    assert got["A"] == [-1.0] and got["B"] == [pytest.approx(2 / 4)]
    single = obj.calculate_init_score(np.array([1.0, 2.0]), np.array(["X", "X"]), np.ones(2))
    assert list(single) == ["X"]


def direct_search(obj, y, w):
    """The numerical initial score as a direct SciPy call."""
    k = obj.pred_count
    ds = dataset(y, w)

    def pred(x):
        return np.full(len(y), x[0]) if k == 1 else np.tile(x, (len(y), 1))

    res = scipy.optimize.minimize(lambda x: obj.feval(pred(x), ds)[0][1], x0=obj.calculate_init_score_analytical(y, w),
                                  method="L-BFGS-B", jac=lambda x: np.average(obj.objective(pred(x), ds)[0],
                                                                              weights=w, axis=0),
                                  bounds=obj.init_score_bounds)
    return res.x


@pytest.mark.parametrize("name", list(custom_losses()))
def test_numerical_scores_match_a_direct_scipy_call(name):
    rng = np.random.default_rng(4)
    y, w = rng.standard_normal(300) * 0.5 + 0.4, rng.uniform(0.5, 2.0, 300)
    obj = custom_losses()[name]
    obj.init_method = "numerical"
    got = obj.calculate_init_score(y, ["A"] * 300, w)["overall"]
    assert all(type(v) is float for v in got) and len(got) == obj.pred_count
    np.testing.assert_allclose(got, direct_search(obj, y, w), rtol=1e-6, atol=1e-8)
    for (lo, hi), v in zip(obj.init_score_bounds, got):
        assert (lo is None or v >= lo) and (hi is None or v <= hi)


def test_unsuccessful_search_returns_the_closed_form(monkeypatch):
    class Failed:
        success = False
        x = np.array([123.0])

    monkeypatch.setattr(scipy.optimize, "minimize", lambda *a, **k: Failed())
    obj = loss.PNLLoss("pnl", "numerical", True, 0.0)
    assert obj.calculate_init_score(Y, ["A"] * 3, W) == {"overall": obj.calculate_init_score_analytical(Y, W)}
