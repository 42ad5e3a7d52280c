"""The date's features map: keys and their order, symbol resolution, data
issues, and the native assembly against the literal pandas transcription."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data
from support.reference import data as ref
from support.sample import data_params, small_data

FEEDS = [("Binance", "LinearSwap", True), ("Bybit", "LinearSwap", False), ("Okex", "Spot", False)]


def assert_same_map(actual, expected):
    assert list(actual) == list(expected)
    for k in expected:
        pd.testing.assert_frame_equal(actual[k], expected[k], check_exact=True)
        assert actual[k].columns.name == "symbol" and actual[k].index.name == "ts"


def expected_keys(C):
    keys = []
    for ex, mk, is_trade in FEEDS:
        em = ex + "_" + mk
        suffix = f"_{C.DUMP_TIME_INTERVAL}s"
        keys += [em + "." + r for r in C.get_raw_features(mk)]
        keys += [em + ".c" + c + suffix for c in C.get_interval_features(mk)]
        keys += [em + "." + x for x in C.get_non_interval_features(mk)]
        keys += C.get_basic_features(is_trade)
    return keys


def test_clean_profile_reads_without_issues(small_dir, hourly):
    params = data_params(small_dir)
    fm, issues = data.read_data_to_features_map(params)
    assert issues == {}
    assert list(fm) == expected_keys(hourly) and len(fm) == 81 + 77 + 69
    for table in fm.values():
        assert table.shape == (72, 3)  # one-hour bars: 24 rows a day, three days
        assert list(table.columns) == ["1000PEPEUSDT", "BTCUSDT", "ETHUSDT"]
        assert table.index.dtype == np.int64 and table.index.is_monotonic_increasing
    assert fm["price"].index[0] == pd.Timestamp("2024-02-28 01:00").value  # leap day in the middle
    assert fm["price"].index[-1] == pd.Timestamp("2024-03-02").value
    expected, expected_issues = ref.read_data_to_features_map(hourly, params)
    assert_same_map(fm, expected)
    assert expected_issues == {}


def test_ten_second_bars_match_pandas(small_dir_10s, constants):
    params = data_params(small_dir_10s, look_back_days=0, look_ahead_days=0)
    fm, issues = data.read_data_to_features_map(params)
    expected, expected_issues = ref.read_data_to_features_map(constants, params)
    assert issues == expected_issues == {}
    assert fm["price"].shape == (8640, 3)
    assert_same_map(fm, expected)


def test_multiplied_reference_symbol(small_dir, hourly):
    fm, _ = data.read_data_to_features_map(data_params(small_dir))
    raw, _ = data.read_raw_features(small_dir["data_dir"], ["primary"], False, "Bybit", "LinearSwap", "PEPEUSDT",
                                    ["20240228", "20240229", "20240301"], {})
    pepe = {k.split(".", 1)[1]: v.to_numpy() for k, v in raw.items()}
    np.testing.assert_array_equal(fm["Bybit_LinearSwap.mclose_3600s"]["1000PEPEUSDT"], pepe["mclose_3600s"] * 1000)
    np.testing.assert_array_equal(fm["Bybit_LinearSwap.cbid_q_3600s"]["1000PEPEUSDT"], pepe["bid_q_3600s"] / 1000)
    np.testing.assert_array_equal(fm["Bybit_LinearSwap.bpq_3600s"]["1000PEPEUSDT"], pepe["bpq_3600s"])
    # the trade feed reads the trade symbol itself, at multiplier 1
    assert fm["price"]["1000PEPEUSDT"].iloc[0] > 1e-3


@pytest.mark.parametrize("reference", ["Bybit_LinearSwap", "Okex_Spot"])
def test_reference_vwap_sits_on_the_price(small_dir, hourly, reference):
    """A 1000X symbol's reference market, rescaled to the trade unit: notional over
    quantity is its price, so the vwap features sit near log(1) = 0."""
    from parvane._ext import feature
    fm, _ = data.read_data_to_features_map(data_params(small_dir))
    out = feature.PYFeatureCalculator().add_ohlcv_features(fm, 1, 3600, "Binance_LinearSwap", reference)
    keys = [k for k in out if "vwap" in k]
    assert len(keys) == 3
    for key in keys:
        assert np.nanmax(np.abs(out[key].to_numpy())) < 1e-3, key


def test_delisted_symbols(small_dir, hourly):
    params = data_params(small_dir, static_symbols=["LUNAUSDT", "FTTUSDT", "BTCUSDT", "BTCUSDT"])
    fm, issues = data.read_data_to_features_map(params)
    assert issues["LUNAUSDT"] == [[(0, 1, 0), "SymbolDelistedWarning: Trade symbol is delisted"]] * 3
    assert issues["FTTUSDT"] == [[(0, 1, 0), "SymbolDelistedWarning: Ref symbol is delisted"]] * 3
    assert set(issues) == {"LUNAUSDT", "FTTUSDT"}
    assert list(fm["price"].columns) == ["1000PEPEUSDT", "BTCUSDT", "ETHUSDT", "FTTUSDT"]
    assert list(fm["Binance_LinearSwap.price"].columns) == ["1000PEPEUSDT", "BTCUSDT", "ETHUSDT", "FTTUSDT"]
    assert list(fm["Bybit_LinearSwap.price"].columns) == ["1000PEPEUSDT", "BTCUSDT", "ETHUSDT"]
    expected, expected_issues = ref.read_data_to_features_map(hourly, params)
    assert issues == expected_issues
    assert_same_map(fm, expected)


# faults -> the same map and issues as the literal transcription
def read_natively(monkeypatch, params):
    """The date's features map and issues, read with no pair going through the literal reading (which
    builds a Series per pair)."""
    import pandas
    built = []
    series = pandas.Series
    monkeypatch.setattr(pandas, "Series", lambda *a, **k: built.append(1) or series(*a, **k))
    out = data.read_data_to_features_map(params)
    assert built == []
    monkeypatch.undo()
    return out


@pytest.mark.filterwarnings("ignore:MissingColumnsWarning")
@pytest.mark.parametrize("faults,combined", [
    (("missing",), False),
    ((("missing", {"source": "*", "exchange": "Okex", "market": "Spot", "symbol": "ETHUSDT", "date": "20240228"}),), False),
    (("truncated", "corrupt"), True),
    (("gaps",), True),
    (("short",), False),
    ((("non_numeric", {"symbol": "*", "date": "*"}),), False),
    ((("listed_late", {"symbol": "ETHUSDT"}),), False),
    (("late_start",), False),
    ((("late_start", {"source": "*"}), ("gaps", {"source": "backup", "date": "20240228"})), True),
    ((("short", {"symbol": "*", "date": "*", "source": "*"}),), False),
    ((("late_start", {"exchange": "Okex", "market": "Spot", "symbol": "*", "source": "*"}),
      ("header_only", {"date": "20240228"}), ("empty", {"date": "20240301", "source": "*"})), False),
    ((("out_of_order", {"symbol": "*", "date": "*"}),
      ("out_of_order", {"exchange": "Okex", "market": "Spot", "symbol": "ETHUSDT", "source": "*"})), True),
    ((("foreign_labels", {"date": "20240228"}),
      ("foreign_labels", {"exchange": "Bybit", "market": "LinearSwap", "symbol": "ETHUSDT", "date": "20240301"})),
     False),
])
def test_faults_against_transcription(tmp_path, hourly, monkeypatch, faults, combined):
    """Each faulty file costs only its own block: the native reading (no series
    built pair by pair) agrees with the literal one and the transcription."""
    info = small_data(tmp_path, faults=faults)
    params = data_params(info, is_sources_combined=combined)
    fm, issues = read_natively(monkeypatch, params)
    expected, expected_issues = ref.read_data_to_features_map(hourly, params)
    assert issues == expected_issues
    assert_same_map(fm, expected)
    for table in fm.values():
        assert table.index.is_monotonic_increasing
    # the public functions one pair at a time give the same
    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    literal, literal_issues = data.read_data_to_features_map(params)
    assert literal_issues == issues
    assert_same_map(literal, fm)


@pytest.mark.parametrize("combined", [False, True])
def test_bad_rows_cost_only_themselves(tmp_path, small_dir, hourly, monkeypatch, combined):
    """Repeated rows in a reference feed's file and a row off the grid in a look-back file: the
    date reads natively into the clean date's tables, with one entry per file naming it, the
    public functions pair by pair agree, and the feature stage takes the result."""
    from parvane._ext import feature
    from support.sample import SMALL_INTERVAL, bar_file_path
    bybit = {"exchange": "Bybit", "market": "LinearSwap", "symbol": "PEPEUSDT"}
    faults = (("repeated_rows", bybit), ("off_grid", {"symbol": "ETHUSDT", "date": "20240228"}),
              ("repeated_rows", {"source": "backup", "date": "20240301"}))  # read in combined mode alone
    info = small_data(tmp_path, faults=faults)
    params = data_params(info, is_sources_combined=combined)
    fm, issues = read_natively(monkeypatch, params)
    clean, _ = data.read_data_to_features_map(data_params(small_dir, is_sources_combined=combined))
    assert_same_map(fm, clean)

    def path(source, exchange, symbol, date):
        return bar_file_path(info["data_dir"], source, exchange, "LinearSwap", symbol, date, SMALL_INTERVAL)

    repeated = ("RepeatedRowsWarning: 2 rows of {!r} repeating a time stamp dropped, the last row written of "
                "each stamp kept")
    expected = {
        "ETHUSDT": [[(0, 2, 20240228), f"OffGridRowsWarning: 1 row of {path('primary', 'Binance', 'ETHUSDT', '20240228')!r}"
                                       " stamped off the day's 3600-second grid dropped"]],
        "PEPEUSDT": [[(0, 2, 20240229), repeated.format(path("primary", "Bybit", "PEPEUSDT", "20240229"))]],
    }
    if combined:
        expected["BTCUSDT"] = [[(0, 2, 20240301), repeated.format(path("backup", "Binance", "BTCUSDT", "20240301"))]]
    assert issues == expected

    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    literal, literal_issues = data.read_data_to_features_map(params)
    monkeypatch.undo()
    assert literal_issues == issues
    assert_same_map(literal, fm)

    request = {"features": {"ohlcv": [[1, 3600, "Binance_LinearSwap", "Bybit_LinearSwap"]],
                            "volume": [[2, 7200, "Okex_Spot"]]},
               "selector": {"method": "", "patterns": []}, "is_validating": False, "date": info["run_date"]}
    got = feature.add_features(fm, {}, request)[0]
    want = feature.add_features(clean, {}, request)[0]
    keys = [k for k in want if "|" in k]
    assert keys and [k for k in got if "|" in k] == keys
    for k in keys:
        pd.testing.assert_frame_equal(got[k], want[k], check_exact=True)


def test_differing_stamps_join_in_time_order(tmp_path, hourly):
    """A short file of the first symbol: the later symbols' stamps are merged in time order."""
    info = small_data(tmp_path, faults=(("short", {"symbol": "1000PEPEUSDT", "date": "20240228"}),))
    fm, issues = data.read_data_to_features_map(data_params(info))
    assert issues == {}
    price = fm["price"]
    assert price.index.is_monotonic_increasing and len(price) == 72
    assert price["1000PEPEUSDT"].iloc[12:24].isna().all() and price["BTCUSDT"].iloc[12:24].notna().all()


