"""The data parameters at the door: a wrong type or value names the key and the value before
any file is read; the symbol map's failures name the file."""

import json
import os

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data
from support.sample import data_params


def shown(err):
    return "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))


FEED = {"exchange": "Binance", "market": "LinearSwap", "is_trade": True}


@pytest.mark.parametrize("change, error, words", [
    (dict(look_back_days="1"), TypeError, ['data_params["look_back_days"] must be a whole number of days >= 0, got \'1\'']),
    (dict(look_ahead_days=-1), ValueError, ['data_params["look_ahead_days"]', "got -1"]),
    (dict(look_back_days=1.5), ValueError, ['data_params["look_back_days"]', "got 1.5"]),
    (dict(static_symbols="BTCUSDT"), TypeError, ['data_params["static_symbols"] must be a list of symbol names']),
    (dict(static_symbols=["BTCUSDT", 7]), TypeError, ['data_params["static_symbols"][1]', "got 7"]),
    (dict(dynamic_symbols={"rule": "top_volume", "count": 3}), ValueError,
     ["only support top_turnover", "data_params[\"dynamic_symbols\"][\"rule\"] = 'top_volume'"]),
    (dict(dynamic_symbols={"rule": "top_turnover", "count": "3"}), TypeError,
     ['data_params["dynamic_symbols"]["count"] must be a whole number >= 0, got \'3\'']),
    (dict(dynamic_symbols={"rule": None}), KeyError, ["count", 'data_params["dynamic_symbols"] has no key "count"']),
    (dict(feeds=[dict(FEED, market="Swap")]), ValueError,
     ['data_params["feeds"][0]["market"] must be one of "LinearSwap" or "Spot", got \'Swap\'']),
    (dict(feeds=[dict(FEED, exchange="Binanse")]), ValueError,
     ['data_params["feeds"][0]["exchange"]', '"Binance", "Bybit" or "Okex"', "'Binanse'"]),
    (dict(feeds=[dict(FEED, is_trade=False)]), ValueError,
     ["only support one trade feed", 'data_params["feeds"] has 0 feeds with a true "is_trade"']),
    (dict(feeds=[FEED, dict(FEED, is_trade=False)]), ValueError,
     ["only support one feed per exchange and market", 'data_params["feeds"][1] repeats']),
    (dict(feeds=[{"exchange": "Binance", "market": "LinearSwap"}]), KeyError, ["is_trade", 'data_params["feeds"][0]']),
    (dict(feeds=FEED), TypeError, ['data_params["feeds"] must be a list of feeds']),
    (dict(sources="primary"), TypeError, ['data_params["sources"] must be a list of source folder names']),
    (dict(is_sources_combined="yes"), TypeError, ['data_params["is_sources_combined"] must be a flag']),
    (dict(mapping=None), TypeError, ['data_params["mapping"] must be a text', "got None"]),
    # days past the nanosecond time stamps, which index the tables (how many fit in memory is the reader's to
    # weigh, below); the calendar's years 1 to 9999 reach further
    (dict(look_back_days=2**63), ValueError, ['data_params["look_back_days"]', "got 9223372036854775808"]),
    (dict(look_back_days=10**6), ValueError,
     ['data_params["look_back_days"] must be a number of days that starts the dates read on 1677-09-22 or later',
      "(the run date is 20240229), got 1000000"]),
    (dict(look_back_days=130000), ValueError, ['data_params["look_back_days"]', "got 130000"]),
    (dict(look_ahead_days=90000), ValueError,
     ['data_params["look_ahead_days"] must be a number of days that ends the dates read on 2262-04-10 or earlier',
      "got 90000"]),
    (dict(look_ahead_days=3 * 10**6), ValueError, ['data_params["look_ahead_days"]', "got 3000000"]),
    # the trade feed's basic features read columns only a LinearSwap market has
    (dict(feeds=[dict(FEED, market="Spot")]), KeyError,
     ['data_params["feeds"][0]["market"] must be "LinearSwap" in the trade feed', "the trade feed Binance_Spot"]),
    # whole numbers: NumPy and whole floats pass (below), anything else is named
    (dict(look_back_days=np.float64(1.5)), ValueError, ['data_params["look_back_days"]', "got np.float64(1.5)"]),
    (dict(look_ahead_days=True), TypeError, ['data_params["look_ahead_days"]', "got True"]),
    (dict(look_back_days=np.array([1])), TypeError, ['data_params["look_back_days"]', "got array([1])"]),
    (dict(dynamic_symbols={"rule": "top_turnover", "count": 2.5}), ValueError,
     ['data_params["dynamic_symbols"]["count"] must be a whole number >= 0, got 2.5']),
])
def test_bad_data_parameters(small_dir, hourly, change, error, words):
    with pytest.raises(error) as err:
        data.read_data_to_features_map(data_params(small_dir, **change))
    for w in words:
        assert w in shown(err)


