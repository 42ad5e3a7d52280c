"""A whole dataset run over a recording in which one bar is missing from every trade file of the run date, or
from every reference file: the run completes with the families that combine the two markets, and the rows
before the gap are those of the run without it."""

import pandas as pd
import pytest

from parvane._ext import parallel

from support.sample import drop_bars, small_data

INTERVAL = 600
TRADE, REF = "Binance_LinearSwap", "Bybit_LinearSwap"
FEATURES = {"basis": [[1, 3600, TRADE, REF]], "ohlcv": [[3, 7200, TRADE, REF]], "volume": [[1, 3600, TRADE, REF]],
            "directional_volume": [[6, 14400, TRADE, REF]]}
HORIZON = 3600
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


def run(info):
    data_params = dict(info["data_params"], static_symbols=["BTCUSDT", "ETHUSDT"],
                       dynamic_symbols={"rule": "", "count": 0})
    feature_params = {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False}
    full, _, _, issues, _ = parallel.prepare_full_features_df(
        None, parallel.prepare_daily_full_features_df, data_params, feature_params, dict(RETURN_PARAMS),
        dict(SAMPLER), 1)
    return full, issues


@pytest.mark.parametrize("market, short", [(TRADE, "Bi_Sw"), (REF, "By_Sw")], ids=["trade", "reference"])
def test_the_run_goes_on_over_a_bar_one_market_lacks(constants, tmp_path, market, short):
    info = small_data(tmp_path / "whole", dump_interval=INTERVAL)
    constants.DUMP_TIME_INTERVAL = INTERVAL
    constants.DATES = [info["run_date"]]
    whole, _ = run(info)
    info = small_data(tmp_path / "gapped", dump_interval=INTERVAL)
    gap = pd.Timestamp(f"{info['run_date']} 09:00").value
    exchange, mkt = market.split("_")
    drop_bars(info, exchange, mkt, info["run_date"], [gap])

    gapped, issues = run(info)

    assert list(gapped.columns) == list(whole.columns) and not issues
    ts = gapped.index.get_level_values("ts")
    ts_whole = whole.index.get_level_values("ts")
    labels = [c for c in whole.columns if c.startswith("ret")]
    # the labels look ahead: those of rows whose targets reach the gap may differ
    pd.testing.assert_frame_equal(gapped[ts < gap].drop(columns=labels), whole[ts_whole < gap].drop(columns=labels),
                                  check_exact=True)
    early = 2 * 2 * HORIZON * 10**9
    pd.testing.assert_frame_equal(gapped.loc[ts < gap - early, labels], whole.loc[ts_whole < gap - early, labels],
                                  check_exact=True)
    # at the gap: no value of a feature that reads the market without the bar
    at_gap = gapped[ts == gap]
    reading = [c for c in gapped.columns if "|" in c and short in c.split("|")[-1].split("-")]
    assert reading and at_gap[reading].isna().all().all()
    assert (ts > gap).any()
