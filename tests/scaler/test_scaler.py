import json
import math

import numpy as np
import pandas as pd
import pytest

from parvane._ext import scaler
from support.reference import scaler_weight as ref

KEYS = ["name", "vlimits", "qlimits", "is_limits_shared", "inner_scale", "outer_scale"]


def params(**kw):
    p = {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": True,
         "inner_scale": 1.0, "outer_scale": 1.0}
    p.update(kw)
    return p


def long_table(values_by_symbol, columns=("f|a",)):
    """A ("ts", "symbol") table: symbol -> list of rows (each a list of column values)."""
    rows, index = [], []
    for sym, vals in values_by_symbol.items():
        for t, v in enumerate(vals):
            index.append((t, sym))
            rows.append(v if isinstance(v, (list, tuple)) else [v])
    idx = pd.MultiIndex.from_tuples(index, names=["ts", "symbol"])
    return pd.DataFrame(np.array(rows, dtype=float), index=idx, columns=list(columns))


@pytest.fixture
def random_table():
    """Three symbols, NaN runs, a column without values for one symbol, and a
    MultiIndex whose levels still carry a symbol sliced away."""
    rng = np.random.default_rng(7)
    idx = pd.MultiIndex.from_product([np.arange(400), ["ETH", "BTC", "XRP", "SOL"]], names=["ts", "symbol"])
    df = pd.DataFrame(rng.standard_normal((len(idx), 3)) * [1, 10, 100], index=idx,
                      columns=["f|a", "f|b", "f|c"])
    df.iloc[rng.random(len(df)) < 0.1, 0] = np.nan
    df.loc[(slice(None), "XRP"), "f|c"] = np.nan
    df = df[df.index.get_level_values(1) != "SOL"]
    return df.sample(frac=1.0, random_state=3)  # rows in no particular order


# ---------------------------------------------------------------- identity and factory

def test_identity_scaler_returns_its_inputs():
    stats, scaled = scaler.setup_scaler(params(name=None))
    fitted = {"lower": {"overall": {"x": 1}}, "upper": {"overall": {"x": 2}}}
    train, test = pd.Series([1.0]), pd.Series([2.0])
    assert stats(fitted, train) is fitted
    empty = {}
    assert stats(empty, train) is empty
    out = scaled(fitted, train, test)
    assert out[0] is train and out[1] is test


@pytest.mark.parametrize("missing", KEYS)
@pytest.mark.parametrize("name", [None, "clip", "tanh"])
def test_factory_reads_every_key(missing, name):
    p = params(name=name)
    del p[missing]
    with pytest.raises(KeyError) as e:
        scaler.setup_scaler(p)
    assert e.value.args[0] == missing


@pytest.mark.parametrize("name", ["Clip", "TANH", "clip ", "minmax", 1])
def test_factory_rejects_other_names(name):
    with pytest.raises(ValueError) as err:
        scaler.setup_scaler(params(name=name))
    assert str(err.value) == "only support clip and tanh"
    assert err.value.__notes__ == [f'scaler_sub_params["name"] = {name!r}']


S = 'scaler_sub_params["'


@pytest.mark.parametrize("kw, error, words", [
    ({"vlimits": [3, -3]}, ValueError, [S + 'vlimits"] must be [lower, upper] with lower < upper, got [3, -3]']),
    ({"vlimits": [2, 2]}, ValueError, [S + 'vlimits"]', "with lower < upper, got [2, 2]"]),
    ({"vlimits": [-3, 0, 3]}, ValueError, [S + 'vlimits"] must be [lower, upper], got [-3, 0, 3]']),
    ({"vlimits": ["-3", 3]}, TypeError, [S + 'vlimits"][0] must be a number, got \'-3\'']),
    ({"qlimits": [0.99, 0.01]}, ValueError,
     [S + 'qlimits"] must be quantile levels [lower, upper] with lower <= upper, got [0.99, 0.01]']),
    ({"qlimits": 1.5}, TypeError, [S + 'qlimits"] must be quantile levels [lower, upper], got 1.5']),
    ({"qlimits": [0, 2]}, ValueError, [S + 'qlimits"][1] must be a quantile level in [0, 1], got 2']),
    ({"name": "tanh", "inner_scale": 0}, ValueError, [S + 'inner_scale"] must be a number other than 0, got 0']),
    ({"name": "tanh", "outer_scale": "1"}, TypeError, [S + 'outer_scale"] must be a number, got \'1\'']),
    ({"is_limits_shared": "no"}, TypeError, [S + 'is_limits_shared"] must be a flag (True or False), got \'no\'']),
    # numbers that are not finite: a tanh of an infinite scale is NaN on half the rows
    ({"name": "tanh", "inner_scale": -math.inf}, ValueError, [S + 'inner_scale"] must be a finite number, got -inf']),
    ({"name": "tanh", "outer_scale": math.nan}, ValueError, [S + 'outer_scale"] must be a number, got nan']),
    ({"vlimits": [-math.inf, 3]}, ValueError, [S + 'vlimits"][0] must be a finite number, got -inf']),
    ({"qlimits": [math.nan, 0.9]}, ValueError, [S + 'qlimits"][0] must be a quantile level in [0, 1], got nan']),
])
def test_bad_parameters_name_the_key_and_the_value(kw, error, words):
    with pytest.raises(error) as err:
        scaler.setup_scaler(params(**kw))
    for w in words:
        assert w in str(err.value)


