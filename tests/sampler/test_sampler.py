import math

import numpy as np
import pandas as pd
import pytest

from parvane._ext import sampler
from support.reference import sampler as ref

STEP = 10 * 10**9  # one dump interval in nanoseconds


def price_table(rows, cols, seed, nan_runs=True, start=1_700_000_000 * 10**9):
    """A random-walk price table with runs of missing prices, a column that starts late and one without prices."""
    rng = np.random.default_rng(seed)
    values = 100 * np.exp(np.cumsum(rng.normal(0, 2e-3, (rows, cols)), axis=0))
    if nan_runs:
        for s in range(cols):
            for _ in range(rng.integers(0, 4)):
                a = rng.integers(0, rows)
                values[a:a + rng.integers(1, 12), s] = np.nan
        if cols > 2:
            values[: rows // 3, 1] = np.nan
            values[:, 2] = np.nan
    index = pd.Index(start + STEP * np.arange(1, rows + 1), name="ts")
    columns = pd.Index([f"S{s}" for s in range(cols)], name="symbol")
    return pd.DataFrame(np.asfortranarray(values), index=index, columns=columns, copy=False)


@pytest.mark.parametrize(
    "mode, min_time, min_move, time, move, expected",
    [
        ("any", 60, 5.0, 60.0, 0.0, True),   # time equal to the threshold triggers
        ("any", 60, 5.0, 59.9, 5.0, True),   # move equal to the threshold triggers
        ("any", 60, 5.0, 59.9, 4.9, False),
        ("all", 60, 5.0, 60.0, 5.0, True),
        ("all", 60, 5.0, 60.0, 4.9, False),
        ("all", 60, 5.0, 10.0, 50.0, False),
        ("any", 60, 5.0, math.nan, 4.0, False),
        ("any", 0, math.inf, 0.0, 0.0, True),
    ],
)
def test_check_is_triggered(mode, min_time, min_move, time, move, expected):
    result = sampler.check_is_triggered(mode, min_time, min_move, time, move)
    assert result is expected


@pytest.mark.parametrize("name", ["min_time", "min_move"])
@pytest.mark.parametrize("call", [
    lambda **t: sampler.check_is_triggered("any", t.get("min_time", 60), t.get("min_move", 5.0), 60.0, 5.0),
    lambda **t: sampler.sample_valid_data(price_table(20, 2, 0), np.ones((20, 2), bool), False, "all",
                                          t.get("min_time", 60), t.get("min_move", 5.0)),
], ids=["check_is_triggered", "sample_valid_data"])
def test_a_nan_threshold_is_refused_naming_it(call, name):
    with pytest.raises(ValueError, match=rf"^{name} must be a number, not NaN"):
        call(**{name: np.float64("nan")})
    call(**{name: math.inf})  # a threshold that never triggers


def test_check_is_triggered_rejects_other_modes():
    with pytest.raises(ValueError, match="^only support any and all$"):
        sampler.check_is_triggered("both", 1, 1, 0.0, 0.0)


@pytest.mark.parametrize("shape, seed", [((200, 5), 0), ((57, 3), 1), ((300, 1), 2), ((150, 11), 3)])
@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("mode, min_time, min_move", [("any", 120, 25.0), ("all", 40, 8.0), ("any", 1e9, 12.5)])
def test_sample_valid_data_matches_reference(shape, seed, shared, mode, min_time, min_move):
    price = price_table(*shape, seed)
    rng = np.random.default_rng(seed + 100)
    is_valid = rng.random(shape) > 0.2
    expected = ref.sample_valid_data(price, is_valid, shared, mode, min_time, min_move)
    before = price.copy()
    result = sampler.sample_valid_data(price, is_valid, shared, mode, min_time, min_move)
    pd.testing.assert_frame_equal(result, expected)
    assert result.index is price.index and result.columns is price.columns
    pd.testing.assert_frame_equal(price, before)
    assert result.to_numpy().sum() > 0


def test_any_memory_layout_is_read_in_place():
    price = price_table(120, 6, 9)
    c_ordered = pd.DataFrame(np.ascontiguousarray(price.to_numpy()), index=price.index, columns=price.columns)
    valid = (np.random.default_rng(1).random((120, 6)) > 0.3)[:, ::-1]  # negative column stride
    expected = ref.sample_valid_data(price, valid, False, "any", 60, 10.0)
    pd.testing.assert_frame_equal(sampler.sample_valid_data(c_ordered, valid, False, "any", 60, 10.0), expected)
    as_ints = valid.astype(int)  # validity is taken by truth value
    pd.testing.assert_frame_equal(sampler.sample_valid_data(price, as_ints, False, "any", 60, 10.0), expected)


def test_time_rule_samples_every_sixty_seconds():
    price = price_table(40, 2, 0, nan_runs=False)
    result = sampler.sample_valid_data(price, np.ones((40, 2), bool), False, "any", 60, math.inf)
    rows = np.flatnonzero(result["S0"].to_numpy())
    assert list(rows) == [6, 12, 18, 24, 30, 36]  # the 7th, 13th, ... row: never the first row
    assert (result["S1"] == result["S0"]).all()


def test_invalid_cell_keeps_reference_and_next_valid_cell_is_sampled():
    price = price_table(20, 1, 0, nan_runs=False)
    valid = np.ones((20, 1), bool)
    valid[6:9] = False  # the cell at 60 s and the two after it
    result = sampler.sample_valid_data(price, valid, False, "any", 60, math.inf)
    assert list(np.flatnonzero(result["S0"].to_numpy())) == [9, 15]


@pytest.mark.parametrize("mode, min_time", [("any", 0), ("any", -5)])
def test_nonpositive_time_samples_every_valid_cell(mode, min_time):
    price = price_table(30, 4, 5)
    valid = np.random.default_rng(0).random((30, 4)) > 0.5
    result = sampler.sample_valid_data(price, valid, False, mode, min_time, math.inf)
    np.testing.assert_array_equal(result.to_numpy(), valid)


def test_column_without_prices_moves_nothing():
    price = price_table(50, 3, 4)  # column S2 holds no price
    result = sampler.sample_valid_data(price, np.ones((50, 3), bool), False, "any", math.inf, 1e-9)
    assert not result["S2"].any()
    assert result["S0"].sum() > 40


def test_shared_mode_skips_rows_with_any_invalid_symbol():
    price = price_table(80, 4, 6)
    valid = np.ones((80, 4), bool)
    valid[::3, 1] = False
    result = sampler.sample_valid_data(price, valid, True, "any", 20, 1e9)
    values = result.to_numpy()
    assert (values == values[:, :1]).all()
    assert not values[::3].any() and values.any()


def test_price_without_rows_cannot_be_scanned():
    price = price_table(5, 2, 0).iloc[:0]
    with pytest.raises(IndexError):
        sampler.sample_valid_data(price, np.ones((0, 2), bool), False, "any", 1, 1)


@pytest.mark.parametrize("shape", [(9, 3), (10, 2), (10, 4), (10,)])
def test_is_valid_of_another_shape_is_refused(shape):
    price = price_table(10, 3, 0)
    with pytest.raises(IndexError, match="shape of price"):
        sampler.sample_valid_data(price, np.ones(shape, bool), False, "any", 1, 1)


@pytest.mark.parametrize(
    "cols, shared, raises",
    [(3, False, True), (3, True, True), (0, False, False), (0, True, True)],
)
def test_unsupported_mode_raises_only_when_a_cell_is_scanned(cols, shared, raises):
    price = price_table(10, 3, 0).iloc[:, :cols]
    call = lambda: sampler.sample_valid_data(price, np.ones((10, cols), bool), shared, "most", 1, 1)
    if raises:
        with pytest.raises(ValueError, match="^only support any and all$"):
            call()
    else:
        assert call().shape == (10, 0)


# ---- date sampling ----

DATE = "20240102"
DATES = ["20240101", "20240102", "20240103"]
MIDNIGHT = 1704153600 * 10**9  # 2024-01-02 00:00 UTC


def midnight_of(date):
    return MIDNIGHT + (int(date) - int(DATE)) * 86400 * 10**9


def features_map(seed, symbols=4, with_labels=True, date=DATE):
    """A date's map: basic features over the day and a look-back/ahead margin, a feature
    table missing one symbol, labels and a decay label over the day window."""
    rng = np.random.default_rng(seed)
    rows = 8640 // 24  # an hour-long "day" keeps the oracle fast; the window still cuts both ends
    midnight = midnight_of(date)
    start = midnight - 30 * STEP
    price = price_table(rows + 60, symbols, seed, start=start)
    price.index = pd.Index(start + STEP * np.arange(1, rows + 61), name="ts")
    fmap = {"price": price}
    for key in ("move", "funding_rate", "funding_time"):
        fmap[key] = pd.DataFrame(rng.normal(size=price.shape), index=price.index, columns=price.columns)
    day = price.loc[midnight + STEP:]
    fmap["ohlcv|x|1-60-Bi_Sw"] = pd.DataFrame(rng.normal(size=(len(day), symbols - 1)), index=day.index,
                                              columns=price.columns[:-1])
    fmap["ohlcv|count|1-60-Bi_Sw"] = pd.DataFrame(rng.integers(0, 9, size=day.shape), index=day.index,
                                                  columns=price.columns)  # not float: pandas' own masking
    if with_labels:
        for key in ("ret-300", "ret-30", "ret_decay-30,0.5"):
            values = rng.normal(size=day.shape)
            values[rng.random(day.shape) < 0.3] = np.nan
            fmap[key] = pd.DataFrame(values, index=day.index, columns=price.columns)
        fmap["ret-30"].iloc[:, 0] = np.nan  # one symbol without this label all day
    return fmap


def params(**kw):
    p = dict(recency_method="linear", recency_limit=2, is_invalid_skipped=True, is_move_shared=False,
             trigger_mode="any", min_time=120, min_move=15.0, date=DATE)
    p.update(kw)
    return p


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"is_move_shared": True},
        {"is_invalid_skipped": False},
        {"is_invalid_skipped": False, "is_move_shared": True, "trigger_mode": "all", "min_time": 30, "min_move": 5},
        {"recency_method": "exponential", "recency_limit": 4, "date": "20240103"},
        {"recency_method": None},
    ],
)
def test_sample_data_matches_reference(constants, kw):
    constants.DATES = list(DATES)
    p = params(**kw)
    given = features_map(7, date=p["date"])
    originals = {k: v.copy() for k, v in given.items()}
    expected, expected_given = ref.sample_data(given, p, DATES)
    engine_map = {"price": given["price"], "ret-30": given["ret-30"]}  # shares the label table

    result = sampler.sample_data(given, dict(p))

    assert list(result) == list(expected)
    for key in expected:
        pd.testing.assert_frame_equal(result[key], expected[key], check_freq=False)
        assert result[key] is not given[key]
    for key in expected_given:
        pd.testing.assert_frame_equal(given[key], expected_given[key], check_freq=False)
    # nothing was written into a table that another map still holds
    pd.testing.assert_frame_equal(engine_map["ret-30"], originals["ret-30"])
    pd.testing.assert_frame_equal(engine_map["price"], originals["price"])


