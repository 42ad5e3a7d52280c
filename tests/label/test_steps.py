"""Worked examples of the label steps, each on a small table built in the test
(default 10-second dump interval)."""

import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from label_tables import day_start_ns, frame, make_index
from parvane._ext import label

NS = 10**9
T0 = day_start_ns() + 10 * NS  # the day's first row


def table(columns, index=None, n=None):
    """A time-by-symbol table from {symbol: values} on a 10-second index."""
    values = np.column_stack([np.asarray(v, dtype=float) for v in columns.values()])
    index = index if index is not None else make_index(len(values), 10, T0)
    return frame(values, index, columns.keys())


def stamps_table(columns, index):
    t = pd.DataFrame({k: np.asarray(v, dtype=np.int64) for k, v in columns.items()}, index=index)
    t.columns.name = "symbol"
    return t


def calculator(**options):
    base = dict(direction="forward", horizon_limits=[0.5, 2], n_multi=1, multi_limits=[1, 1], half_life=0,
                duration_handling_method=None, duration_vlimits=None, duration_qlimits=[0, 1],
                is_duration_qlimits_shared=False, target_time_selection_method=None, candidate_significance=0,
                candidate_compression_side=None, deduplication_method=None, is_funding_adjusting=False,
                is_horizon_adjusting=False, is_neutral=False, is_discrete=False)
    base.update(options)
    return label.ReturnCalculator(*base.values())


def prepared(price_columns, return_type="range", merge_step=1, inner=False, weighted=False, start=None,
             move=None, funding_rate=None, funding_time=None, index=None):
    price = table(price_columns, index=index)
    nan = price * np.nan
    p = label.ReturnPreparedData(return_type, inner, merge_step, weighted,
                                 price.index[0] if start is None else start, price.index[-1], price,
                                 nan if move is None else move, nan if funding_rate is None else funding_rate,
                                 nan if funding_time is None else funding_time)
    p.prepare_all()
    return p


def test_constructors_keep_their_arguments_as_received():
    """Whole numbers written as floats or NumPy scalars are kept, not made ints: the steps read them as given."""
    options = dict(horizon_limits=[0.5, 2.0], n_multi=np.int64(3), multi_limits=[1.0, 1.0], half_life=60.0,
                   candidate_significance=np.float64(0.0))
    calc = calculator(**options)
    for name, value in options.items():
        assert getattr(calc, name) is value
    args = ("range", False, 3.0, np.False_, 10.0, np.int64(20), "price", "move", "rate", "time")
    names = ("return_type", "is_inner_move", "merge_step", "is_internal_weighted", "start_time", "end_time", "price",
             "move", "funding_rate", "funding_time")
    p = label.ReturnPreparedData(*args)
    assert all(getattr(p, name) is value for name, value in zip(names, args))


# ---------------------------------------------------------------- horizon limits

@pytest.mark.parametrize("return_type,direction,limits,expected", [
    ("time", "sideways", [0.5, 2], [1, 1]),
    ("barrier", "forward", [0.5, 2], [1, math.inf]),
    ("range", "forward", [0.5, 2], [1, 2]),
    ("range", "backward", [0.5, 2], [0.5, 1]),
    ("range", "nearest", [0.5, 2], [0.5, 2]),
    ("duration", "nearest", [1.5, 0.8], [1, 1]),
    ("duration", "nearest", [2, 3], [1, 3]),
])
def test_update_horizon_limits(return_type, direction, limits, expected):
    given = list(limits)
    calc = calculator(direction=direction, horizon_limits=given)
    p = SimpleNamespace(return_type=return_type)
    calc.update_horizon_limits(p)
    assert calc.horizon_limits == expected
    calc.update_horizon_limits(p)
    assert calc.horizon_limits == expected
    assert given == limits  # the caller's list is never changed


def test_update_horizon_limits_rejects_direction():
    with pytest.raises(ValueError, match="^only support forward, backward and nearest$"):
        calculator(direction="up").update_horizon_limits(SimpleNamespace(return_type="range"))


# ---------------------------------------------------------------- prepared paths