@pytest.mark.parametrize("kw", [
    {"name": None, "vlimits": "any", "qlimits": None, "inner_scale": None},  # the identity reads none of them
    {"name": "clip", "vlimits": [-1, 1], "qlimits": "unused", "outer_scale": None},
])
def test_values_a_scaler_does_not_use_are_not_checked(kw):
    scaler.setup_scaler(params(**kw))


@pytest.mark.parametrize("name, cls", [("", scaler.Scaler), (False, scaler.Scaler),
                                       ("clip", scaler.ClipScaler), ("tanh", scaler.TanhScaler)])
def test_factory_builds_one_object_per_call(name, cls):
    p = params(name=name, vlimits=[-1, 2], inner_scale=3, outer_scale=4)
    before = dict(p)
    stats, scaled = scaler.setup_scaler(p)
    assert p == before
    assert type(stats.__self__) is cls and stats.__self__ is scaled.__self__
    if cls is scaler.TanhScaler:
        obj = stats.__self__
        assert (obj.vlimits, obj.qlimits, obj.is_limits_shared, obj.inner_scale, obj.outer_scale) == \
            ([-1, 2], [0.01, 0.99], True, 3, 4)


def test_classes_are_subclassable_and_deep_copyable():
    import copy

    class Doubled(scaler.ClipScaler):
        def transform_data(self, scaler_stats_dict, data):
            return super().transform_data(scaler_stats_dict, data) * 2

    df = long_table({"A": [0.0, 5.0]})
    obj = copy.deepcopy(Doubled([0, 1], None, True))
    stats = obj.calculate_scaler_stats_dict({}, df)
    train, test = obj.calculate_scaled_data(stats, df, df)
    assert list(train["f|a"]) == [0.0, 2.0] and list(test["f|a"]) == [0.0, 2.0]


# ---------------------------------------------------------------- fitting

@pytest.mark.parametrize("n, expected", [(101, (1.0, 99.0)), (100, (0.0, 99.0))])
def test_quantile_limits_are_observed_values(n, expected):
    df = long_table({"A": list(range(n))})
    s = scaler.ClipScaler(None, [0.01, 0.99], True).calculate_scaler_stats_dict({}, df)
    assert (s["lower"]["overall"]["f|a"], s["upper"]["overall"]["f|a"]) == expected


def test_constant_limits_keep_numbers_and_list_symbols_ascending():
    df = long_table({"B": [1.0, 2.0], "A": [3.0]}, columns=["f|x"])
    s = scaler.TanhScaler([-3, 2.5], "not read", False, 1, 1).calculate_scaler_stats_dict({}, df)
    assert s == {"lower": {"A": {"f|x": -3}, "B": {"f|x": -3}}, "upper": {"A": {"f|x": 2.5}, "B": {"f|x": 2.5}}}
    assert list(s["lower"]) == ["A", "B"] and type(s["lower"]["A"]["f|x"]) is int


def test_fitted_dictionary_is_returned_unread():
    fitted = {"lower": {"overall": {"other": 1}}, "upper": {"overall": {"other": 2}}}
    assert scaler.ClipScaler(None, None, True).calculate_scaler_stats_dict(fitted, "not data") is fitted


