"""Hostile arguments at the doors: a mapping whose items() gives no pairs and a request that is no mapping,
merge steps and signs at the ends of their integers or read differently each time, real numbers of every kind
as signs, family names holding NUL, tables without rows and values whose text is cut short. Each gives a result
(the pandas transcription's, or that of the same call with a plain value, where one applies) or an error that
names the argument, never a crash, a kill or a library's text."""

import collections.abc
import os
import re
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
for sub in ("feature", "label"):
    if os.path.join(TESTS, sub) not in sys.path:
        sys.path.insert(0, os.path.join(TESTS, sub))

from feature_tables import DAY0, INTERVAL, make_index, random_table  # noqa: E402
from label_tables import random_basic_features, return_params  # noqa: E402
from parvane._ext import feature, label, model  # noqa: E402
from support.cgroups import own_memory_group  # noqa: E402
from support.reference import feature as ref  # noqa: E402

RSC = feature.RollingStatisticsCalculator
RNG = np.random.default_rng(1)
PAIRS = "must be a dictionary whose items\\(\\) gives \\(key, value\\) pairs"


class Hostile(collections.abc.Mapping):
    """A mapping whose items() is its own: `give` makes each item of a (key, value) pair, or replaces the
    whole answer."""

    def __init__(self, entries, give):
        self.entries, self.give = entries, give

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)

    def items(self):
        return self.give(self.entries)


ITEMS = {
    "lists": lambda d: [[k, v] for k, v in d.items()],
    "1-tuples": lambda d: [(k,) for k in d],
    "3-tuples": lambda d: [(k, v, None) for k, v in d.items()],
    "not iterable": lambda d: 5,
    "raising": lambda d: (_ for _ in ()).throw(RuntimeError("items() failed")),
}


def feature_params(**change):
    params = {"features": {"ohlcv": [[1, 60, "Binance_LinearSwap"]]}, "selector": {"method": "", "patterns": []},
              "is_validating": False, "date": "20240102"}
    return dict(params, **change)


MAPPING_DOORS = {
    "feature_params": lambda give: feature.add_features({}, {}, Hostile(feature_params(), give)),
    'feature_params["selector"]': lambda give: feature.add_features(
        {}, {}, feature_params(selector=Hostile({"method": "", "patterns": []}, give))),
    "features": lambda give: feature.FeatureCalculator.get_merge_steps(Hostile({"volatility": [[3, 30]]}, give)),
}


def no_items_error(value):
    """What the interpreter raises for `value.items()` on a value without items."""
    try:
        value.items()
    except AttributeError as e:
        return str(e)
    raise AssertionError(f"{value!r} has items")


# the Parts' words: "A request that is not a mapping raises an attribute error (it has no items)"
NOT_MAPPINGS = {
    "get_merge_steps": lambda request: feature.FeatureCalculator.get_merge_steps(request),
    "process_features": lambda request: feature.PYFeatureCalculator().process_features(
        {}, request, {"method": "", "patterns": []}),
}


class Changing:
    """A merge step whose __index__ gives `first` at its first reading and `then` at every later one."""

    def __init__(self, first, then):
        self.first, self.then, self.readings = first, then, 0

    def __index__(self):
        self.readings += 1
        return self.first if self.readings == 1 else self.then


def changing_step_case(stat, how, first, then):
    df, cdf, ref_df, ref_cdf = (random_table(np.random.default_rng(4), make_index(30)) for _ in range(4))

    def run(m):
        if how == "merged":
            return feature.MergedIntervalFeatureCalculator(stat, m).calculate(cdf)
        calc = RSC(stat, m, 3, True)
        if how == "derived":
            return calc.calculate_derived_statistics(df, ref_df, cdf, ref_cdf)
        return calc.calculate(df, cdf, ref_df, ref_cdf)

    # the truth: the same call with the first reading as a plain int
    try:
        want = run(first)
    except Exception as e:  # noqa: BLE001 - whatever the twin raises, the hostile step raises the same
        want = e
    step = Changing(first, then)
    if isinstance(want, Exception):
        with pytest.raises(type(want), match="^" + re.escape(str(want)) + "$"):
            run(step)
    else:
        np.testing.assert_array_equal(stacked(run(step)), stacked(want))
    assert step.readings == 1


