"""Bars that every file of one market lacks (a recorder's restart, an exchange's maintenance), on twin
recordings: one as generated, one with the gap's rows deleted from every file of the market. A date's pipeline
counts merged bars, windows and the interpolation inside a bar on every row of the loaded window, so after the
gap and on the next run date (whose look-back day holds the gap) every feature equals the recording's without
it; the rows before the gap are unchanged.

The running sum "move" lacks the moves never recorded: after the gap it differs by their sum (the features
read its changes), so it is left out of the comparison; at the gap rows it is missing, as on any row that
recorded no move. Windows carry running sums whose rounding depends on the values that passed through them
(a regression's sums of squares cancel to a few parts in 1e9), so rows after the gap are compared to 1e-6:
a bar closed one row late moves a value by far more."""

import copy
import warnings

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data, feature, parallel

from support.sample import drop_bars, small_data

INTERVAL = 60  # 1,440 rows a day
TRADE, REF = "Binance_LinearSwap", "Bybit_LinearSwap"
SYMBOLS = ["BTCUSDT", "ETHUSDT"]
RUN_DATE, NEXT_DATE = "20240229", "20240301"
HORIZON = 600
RETURN_PARAMS = {
    "pred_horizons": [HORIZON], "decay_multipliers": [2], "return_type": "time", "is_inner_move": False,
    "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
    "n_multi": 3, "multi_limits": [0.5, 1.5], "half_life": 0, "duration_handling_method": None,
    "duration_vlimits": None, "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
    "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
    "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
    "is_neutral": False, "is_discrete": False,
}
SAMPLER = {"recency_method": None, "recency_limit": 1, "is_invalid_skipped": False, "is_move_shared": False,
           "trigger_mode": "any", "min_time": 0, "min_move": 0.0}
BARS = 4  # merged bars of each window


def request(family, m, market):
    """The request of `family` at merge step `m` on `market` (with the other market where it compares two),
    each window `BARS` merged bars."""
    seconds = BARS * m * INTERVAL
    other = REF if market == TRADE else TRADE
    two = {"ohlcv", "volume", "volume_spike_ohlcv", "price_hl_volume", "directional_volume", "count_volume", "basis"}
    if family in two:
        return [m, seconds, TRADE, REF] if market == TRADE or family == "basis" else [m, seconds, REF, other]
    return {
        "ob_volume": [m, seconds, [5, 15], market], "ob_center": [m, seconds, [5, 25], market],
        "high_low_quantile": [m, seconds, [0.9], market], "fixedstart": [m, market], "rsi": [m, BARS, market],
        "macd": [m, 0, 1, 0, market], "kline_engulfing": [m, 2, BARS, market],
    }.get(family, [m, seconds, market])


# Each case: the market whose files lack the bars, how many bars from 12:00 of the run date, the merge step,
# and the families (every family that reads merged bars appears at least once on either market).
CASES = [
    (TRADE, 1, 1, ["rsi", "volatility", "ohlcv", "basis", "fixedstart"]),
    (TRADE, 2, 3, ["rsi", "price_trend", "count_volume", "index", "funding_rate", "macd"]),
    (TRADE, 7, 6, ["high_low_quantile", "high_low_time", "kline_engulfing", "volume_spike_ohlcv"]),
    (TRADE, 360, 7, ["price_move_range", "price_volume_corr", "bbo_move", "directional_volume"]),
    (TRADE, 2, 30, ["price_hl_volume", "volume", "spread", "bbo_idq", "bbo_count", "ob_volume", "ob_center"]),
    (REF, 1, 3, ["ohlcv", "basis", "volume", "spread", "ob_center"]),
    (REF, 2, 7, ["directional_volume", "count_volume", "rsi", "macd", "index", "funding_rate"]),
    (REF, 7, 1, ["volume_spike_ohlcv", "price_hl_volume", "bbo_idq", "bbo_count", "bbo_move", "ob_volume"]),
    (REF, 360, 30, ["basis", "high_low_quantile", "high_low_time", "volatility", "fixedstart", "kline_engulfing"]),
    (REF, 2, 6, ["price_trend", "price_move_range", "price_volume_corr"]),
]


def stamp(date, clock):
    return pd.Timestamp(f"{date} {clock}").value


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return small_data(tmp_path_factory.mktemp("whole"), dump_interval=INTERVAL)


