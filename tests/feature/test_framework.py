"""The feature framework: short names, merge steps, selection, dispatch, the
current-bar scaling, the look-back calculator and the feature stage entry."""

import math

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature, tools
from support.reference import feature as ref

from feature_tables import DAY0, INTERVAL, REF_SPOT, REF_SWAP, TRADE, make_features_map, make_index

FC = feature.FeatureCalculator
LBC = feature.LookBackCalculator
NO_SELECTION = {"method": "", "patterns": []}


@pytest.mark.parametrize("name, short", [("Binance_LinearSwap", "Bi_Sw"), ("Bybit_Spot", "By_Sp"),
                                         ("Okex_LinearSwap", "Ok_Sw"), ("Spot_Okex", "Sp_Ok")])
def test_short_names(name, short):
    assert FC.get_exchange_market_short_name(name) == short


@pytest.mark.parametrize("name, error, text", [
    ("Binance", ValueError, "not enough values to unpack (expected 2, got 1)"),
    ("Binance_Linear_Swap", ValueError, "too many values to unpack (expected 2)"),
    ("Binance_Futures", KeyError, "'Futures'"),
    ("binance_Spot", KeyError, "'binance'"),
    ("Foo_Bar", KeyError, "'Foo'"),
])
def test_short_name_errors(name, error, text):
    with pytest.raises(error) as err:
        FC.get_exchange_market_short_name(name)
    assert str(err.value) == text


@pytest.mark.parametrize("request_, steps", [
    ({"ohlcv": [[6, 300, TRADE], [1, 60, TRADE]], "rsi": [[30, 14, TRADE]], "time": []}, [6, 30]),
    ({"macd": [[12, 12, 26, 9, TRADE]], "ohlcv": [[6, 300, TRADE], [12, 600, TRADE]]}, [6, 12]),
    ({"time": [[]], "funding_time": [[TRADE]], "volume": [[1, 60, TRADE]]}, []),
    ({"ohlcv": [[2, 60, TRADE], [2.0, 60, TRADE]]}, [2]),
    ({}, []),
])
def test_merge_steps(request_, steps):
    assert FC.get_merge_steps(request_) == steps


RESULTS = {"ohlcv|vwap|1-60-Bi_Sw": 1, "volume|imbalance|1-60-Bi_Sw-Ok_Sp": 2, "price": 3,
           "Binance_LinearSwap.open_10s": 4, "ohlcv|vwap_diff|1-60-Bi_Sw-By_Sw": 5, "ret-60": 6}


@pytest.mark.parametrize("selector, keys", [
    (NO_SELECTION, ["ohlcv|vwap|1-60-Bi_Sw", "volume|imbalance|1-60-Bi_Sw-Ok_Sp", "ohlcv|vwap_diff|1-60-Bi_Sw-By_Sw"]),
    ({"method": None, "patterns": ["x"]}, ["ohlcv|vwap|1-60-Bi_Sw", "volume|imbalance|1-60-Bi_Sw-Ok_Sp",
                                          "ohlcv|vwap_diff|1-60-Bi_Sw-By_Sw"]),
    ({"method": "keep", "patterns": ["vwap"]}, ["ohlcv|vwap|1-60-Bi_Sw", "ohlcv|vwap_diff|1-60-Bi_Sw-By_Sw"]),
    ({"method": "keep", "patterns": ["Ok_Sp", "By_Sw"]}, ["volume|imbalance|1-60-Bi_Sw-Ok_Sp",
                                                         "ohlcv|vwap_diff|1-60-Bi_Sw-By_Sw"]),
    ({"method": "drop", "patterns": ["vwap"]}, ["volume|imbalance|1-60-Bi_Sw-Ok_Sp"]),
    ({"method": "keep", "patterns": []}, []),
    ({"method": "drop", "patterns": []}, ["ohlcv|vwap|1-60-Bi_Sw", "volume|imbalance|1-60-Bi_Sw-Ok_Sp",
                                          "ohlcv|vwap_diff|1-60-Bi_Sw-By_Sw"]),
    ({"method": "keep", "patterns": [""]}, ["ohlcv|vwap|1-60-Bi_Sw", "volume|imbalance|1-60-Bi_Sw-Ok_Sp",
                                           "ohlcv|vwap_diff|1-60-Bi_Sw-By_Sw"]),
    ({"method": "drop", "patterns": [""]}, []),
])
def test_select_features(selector, keys):
    before = dict(RESULTS)
    out = FC.select_features(RESULTS, selector)
    assert list(out) == keys and all(out[k] == RESULTS[k] for k in keys)
    assert RESULTS == before


