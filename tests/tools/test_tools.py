"""Column selection, time stamps and date weights."""

import datetime
import math

import numpy as np
import pandas as pd
import pytest

from parvane._ext import tools


# ---- get_required_cols ---------------------------------------------------------

@pytest.mark.parametrize(
    "columns, ctype, expected",
    [
        ([], "feature", []),
        ([], "label", []),
        ([], "", []),
        (["ret-300", "ret-30", "ret-60"], "label", ["ret-30", "ret-60", "ret-300"]),    # numeric, not text
        (["ret_decay-60,2", "ret_decay-60,0.5", "ret_decay-30,1"], "label_decay",
         ["ret_decay-30,1", "ret_decay-60,0.5", "ret_decay-60,2"]),
        (["ret-60.0", "ret-60", "ret-1e1"], "label", ["ret-1e1", "ret-60.0", "ret-60"]),  # equal keys keep order
        (["ret_decay-60", "ret_decay-60,1"], "label_decay", ["ret_decay-60", "ret_decay-60,1"]),  # shorter first
        (["ret- 30 -x", "ret-7"], "label", ["ret-7", "ret- 30 -x"]),                      # blanks ignored
        (["f|x|5-Bi", "f|x|10-Bi", "f|x"], "feature", ["f|x", "f|x|10-Bi", "f|x|5-Bi"]),  # text order
        (["a|b", "a|b"], "feature", ["a|b", "a|b"]),                                      # duplicates stay
        (["ret-5-a|b"], "", ["ret-5-a|b", "ret-5-a|b"]),                                       # two kinds, both parts
        (["price", "ret_decay-5,1", "ret-5", "z|y", "move", "y_pred_ret-5_ni0_s0"], None,
         ["z|y", "ret-5", "ret_decay-5,1"]),
        ({"ret-20": 1, "ret-10": 2}, "label", ["ret-10", "ret-20"]),                       # dict: its keys
        (pd.Index(["b|1", "a|2", "ret-1"]), False, ["a|2", "b|1", "ret-1"]),
    ],
)
def test_required_cols(columns, ctype, expected):
    before = list(columns)
    result = tools.get_required_cols(columns, ctype)
    assert type(result) is list and result == expected
    assert list(columns) == before


def test_combined_call_walks_the_source_once_per_kind():
    once = iter(["b|1", "ret-1", "a|2"])
    assert tools.get_required_cols(once) == ["a|2", "b|1"]


def test_combined_call_goes_through_the_tools_submodule(monkeypatch):
    calls = []
    real = tools.get_required_cols

    def spy(columns, ctype=""):
        calls.append(ctype)
        return real(columns, ctype)

    monkeypatch.setattr(tools, "get_required_cols", spy)
    real(["a|b"])
    assert calls == ["feature", "label", "label_decay"]


@pytest.mark.parametrize(
    "columns, ctype, error, match",
    [
        (["a|b"], "Feature", ValueError, "^only support feature, label and label_decay$"),
        (["a|b"], "labels", ValueError, "^only support feature, label and label_decay$"),
        (["a|b"], 1, ValueError, "^only support feature, label and label_decay$"),
        (["ret-"], "label", ValueError, "could not convert"),
        (["ret--5"], "label", ValueError, "could not convert"),
        (["ret-5|x"], "label", ValueError, "could not convert"),
        (["ret_decay-5,a"], "label_decay", ValueError, "could not convert"),
        (["ret-1", 5], "feature", TypeError, "not iterable"),
        (["ret-1", 5], "label", AttributeError, "startswith"),
        (["ret-"], "", ValueError, "could not convert"),
    ],
)
def test_required_cols_failures(columns, ctype, error, match):
    with pytest.raises(error, match=match):
        tools.get_required_cols(columns, ctype)


# ---- get_current_time -----------------------------------------------------------

@pytest.mark.parametrize("is_log", [True, 1, np.bool_(True)])
def test_current_time_stamp(is_log):
    stamp = tools.get_current_time(is_log=is_log)
    assert isinstance(stamp, str) and len(stamp) == 26
    parsed = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f")
    assert abs((datetime.datetime.now() - parsed).total_seconds()) < 60