def run_date(info, date, features):
    """The long table of one date through the date's pipeline (one day back, none ahead)."""
    data_params = dict(info["data_params"], date=date, look_back_days=1, look_ahead_days=0, static_symbols=SYMBOLS,
                       dynamic_symbols={"rule": "", "count": 0})
    feature_params = {"features": copy.deepcopy(features), "selector": {"method": "", "patterns": []},
                      "is_validating": False, "date": date}
    table, _, _, issues, _ = parallel.prepare_daily_full_features_df_impl(
        data_params, feature_params, dict(RETURN_PARAMS, date=date), dict(SAMPLER, date=date))
    return table, issues


def both_dates(info, features):
    """The tables and data issues of the run date and the next one, from a one-job run (whose caller keeps the
    day blocks the next date's window shares), and the MissingBarsWarning texts."""
    data_params = dict(info["data_params"], look_back_days=1, look_ahead_days=0, static_symbols=SYMBOLS,
                       dynamic_symbols={"rule": "", "count": 0})
    feature_params = {"features": copy.deepcopy(features), "selector": {"method": "", "patterns": []},
                      "is_validating": False}
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        table, _, _, issues, _ = parallel.prepare_full_features_df(
            None, parallel.prepare_daily_full_features_df, data_params, feature_params, dict(RETURN_PARAMS),
            dict(SAMPLER), 1)
    day = table.index.get_level_values("ts") <= stamp(NEXT_DATE, "00:00")
    tables = [(table[day], issues.get(RUN_DATE, {})), (table[~day], issues.get(NEXT_DATE, {}))]
    return tables, [str(w.message) for w in seen if "MissingBarsWarning" in str(w.message)]


def compare(gapped, whole, rows, exact, obj):
    g, w = gapped[rows(gapped)], whole[rows(whole)]
    assert g.index.equals(w.index), obj
    if exact:
        pd.testing.assert_frame_equal(g, w, check_exact=True, obj=obj)
    else:
        pd.testing.assert_frame_equal(g, w, rtol=1e-6, atol=1e-9, obj=obj)


@pytest.mark.parametrize("market, bars, m, families", CASES,
                         ids=[f"{'trade' if c[0] == TRADE else 'ref'}-{c[1]}bars-step{c[2]}" for c in CASES])
def test_rows_after_a_gap_and_the_next_date_equal_the_recording_without_it(recording, constants, tmp_path, market,
                                                                           bars, m, families):
    constants.DUMP_TIME_INTERVAL = INTERVAL
    constants.DATES = [RUN_DATE, NEXT_DATE]
    features = {f: [request(f, m, market)] for f in families}
    [(whole, _), (whole_next, _)], _ = both_dates(recording, features)

    info = small_data(tmp_path, dump_interval=INTERVAL)
    gap = [stamp(RUN_DATE, "12:00") + i * INTERVAL * 10**9 for i in range(bars)]
    exchange, mkt = market.split("_")
    drop_bars(info, exchange, mkt, RUN_DATE, gap)
    [(gapped, issues), (gapped_next, next_issues)], warned = both_dates(info, features)

    # a file lacking rows is no data issue (the labels' own entries aside)
    assert not [e for i in (issues, next_issues) for entries in i.values() for e in entries
                if "DataInsufficientWarning" not in str(e)]
    # each date whose window holds the gap names it once: the market, the day, the count, the first and last bar
    first, last = pd.Timestamp(gap[0]), pd.Timestamp(gap[-1])
    assert len(warned) == 2 and all(
        f"of {market} has {bars} bar{'s' if bars > 1 else ''} of {RUN_DATE}" in w and f"({gap[0]})" in w and
        f"({gap[-1]})" in w and str(first) in w and str(last) in w for w in warned), warned
    assert list(gapped.columns) == list(whole.columns) and list(gapped_next.columns) == list(whole_next.columns)

    ts = lambda t: t.index.get_level_values("ts")  # noqa: E731
    labels = [c for c in whole.columns if c.startswith("ret")]
    features_only = [c for c in whole.columns if c not in labels and c != "move"]
    # before the gap: unchanged, the labels whose targets cannot reach it too
    compare(gapped[features_only], whole[features_only], lambda t: ts(t) < gap[0], True, "before the gap")
    reach = 2 * 2 * HORIZON * 10**9
    compare(gapped[labels], whole[labels], lambda t: ts(t) < gap[0] - reach, True, "labels before the gap")
    # more than a window after it (a window of BARS merged bars, the bar still filling and a bar's shift)
    settle = gap[-1] + (BARS + 3) * m * INTERVAL * 10**9
    if "macd" in families:  # its exponential means forget the gap by halves, bar by bar
        settle = gap[-1] + 60 * m * INTERVAL * 10**9
    assert (ts(whole) > settle).sum() >= 100
    compare(gapped[features_only], whole[features_only], lambda t: ts(t) > settle, False, "after the gap")
    compare(gapped[labels], whole[labels], lambda t: ts(t) > gap[-1], False, "labels after the gap")
    # the next run date, whose look-back day holds the gap: every row
    compare(gapped_next.drop(columns="move"), whole_next.drop(columns="move"), lambda t: ts(t) > 0, False,
            "the next date")
    # "move" goes on from the gap: only the gap's own moves are lacking
    move, move_whole = gapped_next["move"].unstack(), whole_next["move"].unstack()
    shift = (move_whole - move).dropna()
    assert len(shift) and np.allclose(shift.to_numpy(), shift.to_numpy()[0], rtol=0, atol=1e-9)