@pytest.mark.parametrize("selector, error", [({"method": "Keep", "patterns": []}, ValueError),
                                             ({"method": "keep "}, KeyError), ({"patterns": []}, KeyError)])
def test_select_features_errors(selector, error):
    with pytest.raises(error) as err:
        FC.select_features(RESULTS, selector)
    if error is ValueError:
        assert str(err.value) == "only support keep and drop"


def test_process_features_dispatch_and_failures():
    lbc = LBC((DAY0 + INTERVAL) * 10**9)
    request = {"volume": [[1, 60, TRADE], [1, 60, TRADE, REF_SPOT]], "nothing": [], "ohlcv": None}
    out = lbc.process_features({}, request, NO_SELECTION)
    assert list(out) == ["volume|imbalance|1-60-Bi_Sw", "volume|imbalance|1-60-Ok_Sp",
                         "volume|imbalance_diff|1-60-Bi_Sw-Ok_Sp", "volume|ref_trade_ratio|1-60-Bi_Sw-Ok_Sp"]
    results = {}
    with pytest.raises(AttributeError, match="add_nothing_look_back"):
        lbc.process_features(results, {"volume": [[1, 60, TRADE]], "nothing": [[1]]}, NO_SELECTION)
    assert list(results) == ["volume|imbalance|1-60-Bi_Sw"]  # earlier families already stored
    with pytest.raises(TypeError):
        lbc.process_features({}, {"volume": [[1, 60]]}, NO_SELECTION)


@pytest.mark.parametrize("m, first_pos", [(1, 0), (6, 0), (6, 3), (4, 1)])
def test_current_bar_scaling(m, first_pos):
    """factor j/m at the j-th row of a bar and 1 at its end, whatever the first row."""
    index = make_index(3 * m + 2, first_count=DAY0 // INTERVAL + 1 + first_pos)
    ts = pd.DataFrame(np.repeat(index.to_numpy()[:, None], 2, axis=1), index=index, columns=["A", "B"])
    feat = pd.DataFrame(3.0, index=index, columns=["A", "B"])
    feat.iloc[1, 0] = np.nan
    (out,) = FC.adjust_cummulative_current_features(ts, index[0], m, [feat])
    counts = index.to_numpy() // 10**9 // INTERVAL
    factor = np.where(counts % m == 0, 1.0, (counts % m) / m)
    expected = 3.0 / factor[:, None] * np.ones((1, 2))
    expected[1, 0] = np.nan
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-15)
    assert FC.adjust_cummulative_current_features(ts, index[0], m, []) == []


