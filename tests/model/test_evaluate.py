"""Descriptive statistics against pandas, per-symbol slices, predictions with
initial scores and the scores of a series."""

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

from parvane._ext import model
from support.reference.model import describe, scores

# the pandas oracle warns about infinities and empty series; the values are what count
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

PCTS = [0.01, 0.05, 0.1, 0.9, 0.95, 0.99]


def same(a, b):
    """Equal dictionaries, key order included; None only where None."""
    assert list(a) == list(b)
    for k in a:
        assert (a[k] is None) == (b[k] is None), k
        if a[k] is not None:
            assert a[k] == b[k], (k, a[k], b[k])


def random_series(rng):
    n = int(rng.integers(0, 2500))
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-4, 7) + rng.integers(-3, 3)
    if n and rng.random() < 0.7:
        x[rng.random(n) < rng.random() * 0.6] = np.nan
    if n > 10 and rng.random() < 0.2:
        x[rng.integers(0, n, 3)] = rng.choice([np.inf, -np.inf], 3)
    return pd.Series(x)


@pytest.mark.parametrize("seed", range(4))
def test_descriptive_stats_equal_pandas_on_random_series(seed):
    rng = np.random.default_rng(seed)
    for _ in range(60):
        s = random_series(rng)
        pcts = [[0.25], PCTS, [0.01, 0.025, 0.05, 0.5], [0.0, 1.0, 0.333]][int(rng.integers(0, 4))]
        same(model.calculate_descriptive_stats(s, pcts), describe(s, pcts))


@pytest.mark.parametrize(
    "values",
    [
        [],
        [2.5],
        [1.0, 2.0],
        [1.0, 2.0, 4.0],
        [3.0] * 6,
        [np.nan, np.nan],
        [1.0, np.nan, 1.0, 2.0],
        [0.1] * 9 + [0.1 + 1e-9],
        [1e300, -1e300, 1.0, 2.0, 5.0],
        [np.inf, 1.0, 2.0, 3.0],
    ],
)
def test_descriptive_stats_edge_cases(values):
    s = pd.Series(values, dtype=float)
    got = model.calculate_descriptive_stats(s, PCTS)
    same(got, describe(s, PCTS))
    assert got["count"] == float(np.count_nonzero(~np.isnan(s.to_numpy())))


@pytest.mark.parametrize(
    "pcts, keys",
    [
        (PCTS, ["1%", "5%", "10%", "50%", "90%", "95%", "99%"]),
        ([0.01, 0.025, 0.05, 0.5], ["1%", "2.5%", "5%", "50%"]),
        ([0.5], ["50%"]),
    ],
)
def test_percentile_keys(pcts, keys):
    got = model.calculate_descriptive_stats(pd.Series([1.0, 2.0, 3.0]), pcts)
    assert list(got) == ["count", "mean", "std", "min"] + keys + ["max", "skew", "kurt"]


@pytest.mark.parametrize("pcts", [[0.5, 0.5], [1.5], [-0.1]])
def test_percentiles_pandas_refuses(pcts):
    with pytest.raises(ValueError):
        model.calculate_descriptive_stats(pd.Series([1.0]), pcts)


# ---- slices ----------------------------------------------------------------


def sample_frame():
    idx = pd.MultiIndex.from_tuples(
        [(10, "A"), (10, "B"), (20, "A"), (20, "C"), (30, "A")], names=["ts", "symbol"]
    )
    return pd.DataFrame({"y_true": [1.0, 2, 3, 4, 5], "y_pred": [0.5, 1, 1.5, 2, 2.5]}, index=idx)