# The reading calls on their own give the stamps the files have; the date's pipeline reads the same whether
# the date is read natively or one pair at a time through replaced functions.
def test_the_reading_keeps_the_files_stamps_and_both_readings_give_one_table(recording, constants, tmp_path,
                                                                             monkeypatch):
    constants.DUMP_TIME_INTERVAL = INTERVAL
    constants.DATES = [RUN_DATE]
    info = small_data(tmp_path, dump_interval=INTERVAL)
    gap = [stamp(RUN_DATE, "03:00") + i * INTERVAL * 10**9 for i in range(3)]
    drop_bars(info, "Bybit", "LinearSwap", RUN_DATE, gap)
    params = dict(info["data_params"], date=RUN_DATE, static_symbols=SYMBOLS, dynamic_symbols={"rule": "", "count": 0})
    with pytest.warns(UserWarning, match=f"MissingBarsWarning: no bar file read of {REF} has 3 bars of {RUN_DATE}"):
        fmap, _ = data.read_data_to_features_map(params)
    assert not fmap[f"{REF}.mclose_{INTERVAL}s"].index.isin(gap).any()
    assert fmap[f"{TRADE}.mclose_{INTERVAL}s"].index.isin(gap).sum() == 3

    features = {"ohlcv": [request("ohlcv", 3, REF)], "spread": [request("spread", 3, REF)]}
    native = run_date(info, RUN_DATE, features)[0]
    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    with pytest.warns(UserWarning, match="MissingBarsWarning"):
        literal = run_date(info, RUN_DATE, features)[0]
    pd.testing.assert_frame_equal(literal, native, check_exact=True)
    assert native.index.get_level_values("ts").isin(gap).sum() == 3 * len(SYMBOLS)


# A recording without gaps: the feature stage gets the very tables the reading made (nothing copied, the map
# itself), and a gapped one gets every row of the window in each table.
@pytest.mark.parametrize("gapped", [False, True], ids=["whole", "gapped"])
def test_the_feature_stage_gets_every_row_and_a_whole_map_as_read(recording, constants, tmp_path, monkeypatch,
                                                                  gapped):
    constants.DUMP_TIME_INTERVAL = INTERVAL
    constants.DATES = [RUN_DATE]
    info = small_data(tmp_path, dump_interval=INTERVAL)
    if gapped:
        drop_bars(info, "Binance", "LinearSwap", RUN_DATE, [stamp(RUN_DATE, "05:00")])
    read, handed = [], []
    read_map, add_features = data.read_data_to_features_map, feature.add_features
    monkeypatch.setattr(data, "read_data_to_features_map", lambda p: read.append(read_map(p)) or read[-1])
    monkeypatch.setattr(feature, "add_features", lambda m, i, p: handed.append(m) or add_features(m, i, p))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run_date(info, RUN_DATE, {"rsi": [request("rsi", 3, TRADE)]})

    (fmap, _), = read
    window = pd.Index([stamp(d, "00:00") + k * INTERVAL * 10**9 for d in ("20240228", RUN_DATE)
                       for k in range(1, 86400 // INTERVAL + 1)])
    assert all(t.index.equals(window) for t in handed[0].values())
    if not gapped:
        assert handed[0] is fmap
