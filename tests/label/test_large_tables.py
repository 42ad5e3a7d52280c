"""The label stage on tables large enough for its loops to share the symbols
out over several threads, against the pandas transcription; and the label
weights, which must equal NumPy's power cell for cell."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from label_tables import frame, make_index, random_basic_features, return_params
from parvane._ext import engine, label, tools
from support.maps import assert_maps_equal
from support.reference import label as ref


@pytest.fixture
def ten_seconds(monkeypatch):
    monkeypatch.setattr(tools.Constants, "DUMP_TIME_INTERVAL", 10)
    return 10


CASES = [
    dict(return_type="range", merge_step=6, pred_horizons=[60], n_multi=2, half_life=600,
         is_horizon_adjusting=True, is_funding_adjusting=True),
    dict(return_type="barrier", pred_horizons=[20], n_multi=2, half_life=600, is_neutral=True,
         deduplication_method="first", is_funding_adjusting=True),
    dict(return_type="range", direction="nearest", pred_horizons=[60], n_multi=2, half_life=1800.0,
         duration_handling_method="clip", duration_qlimits=[0.1, 0.9], is_discrete=True),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c["return_type"] + "-" + c["direction"]
                         if "direction" in c else c["return_type"])
def test_large_tables_match_reference(ten_seconds, case):
    # two days of ten-second rows for 12 symbols: over 200,000 cells per table
    features = random_basic_features(11, interval=10, days_before=0, days_after=1, n_symbols=12, empty_symbol=True)
    params = return_params(**case)
    # the transcription's own vectorised barrier search keeps its barrier fast on large tables
    expected, issues = ref.calculate_return(dict(features), {}, params, interval=10,
                                            hitting_time=ref.hitting_time_doubling)
    got, got_issues = label.calculate_return(dict(features), {}, params)
    assert_maps_equal(expected, got)
    assert got_issues == issues


def duration_table(rows, cols, distinct, seed):
    rng = np.random.default_rng(seed)
    if distinct == "few":
        values = rng.integers(0, 400, size=(rows, cols)) * 10.0
    else:
        values = rng.uniform(0, 5000, size=(rows, cols))
    values[rng.random(values.shape) < 0.3] = np.nan
    values[0, :3] = [-0.0, 0.0, np.inf]
    return frame(values, make_index(rows, 10, 1_700_000_000 * 10**9), [f"S{i}" for i in range(cols)])


@pytest.mark.parametrize("distinct", ["few", "many"])
@pytest.mark.parametrize("half_life", [600, 600.0, np.float64(450.0), 7])
def test_weights_of_a_row_slice_equal_numpy_power(distinct, half_life):
    full = duration_table(12000, 40, distinct, seed=3)
    duration = full.iloc[:9000]  # a row slice: its columns are read in place
    calc = label.ReturnCalculator("forward", [0.5, 2], 1, [1, 1], half_life, None, None, [0, 1], False, None, 0,
                                  None, None, False, False, False, False)
    with np.errstate(over="ignore"):
        expected = np.power(2.0, np.divide(np.negative(duration.to_numpy()), half_life))
    got = calc.calculate_weight(duration)
    assert got.index is duration.index and got.columns is duration.columns
    np.testing.assert_array_equal(got.to_numpy(), expected)
    np.testing.assert_array_equal(full.iloc[:9000].to_numpy(), duration.to_numpy())  # the input is untouched


def test_weights_of_an_all_missing_table_are_missing():
    duration = pd.DataFrame(np.full((9000, 30), np.nan), columns=[f"S{i}" for i in range(30)])
    calc = label.ReturnCalculator("forward", [0.5, 2], 1, [1, 1], 60, None, None, [0, 1], False, None, 0,
                                  None, None, False, False, False, False)
    assert calc.calculate_weight(duration).isna().all().all()


@pytest.mark.parametrize("neutral", [False, True])
def test_adjusted_returns_of_row_slices(neutral):
    rng = np.random.default_rng(5)
    rows, cols = 12000, 30
    index = make_index(rows, 10, 1_700_000_000 * 10**9)
    symbols = [f"S{i}" for i in range(cols)]
    raw = rng.normal(0, 1e-3, (rows, cols))
    raw[rng.random(raw.shape) < 0.2] = np.nan
    funding = rng.normal(0, 1e-4, (rows, cols))
    horizon = rng.uniform(0, 50, (rows, cols)).round()  # some zero horizons: no label there
    horizon[rng.random(horizon.shape) < 0.01] = np.inf
    tables = [frame(v, index, symbols).iloc[:9000] for v in (raw, funding, horizon)]
    calc = label.ReturnCalculator("forward", [0.5, 2], 1, [1, 1], 0, None, None, [0, 1], False, None, 0,
                                  None, None, True, True, neutral, False)
    got = calc.adjust_raw_return(SimpleNamespace(return_type="range"), 45, *tables, tables[0])

    r, f, h = (t.to_numpy() for t in tables)
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = r / h * 45
    expected[(h == 0) | ~np.isfinite(h)] = np.nan
    expected = expected - f
    if neutral:
        mean = expected[:, 0].copy()
        for c in range(1, cols):
            mean += expected[:, c]
        expected = expected - (mean / cols)[:, None]
    np.testing.assert_array_equal(got.to_numpy(), expected * 10000.0)


@pytest.mark.parametrize("keep", [False, True])
def test_barrier_targets_leave_hitting_times_held_elsewhere_alone(monkeypatch, ten_seconds, keep):
    features = random_basic_features(4, interval=10, days_before=0, days_after=1, n_symbols=12)
    index = features["price"].index
    p = label.ReturnPreparedData("barrier", False, 1, False, index[0], index[8639], features["price"],
                                 features["move"], features["funding_rate"], features["funding_time"])
    p.prepare_all()
    real, held = engine.find_first_hitting_time, []

    def hit(*args):
        times = real(*args)
        if keep:  # a replacement that keeps (and may reuse) what it returns
            held.append(times)
            return times
        return np.array(times, order="F")

    monkeypatch.setattr(engine, "find_first_hitting_time", hit)
    calc = label.ReturnCalculator("forward", [0.5, 2], 1, [1, 1], 0, None, None, [0, 1], False, None, 0,
                                  None, None, False, False, False, False)
    got = calc.initialize_target_time(p, 20)
    tvalues = np.asarray(p.horizon_cs.index, "int64")
    values = p.log_price.to_numpy()
    up, down = real(tvalues, values, 20 / 10000, 1), real(tvalues, values, 20 / 10000, -1)
    np.testing.assert_array_equal(got.to_numpy(), np.minimum(up, down))
    if keep:
        np.testing.assert_array_equal(held[0], up)
        np.testing.assert_array_equal(held[1], down)


def touch_columns(rows, seed):
    """Log-price columns on a tick grid (moves of exactly the threshold occur),
    with the kinds of values the heap search treats by its own rules."""
    rng = np.random.default_rng(seed)
    walks = np.cumsum(rng.choice([-2, -1, 0, 0, 1, 2], size=(rows, 40)), axis=0) * 0.0005
    odd = np.tile(walks[:, :1], (1, 8))
    odd[0, 0] = np.nan                # NaN first: no hit in the column
    odd[rows // 2, 1] = np.nan        # NaN later: held waiting rows stay unhit
    odd[rows // 3, 2] = np.inf
    odd[rows // 4, 3] = -np.inf
    odd[:, 4] = np.nan
    odd[:, 5] = 4.6
    odd[rows // 5:, 6] = -1e308       # a move too large for a double
    odd[rows // 5:, 7] = 1e308
    return np.hstack([walks, odd])


@pytest.mark.parametrize("order", ["F", "C"])
@pytest.mark.parametrize("horizon", [0, -5, 10, 20, 37.5, 1e6, np.nan])
def test_barrier_first_touch_equals_both_kernel_searches(order, horizon):
    """Barrier targets and the "hitting" selection take the earlier of the
    engine kernel's upward and downward hits, cell for cell, also where
    threshold ties, NaN, infinities and overflowing moves decide; on tables
    big enough to be shared out over threads, in either memory order."""
    rows = 5000
    values = touch_columns(rows, seed=int(abs(np.nan_to_num(horizon))) % 7)
    index = make_index(rows, 10, 1_700_000_000 * 10**9)
    symbols = [f"S{i}" for i in range(values.shape[1])]
    log_price = pd.DataFrame(np.asarray(values, order=order), index=index, columns=symbols)
    # only the rows and symbols of the cumulative horizon are read here
    p = SimpleNamespace(return_type="barrier", merge_step=1, log_price=log_price,
                        horizon_cs=frame(values, index, symbols))
    tvalues = np.asarray(index, "int64")
    data = log_price.to_numpy()
    hit = engine.find_first_hitting_time
    expected = np.minimum(hit(tvalues, data, horizon / 10000, 1), hit(tvalues, data, horizon / 10000, -1))

    calc = label.ReturnCalculator("forward", [0.5, 2], 1, [1, 1], 0, None, None, [0, 1], False, None, 0,
                                  None, None, False, False, False, False)
    np.testing.assert_array_equal(calc.initialize_target_time(p, horizon).to_numpy(), expected)

    # the selection: significance 1 and merge step 1 make its threshold horizon ** 0.5 / 10000
    if not horizon < 0:
        sel = label.ReturnCalculator("forward", [0.5, 2], 1, [1, 1], 0, None, None, [0, 1], False, "hitting",
                                     1, None, None, False, False, False, False)
        threshold = horizon ** 0.5 / 10000
        first = np.minimum(hit(tvalues, data, threshold, 1), hit(tvalues, data, threshold, -1))
        endpoint = pd.DataFrame(np.full(values.shape, tvalues[-1]), index=index, columns=symbols)
        got, _ = sel.select_target_time_on_path(p, horizon, endpoint)
        np.testing.assert_array_equal(got.to_numpy(), np.minimum(first, tvalues[-1]))
