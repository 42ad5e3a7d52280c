"""How the losses read their arrays: any memory layout gives the values of a
plain contiguous copy, and every entry point refuses arrays whose lengths
disagree with the labels, naming both lengths."""

import json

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


# ---------------------------------------------------------------- predictions that are no numbers

NOT_NUMBERS = {
    "a text": ("abc", "str 'abc'"),
    "a text of a number": ("1.5", "str '1.5'"),  # a cast would read it as 1.5
    "a list of texts": (["a", "b", "c", "d"], "list ['a', 'b', 'c', 'd']"),
    "bytes": (b"abcd", "bytes b'abcd'"),
    "a complex number": (1 + 2j, "complex (1+2j)"),  # a cast would drop the imaginary part
    "complex numbers": (np.full(4, 1 + 2j), "ndarray of dtype complex128"),
    "texts in an array": (np.array(["1", "2", "3", "4"]), "ndarray of dtype <U1"),
    "a dictionary": ({"a": 1.0}, "dict {'a': 1.0}"),
    "objects that are no numbers": (np.array([1.0, "x", 2.0, 3.0], dtype=object), "ndarray of dtype object"),
}


@pytest.mark.parametrize("value", list(NOT_NUMBERS))
@pytest.mark.parametrize("name", sorted(custom_losses()) + ["builtin"])
def test_predictions_that_are_no_numbers_are_a_type_error_naming_y_pred(name, value):
    given, shown = NOT_NUMBERS[value]
    obj = custom_losses()[name] if name != "builtin" else \
        loss.BuiltinLoss({"objective": "huber", "alpha": 0.5, "fair_c": 1.0}, True)
    calls = [obj.calculate_loss] + ([obj.objective, obj.feval] if name != "builtin" else [])
    for call in calls:
        with pytest.raises(TypeError) as err:
            call(given, dataset(np.zeros(4), np.ones(4)))
        assert str(err.value) == f"y_pred must be an array of real numbers, got {shown}"


def test_predictions_of_numbers_in_other_forms_are_taken():
    obj = custom_losses()["pnl"]
    ds = dataset(np.array([0.1, -0.2, 0.3, 0.0]), np.ones(4))
    expected = obj.feval(np.array([0.5, -1.0, 0.0, 2.0]), ds)
    for given in ([0.5, -1, 0, 2], np.array([0.5, -1.0, 0.0, 2.0], dtype=object), np.array([0.5, -1.0, 0.0, 2.0],
                                                                                             dtype=np.float32)):
        assert obj.feval(given, ds) == expected


# ---------------------------------------------------------------- no rows

# Run in a child: a loss body reading rows that are not there would crash the process.
NO_ROWS = """
import json
import numpy as np
import lightgbm as lgb
from parvane._ext import loss
from support.losses import custom_losses

out = {}
no = np.zeros(0)
for method in ("analytical", "numerical"):
    for shared in (True, False):
        objs = dict(custom_losses(method, shared))
        objs["builtin"] = loss.BuiltinLoss({"objective": "huber", "alpha": 0.5, "fair_c": 1.0}, shared)
        for name, obj in objs.items():
            k = obj.pred_count
            pred = no if k == 1 else np.zeros((0, k), order="F")
            ds = lgb.Dataset(None, label=no)
            row = {"init": repr(obj.calculate_init_score(no, np.array([], dtype=object), None)),
                   "loss": repr(obj.calculate_loss(pred, ds))}
            if name != "builtin":
                grad, hess = obj.objective(pred, ds)
                row["grad"] = [list(grad.shape), list(hess.shape)]
            out[f"{name} {method} {shared}"] = row
print(json.dumps(out))
"""


def test_every_loss_on_no_rows_gives_empty_gradients_and_missing_values():
    from support.processes import run_child

    done = run_child(NO_ROWS)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    for key, row in out.items():
        name, method, shared = key.split()
        if shared == "False":
            assert row["init"] == "{}", key  # one score per symbol, and no symbol
        else:
            assert row["init"].startswith("{'overall': ["), key
        assert row["loss"] == "nan", key
        if name != "builtin":
            k = 2 if name.endswith("nll") else 1
            assert row["grad"] == [[0, k], [0, k]] if k == 2 else [[0], [0]], key