def test_bar_fill_and_log_price():
    # merge step 6 on 10-second rows: bars close at whole minutes
    n = 24
    index = make_index(n, 10, day_start_ns() + 10 * NS)
    a = np.full(n, np.nan)
    a[1] = 100.0          # first bar: price only on its second row
    a[12:18] = 101.0      # third bar full; second and fourth bars without price
    b = np.full(n, np.nan)
    b[20] = 50.0          # first price late in the column
    p = prepared({"A": a, "B": b, "C": np.full(n, np.nan)}, merge_step=6, index=index)
    assert p.boundary_idx.tolist() == [(i + 1) % 6 == 0 for i in range(n)]
    assert p.interval_num.tolist() == [(day_start_ns() // NS // 10 + i) // 6 for i in range(n)]
    valid = p.is_valid
    assert valid["A"].tolist() == [False] + [True] * 5 + [False] * 6 + [True] * 6 + [False] * 6
    assert valid["C"].sum() == 0
    lp = p.log_price
    assert lp["A"].iloc[0] == math.log(100.0) and lp["A"].iloc[8] == math.log(100.0)
    assert (lp["B"].iloc[:21] == math.log(50.0)).all()
    assert lp["C"].isna().all()


def test_merge_step_update_and_unknown_type():
    flat = {"A": np.full(12, 100.0)}
    assert prepared(flat, return_type="barrier", merge_step=6).merge_step == 1
    assert prepared(flat, return_type="range", merge_step=6).merge_step == 6
    assert prepared(flat, return_type="duration", merge_step=6, inner=True).merge_step == 1
    with pytest.raises(ValueError, match="^only support time, barrier, range and duration$"):
        prepared(flat, return_type="")


def test_cumulative_horizon_examples():
    n = 18
    index = make_index(n, 10, day_start_ns() + 10 * NS)
    time = prepared({"A": np.full(n, np.nan)}, return_type="time", index=index).horizon_cs["A"]
    assert time.tolist() == [10.0 * i for i in range(n)]

    barrier = prepared({"A": np.full(n, 100.0)}, return_type="barrier", index=index).horizon_cs["A"]
    assert (barrier == 10000 * math.log(100.0)).all()

    # duration, merge step 6: boundary rows 5, 11, 17; 10 bp over the second bar
    lp = np.full(n, math.log(100.0))
    lp[6:] += 0.0005
    lp[8:] += 0.0005  # the whole 10 bp happen on rows 6 and 8 of the second bar (first half, third row)
    price = np.exp(lp)
    linear = prepared({"A": price}, return_type="duration", merge_step=6, index=index).horizon_cs["A"]
    steps = np.diff(linear.to_numpy())
    move = 10000 * (lp[11] - lp[5])
    np.testing.assert_allclose(steps[5:11], move / 6, rtol=1e-12)
    assert linear.iloc[:6].eq(0).all()
    weighted = prepared({"A": price}, return_type="duration", merge_step=6, weighted=True,
                        index=index).horizon_cs["A"]
    np.testing.assert_allclose(np.diff(weighted.to_numpy())[5:11], [move / 2, 0, move / 2, 0, 0, 0], rtol=1e-9)

    # a bar that goes up and back down adds nothing; a column without price is 0
    up_down = np.full(n, 100.0)
    up_down[7:9] = 100.1
    flat = prepared({"A": up_down, "B": np.full(n, np.nan)}, return_type="range", merge_step=6, weighted=True,
                    index=index).horizon_cs
    assert flat["A"].eq(0).all() and flat["B"].eq(0).all()


def test_linear_horizon_holds_over_invalid_rows():
    price = np.array([100.0, np.nan, np.nan, 100.2, 100.2])
    hc = prepared({"A": price}, return_type="range").horizon_cs["A"].to_numpy()
    jump = 10000 * (math.log(100.2) - math.log(100.0))
    np.testing.assert_allclose(hc, [0, 0, 0, jump, jump], rtol=1e-12)


def test_missing_value_segments_and_start_filter():
    # merge step 3: bars with prices, none, none, prices; and a run at the very start
    index = make_index(12, 10, day_start_ns() + 10 * NS)
    a = np.array([1, 1, 1, np.nan, np.nan, np.nan, np.nan, np.nan, np.nan, 1, 1, 1]) * 100.0
    b = np.array([np.nan] * 3 + [100.0] * 9)
    p = prepared({"A": a, "B": b}, merge_step=3, index=index)
    stamp = index.values
    assert p.missing_value_segments == {"A": [(stamp[5], stamp[8])], "B": [(stamp[2], stamp[2])]}
    # the start-time cut drops a segment that starts before it, whole
    later = prepared({"A": a, "B": b}, merge_step=3, index=index, start=stamp[3])
    assert later.missing_value_segments == {"A": [(stamp[5], stamp[8])], "B": []}
    assert later.is_valid.index[0] == stamp[3]
    assert prepared({"A": a, "B": b}, return_type="time", index=index).missing_value_segments == {"A": [], "B": []}


def test_funding_path():
    n = 6
    rate = {"A": [0.001, 0.002, np.nan, 0.003, 0.004, 0.005]}
    ftime = {"A": [1.0, 0.0, np.nan, 0.0, 2.0, 0.0]}
    p = prepared({"A": np.full(n, 100.0)}, funding_rate=table(rate), funding_time=table(ftime))
    a, b = math.log(1.002), math.log(1.003)
    np.testing.assert_allclose(p.funding["A"], [0, a, a, a + b, a + b, a + b + math.log(1.005)], rtol=1e-12)


# ---------------------------------------------------------------- first targets

def rows(k):
    return T0 + 10 * NS * np.asarray(k, dtype=np.int64)


@pytest.mark.parametrize("direction,horizon,offset", [
    ("forward", 60, 6),
    ("backward", 15, 1),
    ("nearest", 15, 1),   # a tie goes backward
    ("nearest", 16, 2),
])
def test_time_targets(direction, horizon, offset):
    p = prepared({"A": np.full(30, 100.0)}, return_type="time")
    tt = calculator(direction=direction).initialize_target_time(p, horizon)
    assert tt.dtypes.eq(np.int64).all()
    expected = np.minimum(np.arange(30) + offset, 29)
    if direction == "forward":
        expected[np.arange(30) + offset > 29] = 29
    np.testing.assert_array_equal(tt["A"].to_numpy(), rows(expected))


def test_range_targets_and_symbol_without_price():
    price = 100.0 * np.exp(np.array([0, 0, 0.001, 0.001, 0.001, 0.003, 0.003, 0.005]))
    p = prepared({"A": price, "B": np.full(8, np.nan)}, return_type="range")
    tt = calculator(direction="forward").initialize_target_time(p, 15)
    # 10 bp at row 2, 30 bp at row 5, 50 bp at row 7; the last rows take the target of the row above
    np.testing.assert_array_equal(tt["A"].to_numpy(), rows([5, 5, 5, 5, 5, 7, 7, 7]))
    np.testing.assert_array_equal(tt["B"].to_numpy(), rows([7] * 8))


def test_barrier_targets():
    lp = np.array([0, -0.001, -0.0025, 0.0012, 0.0035, 0])
    p = prepared({"A": 100 * np.exp(lp)}, return_type="barrier")
    tt = calculator().initialize_target_time(p, 20)
    # row 0 falls by 20 bp at row 2 before it rises by 20 bp at row 4: the earlier touch wins
    np.testing.assert_array_equal(tt["A"].to_numpy(), rows([2, 3, 3, 4, 5, 5]))
    own = calculator().initialize_target_time(p, 0)
    np.testing.assert_array_equal(own["A"].to_numpy(), rows(range(6)))


# ---------------------------------------------------------------- validity

def test_time_validity_and_issues():
    p = prepared({"A": np.full(20, 100.0)}, return_type="time")
    p.end_time = p.is_valid.index[15]
    calc = calculator()
    calc.update_horizon_limits(p)
    tt = calc.initialize_target_time(p, 60)
    tt.iloc[0, 0] = rows(5)[()]   # 50 seconds: not exactly the horizon
    tt.iloc[1, 0] = rows(1)[()]   # the row itself
    valid, issue = calc.calculate_is_valid(p, 60, tt)
    expected_valid = [False, False] + [True] * 12 + [False] * 6
    assert valid["A"].tolist() == expected_valid
    # the rows of the day whose target is the last row short of 60 seconds; none after the day
    assert issue["A"].tolist() == [False] * 14 + [True] * 2 + [False] * 4
    none, none_issue = calc.calculate_is_valid(p, 0, tt)
    assert not none.to_numpy().any() and not none_issue.to_numpy().any()


# Three days of 10-minute rows (the run date, then two days ahead): where each symbol's price was recorded.
DAY_ROWS = 144


def priced_rows(*ranges):
    price = np.full(3 * DAY_ROWS, np.nan)
    for a, b in ranges:
        price[a:b + 1] = 100.0 + np.arange(a, b + 1) * 0.01
    return price


RECORDINGS = {
    "whole": priced_rows((0, 431)),
    "ahead_missing": priced_rows((0, 143)),                  # no price on either day ahead
    "gap_closed": priced_rows((0, 130), (151, 431)),         # a gap across midnight, closed by a price
    "delisted": priced_rows((0, 130)),                       # no price after 21:50 of the run date
    "day_between": priced_rows((0, 140), (291, 431)),        # a day ahead without price inside the gap
    "run_date_missing": priced_rows((144, 431)),
}


def rows_of(*ranges):
    return [any(a <= i <= b for a, b in ranges) for i in range(3 * DAY_ROWS)]


# symbol: (valid rows, issue rows) for the horizon 30 minutes (3 rows) and two days (288 rows)
TARGETS_RECORDED = {
    1800: {"whole": ([(0, 143)], []), "ahead_missing": ([(0, 140)], [(141, 143)]),
           "gap_closed": ([(0, 130)], []), "delisted": ([(0, 127)], [(128, 130)]),
           "day_between": ([(0, 137)], [(138, 140)]), "run_date_missing": ([], [])},
    172800: {"whole": ([(0, 143)], []), "ahead_missing": ([], [(0, 143)]), "gap_closed": ([(0, 130)], []),
             "delisted": ([], [(0, 130)]), "day_between": ([(3, 140)], [(0, 2)]), "run_date_missing": ([], [])},
}


@pytest.mark.parametrize("horizon", sorted(TARGETS_RECORDED))
def test_time_targets_only_where_the_price_was_recorded(interval, horizon):
    """A "time" target after the symbol's last price, or in a gap of prices holding a whole day without any,
    gives no label; the row is an issue as when the rows ended at the price before that gap. A gap between two
    prices keeps the carried price, and a target past a day without prices is measured."""
    index = make_index(3 * DAY_ROWS, interval, day_start_ns() + interval * NS)
    p = prepared(RECORDINGS, return_type="time", index=index)
    p.end_time = index[DAY_ROWS - 1]
    calc = calculator()
    calc.update_horizon_limits(p)
    valid, issue = calc.calculate_is_valid(p, horizon, calc.initialize_target_time(p, horizon))
    for symbol, (valid_rows, issue_rows) in TARGETS_RECORDED[horizon].items():
        assert valid[symbol].tolist() == rows_of(*valid_rows), symbol
        assert issue[symbol].tolist() == rows_of(*issue_rows), symbol


@pytest.mark.parametrize("method,kept", [("first", [1]), ("last", [3]), (None, [1, 2, 3])])
def test_deduplication(method, kept):
    price = np.full(8, 100.0)
    price[0] = np.nan  # row 0 is invalid: it shares the target but never displaces a valid row
    p = prepared({"A": price}, return_type="time")
    calc = calculator(deduplication_method=method, horizon_limits=[0, 10], direction="backward")
    calc.horizon_limits = [0, 10]
    tt = stamps_table({"A": rows([6, 6, 6, 6, 7, 7, 7, 7])}, p.is_valid.index)
    valid, _ = calc.calculate_is_valid(p, 10, tt)
    assert np.flatnonzero(valid["A"].to_numpy()[:4]).tolist() == kept


def test_deduplication_rejects_true():
    p = prepared({"A": np.full(4, 100.0)}, return_type="time")
    tt = calculator().initialize_target_time(p, 10)
    with pytest.raises(ValueError, match='keep must be either "first", "last" or False'):
        calculator(deduplication_method=True).calculate_is_valid(p, 10, tt)


# ---------------------------------------------------------------- limit horizon

def test_limit_horizon_moves_one_distinct_row():
    # cumulative horizon steps at rows 0, 2, 5
    price = 100.0 * np.exp(np.array([0, 0, 0.001, 0.001, 0.001, 0.004, 0.004]))
    p = prepared({"A": price}, return_type="range")
    tt = stamps_table({"A": rows([0, 2, 2, 5, 5, 5, 6])}, p.horizon_cs.index)
    forward_lean = calculator(direction="nearest", horizon_limits=[0.5, 2])
    moved = forward_lean.adjust_target_time_by_limit_horizon(p, 20, tt)
    # horizon 0 or below 10 bp moves to the next distinct row; row 5 stays (last distinct row)
    np.testing.assert_array_equal(moved["A"].to_numpy(), rows([2, 5, 5, 5, 5, 5, 6]))
    backward_lean = calculator(direction="nearest", horizon_limits=[0.2, 1])
    # only horizons above 20 bp move back (rows 0, 1: 40 bp; rows 3, 4: 30 bp); horizon 0 stays
    tt2 = stamps_table({"A": rows([5, 5, 2, 5, 5, 5, 6])}, p.horizon_cs.index)
    back = backward_lean.adjust_target_time_by_limit_horizon(p, 20, tt2)
    np.testing.assert_array_equal(back["A"].to_numpy(), rows([2, 2, 2, 2, 2, 5, 6]))
    assert calculator(direction="forward").adjust_target_time_by_limit_horizon(p, 20, tt) is tt


def test_limit_horizon_lone_distinct_row_keeps_a_row_stamp():
    # a symbol without price: its cumulative horizon never changes
    p = prepared({"A": np.full(5, np.nan)}, return_type="range")
    calc = calculator(direction="nearest", horizon_limits=[0.5, 2])
    tt = calc.initialize_target_time(p, 10)
    moved = calc.adjust_target_time_by_limit_horizon(p, 10, tt)
    assert moved.dtypes.eq(np.int64).all()
    assert set(moved["A"]) <= set(p.horizon_cs.index)
    calc.update_horizon_limits(p)
    valid, _ = calc.calculate_is_valid(p, 10, moved)
    assert not valid.to_numpy().any()


# ---------------------------------------------------------------- missing values

def test_missing_value_pull_back():
    # barrier levels a, b, a, a; a segment starts at row 3
    lp = np.array([0.001, 0.002, 0.001, 0.001, 0.001, 0.003])
    p = SimpleNamespace(horizon_cs=table({"A": lp * 10000, "B": lp * 10000}),
                        missing_value_segments={"A": [(rows(3)[()], rows(4)[()])], "B": []})
    index = p.horizon_cs.index
    tt = stamps_table({"A": rows([5, 4, 5, 5, 5, 5]), "B": rows([5] * 6)}, index)
    out = calculator().adjust_target_time_by_missing_value(p, tt)
    assert out is tt
    # rows before the start whose target lies after the end take the row of level b;
    # a target equal to the end, and rows from the start on, stay
    np.testing.assert_array_equal(tt["A"].to_numpy(), rows([1, 4, 1, 5, 5, 5]))
    np.testing.assert_array_equal(tt["B"].to_numpy(), rows([5] * 6))


# ---------------------------------------------------------------- duration limits

@pytest.mark.parametrize("return_type,merge_step,horizon,vlimits,limits", [
    ("range", 4, 30, [1, 10], (60, 600)),
    ("barrier", 1, 20, [0.25, 2], (100, 800)),
    ("time", 1, 300, [0.5, 3], (150, 900)),
    ("range", 2, 300, [0.5, 3], (220, 1270)),
])
def test_duration_value_limits(return_type, merge_step, horizon, vlimits, limits):
    index = make_index(300, 10, T0)
    p = SimpleNamespace(return_type=return_type, merge_step=merge_step)
    tt = stamps_table({"A": index.values[[0, 299, 50] + [299] * 297]}, index)
    valid = tt != 0
    clip = calculator(duration_handling_method="clip", duration_vlimits=vlimits)
    clipped, same = clip.adjust_target_time_by_limit_duration(p, horizon, tt, valid)
    assert same is valid
    durations = (clipped["A"].to_numpy()[:3] - index.values[:3]) / NS
    assert durations[0] == limits[0] and durations[1] == limits[1]
    drop = calculator(duration_handling_method="drop", duration_vlimits=vlimits)
    kept, dropped = drop.adjust_target_time_by_limit_duration(p, horizon, tt, valid)
    assert kept is tt
    assert dropped["A"].tolist()[:3] == [False, False, limits[0] <= 500 <= limits[1]]


@pytest.mark.parametrize("durations,qlimits,limits", [
    ([10, 20, 30, 40, 50], [0.1, 0.9], (10, 50)),
    ([10, 20, 30, 40], [0.5, 0.5], (20, 30)),
])
def test_duration_quantile_limits(durations, qlimits, limits):
    index = make_index(len(durations) + 10, 10, T0)
    targets = [index.values[i + d // 10] for i, d in enumerate(durations)] + list(index.values[-10:])
    tt = stamps_table({"A": targets, "B": targets}, index)
    valid = pd.DataFrame(False, index=index, columns=tt.columns)
    valid.iloc[:len(durations)] = True
    p = SimpleNamespace(return_type="range", merge_step=1)
    for shared in (False, True):
        calc = calculator(duration_handling_method="drop", duration_qlimits=qlimits,
                          is_duration_qlimits_shared=shared)
        _, kept = calc.adjust_target_time_by_limit_duration(p, 10, tt, valid)
        got = [d for d, ok in zip(durations, kept["A"]) if ok]
        assert got == [d for d in durations if limits[0] <= d <= limits[1]]


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast")
@pytest.mark.parametrize("missing", [np.iinfo(np.int64).min, np.nan])
def test_a_target_that_is_no_time_has_no_duration(missing):
    """NaN (read as the int64 minimum) or the minimum itself: clipped to nothing, dropped, out of the quantiles."""
    index = make_index(8, 10, T0)
    tt = pd.DataFrame({"A": [index[3], missing, index[4]] + list(index[-5:])}, index=index)
    tt.columns.name = "symbol"
    valid = pd.DataFrame(True, index=index, columns=tt.columns)
    p = SimpleNamespace(return_type="range", merge_step=1)
    clipped, _ = calculator(duration_handling_method="clip", duration_vlimits=[1, 2]).adjust_target_time_by_limit_duration(
        p, 10, tt, valid)
    assert clipped["A"].tolist()[:3] == [index[2], np.iinfo(np.int64).min, index[4]]
    _, kept = calculator(duration_handling_method="drop", duration_qlimits=[0, 1]).adjust_target_time_by_limit_duration(
        p, 10, tt, valid)
    assert kept["A"].tolist()[:3] == [True, False, True]  # limits 0 s to 30 s from the other cells


def test_duration_method_checked_after_limits():
    index = make_index(4, 10, T0)
    tt = stamps_table({"A": index.values}, index)
    p = SimpleNamespace(return_type="range", merge_step=1)
    with pytest.raises(ValueError, match="^only support clip and drop$"):
        calculator(duration_handling_method="cut", duration_vlimits=[1, 2]).adjust_target_time_by_limit_duration(
            p, 10, tt, tt > 0)
    same = calculator().adjust_target_time_by_limit_duration(p, 10, tt, "anything")
    assert same[0] is tt and same[1] == "anything"


# ---------------------------------------------------------------- path selection

@pytest.mark.parametrize("side,expected", [
    ("valid", [-0.004, -0.004, 0.001, 0.004]),
    ("invalid", [-0.01, -0.004, 0.0, 0.01]),
    ("both", [-0.004, -0.004, 0.0, 0.004]),
])
def test_compressors(side, expected):
    index = make_index(4, 10, T0)
    p = SimpleNamespace(merge_step=16, log_price=table({"A": np.zeros(4)}, index=index))
    tt = stamps_table({"A": index.values}, index)
    calc = calculator(target_time_selection_method="endpoint", candidate_significance=2,
                      candidate_compression_side=side)
    _, compressor = calc.select_target_time_on_path(p, 100, tt)
    raw = table({"A": [-0.01, -0.004, 0.001, 0.01]}, index=index)
    out = compressor(raw)
    np.testing.assert_allclose(out["A"].to_numpy(), expected, rtol=1e-12)
    assert compressor(raw * np.nan)["A"].isna().all()


def test_selection_without_method_is_identity():
    index = make_index(4, 10, T0)
    tt = stamps_table({"A": index.values}, index)
    calc = calculator(candidate_compression_side="sideways")
    same, compressor = calc.select_target_time_on_path(SimpleNamespace(), 10, tt)
    assert same is tt and compressor(tt) is tt


@pytest.mark.parametrize("method,side,message", [
    ("middle", "sideways", "only support valid, invalid and both"),
    ("middle", None, "only support hitting, first, last, dominant and endpoint"),
])
def test_selection_errors(method, side, message):
    index = make_index(4, 10, T0)
    p = SimpleNamespace(merge_step=1, log_price=table({"A": np.zeros(4)}, index=index))
    tt = stamps_table({"A": index.values}, index)
    with pytest.raises(ValueError, match=f"^{message}$"):
        calculator(target_time_selection_method=method, candidate_compression_side=side).select_target_time_on_path(
            p, 10, tt)


@pytest.mark.parametrize("method,expected", [
    ("first", 2), ("last", 4), ("dominant", 4), ("endpoint", 2),
])
def test_extreme_selection(method, expected):
    # from row 0: low (-0.006) at row 2, high (+0.008) at row 4, endpoint row 5 below the start
    lp = np.array([0, -0.002, -0.006, 0.001, 0.008, -0.001])
    index = make_index(6, 10, T0)
    p = SimpleNamespace(merge_step=1, log_price=table({"A": lp}, index=index))
    tt = stamps_table({"A": index.values[[5, 5, 5, 5, 5, 5]]}, index)
    calc = calculator(target_time_selection_method=method, candidate_significance=0.2)  # min_ret 0.0002 * 10^0.5
    out, _ = calc.select_target_time_on_path(p, 10, tt)
    assert out["A"].iloc[0] == index.values[expected]


def test_hitting_selection():
    lp = np.array([0, 0.001, 0.0045, 0.001, 0.002, 0])
    index = make_index(6, 10, T0)
    p = SimpleNamespace(merge_step=16, log_price=table({"A": lp}, index=index))
    tt = stamps_table({"A": index.values[[4, 5, 2, 5, 5, 5]]}, index)
    calc = calculator(target_time_selection_method="hitting", candidate_significance=2)  # min_ret 0.004
    out, _ = calc.select_target_time_on_path(p, 100, tt)
    # row 0 moves to its first 40 bp touch (row 2), row 2's target is its own endpoint
    np.testing.assert_array_equal(out["A"].to_numpy(), index.values[[2, 5, 2, 5, 5, 5]])


@pytest.mark.parametrize("values,sign,expected", [
    ([1, 3, 2, 3], 1, [1, 1, 3, 3]),
    ([1, 3, 2, 3], -1, [0, 2, 2, 3]),
    ([np.nan] * 4, 1, [0, 1, 2, 3]),
])
def test_find_extreme_time(values, sign, expected):
    t = rows(range(4))
    out = label.ReturnCalculator.find_extreme_time(t, rows([3, 3, 3, 3]), np.array(values, dtype=float), sign)
    np.testing.assert_array_equal(out, t[expected])


def test_find_extreme_time_window_never_moves_back():
    t = rows(range(5))
    lp = np.array([0, 1, 5, 2, 9.0])
    out = label.ReturnCalculator.find_extreme_time(t, rows([3, 1, 2, 3, 4]), lp, 1)
    np.testing.assert_array_equal(out, t[[2, 2, 2, 3, 4]])
    # past the rows; the int64 minimum wraps past them too, as NumPy subtracts
    for first in (rows(9)[()], np.iinfo(np.int64).min):
        with pytest.raises(IndexError, match="out of bounds for axis 0 with size 5"):
            label.ReturnCalculator.find_extreme_time(t, np.array([first, *rows([1, 2, 3, 4])]), lp, 1)


@pytest.mark.parametrize("position,value,error,match", [
    (0, None, TypeError, "current_tvalues must be a NumPy array, not 'NoneType'"),
    (1, [0, 1, 2], TypeError, "target_tvalues must be a NumPy array, not 'list'"),
    (0, np.arange(3.0), TypeError, "current_tvalues must be an int64 array, not float64"),
    (1, np.array(["0", "1", "2"]), TypeError, "target_tvalues must be an int64 array, not <U1"),
    (2, np.array(["0", "1", "2"]), TypeError, "log_pvalues must be a float array, not <U1"),
    (0, np.zeros((3, 1), dtype=np.int64), ValueError, "current_tvalues must be one-dimensional"),
])
def test_find_extreme_time_rejects_other_arrays(position, value, error, match):
    args = [rows(range(3)), rows([2, 2, 2]), np.zeros(3), 1]
    args[position] = value
    with pytest.raises(error, match=match):
        label.ReturnCalculator.find_extreme_time(*args)


# ---------------------------------------------------------------- one horizon

class Scripted(label.ReturnCalculator):
    """Raw returns given per sub-horizon, to check the combination step."""

    def __init__(self, script, **options):
        base = calculator(**options)
        super().__init__(*[getattr(base, k) for k in (
            "direction", "horizon_limits", "n_multi", "multi_limits", "half_life", "duration_handling_method",
            "duration_vlimits", "duration_qlimits", "is_duration_qlimits_shared", "target_time_selection_method",
            "candidate_significance", "candidate_compression_side", "deduplication_method",
            "is_funding_adjusting", "is_horizon_adjusting", "is_neutral", "is_discrete")])
        self.script = script
        self.seen = []

    def calculate_raw_return(self, prepared_data, pred_horizon):
        self.seen.append(pred_horizon)
        raw, duration, issue = self.script[len(self.seen) - 1]
        zero = raw * 0
        return raw, zero, zero + 1, duration, issue


def script_tables(raw, duration, issue=(False, False)):
    index = make_index(2, 10, T0)
    return (table({"A": raw}, index=index), table({"A": duration}, index=index),
            pd.DataFrame({"A": list(issue)}, index=index))


@pytest.mark.parametrize("multi_limits,n_multi,horizon,subs,key", [
    ([0.5, 1.5], 3, 60, [30, 60, 90], "ret-60"),
    ([0.5, 1.5], 3, 25, [12, 25, 38], "ret-25"),
    ([0.9, 1.1], 3, 1, [1, 1, 1], "ret-1"),
    ([1, 1], 1, 60, [60], "ret-60"),
    # the label is named by the horizon's text as given
    ([1, 1], 1, 60.0, [60], "ret-60.0"),
    ([1, 1], 1, np.float64(60.0), [60], "ret-60.0"),
    ([1, 1], 1, 60.5, [60], "ret-60.5"),
])
def test_sub_horizons(multi_limits, n_multi, horizon, subs, key):
    script = [script_tables([0.001, np.nan], [30, 30], (True, False))] * n_multi
    calc = Scripted(script, multi_limits=multi_limits, n_multi=n_multi)
    p = SimpleNamespace(return_type="range", end_time=T0 + 10 * NS)
    fm, issues = calc.calculate_return({}, {}, p, horizon)
    assert calc.seen == subs and all(type(s) is np.int64 for s in calc.seen)
    assert issues == {"A": [[(2, horizon, s), "DataInsufficientWarning: Target time exceeds current samples for "
                              f"(pred_horizon={horizon}, sub_horizon={s})"] for s in subs]}
    assert list(fm) == [key]
    np.testing.assert_allclose(fm[key]["A"].to_numpy(), [10.0, np.nan])


def test_weighted_sub_horizons():
    script = [script_tables([0.001, 0.001], [30, 30]), script_tables([0.004, np.nan], [120, 60])]
    calc = Scripted(script, multi_limits=[0.5, 1], n_multi=2, half_life=60)
    p = SimpleNamespace(return_type="range", end_time=T0 + 10 * NS)
    fm, issues = calc.calculate_return({"x": 1}, {}, p, 60)
    w1, w2 = 2 ** -0.5, 2 ** -2
    label_a = fm["ret-60"]["A"].to_numpy()
    np.testing.assert_allclose(label_a[0], (10 * w1 + 40 * w2) / (w1 + w2), rtol=1e-12)
    assert math.isnan(label_a[1]) and issues == {}
    assert list(fm) == ["x", "ret-60"]


def test_no_sub_horizon_divides_by_zero():
    calc = Scripted([], n_multi=0)
    fm = {}
    with pytest.raises(ZeroDivisionError):
        calc.calculate_return(fm, {}, SimpleNamespace(return_type="range", end_time=T0), 60)
    assert fm == {}


@pytest.mark.parametrize("flags,expected", [
    (dict(), [10.0, -20.0, np.nan]),
    (dict(is_discrete=True), [1.0, -1.0, np.nan]),
    (dict(is_funding_adjusting=True), [10.0 - 10, -20.0 - 10, np.nan]),
    (dict(is_horizon_adjusting=True), [10.0 / 4 * 2, np.nan, np.nan]),  # zero horizon: no label
    (dict(is_horizon_adjusting=True, is_funding_adjusting=True), [10.0 / 4 * 2 - 10, np.nan, np.nan]),
])
def test_adjust_raw_return(flags, expected):
    index = make_index(3, 10, T0)
    raw = table({"A": [0.001, -0.002, np.nan]}, index=index)
    funding = table({"A": [0.001, 0.001, 0.001]}, index=index)
    horizon = table({"A": [4.0, 0.0, np.inf]}, index=index)
    duration = table({"A": [30.0, 60.0, np.nan]}, index=index)
    p = SimpleNamespace(return_type="range")
    out = calculator(**flags).adjust_raw_return(p, 2, raw, funding, horizon, duration)
    np.testing.assert_allclose(out["A"].to_numpy(), expected, rtol=1e-12)
    p.return_type = "duration"
    dur = calculator(**flags, is_neutral=True).adjust_raw_return(p, 2, raw, funding, horizon, duration)
    np.testing.assert_allclose(dur["A"].to_numpy(), [15.0, 30.0, np.nan])


def test_neutral_keeps_missing_rows_missing():
    index = make_index(2, 10, T0)
    raw = table({"A": [0.001, 0.002], "B": [0.003, np.nan]}, index=index)
    out = calculator(is_neutral=True).adjust_raw_return(SimpleNamespace(return_type="range"), 1, raw, raw, raw, raw)
    np.testing.assert_allclose(out.to_numpy(), [[-10.0, 10.0], [np.nan, np.nan]], rtol=1e-12)


def test_weights():
    index = make_index(2, 10, T0)
    duration = table({"A": [0.0, 60.0], "B": [np.nan, 120.0]}, index=index)
    np.testing.assert_allclose(calculator(half_life=60).calculate_weight(duration).to_numpy(),
                               [[1, np.nan], [0.5, 0.25]])
    ones = calculator().calculate_weight(duration)
    assert ones.dtypes.eq(np.int64).all() and ones.eq(1).all().all()


def test_record_data_issues_appends_per_symbol():
    index = make_index(3, 10, T0)
    issue = pd.DataFrame({"A": [False, True, True], "B": [False] * 3, "C": [True, False, False]}, index=index)
    issues = {"A": [[(0, 0, 0), "SymbolDelistedWarning: Trade symbol is delisted"]]}
    out = calculator().record_data_issues(issues, 60, np.int64(45), issue)
    assert out is issues and list(out) == ["A", "C"]
    message = "DataInsufficientWarning: Target time exceeds current samples for (pred_horizon=60, sub_horizon=45)"
    assert out["A"][1] == [(2, 60, 45), message] and out["C"] == [[(2, 60, 45), message]]


@pytest.mark.parametrize("return_type,direction,move,error", [
    ("range", "forward", [0.001, 0.002, 0.0015, 0.003], "left keys must be sorted"),
    ("time", "sideways", None, "direction invalid: sideways"),
])
def test_as_of_match_failures(return_type, direction, move, error):
    """A falling cumulative horizon or an unknown direction stops the date with
    the table library's own merge errors (the first with a note saying where,
    tests/label/test_return_params.py)."""
    price = {"A": np.full(4, 100.0)}
    moves = table({"A": move}) if move is not None else None
    p = prepared(price, return_type=return_type, inner=move is not None, move=moves)
    with pytest.raises(ValueError) as raised:
        calculator(direction=direction).initialize_target_time(p, 5)
    assert str(raised.value) == error


# ---------------------------------------------------------------- table checks and layouts

def test_rows_out_of_time_order_are_refused():
    price = table({"A": np.full(5, 100.0)})
    shuffled = price.iloc[[0, 2, 1, 3, 4]]
    p = label.ReturnPreparedData("range", False, 1, False, shuffled.index[0], shuffled.index[-1], shuffled,
                                 shuffled * np.nan, shuffled * np.nan, shuffled * np.nan)
    with pytest.raises(ValueError, match="^the time index of a label table must be strictly increasing$"):
        p.prepare_basic_data()


def test_tables_of_other_rows_or_symbols_are_refused():
    p = prepared({"A": np.full(8, 100.0), "B": np.full(8, 100.0)})
    c = calculator(direction="nearest")
    tt = c.initialize_target_time(p, 20)
    for other in (tt[["B", "A"]], tt.iloc[:-1], tt.set_axis(tt.index + 1)):
        with pytest.raises(ValueError, match="^horizon_cs must have the rows and symbols of the target-time table$"):
            c.adjust_target_time_by_limit_horizon(p, 20, other)
    rate = table({"A": np.zeros(8)})
    with pytest.raises(ValueError, match="^funding_rate and funding_time must have the same rows and symbols$"):
        prepared({"A": np.full(8, 100.0)}, funding_rate=rate, funding_time=rate.iloc[1:])


def test_any_table_layout_gives_the_same_labels():
    price = 100.0 * np.exp(np.cumsum(np.random.default_rng(3).normal(0, 1e-3, (40, 3)), axis=0))
    columns = {s: price[:, j] for j, s in enumerate("ABC")}
    base = table(columns)
    c_ordered = pd.DataFrame(np.ascontiguousarray(base.to_numpy()), index=base.index, columns=base.columns)
    read_only = base.copy()
    read_only.values.flags.writeable = False  # the single block, as a memory-mapped table has it
    earlier = base.index[0] - 10 * NS * np.arange(4, 0, -1)
    tall = pd.DataFrame(np.asfortranarray(np.vstack([np.ones((4, 3)), price])), columns=base.columns,
                        index=pd.Index(np.concatenate([earlier, base.index]), name=base.index.name))
    row_slice = tall.iloc[4:]  # columns of a taller column-major block
    expected = prepared(columns, return_type="range").log_price
    for given in (c_ordered, read_only, row_slice):
        nan = given * np.nan
        p = label.ReturnPreparedData("range", False, 1, False, given.index[0], given.index[-1], given, nan, nan, nan)
        p.prepare_all()
        pd.testing.assert_frame_equal(p.log_price, expected)
        tt = calculator().initialize_target_time(p, 15)
        pd.testing.assert_frame_equal(tt, calculator().initialize_target_time(prepared(columns), 15))


class FixedTargets(label.ReturnCalculator):
    """Targets, validity and compressor given, to check the raw-return step."""

    def __init__(self, targets, valid, compressor):
        base = calculator()
        super().__init__(*[getattr(base, k) for k in (
            "direction", "horizon_limits", "n_multi", "multi_limits", "half_life", "duration_handling_method",
            "duration_vlimits", "duration_qlimits", "is_duration_qlimits_shared", "target_time_selection_method",
            "candidate_significance", "candidate_compression_side", "deduplication_method",
            "is_funding_adjusting", "is_horizon_adjusting", "is_neutral", "is_discrete")])
        self.fixed = (targets, valid, valid & False, compressor)

    def calculate_target_time(self, prepared_data, pred_horizon):
        return self.fixed


@pytest.mark.parametrize("fault,error,match", [
    (None, None, None),
    ("no row", KeyError, str(T0 + 5 * NS)),
    ("funding rows", ValueError, "^funding must have the rows and symbols of the target-time table$"),
    ("both", KeyError, str(T0 + 5 * NS)),  # the target is looked up before the funding path is read
])
def test_raw_returns_do_not_depend_on_the_compressor_being_the_identity(fault, error, match):
    lp = np.cumsum(np.random.default_rng(8).normal(0, 1e-3, (12, 3)), axis=0)
    p = prepared({s: 100 * np.exp(lp[:, j]) for j, s in enumerate("ABC")},
                 funding_rate=table({s: np.full(12, 1e-4) for s in "ABC"}),
                 funding_time=table({s: np.tile([1.0, 0.0], 6) for s in "ABC"}))
    index = p.log_price.index
    targets = stamps_table({s: index.values[np.minimum(np.arange(12) + j + 1, 11)] for j, s in enumerate("ABC")},
                           index)
    valid = pd.DataFrame(np.random.default_rng(9).random((12, 3)) < 0.7, index=index, columns=targets.columns)
    if fault in ("no row", "both"):
        targets.iloc[4, 1] = T0 + 5 * NS  # between two rows
    if fault in ("funding rows", "both"):
        p.funding = p.funding.iloc[::-1]
    identity = calculator().select_target_time_on_path(p, 10, targets)[1]
    routes = [FixedTargets(targets, valid, identity), FixedTargets(targets, valid, lambda r: r)]
    if error:
        for calc in routes:
            with pytest.raises(error, match=match):
                calc.calculate_raw_return(p, 10)
        return
    first, second = (calc.calculate_raw_return(p, 10) for calc in routes)
    for a, b in zip(first[:4], second[:4]):
        pd.testing.assert_frame_equal(a, b, check_exact=True)
    assert first[0].notna().to_numpy().sum() == valid.to_numpy().sum()