def test_meta_file_problems_keep_the_static_symbols(tmp_path, hourly):
    for fault, message in [("meta_missing", "FileNotFoundError: [Errno 2] No such file or directory: "),
                           ("meta_no_turnover", "KeyError: 'turnover'"),
                           ("meta_bad_json", "JSONDecodeError: ")]:
        info = small_data(tmp_path / fault, faults=(fault,))
        fm, issues = data.read_data_to_features_map(data_params(info))
        assert list(issues) == ["dynamic_symbols"] and len(issues["dynamic_symbols"]) == 1
        key, text = issues["dynamic_symbols"][0]
        assert key == (0, 0, 0) and text.startswith(message)
        assert list(fm["price"].columns) == ["BTCUSDT"]  # the static list alone


def test_replaced_functions_are_used(small_dir, hourly, monkeypatch):
    calls = []
    original = data.process_raw_features

    def spy(raw_features_map, is_trade, multiplier):
        calls.append(multiplier)
        return original(raw_features_map, is_trade, multiplier)

    monkeypatch.setattr(data, "process_raw_features", spy)
    fm, issues = data.read_data_to_features_map(data_params(small_dir))
    assert calls == [1, 1, 1, 1000, 1, 1, 1000, 1, 1]
    expected, _ = ref.read_data_to_features_map(hourly, data_params(small_dir))
    assert_same_map(fm, expected)