def test_slices_keep_the_form_of_the_input():
    df = sample_frame()
    s = model.slice_symbol_data(df["y_true"], "A")
    assert isinstance(s, pd.Series) and s.name == "y_true"
    assert s.index.tolist() == [(10, "A"), (20, "A"), (30, "A")] and s.tolist() == [1.0, 3.0, 5.0]
    one = model.slice_symbol_data(df["y_true"], "B")
    assert isinstance(one, pd.Series) and one.tolist() == [2.0]
    table = model.slice_symbol_data(df, "C")
    assert isinstance(table, pd.DataFrame) and list(table.columns) == ["y_true", "y_pred"] and len(table) == 1
    unnamed = model.slice_symbol_data(pd.Series([1.0, 2.0], index=df.index[:2]), "B")
    assert unnamed.name == 0 and unnamed.tolist() == [2.0]


def test_slices_of_empty_inputs_and_missing_symbols():
    df = sample_frame()
    empty = df.iloc[:0]
    got = model.slice_symbol_data(empty, "Z")
    assert got is not empty and got.equals(empty)
    for symbol in ["Z", "overall"]:
        with pytest.raises(KeyError, match=symbol):
            model.slice_symbol_data(df, symbol)
    unused = df[df.index.get_level_values(1) != "B"]
    with pytest.raises(KeyError, match="B"):
        model.slice_symbol_data(unused["y_true"], "B")


# ---- predictions -----------------------------------------------------------


def two_output_objective(preds, data):
    y = data.get_label()
    grad = np.column_stack([preds[:, 0] - y, preds[:, 1] + 0.5])
    return grad, np.ones_like(grad)


@pytest.fixture(scope="module")
def boosters():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((200, 2))
    y = X[:, 0] + 0.1 * rng.standard_normal(200)
    base = {"num_leaves": 4, "min_data_in_leaf": 10, "verbose": -1, "num_threads": 1}
    one = lgb.train({**base, "objective": "regression"}, lgb.Dataset(X, y), num_boost_round=4)
    two = lgb.train({**base, "objective": two_output_objective, "num_class": 2}, lgb.Dataset(X, y), num_boost_round=4)
    return one, two


def features(symbols):
    idx = pd.MultiIndex.from_arrays([np.arange(len(symbols)) * 10, symbols], names=["ts", "symbol"])
    rng = np.random.default_rng(len(symbols))
    return pd.DataFrame(rng.standard_normal((len(symbols), 2)), index=idx, columns=["a|x", "a|y"])


def signals(raw):
    return np.array(raw, copy=True)


@pytest.mark.parametrize(
    "init, symbols, added",
    [
        ({"overall": [0.5]}, ["A", "B", "A"], [0.5, 0.5, 0.5]),
        ({"A": [1.0], "B": [2.0]}, ["A", "B", "A"], [1.0, 2.0, 1.0]),
        ({"A": [1.0], "B": [2.0]}, ["B"], [2.0]),
        ({"A": [1.0], "overall": [-1.0]}, ["B", "A"], [-1.0, -1.0]),
    ],
)
def test_predictions_add_initial_scores(boosters, init, symbols, added):
    X = features(symbols)
    raw, preds = model.calculate_predictions(boosters[0], init, X, 2, signals)
    np.testing.assert_array_equal(raw, boosters[0].predict(X, num_iteration=2) + np.array(added))
    assert raw.shape == (len(symbols),)
    assert list(preds.columns) == [0] and preds.index.equals(X.index)
    np.testing.assert_array_equal(preds[0].to_numpy(), raw)


def test_predictions_of_two_outputs(boosters):
    X = features(["A", "B", "A"])
    raw, preds = model.calculate_predictions(boosters[1], {"A": [1.0, 10.0], "B": [2.0, 20.0]}, X, 0, signals)
    expected = boosters[1].predict(X) + np.array([[1.0, 10.0], [2.0, 20.0], [1.0, 10.0]])
    np.testing.assert_array_equal(raw, expected)
    assert list(preds.columns) == [0, 1]
    raw, _ = model.calculate_predictions(boosters[1], {"overall": [1.0, 10.0]}, X.iloc[:1], 0, signals)
    np.testing.assert_array_equal(raw, boosters[1].predict(X.iloc[:1]) + np.array([1.0, 10.0]))