def test_single_symbol_gives_the_same_numbers_shared_and_per_symbol():
    df = long_table({"A": [3.0, -1.0, 7.0, 2.0, 5.0]})
    shared = scaler.ClipScaler(None, [0.3, 0.6], True).calculate_scaler_stats_dict({}, df)
    per = scaler.ClipScaler(None, [0.3, 0.6], False).calculate_scaler_stats_dict({}, df)
    assert shared["lower"]["overall"] == per["lower"]["A"] and shared["upper"]["overall"] == per["upper"]["A"]
    assert per["lower"]["A"]["f|a"] == 2.0 and per["upper"]["A"]["f|a"] == 5.0


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("q", [[0.0, 1.0], [0.01, 0.99], [0.07, 0.93], [0.25, 0.5]])
def test_fit_matches_the_table_library(random_table, shared, q):
    got = scaler.ClipScaler(None, q, shared).calculate_scaler_stats_dict({}, random_table)
    want = ref.scaler_stats(random_table, None, q, shared)
    assert list(got) == ["lower", "upper"]
    for key in ("lower", "upper"):
        assert list(got[key]) == list(want[key])
        for row in want[key]:
            assert list(got[key][row]) == list(want[key][row])
            np.testing.assert_array_equal(list(got[key][row].values()), list(want[key][row].values()))
    if not shared:
        assert all(math.isnan(v) for k in ("lower", "upper") for v in [got[k]["XRP"]["f|c"]])


@pytest.mark.parametrize("q", [None, [0.5], [-0.1, 0.9], [0.1, 1.5]])
def test_unusable_levels_fail(random_table, q):
    with pytest.raises((TypeError, IndexError, ValueError)):
        scaler.ClipScaler(None, q, True).calculate_scaler_stats_dict({}, random_table)


def test_fit_needs_the_symbol_level():
    df = pd.DataFrame({"f|a": [1.0, 2.0]})
    with pytest.raises(ValueError, match="symbol"):
        scaler.ClipScaler(None, [0, 1], True).calculate_scaler_stats_dict({}, df)


# ---------------------------------------------------------------- lookup and transforms

@pytest.mark.parametrize("kind", ["clip", "tanh"])
@pytest.mark.parametrize("shared", [True, False])
def test_transforms_match_the_transcription_after_json(random_table, kind, shared):
    cls = scaler.ClipScaler if kind == "clip" else scaler.TanhScaler
    args = (None, [0.05, 0.9], shared) + (() if kind == "clip" else (0.7, 2.0))
    obj = cls(*args)
    train = random_table.iloc[: len(random_table) // 2]
    test = random_table.iloc[len(random_table) // 2:]
    stats = json.loads(json.dumps(obj.calculate_scaler_stats_dict({}, train)).replace("NaN", "null"))
    got_train, got_test = obj.calculate_scaled_data(stats, train, test)
    for got, raw in ((got_train, train), (got_test, test)):
        want = ref.transform(stats, raw, kind, 0.7, 2.0)
        assert got.index.equals(raw.index) and list(got.columns) == list(raw.columns)
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-13, atol=0)


def test_prepare_lower_and_upper_keeps_its_contract(random_table):
    stats = scaler.ClipScaler(None, [0.1, 0.9], False).calculate_scaler_stats_dict({}, random_table)
    lo, hi = scaler.LowerUpperScaler.prepare_lower_and_upper(stats, random_table)
    want_lo, want_hi = ref.lower_and_upper(stats, random_table)
    np.testing.assert_array_equal(lo, want_lo)
    np.testing.assert_array_equal(hi, want_hi)
    # columns in the order they first appear over the rows
    odd = {"lower": {"overall": {"b": 1.0}, "x": {"a": 2.0, "b": 3.0}}, "upper": {"overall": {"a": 5.0}}}
    lo, hi = scaler.LowerUpperScaler.prepare_lower_and_upper(odd, random_table.iloc[:2])
    np.testing.assert_array_equal(lo, [[1.0, np.nan]] * 2)
    assert hi.shape == (2, 1)
    lo, hi = scaler.LowerUpperScaler.prepare_lower_and_upper(stats, random_table.iloc[:0])
    assert lo.shape == (0, 3) and hi.shape == (0, 3)


def series(values, symbols=None, name="ret-60"):
    symbols = symbols or ["A"] * len(values)
    idx = pd.MultiIndex.from_arrays([np.arange(len(values)), symbols], names=["ts", "symbol"])
    return pd.Series(values, index=idx, name=name, dtype=float)


def limits(lo, hi, row="overall", col="ret-60"):
    return {"lower": {row: {col: lo}}, "upper": {row: {col: hi}}}


T1 = math.tanh(1.0)


@pytest.mark.parametrize("obj, stats, values, expected", [
    (scaler.ClipScaler(None, None, True), limits(-3, 3), [-5, -3, 0.5, 4, np.nan], [-3, -3, 0.5, 3, np.nan]),
    (scaler.ClipScaler(None, None, True), limits(2, -2), [-5, 0, 5, np.nan], [-2, -2, -2, np.nan]),
    (scaler.ClipScaler(None, None, True), limits(None, 1), [-5, 5], [-5, 1]),
    (scaler.TanhScaler(None, None, True, 1, 1), limits(-2, 2), [0, 4, -4], [0, T1, -T1]),
    (scaler.TanhScaler(None, None, True, 1, 3), limits(1, 1), [2, -2, 0], [3, -3, np.nan]),
    (scaler.TanhScaler(None, None, True, 1, 1), limits(2, -2), [4, -4], [-T1, T1]),
    (scaler.TanhScaler(None, None, True, 1, 1), limits(None, 2), [4, 0], [np.nan, np.nan]),
])
def test_transform_cases(obj, stats, values, expected):
    s = series(values)
    out = obj.transform_data(stats, s)
    assert isinstance(out, pd.Series) and out.name == "ret-60" and out.index.equals(s.index)
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-15)


