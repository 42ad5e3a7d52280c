"""A bar file's rows may come in any order (a recorder writing its chunks out of order, or newest first): the
date's features map, and every label made from it, are those of the same file written in time order. The basic
feature "move" used to be the running sum in file order, wrong on every row of the symbol's day, and a range label
measured on it stopped the run with pandas' "left keys must be sorted"."""

import io
import warnings

import numpy as np
import pandas as pd
import pytest
import zstandard

from parvane._ext import data, label
from support.sample import bar_file_path, data_params, small_data

RUN = "20240229"

# Files rewritten: a trade feed file of the run date, a reference file of the look-back day and a trade feed file
# of the look-ahead day (the move's running sum carries over days).
REORDERED = [("Binance", "LinearSwap", "ETHUSDT", RUN), ("Bybit", "LinearSwap", "BTCUSDT", "20240228"),
             ("Binance", "LinearSwap", "1000PEPEUSDT", "20240301")]

ORDERS = {
    "halves swapped": lambda t, rng: pd.concat([t.iloc[len(t) // 2:], t.iloc[:len(t) // 2]]),
    "newest first": lambda t, rng: t.iloc[::-1],
    "shuffled": lambda t, rng: t.iloc[rng.permutation(len(t))],
}

LABELS = {
    "time": dict(return_type="time", pred_horizons=[60, 300]),
    "barrier": dict(return_type="barrier", pred_horizons=[10, 20], horizon_limits=[1, float("inf")]),
    "range": dict(return_type="range", pred_horizons=[15, 30], merge_step=3),
    "range, inner move": dict(return_type="range", pred_horizons=[15, 30], is_inner_move=True),
    "range, inner move, nearest": dict(return_type="range", pred_horizons=[15], is_inner_move=True,
                                       direction="nearest", target_time_selection_method="dominant"),
    "duration, inner move": dict(return_type="duration", pred_horizons=[15], is_inner_move=True),
    "duration": dict(return_type="duration", pred_horizons=[15], merge_step=6, is_internal_weighted=True),
}


def return_params(**change):
    params = {"pred_horizons": [60], "decay_multipliers": [0.5], "return_type": "time", "is_inner_move": False,
              "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
              "n_multi": 1, "multi_limits": [1, 1], "half_life": 0, "duration_handling_method": None,
              "duration_vlimits": None, "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
              "target_time_selection_method": None, "candidate_significance": 1.0,
              "candidate_compression_side": None, "deduplication_method": None, "is_funding_adjusting": True,
              "is_horizon_adjusting": False, "is_neutral": False, "is_discrete": False, "date": RUN}
    params.update(change)
    return params


def rewrite(info, exchange, market, symbol, date, change, source="primary"):
    path = bar_file_path(info["data_dir"], source, exchange, market, symbol, date, info["dump_interval"])
    with open(path, "rb") as fh:
        table = pd.read_csv(io.BytesIO(zstandard.ZstdDecompressor().decompressobj().decompress(fh.read())))
    table = change(table)
    with open(path, "wb") as fh:
        fh.write(zstandard.ZstdCompressor().compress(table.to_csv(index=False).encode()))
    return path


def read(info, literal, monkeypatch):
    if literal:  # a replaced raw reader sends the date to the public functions, one pair at a time
        original = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a file in another order is no fault: nothing to say
        fm, issues = data.read_data_to_features_map(data_params(info))
    monkeypatch.undo()
    return fm, issues


def assert_same_map(got, expected):
    assert list(got) == list(expected)
    for key in expected:
        pd.testing.assert_frame_equal(got[key], expected[key], check_exact=True, obj=key)


@pytest.fixture(scope="module")
def in_order(tmp_path_factory):
    """The small profile at 10-second bars, its map read in order, and every kind's labels of it."""
    from parvane._ext import tools

    before = tools.Constants.DUMP_TIME_INTERVAL
    tools.Constants.DUMP_TIME_INTERVAL = 10
    try:
        info = small_data(tmp_path_factory.mktemp("in_order"), dump_interval=10)
        fm, issues = data.read_data_to_features_map(data_params(info))
        labels = {kind: labels_of(fm, change) for kind, change in LABELS.items()}
    finally:
        tools.Constants.DUMP_TIME_INTERVAL = before
    return {"fm": fm, "issues": issues, "labels": labels}


def labels_of(fm, change):
    out, issues = label.calculate_return(dict(fm), {}, return_params(**change))
    return {k: v for k, v in out.items() if k not in fm}, issues


@pytest.mark.parametrize("literal", [False, True], ids=["native", "pair by pair"])
@pytest.mark.parametrize("order", ORDERS)
def test_a_file_in_any_row_order_gives_the_map_and_labels_of_the_file_in_order(tmp_path, constants, in_order,
                                                                                 monkeypatch, order, literal):
    constants.DUMP_TIME_INTERVAL = 10
    info = small_data(tmp_path / "raw", dump_interval=10)
    rng = np.random.default_rng(7)
    for exchange, market, symbol, date in REORDERED:
        rewrite(info, exchange, market, symbol, date, lambda t: ORDERS[order](t, rng))
    fm, issues = read(info, literal, monkeypatch)
    assert issues == in_order["issues"]
    assert_same_map(fm, in_order["fm"])
    assert fm["move"].index.is_monotonic_increasing
    for kind, change in LABELS.items():
        got, got_issues = labels_of(fm, change)
        expected, expected_issues = in_order["labels"][kind]
        assert got_issues == expected_issues
        assert_same_map(got, expected)
        assert any(t.notna().any().any() for t in got.values()), kind


@pytest.mark.parametrize("literal", [False, True], ids=["native", "pair by pair"])
@pytest.mark.parametrize("reverse", [False, True], ids=["in order", "newest first"])
def test_of_rows_repeating_a_stamp_the_last_one_written_is_kept_at_its_stamp(tmp_path, hourly, monkeypatch,
                                                                             literal, reverse):
    """The rule for repeated stamps is the reader's own (the last row written is kept), taken before the rows are
    put in time order: reversing the file keeps the other row, and the day's rows are still in time order."""
    info = small_data(tmp_path / "raw")
    move = "Binance_LinearSwap_ETHUSDT.bbo_mid_move_3600s"

    def repeat(t):
        again = t.iloc[[5]].copy()
        again[move] = 100.0  # written after the first row of that stamp
        t = pd.concat([t.iloc[:12], again, t.iloc[12:]])
        return t.iloc[::-1] if reverse else t

    clean, _ = read(info, literal, monkeypatch)
    path = rewrite(info, "Binance", "LinearSwap", "ETHUSDT", RUN, repeat)
    fm, issues = read(info, literal, monkeypatch)
    assert issues["ETHUSDT"] == [[(0, 2, int(RUN)), f"RepeatedRowsWarning: 1 row of {path!r} repeating a time stamp "
                                  "dropped, the last row written of each stamp kept"]]
    kept = fm["Binance_LinearSwap.bbo_mid_move_3600s"]["ETHUSDT"]
    row = 24 + 5  # the run date's sixth bar
    assert kept.index.is_monotonic_increasing and kept.index.equals(clean["price"].index)
    assert kept.iloc[row] == (clean["Binance_LinearSwap.bbo_mid_move_3600s"]["ETHUSDT"].iloc[row] if reverse
                              else 100.0)
    others = kept.drop(kept.index[row])
    pd.testing.assert_series_equal(others, clean["Binance_LinearSwap.bbo_mid_move_3600s"]["ETHUSDT"].drop(
        kept.index[row]), check_exact=True)
    expected_move = fm["Binance_LinearSwap.bbo_mid_move_3600s"]["ETHUSDT"].cumsum()
    pd.testing.assert_series_equal(fm["move"]["ETHUSDT"], expected_move, check_exact=True, check_names=False)


def test_read_raw_features_keeps_the_file_order(tmp_path, hourly):
    """The public reading of one feed symbol gives each day's rows as written; the date's reading orders them."""
    info = small_data(tmp_path / "raw")
    rewrite(info, "Binance", "LinearSwap", "ETHUSDT", RUN, lambda t: t.iloc[::-1])
    raw, issues = data.read_raw_features(info["data_dir"], ["primary"], False, "Binance", "LinearSwap", "ETHUSDT",
                                         ["20240228", RUN], {})
    stamps = raw["Binance_LinearSwap_ETHUSDT.mclose_3600s"].index
    assert issues == {} and stamps[:24].is_monotonic_increasing and stamps[24:].is_monotonic_decreasing


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_dataset_run_on_shuffled_files_gives_the_table_of_the_files_in_order(tmp_path, constants):
    """The whole run, range labels on the recorded move included: it used to stop on "left keys must be sorted"."""
    from parvane._ext import parallel

    constants.DUMP_TIME_INTERVAL = 60
    constants.DATES = [RUN]
    rng = np.random.default_rng(3)
    tables = []
    for shuffled in (False, True):
        info = small_data(tmp_path / str(shuffled), dump_interval=60)
        if shuffled:
            for exchange, market, symbol, date in REORDERED:
                rewrite(info, exchange, market, symbol, date, lambda t: t.iloc[rng.permutation(len(t))])
        params = data_params(info)
        del params["date"]
        returns = return_params(return_type="range", pred_horizons=[15, 30], is_inner_move=True)
        del returns["date"]
        features = {"features": {"basis": [[1, 600, "Binance_LinearSwap", "Bybit_LinearSwap"]],
                                 "ohlcv": [[3, 1800, "Binance_LinearSwap"]]},
                    "selector": {"method": "", "patterns": []}, "is_validating": False}
        sampler = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                   "is_move_shared": False, "trigger_mode": "any", "min_time": 300, "min_move": 5.0}
        full, _, _, issues, _ = parallel.prepare_full_features_df(
            None, parallel.prepare_daily_full_features_df, params, features, returns, sampler, 1)
        tables.append((full, issues))
    (expected, expected_issues), (got, got_issues) = tables
    assert got_issues == expected_issues and len(expected) > 0
    assert expected[[c for c in expected.columns if c.startswith("ret-")]].notna().any().all()
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
