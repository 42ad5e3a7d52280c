"""The long features table against a direct pandas stack/concat transcription."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data
from support.reference import data as ref

NAN = np.nan
BASIC = ["price", "move", "funding_rate", "funding_time"]


def table(values, ts, symbols):
    df = pd.DataFrame(np.asarray(values, dtype=float), index=pd.Index(ts, dtype=np.int64, name="ts"),
                      columns=pd.Index(symbols, name="symbol"))
    return df


def random_map(seed, keys, n_ts=30, symbols=("A", "B", "C", "D"), nan_share=0.6):
    rng = np.random.default_rng(seed)
    fm = {}
    for k in keys:
        ts = np.sort(rng.choice(np.arange(1, 3 * n_ts) * 10**10, n_ts, replace=False))
        syms = [s for s in symbols if rng.random() < 0.85] or [symbols[0]]
        v = rng.normal(size=(n_ts, len(syms)))
        v[rng.random(v.shape) < nan_share] = NAN
        fm[k] = table(v, ts, syms)
    return fm


def sorted_rows(df):
    return df.sort_index()


KEYS = BASIC + ["ohlcv|b|1-BiSw", "ohlcv|a|1-BiSw", "Z|x|BiSw", "ret-120", "ret-60", "ret_decay-60,4",
                "ret_decay-120,1", "ret_decay-60,2", "Binance_LinearSwap.mclose_10s", "Binance_LinearSwap.price"]


@pytest.mark.parametrize("seed", range(4))
def test_against_transcription(constants, seed):
    fm = random_map(seed, KEYS)
    before = {k: v.copy() for k, v in fm.items()}
    out = data.transform_features_map_to_full_features_df(fm)
    expected = ref.transform_features_map_to_full_features_df(constants, fm)
    assert list(out.columns) == BASIC + ["Z|x|BiSw", "ohlcv|a|1-BiSw", "ohlcv|b|1-BiSw", "ret-60", "ret-120",
                                         "ret_decay-60,2", "ret_decay-60,4", "ret_decay-120,1"]
    assert list(out.index.names) == ["ts", "symbol"]
    assert out.index.get_level_values(0).dtype == np.int64
    pd.testing.assert_frame_equal(sorted_rows(out), sorted_rows(expected), check_exact=True, check_names=True)
    for k in fm:  # the map is only read
        pd.testing.assert_frame_equal(fm[k], before[k])


def test_rows_come_from_features_only(constants):
    ts = [10, 20]
    fm = {b: table([[1.0, 2.0], [3.0, 4.0]], ts, ["A", "B"]) for b in BASIC}
    fm["ret-60"] = table([[1.0, 1.0], [1.0, 1.0]], ts, ["A", "B"])
    fm["f|x|BiSw"] = table([[NAN, 5.0], [NAN, NAN]], ts, ["A", "B"])
    fm["g|x|BiSw"] = table([[7.0], [NAN]], ts, ["C"])  # a symbol only this feature has
    out = data.transform_features_map_to_full_features_df(fm)
    assert out.index.tolist() == [(10, "B"), (10, "C")]
    assert out.loc[(10, "C"), "price"] != out.loc[(10, "C"), "price"]  # no price column for C
    assert out.loc[(10, "B"), "ret-60"] == 1.0 and out.loc[(10, "B"), "f|x|BiSw"] == 5.0


@pytest.mark.parametrize("features", [False, True])
def test_no_feature_values_no_rows(constants, features):
    fm = {b: table([[1.0]], [10], ["A"]) for b in BASIC}
    fm["ret-60"] = table([[1.0]], [10], ["A"])
    fm["ret_decay-60,1"] = table([[1.0]], [10], ["A"])
    if features:
        fm["f|x|BiSw"] = table([[NAN]], [10], ["A"])
    out = data.transform_features_map_to_full_features_df(fm)
    assert len(out) == 0
    assert list(out.columns) == BASIC + (["f|x|BiSw"] if features else []) + ["ret-60", "ret_decay-60,1"]
    assert list(out.index.names) == ["ts", "symbol"]


def test_missing_basic_feature(constants):
    with pytest.raises(KeyError, match="price"):
        data.transform_features_map_to_full_features_df({})
    fm = {b: table([[1.0]], [10], ["A"]) for b in BASIC if b != "move"}
    with pytest.raises(KeyError, match="move"):
        data.transform_features_map_to_full_features_df(fm)


def test_bad_label_key(constants):
    fm = {b: table([[1.0]], [10], ["A"]) for b in BASIC}
    fm["ret-x"] = table([[1.0]], [10], ["A"])
    with pytest.raises(ValueError):
        data.transform_features_map_to_full_features_df(fm)


def test_sampled_feature_map_from_the_reader(small_dir, hourly):
    """A real features map with one feature taken from the price: every priced cell is a row."""
    from support.sample import data_params
    fm, _ = data.read_data_to_features_map(data_params(small_dir))
    fm["px|mid|BiSw"] = fm["Binance_LinearSwap.price"].where(fm["move"].notna())
    out = data.transform_features_map_to_full_features_df(fm)
    expected = ref.transform_features_map_to_full_features_df(hourly, fm)
    pd.testing.assert_frame_equal(sorted_rows(out), sorted_rows(expected), check_exact=True)
    assert list(out.columns) == BASIC + ["px|mid|BiSw"]