# the first and last days whose rows the stamps hold are read (a universe without symbols reads no file)
@pytest.mark.parametrize("change, bad_key", [
    (dict(look_back_days=19782 + 106751), "look_back_days"),  # back to 1677-09-22 from 2024-02-29
    (dict(look_ahead_days=106750 - 19782), "look_ahead_days"),  # on to 2262-04-10
])
def test_a_window_at_the_ends_of_the_stamps_is_read_and_one_day_more_is_refused(small_dir, hourly, change, bad_key):
    nothing = dict(static_symbols=[], dynamic_symbols={"rule": None, "count": 0})
    assert data.read_data_to_features_map(data_params(small_dir, **nothing, **change)) == ({}, {})
    beyond = {k: v + 1 for k, v in change.items()}
    with pytest.raises(ValueError, match=f'data_params\\["{bad_key}"\\]'):
        data.read_data_to_features_map(data_params(small_dir, **nothing, **beyond))


def test_sources_as_a_tuple_read_what_a_list_reads(small_dir, hourly):
    params = data_params(small_dir)
    expected_map, expected_issues = data.read_data_to_features_map(params)
    got_map, got_issues = data.read_data_to_features_map(dict(params, sources=tuple(params["sources"])))
    assert list(got_map) == list(expected_map) and got_issues == expected_issues
    for key in expected_map:
        pd.testing.assert_frame_equal(got_map[key], expected_map[key])


def test_whole_days_and_counts_as_numpy_or_float_read_what_an_int_reads(small_dir, hourly):
    def read(**change):
        features_map, issues = data.read_data_to_features_map(data_params(small_dir, **change))
        return features_map, issues

    expected_map, expected_issues = read(look_back_days=1, look_ahead_days=1,
                                         dynamic_symbols={"rule": "top_turnover", "count": 2})
    for days, count in [(np.int64(1), np.int64(2)), (1.0, 2.0), (np.float64(1.0), np.int32(2))]:
        got_map, got_issues = read(look_back_days=days, look_ahead_days=days,
                                   dynamic_symbols={"rule": "top_turnover", "count": count})
        assert list(got_map) == list(expected_map) and got_issues == expected_issues
        for key in expected_map:
            pd.testing.assert_frame_equal(got_map[key], expected_map[key])


@pytest.mark.parametrize("written, missing, note", [
    ("look_bak_days", "look_back_days", "'look_bak_days' is not a key of data_params: did you mean 'look_back_days'?"),
    ("symbols", "static_symbols", "'symbols' is not a key of data_params: did you mean 'static_symbols'?"),
    ("colour", "mapping", "'colour' is not a key of data_params"),
])
def test_a_misspelt_key_is_named_beside_the_missing_one(small_dir, hourly, written, missing, note):
    params = data_params(small_dir)
    params[written] = params.pop(missing)
    with pytest.raises(KeyError) as err:
        data.read_data_to_features_map(params)
    assert err.value.args == (missing,)
    assert err.value.__notes__[1:] == [note]


def test_missing_key_keeps_its_order_and_gains_a_note(small_dir, hourly):
    params = data_params(small_dir)
    del params["feeds"], params["mapping"]
    with pytest.raises(KeyError, match="feeds") as err:
        data.read_data_to_features_map(params)
    assert 'data_params has no key "feeds"' in shown(err)


def test_symbol_map_failures_name_the_file(small_dir, hourly, tmp_path):
    # a copy of the directory whose symbol map files are replaced
    import shutil
    root = tmp_path / "raw"
    shutil.copytree(small_dir["data_dir"], root)
    overall = root / "meta_info" / "overall"
    path = next(p for p in overall.iterdir() if p.name.startswith("Binance"))
    content = json.loads(path.read_text())
    with pytest.raises(KeyError) as err:
        data.read_data_to_features_map(data_params(small_dir, data_dir=str(root), mapping="nosuch"))
    assert "nosuch_symbol_map" in shown(err) and str(path).replace(os.sep, "/").split("/")[-1] in shown(err)
    assert "its members:" in shown(err)
    member = next(iter(content))
    symbols = list(content[member])
    content[member].pop(symbols[0])
    path.write_text(json.dumps(content))
    with pytest.raises(KeyError) as err:
        data.read_data_to_features_map(data_params(small_dir, data_dir=str(root), static_symbols=[symbols[0]],
                                                   dynamic_symbols={"rule": None, "count": 0},
                                                   mapping=member.removesuffix("_symbol_map")))
    assert f"the symbol '{symbols[0]}' has no entry in the symbol map '{member}'" in shown(err)
    path.write_text("{not json")
    with pytest.raises(json.JSONDecodeError) as err:
        data.read_data_to_features_map(data_params(small_dir, data_dir=str(root)))
    assert path.name in shown(err)


