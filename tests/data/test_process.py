"""Raw feature processing: keys per market, rescaling, fills, running sums and
funding times, against the worked examples and the pandas transcription."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data
from support.reference import data as ref

NAN = np.nan
T0 = pd.Timestamp("2024-02-29").value
S = 10**9


def raw_map(C, market="LinearSwap", symbol="X", exchange="Binance", n=5, values=None, seed=0):
    rng = np.random.default_rng(seed)
    index = pd.Index(T0 + np.arange(1, n + 1, dtype=np.int64) * C.DUMP_TIME_INTERVAL * S, name="ts")
    out = {}
    for r in C.get_raw_features(market):
        label = f"{exchange}_{market}_{symbol}.{r}"
        v = rng.normal(100, 5, n)
        v[rng.random(n) < 0.3] = NAN
        out[label] = pd.Series(v, index=index, name=label)
    for name, vals in (values or {}).items():
        label = f"{exchange}_{market}_{symbol}.{name}_{C.DUMP_TIME_INTERVAL}s"
        out[label] = pd.Series(np.asarray(vals, dtype=float), index=index, name=label)
    return out


@pytest.mark.parametrize("market,is_trade,n_keys", [
    ("LinearSwap", True, 81), ("LinearSwap", False, 77), ("Spot", False, 69)])
@pytest.mark.parametrize("multiplier", [1, 1000])
def test_against_transcription(constants, market, is_trade, n_keys, multiplier):
    raw = raw_map(constants, market, n=50)
    out = data.process_raw_features(raw, is_trade, multiplier)
    expected = ref.process_raw_features(constants, raw, is_trade, multiplier)
    assert list(out) == list(expected) and len(out) == n_keys
    for k in expected:
        pd.testing.assert_series_equal(out[k], expected[k], check_exact=True)
        assert out[k].index is raw[next(iter(raw))].index
    # columns left as read are the input's own series; everything else is new
    em = "Binance_" + market
    assert out[em + ".bpq_10s"] is raw[f"Binance_{market}_X.bpq_10s"]
    assert out[em + ".mclose_10s"] is not raw[f"Binance_{market}_X.mclose_10s"]
    assert out[em + ".cbpq_10s"] is not out[em + ".bpq_10s"]


def test_worked_examples(constants):
    raw = raw_map(constants, values={"mclose": [NAN, 5, NAN, NAN, 7], "bbo_mid_move": [1, NAN, 2, 3, NAN]})
    out = data.process_raw_features(raw, True, 1)
    np.testing.assert_array_equal(out["Binance_LinearSwap.price"], [NAN, 5, 5, 5, 7])
    np.testing.assert_array_equal(out["price"], [NAN, 5, NAN, NAN, 7])
    np.testing.assert_array_equal(out["move"], [1, NAN, 3, 6, NAN])


def test_multiplier_scales_prices_and_quantities(constants):
    raw = raw_map(constants, n=1, values={"mclose": [0.00123], "bid_q": [5000], "bpq": [7.5],
                                          "bbo_mid_move": [2.5], "funding_rate": [1e-4]})
    out = data.process_raw_features(raw, False, 1000)
    em = "Binance_LinearSwap."
    assert out[em + "mclose_10s"].iloc[0] == 0.00123 * 1000
    assert out[em + "cmclose_10s"].iloc[0] == 0.00123 * 1000 and out[em + "price"].iloc[0] == 0.00123 * 1000
    assert out[em + "bid_q_10s"].iloc[0] == 5.0
    assert out[em + "bpq_10s"].iloc[0] == 7.5 and out[em + "bbo_mid_move_10s"].iloc[0] == 2.5
    assert out[em + "funding_rate_10s"].iloc[0] == 1e-4


def test_funding_time_examples(constants):
    eight = (T0 + 8 * 3600 * S) / S
    index = pd.Index([T0 + 10 * S, T0 + 8 * 3600 * S - 10 * S, T0 + 8 * 3600 * S, T0 + 8 * 3600 * S + 10 * S], name="ts")
    nft = pd.Series([eight, eight, NAN, NAN], index=index, name="f")
    filled = data.calculate_funding_time(nft, True)
    plain = data.calculate_funding_time(nft, False)
    assert filled.iloc[0] == (8 * 3600 - 10) / 3600
    assert filled.iloc[1] == 10 / 3600 and filled.iloc[2] == 0.0 and np.isnan(filled.iloc[3])
    assert plain.iloc[1] == 10 / 3600 and np.isnan(plain.iloc[2]) and np.isnan(plain.iloc[3])
    assert filled.name == "f" and filled.index is index
    at_instant = data.calculate_funding_time(pd.Series([eight], index=index[2:3]), False)
    assert at_instant.iloc[0] == 0.0  # exactly 0 at the funding instant, not masked
    for flag in (True, False):
        pd.testing.assert_series_equal(data.calculate_funding_time(nft, flag),
                                       ref.calculate_funding_time(nft, flag), check_exact=True)


@pytest.mark.parametrize("order", ["F", "C"])
def test_funding_time_of_a_table_is_each_column_on_its_own(constants, order):
    eight = (T0 + 8 * 3600 * S) / S
    index = pd.Index([T0 + 10 * S, T0 + 8 * 3600 * S - 10 * S, T0 + 8 * 3600 * S, T0 + 8 * 3600 * S + 10 * S], name="ts")
    # B has no time before its second row: nothing is carried over from A
    values = np.array([[eight, NAN], [eight, eight], [NAN, NAN], [NAN, eight + 3600]], order=order)
    table = pd.DataFrame(values, index=index, columns=pd.Index(["A", "B"], name="symbol"))
    for flag in (True, False):
        out = data.calculate_funding_time(table, flag)
        assert out.index is index and list(out.columns) == ["A", "B"] and out.columns.name == "symbol"
        for column in table:
            pd.testing.assert_series_equal(out[column], data.calculate_funding_time(table[column], flag),
                                           check_exact=True)
    assert np.isnan(out["B"].iloc[0]) and out["B"].iloc[3] == (3600 - 10) / 3600


def test_empty_day_table_gives_every_key_all_missing(constants):
    df = data.create_empty_dataframe("20240229", "Binance", "LinearSwap", "X").set_index("ts")
    raw = {c: df[c] for c in df.columns}
    out = data.process_raw_features(raw, True, 1)
    assert len(out) == 81 and all(s.isna().all() for s in out.values())


def test_other_interval_and_ignored_labels(constants):
    constants.DUMP_TIME_INTERVAL = 5
    raw = raw_map(constants, market="Spot")
    raw["Binance_Spot_X.funding_rate_5s"] = raw["Binance_Spot_X.mclose_5s"].rename("extra")
    out = data.process_raw_features(raw, False, 1)
    assert len(out) == 69 and all("_5s" in k for k in out if k != "Binance_Spot.price")
    assert "Binance_Spot.funding_rate_5s" not in out


@pytest.mark.parametrize("mutate,error,match", [
    (lambda m: m.pop("Binance_LinearSwap_X.ask_p_10s"), KeyError, "Binance_LinearSwap_X.ask_p_10s"),
    (lambda m: m.clear(), ValueError, "mclose_10s"),
    (lambda m: m.update({"Binance_LinearSwap_X.mclose_10s": [1.0, 2.0]}), TypeError, "Series"),
])
def test_bad_maps_raise(constants, mutate, error, match):
    raw = raw_map(constants)
    mutate(raw)
    with pytest.raises(error, match=match):
        data.process_raw_features(raw, True, 1)


def test_trade_feed_of_another_market_fails_on_funding(constants):
    with pytest.raises(KeyError, match="funding_rate_10s"):
        data.process_raw_features(raw_map(constants, market="Spot"), True, 1)


def test_labels_need_three_parts(constants):
    raw = {"Binance_Linear_Swap_X.mclose_10s": pd.Series([1.0])}
    with pytest.raises(ValueError, match="too many values to unpack"):
        data.process_raw_features(raw, True, 1)
