"""The feature parameters at the door: the request, the selector and the engine flag are
checked before any feature is computed, naming the key and the value."""

import importlib.util
import warnings

import numpy as np
import pandas as pd
import pytest

from feature_tables import DAY0, make_features_map
from market_tables import feature_keys
from parvane._ext import feature
from support.maps import assert_maps_equal

TRADE = "Binance_LinearSwap"
NO_SELECTION = {"method": "", "patterns": []}


def params(features=None, selector=NO_SELECTION, validating=False):
    return {"features": {"ohlcv": [[1, 60, TRADE]]} if features is None else features, "selector": selector,
            "is_validating": validating, "date": "20240102"}


def shown(err):
    return "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))


@pytest.mark.parametrize("kw, error, words", [
    (dict(features={"rsii": [[1, 14, TRADE]]}), ValueError,
     ['feature_params["features"] names the unknown family \'rsii\'', "known families:", "rsi", "ohlcv"]),
    (dict(features={"ohlcv": [[1, 60, "Binance_Swap"]]}), ValueError,
     ['feature_params["features"]["ohlcv"][0][2] must be an exchange-market', "markets: LinearSwap, Spot",
      "got 'Binance_Swap'"]),
    (dict(features={"ohlcv": [[1, 60, TRADE, "Bybit"]]}), ValueError, ['["ohlcv"][0][3]', "got 'Bybit'"]),
    # a reference market is a false value (none) or an exchange-market; basis must name one
    (dict(features={"volume": [[1, 60, TRADE, 1]]}), TypeError,
     ['["volume"][0][3] must be an exchange-market', "got 1"]),
    (dict(features={"count_volume": [[1, 60, TRADE, np.nan]]}), TypeError, ['["count_volume"][0][3]', "got nan"]),
    (dict(features={"ohlcv": [[1, 60, TRADE, np.array([])]]}), TypeError, ['["ohlcv"][0][3]', "got array([]"]),
    (dict(features={"basis": [[1, 60, TRADE, ""]]}), ValueError,
     ['["basis"][0][3] must be an exchange-market', "got ''"]),
    (dict(features={"basis": [[1, 60, TRADE, None]]}), TypeError, ['["basis"][0][3]', "got None"]),
    (dict(features={"ohlcv": [[0, 60, TRADE]]}), ValueError,
     ['feature_params["features"]["ohlcv"][0][0] must be a whole number of dump intervals >= 1, got 0']),
    (dict(features={"ohlcv": [["1", 60, TRADE]]}), TypeError, ['["ohlcv"][0][0]', "got '1'"]),
    (dict(features={"ohlcv": [[1, 60]]}), ValueError,
     ['feature_params["features"]["ohlcv"][0] must be a list of the parameters [merge_step, signal_time, '
      "trade_exchange_market, ref_exchange_market], got [1, 60]"]),
    (dict(features={"ohlcv": [1, 60, TRADE]}), TypeError, ['["ohlcv"][0] must be a list of the parameters']),
    (dict(features={"ob_volume": [[1, 60, 5, TRADE]]}), TypeError, ['["ob_volume"][0][2] must be a list, got 5']),
    # a book level enters its key as its text: one that is no whole number would name "lTrue"
    (dict(features={"ob_volume": [[1, 60, [1, True], TRADE]]}), TypeError,
     ['feature_params["features"]["ob_volume"][0][2][1] must be a book level (a whole number such as 5, or its '
      "text), got True"]),
    (dict(features={"ob_center": [[1, 60, (np.bool_(False),), TRADE]]}), TypeError, ['[0][2][0]', "got np.False_"]),
    (dict(features={"ob_center": [[1, 60, [5, 1j], TRADE]]}), TypeError, ['["ob_center"][0][2][1]', "got 1j"]),
    (dict(features={"ob_volume": [[1, 60, [np.nan], TRADE]]}), ValueError, ['["ob_volume"][0][2][0]', "got nan"]),
    (dict(features={"ob_volume": [[1, 60, [2.5], TRADE]]}), ValueError, ['["ob_volume"][0][2][0]', "got 2.5"]),
    (dict(features=[["ohlcv", 1, 60, TRADE]]), TypeError, ['feature_params["features"] must be a dictionary']),
    (dict(selector={"method": "drop", "patterns": "rsi"}), TypeError,
     ['feature_params["selector"]["patterns"] must be a list of texts, got \'rsi\'']),
    (dict(selector={"method": "Keep", "patterns": []}), ValueError,
     ["only support keep and drop", "feature_params[\"selector\"][\"method\"] = 'Keep'"]),
    (dict(selector={"method": "keep"}), KeyError, ["patterns", 'feature_params["selector"] has no key "patterns"']),
    (dict(validating="yes"), TypeError, ['feature_params["is_validating"] must be a flag']),
    # windows that hold no merged bar (10-second dump intervals), and numbers no native integer holds
    (dict(features={"volatility": [[6, 10, TRADE]]}), ValueError,
     ['feature_params["features"]["volatility"][0][1] must be a whole number of seconds of at least one merged bar '
      "(dump interval x merge step = 60 s), got 10"]),
    (dict(features={"ohlcv": [[1, 0, TRADE]]}), ValueError, ['["ohlcv"][0][1]', "= 10 s), got 0"]),
    # every refusal of a window says what is taken: one merged bar at least
    *[(dict(features={"ohlcv": [[3, v, TRADE]]}), error,
       ['feature_params["features"]["ohlcv"][0][1] must be a whole number of seconds of at least one merged bar '
        f"(dump interval x merge step = 30 s), got {v!r}"])
      for v, error in [(-1, ValueError), (1.5, ValueError), ("600", TypeError), (None, TypeError)]],
    (dict(features={"rsi": [[1, 0, TRADE]]}), ValueError,
     ['feature_params["features"]["rsi"][0][1] must be a whole number of merged bars >= 1, got 0']),
    (dict(features={"ohlcv": [[1, 2**63, TRADE]]}), ValueError, ['["ohlcv"][0][1]', "fits a 64-bit integer"]),
    (dict(features={"ohlcv": [[2**31, 60, TRADE]]}), ValueError, ['["ohlcv"][0][0]', "fits a 32-bit integer"]),
    # quantiles are fractions; a window is a whole number however written
    (dict(features={"high_low_quantile": [[1, 60, [0.5, 80], TRADE]]}), ValueError,
     ['feature_params["features"]["high_low_quantile"][0][2][1] must be a quantile level in [0, 1], got 80 '
      "(a percent? write 0.8)"]),
    (dict(features={"high_low_quantile": [[1, 60, [-0.1], TRADE]]}), ValueError, ['[2][0]', "got -0.1"]),
    (dict(features={"high_low_quantile": [[1, 60, np.array([0.9]), TRADE]]}), TypeError,
     ['["high_low_quantile"][0][2] must be a list of quantile levels, got array([0.9])']),
    (dict(features={"ohlcv": [[np.float64(1.5), 60, TRADE]]}), ValueError, ['["ohlcv"][0][0]', "got np.float64(1.5)"]),
])
def test_bad_feature_parameters(constants, kw, error, words):
    constants.DUMP_TIME_INTERVAL = 10
    with pytest.raises(error) as err:
        feature.add_features({}, {}, params(**kw))
    for w in words:
        assert w in shown(err)