def test_current_bar_scaling_of_a_running_sum():
    index = make_index(6, first_count=DAY0 // INTERVAL + 1)
    ts = pd.DataFrame({"A": index.to_numpy()}, index=index)
    (out,) = FC.adjust_cummulative_current_features(ts, index[0], 6, [pd.DataFrame({"A": 3.0}, index=index)])
    assert out["A"].iloc[0] == 18.0 and out["A"].iloc[5] == 3.0


@pytest.mark.parametrize("m, step, raw, value", [
    (1, 1, True, 0), (1, 30, True, 290), (6, 1, True, 60), (6, 5, True, 300),
    (6, 5, False, 250), (6, 0, True, 0), (1, 0, True, -10),
])
def test_calculate_start_time(m, step, raw, value):
    start = DAY0 + INTERVAL
    assert start - LBC.calculate_start_time(start, m, step, raw) == value


def test_nested_start_time_and_unaligned_bars():
    start = DAY0 + INTERVAL
    assert start - LBC.calculate_start_time(LBC.calculate_start_time(start, 6, 5, False), 6, 2, True) == 360
    assert start - LBC.calculate_start_time(start, 7, 1, True) == 80
    with pytest.raises(ZeroDivisionError):
        LBC.calculate_start_time(start, 0, 1, True)


def test_look_back_calculator_start_time():
    assert LBC((DAY0 + INTERVAL) * 10**9).start_time == DAY0 + INTERVAL
    assert LBC((DAY0 + INTERVAL) * 10**9 + 400_000_000).start_time == DAY0 + INTERVAL


@pytest.mark.parametrize("values, days, messages", [
    ({"a|x|1": 86400, "b|x|1": 86401}, 1, [("b|x|1", 2)]),
    ({"a|x|1": 90000, "b|x|1": 2 * 86400}, 1, [("a|x|1", 2), ("b|x|1", 2)]),
    ({"a|x|1": 3 * 86400}, 2, [("a|x|1", 3)]),
    ({"a|x|1": 290, "b|x|1": 0, "c|x|1": -10}, 0, [("a|x|1", 1)]),
    ({"a|x|1": 100000, "b|x|1": 10, "c|x|1": 100000}, 1, [("a|x|1", 2), ("c|x|1", 2)]),
    ({"a|x|1": 10}, 1, []),
])
def test_check_look_back(values, days, messages, monkeypatch):
    lbc = LBC((DAY0 + INTERVAL) * 10**9)
    monkeypatch.setattr(lbc, "process_features", lambda m, f, s: dict(values), raising=False)
    issues = {"BTC": [[(0, 0, 0), "x"]]}
    out = lbc.check_look_back(issues, {}, NO_SELECTION, days)
    assert out is issues
    expected = [[(1, 0, i), f"DataInsufficientWarning: Feature {k} requires look_back_days >= {d}"]
                for i, (k, d) in enumerate(messages)]
    assert out.get("all_symbols", []) == expected
    assert ("all_symbols" in out) == bool(messages)


def test_check_look_back_applies_the_selector():
    lbc = LBC((DAY0 + INTERVAL) * 10**9)
    request = {"ohlcv": [[6, 3600, TRADE]]}
    out = lbc.check_look_back({}, request, {"method": "keep", "patterns": ["vwap"]}, 0)
    assert out == {"all_symbols": [[(1, 0, 0), "DataInsufficientWarning: Feature ohlcv|vwap|6-3600-Bi_Sw "
                                                "requires look_back_days >= 1"]]}


# ---------------------------------------------------------------- the stage


@pytest.fixture(scope="module")
def fmap():
    # Day 0 of the map is the look-back day, day 1 the run date, day 2 the look-ahead day.
    return make_features_map(np.random.default_rng(42), n_days=3, symbols=("AAA", "BBB", "CCC"))


RUN_DATE = pd.Timestamp(DAY0 + 86400, unit="s").strftime("%Y%m%d")
START = (DAY0 + 86400 + INTERVAL) * 10**9
END = (DAY0 + 2 * 86400) * 10**9


def params(features, selector=NO_SELECTION, validating=False):
    return {"features": features, "selector": selector, "is_validating": validating, "date": RUN_DATE}


def test_stage_without_engine(fmap):
    snapshot = {k: v for k, v in fmap.items()}
    request = {"ohlcv": [[3, 300, TRADE, REF_SWAP]], "volume": [[1, 60, TRADE]]}
    issues = {}
    table_map, hqe_map, plan, out_issues = feature.add_features(fmap, issues, params(request))
    assert fmap == snapshot and all(fmap[k] is snapshot[k] for k in fmap)  # caller's map untouched
    assert out_issues is issues and issues == {}
    keys = [k for k in table_map if "|" in k]
    assert keys == ["ohlcv|open|3-300-Bi_Sw", "ohlcv|high|3-300-Bi_Sw", "ohlcv|low|3-300-Bi_Sw",
                    "ohlcv|vwap|3-300-Bi_Sw", "ohlcv|vwap|3-300-By_Sw", "ohlcv|vwap_diff|3-300-Bi_Sw-By_Sw",
                    "volume|imbalance|1-60-Bi_Sw"]
    assert list(table_map)[len(keys):] == ["price", "move", "funding_rate", "funding_time"]
    for key in ("price", "move", "funding_rate", "funding_time"):
        assert table_map[key] is fmap[key] and hqe_map[key] is fmap[key]
    assert list(hqe_map) == ["price", "move", "funding_rate", "funding_time"] and plan is None
    for key in keys:
        assert table_map[key].index[0] == START and table_map[key].index[-1] == END
        assert len(table_map[key]) == 8640


def test_stage_matches_reference_and_ignores_look_ahead(fmap):
    request = {"ohlcv": [[1, 300, TRADE, REF_SPOT], [6, 1800, TRADE]], "volume": [[3, 300, TRADE, REF_SWAP]]}
    table_map = feature.add_features(fmap, {}, params(request))[0]
    cut = {k: v.loc[:END] for k, v in fmap.items()}
    merged = ref.add_merged_inputs(cut, [3, 6], tools.Constants.get_interval_features)
    expected = {}
    for fam, seqs in request.items():
        for seq in seqs:
            expected.update(ref.FAMILIES[fam](merged, *seq))
    assert [k for k in table_map if "|" in k] == list(expected)
    for key, table in expected.items():
        np.testing.assert_allclose(table_map[key].to_numpy(), table.loc[START:].to_numpy(), rtol=1e-12,
                                   atol=1e-15, equal_nan=True)
    # Look-ahead rows never reach a feature.
    changed = dict(fmap)
    for key in [k for k in fmap if k.startswith(TRADE + ".")]:
        t = fmap[key].copy()
        t.loc[END + 1:] = 1e9
        changed[key] = t
    again = feature.add_features(changed, {}, params(request))[0]
    for key in expected:
        pd.testing.assert_frame_equal(again[key], table_map[key])


def test_stage_records_look_back_issues(fmap):
    request = {"volume": [[1, 60, TRADE], [6, 86400 + 3600, TRADE]]}
    out = feature.add_features(fmap, {}, params(request))[3]
    assert out == {"all_symbols": [[(1, 0, 0), "DataInsufficientWarning: Feature volume|imbalance|6-90000-Bi_Sw "
                                                "requires look_back_days >= 2"]]}


@pytest.mark.parametrize("selector", [{"method": "keep", "patterns": []}, {"method": "drop", "patterns": ["|"]}])
def test_stage_with_empty_selection(fmap, selector):
    table_map, _, _, issues = feature.add_features(fmap, {}, params({"ohlcv": [[6, 86400 * 3, TRADE]]}, selector))
    assert list(table_map) == ["price", "move", "funding_rate", "funding_time"] and issues == {}


def test_stage_missing_parameter(fmap):
    bad = params({})
    del bad["is_validating"]
    with pytest.raises(KeyError):
        feature.add_features(fmap, {}, bad)


def test_look_back_days_from_the_price_table(fmap, monkeypatch):
    seen = []
    original = feature.LookBackCalculator.check_look_back

    def spy(self, data_issues, features, selector, look_back_days):
        seen.append(look_back_days)
        return original(self, data_issues, features, selector, look_back_days)

    monkeypatch.setattr(feature.LookBackCalculator, "check_look_back", spy)
    feature.add_features(fmap, {}, params({}))
    half = {k: v.iloc[8640 // 2:] for k, v in fmap.items()}
    feature.add_features(half, {}, params({}))
    assert seen == [1, 0]


def test_merged_inputs_of_a_plain_map_are_built_at_once(fmap):
    """Called on an ordinary dict, every interval column of every feed gets both tables."""
    small = {k: v.iloc[:60] for k, v in fmap.items()}
    out = feature.PYFeatureCalculator().add_merged_interval_features(dict(small), [3])
    n_new = len(out) - len(small)
    assert n_new == 2 * (36 + 36 + 34)
    exp_df, exp_cdf = ref.merged_bars(small[f"{TRADE}.bq_10s"], "sum", 3)
    np.testing.assert_array_equal(out[f"{TRADE}.bq_30s"].to_numpy(), exp_df.to_numpy())
    np.testing.assert_array_equal(out[f"{TRADE}.cbq_30s"].to_numpy(), exp_cdf.to_numpy())


def test_table_calculator_map_builds_inputs_on_read(fmap, monkeypatch):
    """Inside the table calculator a family reads merged inputs as ordinary keys;
    a key that is no input of a requested merge step is the dict's KeyError."""
    seen = {}

    def spy(self, features_map, *args):
        seen["bq"] = features_map[f"{TRADE}.bq_30s"]
        seen["missing"] = None
        try:
            features_map[f"{TRADE}.bq_40s"]
        except KeyError as err:
            seen["missing"] = err.args
        return features_map

    monkeypatch.setattr(feature.PYFeatureCalculator, "add_volume_features", spy)
    feature.add_features(fmap, {}, params({"volume": [[3, 300, TRADE]]}))
    exp_df, _ = ref.merged_bars(fmap[f"{TRADE}.bq_10s"].loc[:END], "sum", 3)
    np.testing.assert_array_equal(seen["bq"].to_numpy(), exp_df.to_numpy())
    assert seen["missing"] == (f"{TRADE}.bq_40s",)
