"""Labels only where the symbol's future was recorded.

A label whose target lies where the symbol has no recorded price (after its last price in the loaded window, or
across a loaded day without any) equals the label of a run whose loaded window ends before that stretch, and so
does its DataInsufficientWarning entry; every other symbol keeps its labels. "time" labels are measured to a
fixed moment, so they are checked against such a run; the kinds that follow the price path stop before the
stretch on their own, and are held to the same comparison.

First on the label stage itself (one symbol's days blanked in synthetic tables), then end to end on twin
recordings whose run date's look-ahead day lacks one symbol's trade file in each way a file can fail."""

import copy
import warnings

import numpy as np
import pytest

from label_tables import DAY_NS, day_start_ns, random_basic_features, return_params
from parvane._ext import label, parallel
from support.sample import small_data

SYMBOL = "S0USDT"
START = day_start_ns()     # midnight opening the run date
END = START + DAY_NS       # the run date's last row

# per kind, the options of a label that reaches the day's end (the path kinds with the spreading variants)
KINDS = {
    "time": dict(return_type="time", pred_horizons=[3600], multi_limits=[2 / 3, 4 / 3], decay_multipliers=[0.5]),
    "barrier": dict(return_type="barrier", pred_horizons=[20], n_multi=1, multi_limits=[1, 1]),
    "range": dict(return_type="range", pred_horizons=[30], is_internal_weighted=True),
    "range-inner-move": dict(return_type="range", pred_horizons=[30], is_inner_move=True, direction="nearest"),
    "duration": dict(return_type="duration", pred_horizons=[30], direction="backward"),
}


def without_prices(features, first_day, last_day):
    """The basic features with SYMBOL's price and move missing on the days first_day to last_day (offsets from
    the run date), as a trade file that is missing or cannot be read leaves them."""
    out = {}
    for key, table in features.items():
        table = table.copy()
        if key in ("price", "move"):
            stamps = table.index.to_numpy()
            days = (stamps > START + first_day * DAY_NS) & (stamps <= START + (last_day + 1) * DAY_NS)
            table.loc[days, SYMBOL] = np.nan
        out[key] = table
    return out


def labels(features, params):
    fmap, issues = label.calculate_return(dict(features), {}, params)
    return {k: v for k, v in fmap.items() if k.startswith("ret")}, issues


def assert_symbol_labels(got, expected, symbol, others=False):
    """Every label of `symbol` (or of every other symbol) equal, bit for bit."""
    for key, table in got.items():
        pick = (lambda t: t.drop(columns=symbol)) if others else (lambda t: t[symbol])
        assert pick(table).equals(pick(expected[key])), key


@pytest.mark.parametrize("kind", KINDS)
def test_labels_end_where_a_window_ending_before_the_unrecorded_stretch_would(interval, kind):
    features = random_basic_features(5, days_after=2, n_symbols=3)
    params = return_params(**KINDS[kind])
    whole, whole_issues = labels(features, params)
    ending = {key: table.loc[:END] for key, table in features.items()}  # the window ends with the run date
    short, short_issues = labels(ending, params)
    assert not all(whole[k][SYMBOL].equals(short[k][SYMBOL]) for k in whole)  # the days ahead matter

    # both days ahead without a price; then only the first one, a recorded day after it
    for last_day in (2, 1):
        got, issues = labels(without_prices(features, 1, last_day), params)
        assert_symbol_labels(got, short, SYMBOL)
        assert_symbol_labels(got, whole, SYMBOL, others=True)
        assert {s: e for s, e in issues.items() if s != SYMBOL} == {
            s: e for s, e in whole_issues.items() if s != SYMBOL}
        # a path that crosses a day without a price is pulled back before it like any gap, which records no
        # entry; a stretch up to the window's end records the entry of the window ending there
        if kind == "time" or last_day == 2:
            assert issues.get(SYMBOL) == short_issues.get(SYMBOL), last_day


@pytest.mark.parametrize("kind", KINDS)
def test_a_look_back_day_or_the_run_date_without_prices(interval, kind):
    """A look-back day without prices changes no label of the run date; a run date without prices leaves the
    symbol without labels, and without an entry, since its rows have no price of their own."""
    features = random_basic_features(6, days_after=1, n_symbols=3)
    params = return_params(**KINDS[kind])
    whole, whole_issues = labels(features, params)
    got, issues = labels(without_prices(features, -1, -1), params)
    assert_symbol_labels(got, whole, SYMBOL)
    assert_symbol_labels(got, whole, SYMBOL, others=True)
    assert issues == whole_issues

    got, issues = labels(without_prices(features, 0, 0), params)
    assert all(table[SYMBOL].isna().all() for table in got.values())
    assert_symbol_labels(got, whole, SYMBOL, others=True)
    assert SYMBOL not in issues and issues == {s: e for s, e in whole_issues.items() if s != SYMBOL}