@pytest.mark.parametrize("skipped, scans", [(True, 2), (False, 1)])
def test_a_replaced_scan_is_called_through_the_submodule(constants, monkeypatch, skipped, scans):
    constants.DATES = list(DATES)
    p = params(is_invalid_skipped=skipped)
    expected = sampler.sample_data(features_map(5), p)
    calls = []

    def scan(price, is_valid, *rest):
        calls.append(is_valid.shape)
        return ref.sample_valid_data(price, is_valid, *rest)

    monkeypatch.setattr(sampler, "sample_valid_data", scan)
    result = sampler.sample_data(features_map(5), p)
    assert len(calls) == scans
    for key in expected:
        pd.testing.assert_frame_equal(result[key], expected[key])


def _label_short_by_a_row(fmap):
    fmap["ret-30"] = fmap["ret-30"].iloc[:-1]


def _label_with_other_symbols(fmap):
    fmap["ret-30"] = fmap["ret-30"].set_axis([f"T{s}" for s in range(4)], axis=1)


def _scan_of_another_shape(monkeypatch):
    monkeypatch.setattr(sampler, "sample_valid_data", lambda price, *rest: np.ones((2, 2), bool))


@pytest.mark.parametrize(
    "spoil, replace_scan, error, message",
    [
        (_label_short_by_a_row, None, IndexError, r"^label table ret-30 must have the shape of the price table \(\d+, 4\)$"),
        (_label_with_other_symbols, None, ValueError, r"^label table ret-30 must have the rows and columns of the price table$"),
        (None, _scan_of_another_shape, ValueError,
         r"^sample_valid_data must return a table of the price table's shape \(\d+, 4\)$"),
    ],
)
def test_a_table_that_does_not_line_up_with_price_is_refused(constants, monkeypatch, spoil, replace_scan, error,
                                                             message):
    constants.DATES = list(DATES)
    given = features_map(11)
    if spoil:
        spoil(given)
    if replace_scan:
        replace_scan(monkeypatch)
    with pytest.raises(error, match=message):
        sampler.sample_data(given, params())


