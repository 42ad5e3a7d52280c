"""The run date as each stage reads it: a plain "%Y%m%d" text gives every stage
the same midnight, and any other value is accepted or refused exactly as the
stage's own reader (strptime, or the table library's parser with the format)
accepts or refuses it, with that reader's error. The stages that read "date"
from their parameter dictionary (data, feature, label, sampler) share one reader, and
note the dictionary and key on what it refuses; what it takes but names no calendar day
at midnight by eight digits ("", "today", a time of day) they refuse by that key."""

import datetime

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data, feature, label, sampler

READERS = {
    "strptime": lambda t: datetime.datetime.strptime(t, "%Y%m%d"),
    "format": lambda t: pd.to_datetime(t, format="%Y%m%d"),
    "any": lambda t: pd.to_datetime(t),
}

FEATURES = {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False}
RETURNS = {"pred_horizons": [30], "decay_multipliers": [], "return_type": "range", "is_inner_move": False,
           "merge_step": 3, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
           "n_multi": 3, "multi_limits": [0.5, 1.5], "half_life": 0, "duration_handling_method": None,
           "duration_vlimits": None, "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
           "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
           "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
           "is_neutral": False, "is_discrete": False}
SAMPLES = {"recency_method": None, "recency_limit": 2, "is_invalid_skipped": True, "is_move_shared": False,
           "trigger_mode": "any", "min_time": 120, "min_move": 15.0}

DATA = {"data_dir": "/nonexistent/raw", "look_back_days": 1, "look_ahead_days": 1, "static_symbols": ["BTCUSDT"],
        "dynamic_symbols": {"rule": None, "count": 0},
        "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}],
        "sources": ["primary"], "is_sources_combined": False, "mapping": "sample"}

# (reader, the stage's call with the date, the dictionary it reads "date" from;
# an empty map, so a date it accepts ends in the map's KeyError, or, for the
# data stage, in the missing data directory, or, for the empty day table, in a
# table)
STAGES = {
    "data": ("format", lambda t: data.read_data_to_features_map(dict(DATA, date=t)), "data_params"),
    "empty day table": ("strptime", lambda t: data.create_empty_dataframe(t, "Binance", "swap", "BTCUSDT"),
                        "create_empty_dataframe: date"),
    "feature": ("format", lambda t: feature.add_features({}, {}, dict(FEATURES, date=t)), "feature_params"),
    "label": ("format", lambda t: label.calculate_return({}, {}, dict(RETURNS, date=t)), "return_params"),
    "sampler": ("format", lambda t: sampler.sample_data({}, dict(SAMPLES, date=t)), "sampler_params"),
}

ODD = ["2024011", "20240230", "20241301", "2024-01-05", " 20240105", "20240105 ", "２０２４０１０５",
       "18991231", "00000101", "00010101", "99991231", "20240105T06", 20240105]
# years strptime reads whose midnight no int64 nanosecond stamp holds
BEYOND_STAMPS = {"00010101", "99991231"}


def outcome(fn, value, notes=None):
    try:
        fn(value)
    except Exception as e:  # noqa: BLE001 - the error itself is what is compared
        if notes is not None:
            notes.extend(getattr(e, "__notes__", []))
        return type(e), str(e)
    return None


@pytest.mark.parametrize("stage", sorted(STAGES))
@pytest.mark.parametrize("text", ODD, ids=repr)
def test_a_stage_takes_or_refuses_a_date_as_its_reader_does(stage, text):
    reader, call, params = STAGES[stage]
    place = params if " " in params else f'{params}["date"]'
    expected = outcome(READERS[reader], text)
    notes = []
    got = outcome(call, text, notes)
    if expected is None and reader == "strptime" and text in BEYOND_STAMPS:
        assert got == (ValueError, f"{place} must be a day from 1677-09-22 to 2262-04-10, the days whose rows "
                                   f"nanosecond time stamps hold, got {text!r}")
    elif expected is not None:
        assert got == expected
        assert f'{place} = {text!r} (a "%Y%m%d" text such as "20240229")' in notes
    elif isinstance(text, str) and not (text.isascii() and text.isdigit() and len(text) == 8):
        # a text the reader takes in fewer digits ("2024011") names its day ambiguously: both readers read
        # 2024-01-01 there
        assert got == (ValueError, f'{place} must be a "%Y%m%d" text of a real day, such as "20240229", '
                                   f"got {text!r}")
    else:
        assert got is None or got[0] in (KeyError, FileNotFoundError), got