# ---- values with a meaning: no symbol at all, no source at all

NO_SYMBOLS = dict(static_symbols=[], dynamic_symbols={"rule": None, "count": 3})
NO_DYNAMIC_COUNT = dict(static_symbols=[], dynamic_symbols={"rule": "top_turnover", "count": 0})
NO_SOURCES = dict(sources=[])


@pytest.mark.parametrize("change, keys", [
    (NO_SYMBOLS, 0),          # an empty universe: an empty features map
    (NO_DYNAMIC_COUNT, 0),    # the daily symbol list is read, and none taken
    (NO_SOURCES, 81 + 77 + 69),  # every day the empty day table, and no data issue
])
def test_an_empty_universe_or_source_list_reads_what_it_means(small_dir, hourly, change, keys):
    features_map, issues = data.read_data_to_features_map(data_params(small_dir, **change))
    assert issues == {} and len(features_map) == keys
    for table in features_map.values():
        assert table.shape == (3 * 24, 3) and table.isna().all().all()


def _run(small_dir, hourly, dates, **change):
    import sys
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(tests, "label"))
    from label_tables import return_params
    from parvane._ext import parallel

    hourly.DATES = dates
    params = data_params(small_dir, **change)
    del params["date"]
    returns = return_params(return_type="time", pred_horizons=[7200])
    del returns["date"]
    sampler = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
               "is_move_shared": False, "trigger_mode": "any", "min_time": 0, "min_move": 30.0}
    features = {"features": {"ohlcv": [[1, 7200, "Binance_LinearSwap"]]},
                "selector": {"method": "", "patterns": []}, "is_validating": False}
    return parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, params, features,
                                             returns, sampler, 1)


@pytest.mark.parametrize("change, cause", [
    (NO_SYMBOLS, 'No trade symbol was read on 20240229: data_params["static_symbols"]'),
    (dict(NO_SYMBOLS, static_symbols=["LUNAUSDT"]), "No trade symbol was read on 20240229"),  # only one, delisted
    (NO_SOURCES, 'data_params["sources"] is empty: no bar file was read'),
])
def test_a_run_of_no_symbol_or_no_source_names_its_cause(small_dir, hourly, change, cause):
    """Taken at the dataset run's door too; the run then ends in its no-rows error, which says why."""
    with pytest.raises(ValueError) as err:
        _run(small_dir, hourly, [small_dir["run_date"]], **change)
    assert "has no rows" in shown(err) and cause in shown(err)


def test_a_date_without_symbols_leaves_the_others_running(small_dir, hourly, monkeypatch):
    """A day whose map is empty (nothing listed, or every symbol delisted that day) gives no rows and a
    warning; the later stages, which need its "price", never see it, so the other dates still run."""
    read = data.read_data_to_features_map

    def read_but_one(params):
        features_map, issues = read(params)
        return ({} if params["date"] == "20240301" else features_map), issues

    monkeypatch.setattr(data, "read_data_to_features_map", read_but_one)
    with pytest.warns(UserWarning, match="the date 20240301 gave no rows.*read no trade symbol"):
        full, _, _, _, task_runs = _run(small_dir, hourly, ["20240229", "20240301"])
    monkeypatch.setattr(data, "read_data_to_features_map", read)
    alone = _run(small_dir, hourly, ["20240229"])[0]
    assert len(full) > 0
    pd.testing.assert_frame_equal(full, alone)
    assert set(task_runs["20240301"]) >= {"data", "feature", "label", "sampler", "transform"}


# ---- a window beyond memory: refused by name before anything is allocated

WINDOW_CHILD = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
from support.sample import data_params
from parvane._ext import data, tools
info = json.loads(sys.argv[2])
tools.Constants.DUMP_TIME_INTERVAL = 10
with open("/proc/self/statm") as fh:
    mapped = int(fh.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (2 << 30), resource.RLIM_INFINITY))
