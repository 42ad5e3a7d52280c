"""Symbol maps, symbol resolution and the daily symbol lists."""

import json
import os

import numpy as np
import pytest

from parvane._ext import data

DELISTED = [(0, 1, 0), "SymbolDelistedWarning: Trade symbol is delisted"]
REF_DELISTED = [(0, 1, 0), "SymbolDelistedWarning: Ref symbol is delisted"]
MAP = {"A": "NULL", "B": "", "C": "C", "1000D": "D", "E": "F"}


@pytest.mark.parametrize("trade_symbol,is_trade,symbol,multiplier,entries", [
    ("A", True, None, 1, [DELISTED]),
    ("A", False, None, 1, [DELISTED]),
    ("B", True, "B", 1, [REF_DELISTED]),
    ("B", False, None, 1, [REF_DELISTED]),
    ("C", True, "C", 1, []),
    ("C", False, "C", 1, []),
    ("1000D", True, "1000D", 1, []),
    ("1000D", False, "D", 1000, []),
])
def test_get_symbol(trade_symbol, is_trade, symbol, multiplier, entries):
    issues = {}
    got = data.get_symbol(trade_symbol, is_trade, MAP, issues)
    assert got[0] == symbol and got[1] == multiplier and type(got[1]) is int and got[2] is issues
    assert issues == ({trade_symbol: entries} if entries else {})


def test_get_symbol_failures():
    with pytest.raises(ValueError):
        data.get_symbol("E", False, MAP, {})  # "F" does not reduce "E" to a number
    with pytest.raises(KeyError, match="Z"):
        data.get_symbol("Z", True, MAP, {})


def test_get_trade_exchange_market():
    feeds = [{"exchange": "Bybit", "market": "Spot", "is_trade": 0},
             {"exchange": "Binance", "market": "LinearSwap", "is_trade": "yes"}]
    assert data.get_trade_exchange_market(feeds) == ("Binance", "LinearSwap")
    with pytest.raises(KeyError, match="is_trade"):
        data.get_trade_exchange_market([{"exchange": "Binance", "market": "LinearSwap"}])


def test_read_symbol_names_map(tmp_path):
    os.makedirs(tmp_path / "meta_info" / "overall")
    (tmp_path / "meta_info" / "overall" / "Binance_overall.json").write_text(json.dumps({"m_symbol_map": MAP}))
    assert data.read_symbol_names_map(str(tmp_path), "Binance", "m") == MAP
    with pytest.raises(KeyError):
        data.read_symbol_names_map(str(tmp_path), "Binance", "other")
    with pytest.raises(FileNotFoundError):
        data.read_symbol_names_map(str(tmp_path), "Bybit", "m")


def write_meta(root, day, records, market="LinearSwap"):
    os.makedirs(root / "meta_info" / day, exist_ok=True)
    (root / "meta_info" / day / f"Binance_{day}.json").write_text(json.dumps({"symbols_info": {market: records}}))


RECORDS = [{"symbol": "A", "turnover": 5}, {"symbol": "B", "turnover": None}, {"symbol": "C", "turnover": 9},
           {"symbol": "D"}, {"symbol": "E", "turnover": 7}]


@pytest.mark.parametrize("count,expected", [(0, []), (2, ["C", "E"]), (10, ["C", "E", "A", "B", "D"]),
                                            (2.0, ["C", "E"]), (np.int64(2), ["C", "E"])])
def test_top_turnover(tmp_path, count, expected):
    write_meta(tmp_path, "20240229", RECORDS)  # the day before 1 March of a leap year
    got, issues = data.get_dynamic_symbols({"rule": "top_turnover", "count": count}, str(tmp_path), "20240301",
                                           "Binance", "LinearSwap", {})
    assert got == expected and issues == {}


@pytest.mark.parametrize("count, error", [(1.5, ValueError), (-1, ValueError), (float("nan"), ValueError),
                                          (None, TypeError), ("2", TypeError), (True, TypeError)])
def test_a_count_that_is_no_whole_number_is_refused_before_any_file(count, error):
    with pytest.raises(error, match=r'^dynamic_symbols\["count"\] must be a whole number >= 0, got '):
        data.get_dynamic_symbols({"rule": "top_turnover", "count": count}, "/nonexistent", "20240301", "Binance",
                                 "LinearSwap", {})


def test_first_of_january_reads_the_last_year(tmp_path):
    write_meta(tmp_path, "20231231", RECORDS)
    meta, issues = data.read_meta_info(str(tmp_path), "20240101", "Binance", "LinearSwap", {})
    assert issues == {} and list(meta.index) == ["A", "B", "C", "D", "E"] and "turnover" in meta.columns


@pytest.mark.parametrize("rule", [None, "", False])
def test_falsy_rule_opens_nothing(rule):
    issues = {}
    assert data.get_dynamic_symbols({"rule": rule, "count": 3}, "/nonexistent", "20240301", "Binance",
                                    "LinearSwap", issues) == ([], issues)
    assert issues == {}
    with pytest.raises(KeyError, match="count"):
        data.get_dynamic_symbols({"rule": rule}, "/nonexistent", "20240301", "Binance", "LinearSwap", {})


@pytest.mark.parametrize("records,market,prefix", [
    (None, "LinearSwap", "FileNotFoundError: [Errno 2] No such file or directory: '"),
    (RECORDS, "Spot", "KeyError: 'LinearSwap'"),
    ([], "LinearSwap", "KeyError: "),
    ([{"symbol": "A"}, {"symbol": "B"}], "LinearSwap", "KeyError: 'turnover'"),
])
def test_unreadable_meta_info_is_an_entry(tmp_path, records, market, prefix):
    if records is not None:
        write_meta(tmp_path, "20240229", records, market)
    got, issues = data.get_dynamic_symbols({"rule": "top_turnover", "count": 3}, str(tmp_path), "20240301",
                                           "Binance", "LinearSwap", {})
    assert got == []
    assert len(issues["dynamic_symbols"]) == 1
    key, text = issues["dynamic_symbols"][0]
    assert key == (0, 0, 0) and text.startswith(prefix)
    assert f"{tmp_path}/meta_info/20240229/Binance_20240229.json" in text  # the file at fault, named once
    assert text.count("Binance_20240229.json") == 1


def test_unknown_rule(tmp_path):
    write_meta(tmp_path, "20240229", RECORDS)
    with pytest.raises(ValueError, match="only support top_turnover"):
        data.get_dynamic_symbols({"rule": "volume", "count": 3}, str(tmp_path), "20240301", "Binance",
                                 "LinearSwap", {})
    # without a readable file the rule is never looked at
    got, issues = data.get_dynamic_symbols({"rule": "volume", "count": 3}, str(tmp_path), "20240501", "Binance",
                                           "LinearSwap", {})
    assert got == [] and len(issues["dynamic_symbols"]) == 1