def test_day_window_and_label_masks(constants):
    constants.DATES = list(DATES)
    given = features_map(3)
    label30 = given["ret-30"]
    result = sampler.sample_data(given, params(recency_method=None))
    price = given["price"]
    assert price.index[0] == MIDNIGHT + STEP and price.index[-1] <= MIDNIGHT + 86400 * 10**9
    # rows before the window are NaN in tables that were not cut
    for key, table in result.items():
        assert table.index[0] >= MIDNIGHT + STEP or table.loc[:MIDNIGHT].isna().all().all(), key
    # a label keeps only its own samples; features keep the samples of any label
    ret30, ret300 = result["ret-30"], result["ret-300"]
    assert ret30["S0"].isna().all()
    feature = result["ohlcv|x|1-60-Bi_Sw"]
    union = ret30.notna() | ret300.notna()
    # valid for ret-30 but sampled only by ret-300's scan: NaN in ret-30, kept by the features
    only_300 = ret300.notna() & ret30.isna() & label30.notna()
    assert only_300.to_numpy().any()
    assert feature[only_300.iloc[:, :-1]].notna().to_numpy().sum() == only_300.iloc[:, :-1].to_numpy().sum()
    assert feature.notna().to_numpy().sum() == union.iloc[:, :-1].to_numpy().sum()
    # the decay label is never scanned on its own
    decay = result["ret_decay-30,0.5"]
    assert (decay.notna() <= union).all().all()


