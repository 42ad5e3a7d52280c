"""The native label stage against the pandas transcription, on random tables
with missing runs, flat stretches and several merge steps."""

import zlib

import numpy as np
import pandas as pd
import pytest

from label_tables import DAY_NS, day_start_ns, random_basic_features, return_params
from parvane._ext import engine, label
from support.maps import assert_maps_equal
from support.reference import label as ref


def run_both(features, params, interval):
    expected, issues = ref.calculate_return(dict(features), {}, params, interval=interval)
    got, got_issues = label.calculate_return(dict(features), {}, params)
    assert_maps_equal(expected, got)
    assert got_issues == issues
    return got, got_issues


@pytest.mark.parametrize("return_type", ["time", "barrier", "range", "duration"])
@pytest.mark.parametrize("direction", ["forward", "backward", "nearest"])
@pytest.mark.parametrize("selection", [None, "hitting", "first", "last", "dominant", "endpoint"])
def test_label_stage_matches_reference(interval, return_type, direction, selection):
    seed = zlib.crc32(f"{return_type}{direction}{selection}".encode()) % 1000
    features = random_basic_features(seed, days_after=0, empty_symbol=seed % 2 == 0)
    horizons = [1200, 3600] if return_type == "time" else [30, 60]
    params = return_params(
        return_type=return_type, direction=direction, pred_horizons=horizons, decay_multipliers=[0.5, 2],
        multi_limits=[1, 3] if return_type == "time" else [0.5, 1.5], horizon_limits=[0.5, 2],
        target_time_selection_method=selection, candidate_compression_side="both" if selection else None,
        candidate_significance=2.0, half_life=1800, is_horizon_adjusting=True, is_funding_adjusting=True)
    got, issues = run_both(features, params, interval)
    label_key = f"ret-{horizons[0]}"
    assert got[label_key].notna().to_numpy().any()
    # nothing is loaded after the day, so the last rows of the day run short
    assert issues


# option combinations beyond the default path: merge steps, spreading modes,
# inner move, duration limits, deduplication, compression sides, neutral and sign labels
CASES = [
    dict(return_type="range", merge_step=1),
    dict(return_type="range", merge_step=6, is_internal_weighted=True),
    dict(return_type="duration", merge_step=7),
    dict(return_type="duration", merge_step=4, is_internal_weighted=True, direction="nearest"),
    dict(return_type="range", is_inner_move=True, merge_step=6),
    dict(return_type="range", is_inner_move=True, direction="nearest", horizon_limits=[0.2, 1]),
    dict(return_type="range", direction="nearest", horizon_limits=[0.8, 3]),
    dict(return_type="range", duration_handling_method="clip", duration_vlimits=[1, 8]),
    dict(return_type="range", duration_handling_method="drop", duration_vlimits=[1, 8]),
    dict(return_type="barrier", duration_handling_method="clip", duration_vlimits=[0.5, 3], pred_horizons=[20]),
    dict(return_type="range", duration_handling_method="clip", duration_qlimits=[0.1, 0.9]),
    dict(return_type="range", duration_handling_method="drop", duration_qlimits=[0.2, 0.7],
         is_duration_qlimits_shared=True),
    dict(return_type="time", duration_handling_method="drop", duration_qlimits=[0.5, 0.5],
         pred_horizons=[3600], multi_limits=[1, 1], n_multi=1),
    dict(return_type="range", deduplication_method="first", target_time_selection_method="first"),
    dict(return_type="barrier", deduplication_method="last", direction="nearest", pred_horizons=[20]),
    dict(return_type="range", target_time_selection_method="dominant", candidate_compression_side="valid"),
    dict(return_type="range", target_time_selection_method="endpoint", candidate_compression_side="invalid"),
    dict(return_type="barrier", target_time_selection_method="hitting", candidate_compression_side="valid",
         candidate_significance=0.5, pred_horizons=[20]),
    dict(return_type="range", is_neutral=True, is_funding_adjusting=True),
    dict(return_type="range", is_discrete=True, half_life=3600),
    dict(return_type="range", is_horizon_adjusting=True, is_neutral=True, n_multi=4, multi_limits=[1.5, 0.5]),
    dict(return_type="time", pred_horizons=[1800], multi_limits=[1, 3], half_life=600, is_discrete=True),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: "-".join(f"{k}={v}" for k, v in c.items()))