def test_current_time_default_is_the_stamp():
    assert len(tools.get_current_time()) == 26


@pytest.mark.parametrize("is_log", [False, 0, None, 0.0])
def test_current_time_counter(is_log):
    a = tools.get_current_time(is_log=is_log)
    b = tools.get_current_time(is_log)
    assert type(a) is float and b >= a


# ---- calculate_date_weight ---------------------------------------------------------

@pytest.mark.parametrize(
    "dates, method, limit, expected",
    [
        (["d1"], None, None, [1.0]),
        (["d1"], "linear", 7, [1.0]),
        (["d1"], "exponential", 0.25, [1.0]),
        (["a", "b", "c"], "", None, [1.0, 1.0, 1.0]),          # false method ignores the limit
        (["a", "b", "c"], False, "anything", [1.0, 1.0, 1.0]),
        (["a", "b", "c"], "linear", 1, [1.0, 1.0, 1.0]),
        (["a", "b", "c"], "exponential", 1, [1.0, 1.0, 1.0]),
        (["a", "b", "c"], "linear", 3, [0.5, 1.0, 1.5]),
        (["a", "b", "c"], "exponential", 4, [3 / 7, 6 / 7, 12 / 7]),
        (["a", "b", "c"], "linear", 0.5, [4 / 3, 1.0, 2 / 3]),   # a limit below 1 falls
        ([], "linear", 3, []),
        ([], "exponential", 2, []),
        ([], None, None, []),
    ],
)
def test_date_weights(constants, dates, method, limit, expected):
    tools.set_constants({"DATES": dates})
    weight = tools.calculate_date_weight(method, limit)
    assert isinstance(weight, pd.Series) and weight.dtype == np.float64 and weight.name is None
    assert list(weight.index) == dates
    np.testing.assert_allclose(weight.to_numpy(), expected, rtol=1e-14)


def test_date_weights_follow_the_order_of_dates(constants):
    dates = ["20240103", "20240101", "20240102"]
    tools.set_constants({"DATES": dates})
    weight = tools.calculate_date_weight("linear", 3)
    assert list(weight.index) == dates and weight.iloc[0] == 0.5 and weight.iloc[-1] == 1.5
    assert weight is not tools.calculate_date_weight("linear", 3)


def test_date_weights_match_numpy(constants):
    dates = [f"2024{m:02d}01" for m in range(1, 11)]
    tools.set_constants({"DATES": dates})
    lin = np.linspace(1, 2.5, 10)
    exp = np.exp(np.linspace(0, np.log(2.5), 10))
    np.testing.assert_array_equal(tools.calculate_date_weight("linear", 2.5).to_numpy(), lin / lin.mean())
    np.testing.assert_array_equal(tools.calculate_date_weight("exponential", 2.5).to_numpy(), exp / exp.mean())


@pytest.mark.parametrize("method", ["Linear", "exp", "EXPONENTIAL", 1])
def test_date_weights_unknown_method(constants, method):
    tools.set_constants({"DATES": ["a", "b"]})
    with pytest.raises(ValueError, match="^only support linear and exponential$"):
        tools.calculate_date_weight(method, 2)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("method", ["linear", "exponential"])
@pytest.mark.parametrize("limit", [0, -1, -0.5, math.nan, math.inf, 1.7e308])
def test_date_weights_reject_limits_that_break_the_weights(constants, method, limit):
    tools.set_constants({"DATES": ["a", "b", "c"]})
    if limit == 1.7e308 and method == "exponential":
        assert np.isfinite(tools.calculate_date_weight(method, limit)).all()   # no overflow here
        return
    with pytest.raises(ValueError, match="recency_limit"):
        tools.calculate_date_weight(method, limit)


def test_date_weights_read_dates_at_every_call(constants, monkeypatch):
    tools.set_constants({"DATES": ["a"]})
    assert len(tools.calculate_date_weight(None, None)) == 1
    tools.set_constants({"DATES": ["a", "b"]})
    assert len(tools.calculate_date_weight(None, None)) == 2

    class Other:
        DATES = ["x", "y", "z"]

    monkeypatch.setattr(tools, "Constants", Other)
    assert list(tools.calculate_date_weight(None, None).index) == ["x", "y", "z"]