def test_shared_labels_need_every_symbol(constants):
    constants.DATES = list(DATES)
    result = sampler.sample_data(features_map(4), params(is_move_shared=True, recency_method=None))
    assert result["ret-30"].isna().all().all()  # symbol S0 has no ret-30 all day
    assert result["ret-300"].notna().to_numpy().any()
    # all symbols are sampled at the same rows
    rows = result["move"].notna().to_numpy()  # a table without missing values
    assert (rows == rows[:, :1]).all() and rows.any()


def test_no_label_key_means_no_sample(constants):
    constants.DATES = list(DATES)
    result = sampler.sample_data(features_map(1, with_labels=False), params())
    assert all(t.isna().all().all() for t in result.values())


# the weights rise along the list as given: listed out of calendar order, the first listed date is the oldest
@pytest.mark.parametrize("dates, date, factor", [
    (DATES, "20240101", 1.5), (DATES, "20240102", 1.0), (DATES, "20240103", 0.75),
    (["20240103", "20240101", "20240102"], "20240103", 1.5),
    (["20240103", "20240101", "20240102"], "20240102", 0.75),
])
def test_linear_date_weights_scale_the_thresholds(constants, dates, date, factor):
    constants.DATES = list(dates)
    midnight = midnight_of(date)
    index = pd.Index(midnight + STEP * np.arange(1, 200), name="ts")
    price = pd.DataFrame(100.0, index=index, columns=pd.Index(["A"], name="symbol"))
    fmap = {k: price.copy() for k in ("price", "move", "funding_rate", "funding_time")}
    result = sampler.sample_data(fmap, params(is_invalid_skipped=False, min_time=120, min_move=1e9, date=date))
    sampled = np.flatnonzero(result["price"]["A"].notna().to_numpy())
    period = 120 * factor / 10
    assert len(sampled) > 5
    assert list(sampled) == [int(math.ceil(period)) * k for k in range(1, len(sampled) + 1)]


@pytest.mark.parametrize("given", [int(DATES[2]), pd.Timestamp(DATES[2])], ids=repr)
def test_a_date_the_shared_reader_takes_is_weighed_as_its_plain_text(constants, given):
    """The same digits as an int, or a Timestamp, find their weight among Constants.DATES as the text does."""
    constants.DATES = list(DATES)
    plain = sampler.sample_data(features_map(3, date=DATES[2]), params(date=DATES[2]))
    got = sampler.sample_data(features_map(3, date=DATES[2]), params(date=given))
    assert list(got) == list(plain)
    for key in plain:
        pd.testing.assert_frame_equal(got[key], plain[key])


@pytest.mark.parametrize(
    "drop, error",
    [("recency_method", KeyError), ("date", KeyError), ("min_move", KeyError)],
)
def test_missing_parameter_changes_nothing(constants, drop, error):
    constants.DATES = list(DATES)
    given = features_map(2)
    before = dict(given)
    p = params()
    del p[drop]
    with pytest.raises(error, match=drop):
        sampler.sample_data(given, p)
    assert all(given[k] is before[k] for k in before)