# what the table library's reader takes but that names no calendar day at midnight
NO_DAY = [("", ValueError), ("today", ValueError), ("now", ValueError), ("NaT", ValueError),
          (float("nan"), ValueError), (None, TypeError), (["20240105"], TypeError),
          (pd.Timestamp("2024-01-05 06:00"), ValueError), (pd.Timestamp("2024-01-05", tz="UTC"), ValueError)]


@pytest.mark.parametrize("stage", sorted(k for k, v in STAGES.items() if v[0] == "format"))
@pytest.mark.parametrize("value, error", NO_DAY, ids=[repr(v) for v, _ in NO_DAY])
def test_a_date_that_names_no_day_is_refused_by_each_stage(stage, value, error):
    _, call, params = STAGES[stage]
    with pytest.raises(error) as err:
        call(value)
    assert str(err.value) == (f'{params}["date"] must be a "%Y%m%d" text of a real day, such as "20240229", '
                              f"got {value!r}")


@pytest.mark.parametrize("text, first", [
    ("20240229", "2024-02-29 00:00:10"),   # a leap day
    ("18000301", "1800-03-01 00:00:10"),   # beyond the natively read years
])
def test_the_empty_day_table_starts_one_interval_after_the_date_midnight(text, first):
    table = data.create_empty_dataframe(text, "Binance", "swap", "BTCUSDT")
    ts = table["ts"].to_numpy()
    assert ts[0] == pd.Timestamp(first).value and len(ts) == 8640
    assert ts[-1] - ts[0] == (86400 - 10) * 10**9 and np.all(np.diff(ts) == 10**9 * 10)


@pytest.mark.parametrize("date, before", [
    ("20240301", "20240229"), ("20230301", "20230228"), ("19000301", "19000228"),
    ("20250101", "20241231"), ("18000101", "17991231"), ("00010101", None),
    # years before 1000: still eight digits, as every reader takes a date back
    ("01070819", "01070818"), ("00020101", "00011231"),
])
def test_meta_info_is_read_from_the_day_before(tmp_path, date, before):
    issues = {}
    meta, issues = data.read_meta_info(str(tmp_path), date, "Binance", "swap", issues)
    assert meta is None
    [entry] = issues["dynamic_symbols"]
    if before is None:
        assert entry[1] == "OverflowError: date value out of range"
    else:
        assert f"/meta_info/{before}/Binance_{before}.json" in entry[1]


def test_a_dump_interval_that_is_not_a_number_is_refused(constants):
    constants.DUMP_TIME_INTERVAL = "10"
    with pytest.raises(TypeError, match="DUMP_TIME_INTERVAL must be a number of seconds, not 'str'"):
        sampler.sample_data({}, dict(SAMPLES, date="20240105"))


def test_the_data_stage_reads_a_date_it_takes_as_its_plain_text(tmp_path, constants):
    """What the shared reader takes beside a plain text (the same digits as an int, a Timestamp) reaches the
    symbol lists and the file names as that text: the date reads as the text does."""
    from support.sample import SMALL_INTERVAL, data_params, small_data

    info = small_data(tmp_path)
    constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    plain = data.read_data_to_features_map(data_params(info))
    for date in (int(info["run_date"]), pd.Timestamp(info["run_date"])):
        fmap, issues = data.read_data_to_features_map(data_params(info, date=date))
        assert issues == plain[1] and list(fmap) == list(plain[0])
        for key in fmap:
            pd.testing.assert_frame_equal(fmap[key], plain[0][key])