def nul_family_case(family):
    calc = feature.PYFeatureCalculator()
    # the truth: the interpreter's own lookup of the whole name
    with pytest.raises(AttributeError) as twin:
        getattr(calc, "add_" + family + "_features")
    with pytest.raises(AttributeError) as err:
        calc.process_features({}, {family: [[1, 60, "Binance_LinearSwap"]]}, {"method": "", "patterns": []})
    assert str(err.value) == str(twin.value)


def first_bar_end_exact(index, m, interval=INTERVAL):
    """The transcription's start index in integer arithmetic (its float one rounds a merge step past 2^53)."""
    return m - ((int(index[0]) // (interval * 10**9) - 1) % m + 1)


def stacked(result):
    return np.concatenate([t.to_numpy() for t in (result if isinstance(result, tuple) else (result,))])


def merge_step_case(stat, m, first_count, monkeypatch):
    rng = np.random.default_rng(3)
    df, cdf, ref_df, ref_cdf = (random_table(rng, make_index(60, first_count=first_count)) for _ in range(4))
    refs = (ref_df, ref_cdf) if stat in ("lr", "corr") else ()
    got = RSC(stat, m, 1, True).calculate(df, cdf, *refs)
    monkeypatch.setattr(ref, "start_idx", first_bar_end_exact)
    want = ref.calculate(stat, df, cdf, *refs, m=m, r=1, interpolate=True)
    np.testing.assert_array_equal(stacked(got), stacked(want))


def sign_case(sign, finds):
    values = np.array([1.0, 3.0, 3.0, 2.0])
    expected = {"maxima": [0, 1, 1, 2], "minima": [0, 0, 1, 3]}[finds]
    assert RSC.find_rolling_extreme_position(values, 2, 1, sign).tolist() == expected


def barrier_case(columns, constants):
    constants.DUMP_TIME_INTERVAL = 600
    out = {}
    for kind in ("barrier", "range"):
        fmap = {k: v.iloc[:0, :columns] for k, v in random_basic_features(3, n_symbols=3).items()}
        params = return_params(return_type=kind, pred_horizons=[1200], n_multi=1, multi_limits=[1, 1])
        out[kind] = label.calculate_return(fmap, {}, params)[0]
    assert list(out["barrier"]) == list(out["range"])
    for key, table in out["barrier"].items():
        assert table.shape == out["range"][key].shape and table.dtypes.equals(out["range"][key].dtypes), key


def cut_case(argument, character, padding):
    value = "a" * padding + character * 40
    given = dict(y_true=np.array([1.0, 2, 3]), y_pred=np.array([1.0, 2, 5]))
    given[argument] = value
    with pytest.raises(TypeError) as err:
        model.calculate_scores(given["y_true"], given["y_pred"], None, None, False)
    # at most 57 bytes of the repr, whole characters only, then "..."
    shown = repr(value).encode()[:57].decode(errors="ignore") + "..."
    assert str(err.value) == f"{argument} must be an array of real numbers, got str {shown}"


CASES = (
    [pytest.param(lambda mp, c, door=door, give=give: MAPPING_DOORS[door](ITEMS[give]),
                  (TypeError, "^" + re.escape(door) + " " + PAIRS, give == "raising"), id=f"{door}-{give}")
     for door in MAPPING_DOORS for give in ITEMS]
    # past 2^53 a float merge step rounds; near 2^63 the first bar end overflowed for stamps at or before the
    # epoch, and the interpolated mean sized a table by the merge step whatever the rows
    + [pytest.param(lambda mp, c, stat=stat, m=m, first=first: merge_step_case(stat, m, first, mp), None,
                    id=f"{stat}-merge-{m}-count-{first}")
       for stat in ("mean", "std", "lr", "corr") for m in (2**32, 2**60, 2**63 - 1)
       for first in (DAY0 // INTERVAL + 1, 0, -5)]
    + [pytest.param(lambda mp, c, m=m: RSC("mean", m, 3, True).calculate(random_table(RNG, make_index(60))),
                    (OverflowError, f"merge_step = {m}: .* fits a 64-bit integer", False), id=f"mean-merge-{m}")
       for m in (2**63, 2**64)]
    + [pytest.param(lambda mp, c, sign=sign, finds=finds: sign_case(sign, finds), None, id=f"sign-{sign!r}")
       for sign, finds in [(1, "maxima"), (2**31, "maxima"), (2**32, "maxima"), (2**100, "maxima"), (0.5, "maxima"),
                           (-1, "minima"), (-2**31 - 1, "minima"), (-2**64, "minima"), (-0.5, "minima"),
                           # any real number counts by its sign, as -0.5 does
                           (Fraction(-1, 2), "minima"), (Fraction(1, 2), "maxima"), (Decimal("-0.5"), "minima"),
                           (Decimal("0.5"), "maxima"), (np.float32(-0.5), "minima")]]
    + [pytest.param(lambda mp, c, door=door: NOT_MAPPINGS[door]([["volatility", [[3, 30]]]]),
                    (AttributeError, "^" + re.escape(no_items_error([])) + "\nfeatures must be a dictionary", False),
                    id=f"{door}-of-a-list")
       for door in NOT_MAPPINGS]
    # a step read once: its first reading is the call's (a step below 1 once wrote before the gathered rows'
    # buffer, or walked them without end)
    + [pytest.param(lambda mp, c, a=a: changing_step_case(*a), None, id="changing-step-{}-{}-{}-then-{}".format(*a))
       for a in [("maxref", "derived", -1, 1), ("maxref", "derived", 0, 1), ("minref", "derived", -1, 1),
                 ("maxref", "calculate", -1, 1), ("maxref", "calculate", 0, 1), ("std", "derived", 2, 3),
                 ("mean", "calculate", -1, 1), ("max", "merged", 3, 5), ("sum", "merged", 0, 2)]]
    + [pytest.param(lambda mp, c, m=m: RSC("quantile", m, 3, True, 0.3).calculate(random_table(RNG, make_index(60))),
                    (OverflowError, f"merge_step = {m}: .* up to 2147483647", False), id=f"quantile-merge-{m}")
       for m in (2**31, 2**63 - 1)]
    + [pytest.param(lambda mp, c, m=m: feature.MergedIntervalFeatureCalculator("sum", m).calculate(
                        random_table(RNG, make_index(60))),
                    (OverflowError, f"merge_step = {m}: .* fits a 64-bit integer", False), id=f"merged-merge-{m}")
       for m in (2**63, -2**63 - 1)]
    + [pytest.param(lambda mp, c, family=family: nul_family_case(family), None, id=f"family-{family!r}")
       for family in ("ohlcv\x00x", "ohlcv_features\x00x")]
    + [pytest.param(lambda mp, c: feature.add_features({}, {}, feature_params(
                        features={"ohlcv_features\x00x": [[1, 60, "Binance_LinearSwap"]]})),
                    (ValueError, re.escape("names the unknown family 'ohlcv_features\\x00x'"), False),
                    id="stage-family-named-by-a-method-up-to-its-nul")]
    + [pytest.param(lambda mp, c, cols=cols: barrier_case(cols, c), None, id=f"barrier-no-rows-{cols}-columns")
       for cols in (3, 0)]
    + [pytest.param(lambda mp, c, arg=arg, ch=ch, pad=pad: cut_case(arg, ch, pad), None,
                    id=f"{arg}-{len(ch.encode())}-byte-characters-after-{pad}")
       for arg, ch, pad in [("y_true", "é", 0), ("y_true", "é", 1), ("y_pred", "é", 1), ("y_true", "€", 1),
                            ("y_true", "€", 2), ("y_true", "𝄞", 1), ("y_true", "𝄞", 2), ("y_pred", "𝄞", 3)]]
    # a record with a bad field: refused naming the file and the field, never an index short of the run's files
    + [pytest.param(lambda mp, c, field=field, value=value: record_case(field, value, mp),
                    (ValueError, "parvane_record.json' is no run record this version can read \\(" + re.escape(
                        f'["{field}"][0] must be one folder name') + ".*, got " + re.escape(repr(value[0])), False),
                    id=f"record-{field}")
       for field, value in [("ret_cols", [["ret-60"]]), ("evaluated_symbols", ["../../x"])]]
)


@pytest.mark.parametrize("door, refused", CASES)
def test_a_hostile_door_gives_a_result_or_an_error_naming_its_argument(door, refused, monkeypatch, constants):
    if refused is None:
        door(monkeypatch, constants)
        return
    error, pattern, with_cause = refused
    with pytest.raises(error, match=pattern) as err:
        door(monkeypatch, constants)
    # the mapping's own failure is kept as the cause
    assert isinstance(err.value.__cause__, RuntimeError) == with_cause


@pytest.mark.parametrize("sign", [float("nan"), np.float32("nan"), Decimal("NaN"), Decimal("sNaN")], ids=repr)
def test_a_nan_sign_is_refused_as_int_refuses_it(sign):
    with pytest.raises(ValueError) as twin:
        int(sign)
    with pytest.raises(ValueError, match="^" + re.escape(str(twin.value)) + "$"):
        RSC.find_rolling_extreme_position(np.array([1.0, 2.0]), 2, 1, sign)


# ---- memory bounded by the table whatever the merge step


@pytest.fixture
def memory_group():
    yield from own_memory_group("parvane-merge-step")


PROBE = r"""
import sys
sys.path[:0] = sys.argv[1:]
import numpy as np
from every_family import EVERY_FAMILY
from feature_tables import make_index, random_table
from support.sample import generated_date
from parvane._ext import feature

M = 2**31 - 1  # the largest merge step the feature stage accepts
rng = np.random.default_rng(5)
df, cdf, ref_df, ref_cdf = (random_table(rng, make_index(60)) for _ in range(4))
for stat in ("mean", "std", "lr", "corr"):
    feature.RollingStatisticsCalculator(stat, M, 3, True).calculate(df, cdf, ref_df, ref_cdf)


def huge(family, request):
    # the same number of merged bars in each window, of merge step M
    if family in ("time", "funding_time"):
        return request
    if family in ("kline_engulfing", "rsi", "macd", "fixedstart"):
        return [M] + request[1:]
    return [M, 10 * M * (request[1] // (10 * request[0]))] + request[2:]


# the files written in this process: the group weighs the features, not a pool of writers
date, fmap = generated_date(workers=1)
request = {family: [huge(family, r) for r in requests] for family, requests in EVERY_FAMILY.items()}
tables = feature.add_features(fmap, {}, {"features": request, "selector": {"method": "", "patterns": []},
                                         "is_validating": False, "date": date})[0]
print(len([key for key in tables if "|" in key]))
"""


@pytest.mark.asan
def test_every_family_at_the_largest_merge_step_takes_the_tables_memory(memory_group):
    # 60 rows at merge step 2^31 - 1 once took 16 GiB: the group's 2 GiB kill any table sized by the step
    memory_group.set_limit(2 << 30)
    paths = [os.path.join(TESTS, "feature"), TESTS, os.path.join(os.path.dirname(TESTS), "examples")]
    done = subprocess.run([sys.executable, "-c", PROBE, *paths], capture_output=True, text=True,
                          preexec_fn=memory_group.enter, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert int(done.stdout.split()[-1]) > 80  # every family's features


def record_case(field, value, monkeypatch):
    """A model directory whose record was edited by hand (`field` set to `value`), opened narrowed."""
    import json
    import tempfile
    if os.path.join(TESTS, "model") not in sys.path:
        sys.path.insert(0, os.path.join(TESTS, "model"))
    from evaluation_records import make_record
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)
    with tempfile.TemporaryDirectory() as out:
        model.summarize_and_save_results(out, "m", make_record(symbols=("BTC",)))
        path = os.path.join(out, "m", "parvane_record.json")
        with open(path) as fh:
            rec = json.load(fh)
        with open(path, "w") as fh:
            json.dump(dict(rec, **{field: value}), fh)
        model.load_and_save_model_info(os.path.join(out, "m"), 60, 2, 0)