def test_bad_inputs_before_and_after_the_cut(constants):
    constants.DATES = list(DATES)
    given = features_map(2)
    before = dict(given)
    with pytest.raises(ValueError):
        sampler.sample_data(given, params(date="2024-01-02"))
    del given["funding_time"]
    with pytest.raises(KeyError):
        sampler.sample_data(given, params())
    assert all(given[k] is before[k] for k in given)
    given["funding_time"] = before["funding_time"]
    # a date outside the run: the cut is made, the weight lookup fails
    with pytest.raises(KeyError):
        sampler.sample_data(given, params(date="20240105"))
    assert given["price"] is not before["price"] and given["ret-30"] is before["ret-30"]
    given = features_map(2)
    label = given["ret-30"]
    with pytest.raises(ValueError) as err:
        sampler.sample_data(given, params(trigger_mode="some"))
    assert str(err.value) == "only support any and all"
    assert err.value.__notes__ == ["sampler_params[\"trigger_mode\"] = 'some'"]
    assert given["ret-30"] is label


def test_label_not_aligned_with_price_is_refused(constants):
    constants.DATES = list(DATES)
    given = features_map(2)
    given["ret-30"] = given["ret-30"].iloc[:-1]
    with pytest.raises(IndexError, match="ret-30"):
        sampler.sample_data(given, params())
    given = features_map(2)
    given["ret-30"] = given["ret-30"][given["ret-30"].columns[::-1]]
    with pytest.raises(ValueError, match="ret-30"):
        sampler.sample_data(given, params())


def test_a_replaced_date_weight_is_called_through_the_submodule(constants, monkeypatch):
    from parvane._ext import tools

    constants.DATES = list(DATES)
    p = params(recency_method="exponential", recency_limit=4)
    expected = sampler.sample_data(features_map(5), p)
    original, calls = tools.calculate_date_weight, []

    def weights(method, limit):
        calls.append((method, limit))
        return original(method, limit) * 2

    monkeypatch.setattr(tools, "calculate_date_weight", weights)
    doubled = sampler.sample_data(features_map(5), p)
    assert calls == [("exponential", 4)]
    # doubled weights halve the thresholds: more samples than the system's own weights give
    assert doubled["price"].count().sum() > expected["price"].count().sum()

# ---- the parameters at the door ----

@pytest.mark.parametrize(
    "kw, error, words",
    [
        ({"trigger_mode": "sometimes"}, ValueError, ["only support any and all", 'sampler_params["trigger_mode"] = \'sometimes\'']),
        ({"recency_method": "lin"}, ValueError, ["only support linear and exponential", "sampler_params[\"recency_method\"] = 'lin'"]),
        ({"min_time": "30"}, TypeError, ['sampler_params["min_time"] must be a number of seconds, got \'30\'']),
        ({"min_move": float("nan")}, ValueError, ['sampler_params["min_move"]', "got nan"]),
        ({"recency_limit": 0}, ValueError, ['sampler_params["recency_limit"] must be a positive number > 0, got 0']),
        ({"recency_limit": "2"}, TypeError, ['sampler_params["recency_limit"]', "got '2'"]),
        ({"recency_limit": float("inf")}, ValueError, ['sampler_params["recency_limit"] must be a finite', "got inf"]),
        ({"recency_limit": 2**64}, ValueError,
         ['sampler_params["recency_limit"] must be a positive number > 0 that fits a 64-bit integer', "got 18446744073709551616"]),
        ({"is_move_shared": "False"}, TypeError, ['sampler_params["is_move_shared"] must be a flag', "got 'False'"]),
        ({"date": "20240109"}, KeyError, ["date 20240109 is not in Constants.DATES of the worker: does the initializer call set_constants?"]),
    ],
)
def test_bad_parameters_name_the_key_and_the_value(constants, kw, error, words):
    constants.DATES = list(DATES)
    with pytest.raises(error) as err:
        sampler.sample_data(features_map(2), params(**kw))
    shown = "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))
    for w in words:
        assert w in shown


def test_missing_key_is_noted_and_an_unused_limit_is_not_checked(constants):
    constants.DATES = list(DATES)
    p = params()
    del p["min_time"]
    with pytest.raises(KeyError, match="min_time") as err:
        sampler.sample_data(features_map(2), p)
    assert err.value.__notes__ == ['sampler_params has no key "min_time": every key is required '
                                   "(docs/parameters.md lists them)"]
    # equal weights never read the limit
    sampler.sample_data(features_map(2), params(recency_method=None, recency_limit=None))