def test_tanh_holds_across_the_whole_range():
    # width 1, inner and outer 1: the transform is tanh itself, here over
    # zeros, subnormals, small and large values, where it reaches 1, and the
    # non-finite values, next to the C library's
    x = np.array([0.0, -0.0, 5e-324, -1e-300, 1e-9, 0.1733, 0.17329, 0.3466, 0.34658, 0.7, -3.5, 19.06, 21.99,
                  22.0, 40.0, 1e308, np.inf, -np.inf, np.nan])
    out = scaler.TanhScaler(None, None, True, 1, 1).transform_data(limits(-0.5, 0.5), series(x)).to_numpy()
    np.testing.assert_allclose(out, [math.tanh(v) for v in x], rtol=1e-15, atol=0)
    assert np.array_equal(np.signbit(out), np.signbit(x))
    grid = np.linspace(-25, 25, 200_001)
    out = scaler.TanhScaler(None, None, True, 1, 1).transform_data(limits(-0.5, 0.5), series(grid)).to_numpy()
    np.testing.assert_allclose(out, np.tanh(grid), rtol=2e-15, atol=0)


@pytest.mark.parametrize("data", [series([]), series([]).to_frame(), series([1.0]).to_frame()])
def test_transform_keeps_the_form_of_its_data(data):
    out = scaler.ClipScaler(None, None, True).transform_data(limits(0, 0.5), data)
    assert type(out) is type(data) and out.index.equals(data.index)
    if isinstance(data, pd.DataFrame):
        assert list(out.columns) == list(data.columns)


def test_shared_limits_serve_unseen_symbols_and_per_symbol_limits_do_not():
    s = series([5.0, -5.0], symbols=["NEW", "A"])
    out = scaler.ClipScaler(None, None, True).transform_data(limits(-1, 1), s)
    assert list(out) == [1.0, -1.0]
    with pytest.raises(KeyError, match="NEW"):
        scaler.ClipScaler(None, None, False).transform_data(limits(-1, 1, row="A"), s)


def by_symbol(lower, upper):
    return {"lower": {"A": lower, "B": dict(lower)}, "upper": {"A": upper, "B": dict(upper)}}


@pytest.mark.parametrize("stats, error, words", [
    ({"upper": {"overall": {"ret-60": 1}}}, KeyError, "lower"),
    ({"lower": {"overall": {"a": 1, "b": 2}}, "upper": {"overall": {"a": 1, "b": 2}}}, ValueError,
     """the scaler statistics' ["lower"]['overall'] holds a limit of the column 'a', which the data does not have"""),
    # matched by name: a renamed column, or a row (per symbol too) without the column, is no limit of it
    (limits(-1, 1, col="ret-300"), ValueError, "holds a limit of the column 'ret-300', which the data does not have"),
    (by_symbol({"ret-60": -1}, {"ret-60": 1, "ret-300": 1}), ValueError,
     """["upper"]['A'] holds a limit of the column 'ret-300'"""),
    ({"lower": {"A": {"ret-60": -1}, "B": {}}, "upper": {"A": {"ret-60": 1}, "B": {"ret-60": 1}}}, ValueError,
     """the scaler statistics' ["lower"]['B'] holds no limit of the data's column 'ret-60'"""),
])
def test_transform_refuses_unusable_statistics(stats, error, words):
    with pytest.raises(error) as err:
        scaler.ClipScaler(None, None, False).transform_data(stats, series([1.0, 2.0], symbols=["A", "B"]))
    assert words in str(err.value)


