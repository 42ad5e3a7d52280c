import copy
import math

import numpy as np
import pytest

from parvane._ext import loss
from support.reference import loss as ref

from support.losses import custom_losses

from .conftest import dataset

LN4 = math.log(4.0)


# ---------------------------------------------------------------- worked values

@pytest.mark.parametrize("name, y, p, value, grad, l2", [
    ("pnl", 2, 0.5, -0.95, -1.9, 2.25),
    ("soft_pnl", 2, 0.5, -1.44702890, -1.59590250, 2.25),
    ("normalized_pnl", 2, 0.5, -0.475, 0.0, 2.25),
    ("normalized_pnl", 1, 0.25, -0.18, -0.432, 0.5625),
])
def test_pnl_worked_values(name, y, p, value, grad, l2):
    obj = custom_losses()[name]
    ds = dataset([y])
    g, h = obj.objective(np.array([p]), ds)
    assert g[0] == pytest.approx(grad, abs=1e-8) and list(h) == [1.0]
    assert obj.feval(np.array([p]), ds) == [(name, pytest.approx(value, abs=1e-8), False),
                                            ("l2", pytest.approx(l2, rel=1e-15), False)]


@pytest.mark.parametrize("obj, y, mu, z, grad, hess, value", [
    (loss.NormalDistributionNLLLoss("normal_nll", None, True), 1, 0, 0, (-1, 0), (1, 0.5), 0.5),
    (loss.NormalDistributionNLLLoss("normal_nll", None, True), 2, 0.5, LN4, (-0.375, 0.21875), (0.25, 0.28125),
     0.97439718),
    (loss.TDistributionNLLLoss("t_nll", None, True, 3), 1, 0, 0, (-1, 0), (0.5, 0.375), 2 * LN4),
    (loss.TDistributionNLLLoss("t_nll", None, True, 3), 3, 0, 0, (-1, -1), (-1 / 6, 0.375), 2 * math.log(12)),
])
def test_likelihood_worked_values(obj, y, mu, z, grad, hess, value):
    ds = dataset([y])
    g, h = obj.objective(np.array([[mu, z]]), ds)
    np.testing.assert_allclose(g, [grad], rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(h, [hess], rtol=1e-14, atol=1e-15)
    (name, v, hib), (l2name, l2, _) = obj.feval(np.array([[mu, z]]), ds)
    assert (name, hib, l2name) == (obj.name, False, "l2")
    assert v == pytest.approx(value, abs=1e-8) and l2 == (y - mu) ** 2


def test_zero_score_drops_the_fee():
    y = np.array([0.3, -2.0])
    for name, obj in custom_losses().items():
        if name.endswith("nll"):
            continue
        g, _ = obj.objective(np.zeros(2), dataset(y))
        scale = obj.sensitivity if name == "soft_pnl" else 1.0
        np.testing.assert_array_equal(g, -y * scale)
        assert obj.feval(np.zeros(2), dataset(y))[0][1] == 0.0


# ---------------------------------------------------------------- against a NumPy transcription

def references():
    return {
        "normal_nll": (ref.normal_objective(), ref.normal_feval()),
        "t_nll": (ref.t_objective(3.5), ref.t_feval(3.5)),
        "pnl": (ref.pnl_objective(0.1), ref.pnl_feval(0.1)),
        "soft_pnl": (ref.soft_pnl_objective(0.1, 2.0), ref.soft_pnl_feval(0.1, 2.0)),
        "normalized_pnl": (ref.normalized_pnl_objective(0.1, 2.0), ref.normalized_pnl_feval(0.1, 2.0)),
    }


@pytest.mark.parametrize("name", list(custom_losses()))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("weighted", [True, False])
def test_objective_and_metric_match_numpy(rows, name, dtype, weighted):
    y, w, pred1, pred2 = rows
    obj = custom_losses()[name]
    pred = pred2 if name.endswith("nll") else pred1
    ds = dataset(y, w if weighted else None)
    # LightGBM hands float32 labels and weights to the hooks
    ds.label, ds.weight = y.astype(dtype), None if not weighted else w.astype(dtype)
    ref_objective, ref_feval = references()[name]
    g, h = obj.objective(pred, ds)
    rg, rh = ref_objective(pred, ds)
    # gradients come in the label's precision: float32 is what LightGBM trains on
    assert g.shape == pred.shape and h.shape == pred.shape and g.dtype == h.dtype == dtype
    tol = 1e-12 if dtype == np.float64 else 1e-6
    np.testing.assert_allclose(g, rg.astype(dtype), rtol=tol, atol=1e-14)
    np.testing.assert_allclose(h, rh.astype(dtype), rtol=tol, atol=1e-14)
    got, want = obj.feval(pred, ds), ref_feval(pred, ds)
    assert [t[0] for t in got] == [name, "l2"] and [t[2] for t in got] == [False, False]
    np.testing.assert_allclose([t[1] for t in got], [t[1] for t in want], rtol=1e-13)
    assert obj.calculate_loss(pred, ds) == got[0][1]


@pytest.mark.parametrize("name", list(custom_losses()))
def test_weights_act_only_on_the_metric(rows, name):
    y, w, pred1, pred2 = rows
    obj = custom_losses()[name]
    pred = pred2 if name.endswith("nll") else pred1
    a, b = obj.objective(pred, dataset(y, w)), obj.objective(pred, dataset(y))
    np.testing.assert_array_equal(a[0], b[0])
    plain = obj.feval(pred, dataset(y))
    assert plain == obj.feval(pred, dataset(y, np.ones(len(y))))
    equal = obj.feval(pred, dataset(y, np.full(len(y), 2.5)))
    np.testing.assert_allclose([t[1] for t in equal], [t[1] for t in plain], rtol=1e-14)
    with pytest.raises(ZeroDivisionError):
        obj.feval(pred, dataset(y, np.zeros(len(y))))


@pytest.mark.parametrize("name", list(custom_losses()))
def test_gradients_are_derivatives_of_the_metric(name):
    obj = custom_losses()[name]
    rng = np.random.default_rng(2)
    n, h = 12, 1e-6
    y = rng.standard_normal(n)
    two = name.endswith("nll")
    base = np.column_stack([rng.standard_normal(n) * 0.3, rng.standard_normal(n) * 0.5]) if two else \
        rng.uniform(0.05, 0.9, n) * rng.choice([-1, 1], n)

    def row_losses(p):
        return np.array([obj.feval(p[i:i + 1], dataset(y[i:i + 1]))[0][1] for i in range(n)])

    grad, hess = obj.objective(base, dataset(y))
    for j in range(2 if two else 1):
        step = np.zeros_like(base)
        if two:
            step[:, j] = h
        else:
            step[:] = h
        fd = (row_losses(base + step) - row_losses(base - step)) / (2 * h)
        np.testing.assert_allclose(grad[:, j] if two else grad, fd, rtol=1e-6, atol=1e-7)
        if two:
            fd2 = (obj.objective(base + step, dataset(y))[0][:, j] -
                   obj.objective(base - step, dataset(y))[0][:, j]) / (2 * h)
            np.testing.assert_allclose(hess[:, j], fd2, rtol=1e-5, atol=1e-6)
        else:
            assert np.all(hess == 1.0)


def test_two_output_losses_need_two_columns():
    obj = loss.NormalDistributionNLLLoss("normal_nll", None, True)
    with pytest.raises(IndexError):
        obj.objective(np.zeros(3), dataset(np.zeros(3)))
    with pytest.raises(IndexError):
        obj.calculate_signals(np.zeros((3, 1)))


# ---------------------------------------------------------------- signals

def test_signals():
    raw = np.array([[2.0, LN4], [-1.0, 0.0]])
    for obj in (loss.NormalDistributionNLLLoss("n", None, True), loss.TDistributionNLLLoss("t", None, True, 3)):
        np.testing.assert_allclose(obj.calculate_signals(raw), [[2.0, 1.0], [-1.0, -1.0]], rtol=1e-15)
        assert obj.calculate_signals(np.zeros((0, 2))).shape == (0, 2)
    p = loss.PNLLoss("pnl", None, True, 0.1)
    for raw in (np.array([1.0, -2.0]), np.array([[1.0, 2.0], [3.0, 4.0]])):
        out = p.calculate_signals(raw)
        np.testing.assert_array_equal(out, raw)
        out[0] = 99
        assert raw.flat[0] != 99


# ---------------------------------------------------------------- construction

def test_fields_and_bounds():
    assert loss.PNLLoss("pnl", "", False, 0.2).init_score_bounds == [(-1, 1)]
    assert loss.SoftPNLLoss("soft_pnl", "", False, 0.2, 2).init_score_bounds == [(-2.5, 2.5)]
    assert loss.NormalizedPNLLoss("normalized_pnl", "", False, 0.2, 2).init_score_bounds == [(-0.5, 0.5)]
    t = loss.TDistributionNLLLoss("t_nll", "numerical", False, 4)
    assert (t.name, t.init_method, t.init_score_bounds, t.is_init_score_shared, t.pred_count, t.signal_count,
            t.dof) == ("t_nll", "numerical", [(None, None), (None, None)], False, 2, 2, 4)
    for cls in (loss.SoftPNLLoss, loss.NormalizedPNLLoss):
        with pytest.raises(ZeroDivisionError):
            cls("x", "", False, 0.1, 0)


def test_bound_methods_survive_deep_copy(rows):
    y, w, pred1, _ = rows
    obj = loss.SoftPNLLoss("soft_pnl", "analytical", True, 0.1, 2.0)
    params = {"objective": obj.objective, "num_class": 1}
    copied = copy.deepcopy(params)
    assert copied["objective"].__self__ is not obj
    np.testing.assert_array_equal(copied["objective"](pred1, dataset(y))[0], obj.objective(pred1, dataset(y))[0])