def test_options_match_reference(interval, case):
    features = random_basic_features(len(str(case)), days_after=1, n_symbols=5, empty_symbol=True)
    run_both(features, return_params(**case), interval)


@pytest.mark.parametrize("direction", ["forward", "nearest"])
def test_time_targets_where_prices_were_not_recorded_match_reference(interval, direction):
    """A day ahead without prices followed by a recorded one, a symbol without prices from noon of the run date
    on, and one without prices on the run date."""
    features = random_basic_features(11, days_after=2, n_symbols=4)
    price = features["price"].copy()
    stamps = price.index.to_numpy()
    day = day_start_ns()
    price.loc[(stamps > day + DAY_NS) & (stamps <= day + 2 * DAY_NS), "S0USDT"] = np.nan
    price.loc[stamps > day + DAY_NS // 2, "S1USDT"] = np.nan
    price.loc[(stamps > day) & (stamps <= day + DAY_NS), "S2USDT"] = np.nan
    features["price"] = price
    params = return_params(return_type="time", direction=direction, pred_horizons=[3600, 86400],
                           multi_limits=[2 / 3, 4 / 3], decay_multipliers=[0.5])
    got, issues = run_both(features, params, interval)
    assert set(issues) == {"S0USDT", "S1USDT"}


@pytest.mark.parametrize("return_type,merge_step,inner,weighted", [
    ("time", 1, False, False),
    ("barrier", 6, False, False),
    ("range", 1, False, False),
    ("range", 3, False, False),
    ("range", 5, False, True),
    ("duration", 6, True, False),
    ("duration", 4, False, True),
])
def test_prepared_paths_match_reference(interval, return_type, merge_step, inner, weighted):
    features = random_basic_features(merge_step * 7, n_symbols=3, empty_symbol=True)
    start = features["price"].index[150]
    end = features["price"].index[300]
    args = (return_type, inner, merge_step, weighted, start, end, features["price"], features["move"],
            features["funding_rate"], features["funding_time"])
    expected = ref.PreparedData(*args, interval=interval)
    expected.prepare_all()
    got = label.ReturnPreparedData(*args)
    got.prepare_all()
    assert got.merge_step == expected.merge_step
    np.testing.assert_array_equal(got.boundary_idx, expected.boundary_idx)
    np.testing.assert_array_equal(got.interval_num, expected.interval_num)
    for name in ["is_valid", "log_price", "horizon_cs", "funding"]:
        pd.testing.assert_frame_equal(getattr(got, name), getattr(expected, name), check_exact=False, rtol=1e-12,
                                      obj=name)
    assert got.missing_value_segments == expected.missing_value_segments


@pytest.mark.parametrize("seed", range(4))
def test_hitting_kernel_path_uses_engine(interval, seed, monkeypatch):
    """Barrier targets come from the engine's kernel, looked up at call time."""
    calls = []
    original = engine.find_first_hitting_time

    def spy(*args):
        calls.append(args[2:])
        return original(*args)

    monkeypatch.setattr(engine, "find_first_hitting_time", spy)
    features = random_basic_features(seed, n_symbols=3)
    params = return_params(return_type="barrier", pred_horizons=[20], n_multi=1, multi_limits=[1, 1])
    run_both(features, params, interval)
    assert calls == [(20 / 10000, 1), (20 / 10000, -1)]


@pytest.mark.parametrize("threshold", [0.0, -0.1, 0.1, 0.2, 0.3, 1e9])
def test_vectorised_barrier_search_equals_direct_one(threshold):
    """The transcription's fast barrier search (used on large tables and in the
    benchmark) against its direct one: walks on a 0.1 grid, so moves of exactly
    the threshold occur, and a column with a missing value."""
    rng = np.random.default_rng(int(threshold * 10) % 97)
    for rows in [1, 2, 7, 64, 65]:
        values = np.round(np.cumsum(rng.choice([-2, -1, 0, 1, 2], size=(rows, 4)), axis=0) * 0.1, 1)
        values[rows // 2, 3] = np.nan
        t = 5 + 10 * np.arange(rows, dtype=np.int64)
        for sign in (1, -1):
            np.testing.assert_array_equal(ref.hitting_time_doubling(t, values, threshold, sign),
                                          ref.hitting_time_direct(t, values, threshold, sign))