@pytest.mark.parametrize("date", ["2024-02-29", "20240230", "2024 02 29"])
def test_a_date_the_reader_refuses_is_named_by_its_key(date):
    with pytest.raises(ValueError) as err:
        feature.add_features({}, {}, dict(params(), date=date))
    assert f'feature_params["date"] = {date!r}' in shown(err)


def test_windows_of_one_bar_and_centres_of_mass_of_0_pass_the_door(constants):
    # the shortest windows that hold a bar, and a MACD average that follows the bar itself, reach the data
    constants.DUMP_TIME_INTERVAL = 10
    # and book levels written as texts, whole floats or NumPy integers (each key keeps the caller's text)
    for request in ({"volatility": [[6, 60, TRADE]]}, {"rsi": [[1, 1, TRADE]]}, {"macd": [[1, 0, 0, 0, TRADE]]},
                    {"ob_volume": [[1, 60, ["5", 5.0, np.int64(15)], TRADE]]}):
        with pytest.raises(KeyError, match="price"):
            feature.add_features({}, {}, params(features=request))


@pytest.mark.parametrize("merge_step, window, tail", [(np.int64(2), np.int64(60), "2-60"), (2.0, 60.0, "2.0-60.0"),
                                                      (np.float64(2.0), 60, "2.0-60")])
def test_whole_merge_steps_and_windows_as_numpy_or_float_give_the_values_of_an_int(constants, merge_step, window,
                                                                                    tail):
    # the key keeps the caller's text; the merged bars read are those of the whole number
    constants.DUMP_TIME_INTERVAL = 10
    fmap = make_features_map(np.random.default_rng(1), n_days=2, symbols=("AAA",))
    run_date = pd.Timestamp(DAY0 + 86400, unit="s").strftime("%Y%m%d")

    def run(m, w):
        p = dict(params({"high_low_quantile": [[m, w, [0.9], TRADE]]}), date=run_date)
        return feature.add_features(dict(fmap), {}, p)[0]

    expected, got = run(2, 60), run(merge_step, window)
    for name in ("high_0.9", "low_0.1"):
        pd.testing.assert_frame_equal(got[f"high_low_quantile|{name}|{tail}-Bi_Sw"],
                                      expected[f"high_low_quantile|{name}|2-60-Bi_Sw"])