def test_predictions_of_empty_tables_and_unknown_symbols(boosters):
    X = features(["A", "B"])
    for booster, shape in [(boosters[0], (0,)), (boosters[1], (0, 2))]:
        raw, preds = model.calculate_predictions(booster, {"Z": [1.0]}, X.iloc[:0], 0, signals)
        assert raw.shape == shape and len(preds) == 0 and preds.index.equals(X.index[:0])
    with pytest.raises(KeyError, match="B"):
        model.calculate_predictions(boosters[0], {"A": [1.0]}, X, 0, signals)


# ---- scores ----------------------------------------------------------------


def mean_square_loss(y_pred, dataset):
    return float(np.average((y_pred - dataset.get_label()) ** 2, weights=dataset.get_weight()))


def test_scores_example_and_empty():
    got = model.calculate_scores(np.array([1.0, 2, 3]), np.array([1.0, 2, 5]), None, None, False)
    assert list(got) == ["corr", "cos"]
    assert got["corr"] == pytest.approx(0.9607689228305226, rel=1e-14)
    assert got["cos"] == pytest.approx(0.9759000729485332, rel=1e-14)
    full = model.calculate_scores(np.array([1.0, 2, 3]), np.array([1.0, 2, 5]), np.array([1.0, 2, 5]), mean_square_loss)
    assert list(full) == ["loss", "mse", "mae", "corr", "cos"]
    assert full["mse"] == 4 / 3 and full["mae"] == 2 / 3 and full["loss"] == pytest.approx(4 / 3)
    assert model.calculate_scores(np.array([]), np.array([]), None, None) == dict.fromkeys(
        ["loss", "mse", "mae", "corr", "cos"]
    )
    assert model.calculate_scores(np.array([]), np.array([]), None, None, is_prediction=False) == {"corr": None, "cos": None}


@pytest.mark.parametrize("seed", range(3))
def test_scores_against_numpy(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5000))
    t = rng.standard_normal(n) * 3
    p = 0.5 * t + rng.standard_normal(n)
    got = model.calculate_scores(t, p, p, mean_square_loss)
    want = scores(t, p, p, mean_square_loss)
    assert got["mse"] == want["mse"] and got["mae"] == want["mae"] and got["loss"] == want["loss"]
    # NumPy leaves these sums to BLAS, whose order of additions is its own
    assert got["corr"] == pytest.approx(want["corr"], rel=1e-12)
    assert got["cos"] == pytest.approx(want["cos"], rel=1e-12)


def test_degenerate_scores_are_nan():
    got = model.calculate_scores(np.array([1.0, 2.0, 3.0]), np.zeros(3), None, None, False)
    assert np.isnan(got["corr"]) and np.isnan(got["cos"])
    got = model.calculate_scores(np.array([1.0]), np.array([2.0]), np.array([2.0]), mean_square_loss)
    assert np.isnan(got["corr"]) and got["mse"] == 1.0 and got["cos"] == 1.0


@pytest.mark.parametrize("argument", ["y_true", "y_pred", "y_preds_raw"])
@pytest.mark.parametrize("value, shown", [
    ("abc", "str 'abc'"), (["1", "2", "3"], "list ['1', '2', '3']"), (b"abc", "bytes b'abc'"),
    (1 + 2j, "complex (1+2j)"), (np.array([1, 2, 3], dtype=complex), "ndarray of dtype complex128"),
])
def test_scores_of_values_that_are_no_numbers_are_a_type_error_naming_the_argument(argument, value, shown):
    given = dict(y_true=np.array([1.0, 2, 3]), y_pred=np.array([1.0, 2, 5]), y_preds_raw=np.array([1.0, 2, 5]))
    given[argument] = value
    with pytest.raises(TypeError) as err:
        model.calculate_scores(given["y_true"], given["y_pred"], given["y_preds_raw"], mean_square_loss)
    assert str(err.value) == f"{argument} must be an array of real numbers, got {shown}"