# ---------------------------------------------------------------- end to end, on twin recordings

INTERVAL = 3600  # 24 rows a day
RUN_DATE, AHEAD = "20240229", "20240301"
FEED_SYMBOL = "BTCUSDT"
BASE_PARAMS = {
    "decay_multipliers": [0.5], "is_inner_move": False, "merge_step": 1, "is_internal_weighted": False,
    "direction": "forward", "horizon_limits": [0.5, 2], "n_multi": 3, "multi_limits": [0.5, 1.5], "half_life": 0,
    "duration_handling_method": None, "duration_vlimits": None, "duration_qlimits": [0.05, 0.95],
    "is_duration_qlimits_shared": False, "target_time_selection_method": None, "candidate_significance": 1.0,
    "candidate_compression_side": None, "deduplication_method": None, "is_funding_adjusting": False,
    "is_horizon_adjusting": False, "is_neutral": False, "is_discrete": False,
}
PIPELINE_KINDS = {
    "time": dict(return_type="time", pred_horizons=[7200], decay_multipliers=[2]),
    "barrier": dict(return_type="barrier", pred_horizons=[30], n_multi=1, multi_limits=[1, 1]),
    "range": dict(return_type="range", pred_horizons=[30]),
    "duration": dict(return_type="duration", pred_horizons=[30]),
}
SAMPLER = {"recency_method": None, "recency_limit": 1, "is_invalid_skipped": False, "is_move_shared": False,
           "trigger_mode": "any", "min_time": 0, "min_move": 0.0}
# the look-ahead day's trade file of one symbol, in every source: not there, not Zstandard data, labelled
# for another symbol, or without a single row
FAULTS = ["missing", "corrupt", "foreign_labels", "header_only"]


def run_date(info, kind, look_ahead_days):
    """The full table and data issues of the run date through the date's pipeline."""
    data_params = dict(info["data_params"], date=RUN_DATE, look_back_days=1, look_ahead_days=look_ahead_days)
    feature_params = {"features": {"ohlcv": [[1, 2 * INTERVAL, "Binance_LinearSwap"]]},
                      "selector": {"method": "", "patterns": []}, "is_validating": False, "date": RUN_DATE}
    return_params = dict(BASE_PARAMS, **PIPELINE_KINDS[kind], date=RUN_DATE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the damaged file's warnings are the reading's tests
        table, _, _, issues, _ = parallel.prepare_daily_full_features_df_impl(
            data_params, feature_params, return_params, dict(SAMPLER, date=RUN_DATE))
    return table, issues


def label_part(table, issues, symbol, others=False):
    """The label columns and DataInsufficientWarning entries of `symbol` (or of every other symbol)."""
    rows = table.index.get_level_values("symbol") == symbol
    cols = [c for c in table.columns if c.startswith("ret")]
    insufficient = {s: [e for e in entries if "DataInsufficientWarning" in e[1]] for s, entries in issues.items()
                    if (s != symbol) == others}
    return table.loc[rows != others, cols], {s: e for s, e in insufficient.items() if e}


@pytest.fixture(scope="module")
def whole_runs(tmp_path_factory):
    """The recording as generated, run with the look-ahead day and without it, per kind."""
    return {"info": small_data(tmp_path_factory.mktemp("whole"), dump_interval=INTERVAL), "runs": {}}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("kind", PIPELINE_KINDS)
def test_a_look_ahead_day_without_the_symbols_trade_file(constants, tmp_path, whole_runs, kind, fault):
    constants.DUMP_TIME_INTERVAL = INTERVAL
    constants.DATES = [RUN_DATE]
    runs = whole_runs["runs"]
    if kind not in runs:
        runs[kind] = [run_date(whole_runs["info"], kind, days) for days in (1, 0)]
    (ahead, ahead_issues), (none, none_issues) = runs[kind]
    info = small_data(tmp_path, faults=({"kind": fault, "date": AHEAD, "source": "*", "symbol": FEED_SYMBOL},),
                      dump_interval=INTERVAL)
    table, issues = run_date(info, kind, 1)

    got = label_part(table, issues, FEED_SYMBOL)
    expected = label_part(none, none_issues, FEED_SYMBOL)
    assert not label_part(ahead, ahead_issues, FEED_SYMBOL)[0].equals(expected[0])  # the day ahead matters
    # the symbol's labels and entries: those of the run without the look-ahead day
    assert got[0].index.equals(expected[0].index) and got[0].equals(expected[0])
    assert got[1] == expected[1] and expected[1]
    # every other symbol: those of the whole recording with it
    others, others_expected = (label_part(t, i, FEED_SYMBOL, others=True) for t, i in
                               ((table, issues), (ahead, ahead_issues)))
    assert others[0].equals(others_expected[0]) and others[1] == others_expected[1]