one = dict(static_symbols=["BTCUSDT"], dynamic_symbols={"rule": None, "count": 0}, feeds=info["feeds"][:1],
           sources=[], look_back_days=0, look_ahead_days=0)


def again_in_400_mib():
    # after a read, its threads and their arenas are mapped: a second small read needs little beyond
    with open("/proc/self/statm") as fh:
        now = int(fh.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (now + (400 << 20), resource.RLIM_INFINITY))
    return data.read_data_to_features_map(data_params(info, **dict(one, look_back_days=1)))


out = {}
for case, call in [
        ("two days", lambda: data.read_data_to_features_map(data_params(info, **dict(one, look_back_days=1)))),
        ("two days again, 400 MiB above the mapped size", again_in_400_mib),
        ("ten years back", lambda: data.read_data_to_features_map(data_params(info, **dict(one, look_back_days=3650)))),
        ("ten years ahead", lambda: data.read_data_to_features_map(data_params(info, **dict(one, look_ahead_days=3650)))),
        ("ten years of one symbol", lambda: data.read_raw_features(info["data_dir"], [], False, "Binance", "LinearSwap",
                                                                   "BTCUSDT", ["20240229"] * 3650, {}))]:
    try:
        result = call()
        out[case] = ["read", len(result[0])]
    except MemoryError as e:
        out[case] = ["MemoryError", str(e)]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def window_reads(small_dir):
    """The reader's answers in a process whose address space is limited to 2 GiB beyond what it maps (after
    the first read, 400 MiB), its reading threads as many as the machine gives (at most 8)."""
    import subprocess
    import sys
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    info = {"data_dir": small_dir["data_dir"], "data_params": small_dir["data_params"],
            "run_date": small_dir["run_date"], "feeds": small_dir["feeds"]}
    done = subprocess.run([sys.executable, "-c", WINDOW_CHILD, tests, json.dumps(info)], capture_output=True,
                          text=True, env=dict(os.environ, OMP_NUM_THREADS="8"), check=True)
    return json.loads(done.stdout.splitlines()[-1])


# which bound refuses (the address space, or a control group's limit that applies first) is the host's: the
# refusal is tested by the key, the estimate and the words common to every bound
@pytest.mark.parametrize("case, words", [
    ("two days", None),  # 2 x 8640 rows x 81 tables: read
    ("two days again, 400 MiB above the mapped size", None),
    # under an address-space limit every mapping counts: a copy key's table as much as its source's
    ("ten years back", ['data_params["look_back_days"] = 3650 (with look_ahead_days = 0): the tables of the loaded '
                        "window need about 19.3 GiB (3651 dates x 8640 rows x 81 columns of 1 symbol on 1 feed, "
                        "8 bytes a cell; copies counted as their own columns, each a mapping under the address-space "
                        "limit)", "this process can get ("]),
    ("ten years ahead", ['data_params["look_ahead_days"] = 3650 (with look_back_days = 0)', "19.3 GiB"]),
    ("ten years of one symbol", ["the 3650 dates given to read_raw_features: the tables", "this process can get ("]),
])
def test_a_window_beyond_memory_is_refused_by_name(window_reads, case, words):
    outcome, detail = window_reads[case]
    if words is None:
        assert (outcome, detail) == ("read", 81)
        return
    assert outcome == "MemoryError"
    for w in words:
        assert w in detail


def test_a_copy_key_counts_once_in_the_window(small_dir, constants):
    # without an address-space limit a copy key's table shares its source's pages: 43 of a LinearSwap trade
    # feed's 81 keys hold memory, and the time stamps; 100001 x 8640 x 44 x 8 bytes is about 283.2 GiB
    constants.DUMP_TIME_INTERVAL = 10
    one = dict(static_symbols=["BTCUSDT"], dynamic_symbols={"rule": None, "count": 0}, look_ahead_days=0,
               look_back_days=100000, feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}])
    with pytest.raises(MemoryError) as err:
        data.read_data_to_features_map(data_params(small_dir, **one))
    assert str(err.value).startswith(
        'data_params["look_back_days"] = 100000 (with look_ahead_days = 0): the tables of the loaded window need '
        "about 283.2 GiB (100001 dates x 8640 rows x 43 columns of 1 symbol on 1 feed, 8 bytes a cell; 38 more "
        "columns copy another's values and share its memory), more than the ")