def test_one_day_window_and_lookaround(small_dir, hourly):
    fm, _ = data.read_data_to_features_map(data_params(small_dir, look_back_days=0, look_ahead_days=0))
    assert len(fm["price"]) == 24
    fm, issues = data.read_data_to_features_map(data_params(small_dir, look_back_days=2, look_ahead_days=0))
    assert len(fm["price"]) == 72 and fm["price"].iloc[:24].isna().all().all()
    # two sources, both missing, on each of the three feeds that read BTCUSDT under that name
    assert [e[0] for e in issues["BTCUSDT"]] == [(0, 2, 20240227)] * 6


@pytest.mark.parametrize("feeds,message", [
    ([{"exchange": "Binance", "market": "LinearSwap", "is_trade": False}], "only support one trade feed"),
    ([{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
      {"exchange": "Bybit", "market": "LinearSwap", "is_trade": 1}], "only support one trade feed"),
    ([{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
      {"exchange": "Binance", "market": "LinearSwap", "is_trade": False}],
     "only support one feed per exchange and market"),
])
def test_bad_feed_lists(small_dir, hourly, feeds, message):
    with pytest.raises(ValueError, match=message):
        data.read_data_to_features_map(data_params(small_dir, feeds=feeds))


def test_missing_parameter_and_unknown_symbol(small_dir, hourly):
    params = data_params(small_dir)
    del params["mapping"]
    with pytest.raises(KeyError, match="mapping"):
        data.read_data_to_features_map(params)
    with pytest.raises(KeyError, match="NOPEUSDT"):
        data.read_data_to_features_map(data_params(small_dir, static_symbols=["NOPEUSDT"]))


def test_no_symbols_gives_an_empty_map(small_dir, hourly):
    params = data_params(small_dir, static_symbols=["LUNAUSDT"], dynamic_symbols={"rule": None, "count": 3})
    fm, issues = data.read_data_to_features_map(params)
    assert fm == {} and len(issues["LUNAUSDT"]) == 3
