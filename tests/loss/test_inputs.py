"""How the losses read their arrays: any memory layout gives the values of a
plain contiguous copy, and every entry point refuses arrays whose lengths
disagree with the labels, naming both lengths."""

import numpy as np
import pytest

from parvane._ext import loss

from support.losses import custom_losses

from .conftest import dataset


def raw_buffer(nbytes):
    """Bytes whose first address is 8-aligned, so offsets below are exact."""
    buf = np.zeros(nbytes + 16, dtype=np.uint8)
    start = (-buf.ctypes.data) % 8
    return buf[start:start + nbytes]


def column_stride_12(a):
    """(n, 2) float64 with adjacent elements but columns 8n + 4 bytes apart."""
    n = a.shape[0]
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=raw_buffer(16 * n + 4), strides=(8, 8 * n + 4))
    out[...] = a
    return out


def unaligned(a):
    """`a` in Fortran order, starting 4 bytes past an aligned address."""
    buf = raw_buffer(a.nbytes + 4)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=buf, offset=4, order="F")
    out[...] = a
    return out


def read_only(a):
    a = a.copy(order="K")
    a.setflags(write=False)
    return a


TWO_COLUMN_LAYOUTS = {
    "C order": np.ascontiguousarray,
    "column stride not a multiple of 8": column_stride_12,
    "unaligned": unaligned,
    "every other row": lambda a: np.asfortranarray(np.repeat(a, 2, axis=0))[::2],
    "columns reversed": lambda a: np.asfortranarray(a[:, ::-1])[:, ::-1],
    "read-only": lambda a: read_only(np.asfortranarray(a)),
}


@pytest.mark.parametrize("layout", list(TWO_COLUMN_LAYOUTS))
@pytest.mark.parametrize("name", ["normal_nll", "t_nll"])
def test_two_column_predictions_read_alike_in_every_layout(rows, name, layout):
    y, w, _, pred2 = rows
    pred2 = np.asfortranarray(pred2[:301])
    y, w = y[:301], w[:301]
    obj = custom_losses()[name]
    odd = TWO_COLUMN_LAYOUTS[layout](pred2)
    np.testing.assert_array_equal(odd, pred2)
    ds = dataset(y, w)
    assert obj.feval(odd, ds) == obj.feval(pred2, ds)
    for got, want in zip(obj.objective(odd, ds), obj.objective(pred2, ds)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(obj.calculate_signals(odd), obj.calculate_signals(pred2))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unaligned_and_strided_vectors_read_alike(rows, dtype):
    y, w, pred1, _ = rows
    y, w, pred1 = y[:257].astype(dtype), w[:257].astype(dtype), pred1[:257]
    obj = custom_losses()["soft_pnl"]
    want = obj.feval(pred1, dataset(y, w))
    for layout in (unaligned, lambda a: np.repeat(a, 3)[::3]):
        ds = lgb_dataset_raw(layout(y), layout(w))
        assert obj.feval(layout(pred1), ds) == want
        assert obj.calculate_init_score_analytical(layout(y), layout(w)) == \
            obj.calculate_init_score_analytical(y, w)


def lgb_dataset_raw(label, weight):
    """A dataset holding the arrays exactly as given (no conversion)."""
    import lightgbm as lgb

    ds = lgb.Dataset(None)
    ds.label, ds.weight = label, weight
    return ds


# ---------------------------------------------------------------- lengths

def two_outputs(n):
    return np.zeros((n, 2), order="F")


N = 6
SYMBOLS = np.array(["A", "B"] * (N // 2))
LENGTH_FAULTS = {
    # entry point, call with arrays one off the labels' length of N
    "objective, predictions longer": lambda o: o.objective(two_outputs(N + 1), dataset(np.zeros(N))),
    "objective, predictions shorter": lambda o: o.objective(two_outputs(N - 1), dataset(np.zeros(N))),
    "metric, predictions shorter": lambda o: o.feval(two_outputs(N - 1), dataset(np.zeros(N), np.ones(N))),
    "metric, weight longer": lambda o: o.feval(two_outputs(N), dataset(np.zeros(N), np.ones(N + 1))),
    "metric, weight shorter": lambda o: o.feval(two_outputs(N), dataset(np.zeros(N), np.ones(N - 1))),
    "loss value, weight longer": lambda o: o.calculate_loss(two_outputs(N), dataset(np.zeros(N), np.ones(N + 1))),
    "shared initial score, weight longer": lambda o: o.calculate_init_score(np.zeros(N), SYMBOLS, np.ones(N + 1)),
    "per-symbol initial score, weight longer":
        lambda o: o.calculate_init_score(np.zeros(N), SYMBOLS, np.ones(N + 1)),
    "per-symbol initial score, weight shorter":
        lambda o: o.calculate_init_score(np.zeros(N), SYMBOLS, np.ones(N - 1)),
    "per-symbol initial score, symbols shorter":
        lambda o: o.calculate_init_score(np.zeros(N), SYMBOLS[:-1], np.ones(N)),
}


@pytest.mark.parametrize("fault", list(LENGTH_FAULTS))
@pytest.mark.parametrize("method", ["analytical", "numerical"])
def test_lengths_that_disagree_with_the_labels_are_refused(fault, method):
    shared = "shared" in fault
    obj = loss.NormalDistributionNLLLoss("normal_nll", method, shared)
    wrong = N + 1 if "longer" in fault else N - 1
    with pytest.raises(ValueError, match=rf"\b{wrong}\b.*\b{N}\b|\b{N}\b.*\b{wrong}\b"):
        LENGTH_FAULTS[fault](obj)


@pytest.mark.parametrize("shared", [True, False])
def test_builtin_initial_score_weight_length(shared):
    obj = loss.BuiltinLoss({"objective": "l1", "alpha": 0.5, "fair_c": 1.0}, shared)
    with pytest.raises(ValueError, match=rf"\b{N + 1}\b.*\b{N}\b"):
        obj.calculate_init_score(np.arange(N, dtype=float), SYMBOLS, np.ones(N + 1))
    with pytest.raises(ValueError, match=rf"\b{N + 1}\b.*\b{N}\b"):
        obj.calculate_loss(np.zeros(N + 1), dataset(np.zeros(N), np.ones(N)))