@pytest.mark.parametrize("kind", ["clip", "tanh"])
@pytest.mark.parametrize("shared", [True, False])
def test_limits_are_applied_by_column_name_in_any_key_order(random_table, kind, shared):
    # the same mapping with its keys in another order (a file edited by hand or re-serialised with sorted
    # keys) scales every column by its own limits: the result is the same to the bit
    obj = scaler.ClipScaler(None, [0.05, 0.9], shared) if kind == "clip" else \
        scaler.TanhScaler(None, [0.05, 0.9], shared, 0.7, 2.0)
    stats = obj.calculate_scaler_stats_dict({}, random_table)
    turned = {side: {row: dict(reversed(cells.items())) for row, cells in reversed(stats[side].items())}
              for side in ("upper", "lower")}
    assert [list(c) for c in turned["lower"].values()] != [list(c) for c in stats["lower"].values()]
    want = obj.transform_data(stats, random_table)
    np.testing.assert_array_equal(obj.transform_data(turned, random_table).to_numpy(), want.to_numpy())
    # and the table's columns in another order take their own limits too
    columns = list(reversed(random_table.columns))
    np.testing.assert_array_equal(obj.transform_data(turned, random_table[columns]).to_numpy(),
                                  want[columns].to_numpy())


# ---------------------------------------------------------------- a training set without rows

# Run in a child: scaling with the statistics of no rows once read limits that were never there.
EMPTY_FIT = """
import json, sys
import numpy as np, pandas as pd
from parvane._ext import scaler
name, shared, kind = sys.argv[1], sys.argv[2] == "True", sys.argv[3]
idx = pd.MultiIndex.from_tuples([(1, "A"), (1, "B"), (2, "A")], names=["ts", "symbol"])
full = pd.DataFrame({"f|a": [1.0, -2.0, 3.0], "f|b": [4.0, 5.0, -6.0]}, index=idx)
if kind == "series":
    full = full["f|a"]
empty = full.iloc[:0]
stats, scaled = scaler.setup_scaler({"name": name, "vlimits": None, "qlimits": [0.01, 0.99],
                                     "is_limits_shared": shared, "inner_scale": 1.0, "outer_scale": 1.0})
fitted = stats({}, empty)
train, test = scaled(fitted, empty, empty)
out = {"stats": repr(fitted), "empty": [len(train), len(test), type(train).__name__]}
try:
    out["test"] = np.asarray(scaled(fitted, empty, full)[1], dtype=float).ravel(order="F").tolist()
except KeyError as err:
    out["test"] = str(err)
print(json.dumps(out))
"""


@pytest.mark.parametrize("kind", ["frame", "series"])
@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("name", ["clip", "tanh"])
def test_statistics_of_no_rows_are_missing_and_scale_without_a_crash(name, shared, kind):
    from support.processes import run_child

    done = run_child(EMPTY_FIT, name, shared, kind)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["empty"] == [0, 0, "DataFrame" if kind == "frame" else "Series"]
    columns = ["f|a", "f|b"] if kind == "frame" else ["f|a"]
    if shared:  # the table library's quantile of no values: NaN, which bounds nothing
        limits = "{'overall': {" + ", ".join(f"{c!r}: nan" for c in columns) + "}}"
        assert out["stats"] == f"{{'lower': {limits}, 'upper': {limits}}}"
        values = [1.0, -2.0, 3.0, 4.0, 5.0, -6.0][:3 * len(columns)]
        if name == "clip":
            assert out["test"] == values
        else:
            assert len(out["test"]) == len(values) and all(math.isnan(v) for v in out["test"])
    else:  # no symbol had a row: no limits, and data of symbols is refused by name
        assert out["stats"] == "{'lower': {}, 'upper': {}}"
        assert "no scaler limits for the symbols ['A', 'B']" in out["test"]
        assert "hold no limits at all" in out["test"]