REFERENCE_FAMILIES = ["ohlcv", "volume", "volume_spike_ohlcv", "price_hl_volume", "count_volume", "directional_volume"]


@pytest.mark.parametrize("family", REFERENCE_FAMILIES)
def test_a_false_reference_market_is_no_reference_market_in_every_form(engine, generated_date, family):
    """The stage runs the table form, the expression form (evaluated by the engine stand-in) and the
    look-back check: a reference market given as any false value gives what leaving it out gives."""
    date, fmap = generated_date

    def forms(*ref):
        request = {family: [[1, 60, TRADE, *ref]]}
        p = {"features": request, "selector": NO_SELECTION, "is_validating": True, "date": date}
        table, hqe, _, issues = feature.add_features(fmap, {}, p)
        look_back = feature.LookBackCalculator(0).process_features({}, request, NO_SELECTION)
        return table, hqe, issues, look_back

    table, hqe, issues, look_back = forms()
    assert len(feature_keys(table)) == len(feature_keys(hqe)) == len(look_back) > 0
    for ref in (None, False, 0, "", 0.0, [], np.False_):
        got = forms(ref)
        assert_maps_equal(table, got[0])
        assert_maps_equal(hqe, got[1])
        assert got[2:] == (issues, look_back), repr(ref)


def test_validating_without_the_engine_says_what_to_install(monkeypatch):
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "hqe" else real(name, *a))
    with pytest.raises(ImportError, match=r'feature_params\["is_validating"\] is True but the expression engine '
                                          r"package hqe is not installed"):
        feature.add_features({}, {}, params(validating=True))


def test_a_skipped_or_added_family_is_not_refused(monkeypatch):
    # an empty list skips a family whatever its name; a family the caller added is dispatched as given
    calls = []

    def add_mine_features(self, results_map, x):
        calls.append(x)
        return results_map

    monkeypatch.setattr(feature.PYFeatureCalculator, "add_mine_features", add_mine_features, raising=False)
    with pytest.raises(KeyError, match="price"):  # past the door: the empty map has no price table
        feature.add_features({}, {}, params(features={"nothing": [], "mine": [["anything"]]}))


@pytest.mark.parametrize("value, warned", [([], False), ((), False), (None, True), (0, True), ("", True)])
def test_a_family_given_a_false_value_other_than_an_empty_list_is_skipped_with_a_warning(value, warned):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(KeyError, match="price"):  # past the door: the empty map has no price table
            feature.add_features({}, {}, params(features={"ohlcv": value}))
    said = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    assert said == ([f'feature_params["features"]["ohlcv"] = {value!r} requests no feature: the family is skipped '
                     "(write [] to leave it out, or a list of parameter lists to run it)"] if warned else [])


def test_the_dispatch_names_an_unknown_family():
    with pytest.raises(AttributeError, match="add_rsii_look_back") as err:
        feature.LookBackCalculator(0).process_features({}, {"rsii": [[1]]}, NO_SELECTION)
    assert "the feature request names the family 'rsii'; known families:" in shown(err)


def test_a_short_name_of_an_unknown_market_lists_the_known_ones():
    with pytest.raises(KeyError, match="Swap") as err:
        feature.FeatureCalculator.get_exchange_market_short_name("Binance_Swap")
    assert "exchanges Binance, Bybit, Okex; markets LinearSwap, Spot" in shown(err)


def test_a_market_the_data_has_no_feed_of_names_the_markets_it_has():
    fmap = make_features_map(np.random.default_rng(1), n_days=2, symbols=("AAA",))
    run_date = pd.Timestamp(DAY0 + 86400, unit="s").strftime("%Y%m%d")
    p = dict(params({"ohlcv": [[1, 60, TRADE, "Okex_LinearSwap"]]}), date=run_date)
    with pytest.raises(KeyError, match="Okex_LinearSwap") as err:
        feature.add_features(fmap, {}, p)
    assert "which the date's data does not hold; its markets: Binance_LinearSwap" in shown(err)


def test_a_date_without_symbols_says_so():
    with pytest.raises(KeyError, match="price") as err:
        feature.add_features({}, {}, params())
    assert "no trade symbol was read" in shown(err)
