"""The label stage entry: horizons, keys, decay copies, object identities, the
mended faults and the failures that stop a date."""

import numpy as np
import pandas as pd
import pytest

from label_tables import random_basic_features, return_params
from parvane._ext import label
from support.reference import label as ref


@pytest.fixture
def recorder(monkeypatch):
    """Records the horizons computed and a copy of each label as it was written."""
    seen = {}

    class Recording(label.ReturnCalculator):
        def calculate_return(self, features_map, data_issues, prepared_data, pred_horizon):
            out = super().calculate_return(features_map, data_issues, prepared_data, pred_horizon)
            seen[pred_horizon] = features_map[f"ret-{pred_horizon}"].copy()
            return out

    monkeypatch.setattr(label, "ReturnCalculator", Recording)
    return seen


@pytest.mark.parametrize("pred,multipliers,horizons,labels,decays", [
    ([60, 120], [0.5, 2], [30, 60, 120, 240], ["ret-60", "ret-120"],
     {"ret_decay-60,0.5": 30, "ret_decay-60,1": 60, "ret_decay-60,2": 120, "ret_decay-120,0.5": 60,
      "ret_decay-120,1": 120, "ret_decay-120,2": 240}),
    ([60], [], [60], ["ret-60"], {"ret_decay-60,1": 60}),
    ([60], [1.0, 2], [60, 120], ["ret-60"], {"ret_decay-60,1": 60, "ret_decay-60,2": 120}),
    # a label is named by its int horizon, a decay label by the horizon's text as given
    ([60.0], [], [60], ["ret-60"], {"ret_decay-60.0,1": 60}),
    ([np.float64(60.0)], [0.5], [30, 60], ["ret-60"], {"ret_decay-60.0,0.5": 30, "ret_decay-60.0,1": 60}),
    ([np.float32(120.0), 60], [0.5], [30, 60, 120], ["ret-60", "ret-120"],
     {"ret_decay-120.0,0.5": 60, "ret_decay-120.0,1": 120, "ret_decay-60,0.5": 30, "ret_decay-60,1": 60}),
    ([np.int64(60)], [0.5], [30, 60], ["ret-60"], {"ret_decay-60,0.5": 30, "ret_decay-60,1": 60}),
    ([25], [0.5], [12, 25], ["ret-25"], {"ret_decay-25,0.5": 12, "ret_decay-25,1": 25}),
    ([600.5], [], [600], [], {"ret_decay-600.5,1": 600}),
    ([12.5], [2], [12, 25], [], {"ret_decay-12.5,1": 12, "ret_decay-12.5,2": 25}),
    ([], [0.5], [], [], {}),
    ([60, 60], [], [60], ["ret-60"], {"ret_decay-60,1": 60}),
])
def test_horizons_and_keys(interval, recorder, pred, multipliers, horizons, labels, decays):
    features = random_basic_features(3, n_symbols=3)
    before = dict(features)
    # range labels (basis points), and time labels for 600.5 s, whose sub-horizons lie on the grid of dump intervals
    time = {"return_type": "time", "n_multi": 1, "multi_limits": [1, 1]} if pred == [600.5] else {}
    params = return_params(pred_horizons=pred, decay_multipliers=multipliers, **time)
    issues = {}
    out, out_issues = label.calculate_return(features, issues, params)
    assert out is features and out_issues is issues
    assert list(recorder) == horizons
    assert list(out) == list(before) + labels + list(decays)
    for key, table in before.items():
        assert out[key] is table
    for key, h in decays.items():
        assert out[key] is not recorder[h]
        pd.testing.assert_frame_equal(out[key], recorder[h])
    for key in labels:
        day = out[key].index
        assert day[0] == pd.Timestamp(params["date"]).value + interval * 10**9
        assert day[-1] == pd.Timestamp(params["date"]).value + 86_400 * 10**9


@pytest.mark.parametrize("whole, text", [(1200.0, "1200.0"), (np.float64(1200.0), "1200.0"), (np.int64(1200), "1200")])
def test_a_whole_horizon_of_any_type_makes_the_tables_of_its_int(interval, whole, text):
    """The same tables as the int horizon; only the decay labels' names keep the horizon's text."""
    params = dict(return_type="time", decay_multipliers=[0.5, 2], n_multi=1, multi_limits=[1, 1])
    expected, _ = label.calculate_return(random_basic_features(8, n_symbols=2), {},
                                         return_params(pred_horizons=[1200], **params))
    got, _ = label.calculate_return(random_basic_features(8, n_symbols=2), {},
                                    return_params(pred_horizons=[whole], **params))
    named = {key.replace("ret_decay-1200,", f"ret_decay-{text},"): key for key in expected}
    assert list(got) == list(named)
    assert "ret-1200" in got
    for key, source in named.items():
        pd.testing.assert_frame_equal(got[key], expected[source])


def test_decay_copies_are_independent(interval):
    features = random_basic_features(4, n_symbols=2)
    out, _ = label.calculate_return(features, {}, return_params(pred_horizons=[30]))
    out["ret_decay-30,1"].iloc[:, :] = 0.0
    assert not out["ret-30"].eq(0).all().all()


def test_auxiliary_horizon_keeps_its_issues(interval):
    features = random_basic_features(5, n_symbols=2, days_after=0)
    params = return_params(pred_horizons=[30], decay_multipliers=[2], n_multi=1, multi_limits=[1, 1])
    _, issues = label.calculate_return(features, {}, params)
    keys = {entry[0] for entries in issues.values() for entry in entries}
    assert (2, 60, 60) in keys and (2, 30, 30) in keys


@pytest.mark.parametrize("change,error,message", [
    (dict(return_type="level"), ValueError, "only support time, barrier, range and duration"),
    (dict(return_type="range", direction="up"), ValueError, "only support forward, backward and nearest"),
    (dict(duration_handling_method="cut", duration_vlimits=[1, 5]), ValueError, "only support clip and drop"),
    (dict(target_time_selection_method="first", candidate_compression_side="all"), ValueError,
     "only support valid, invalid and both"),
    (dict(target_time_selection_method="middle"), ValueError,
     "only support hitting, first, last, dominant and endpoint"),
])
def test_unsupported_options(interval, change, error, message):
    features = random_basic_features(6, n_symbols=2)
    with pytest.raises(error, match=f"^{message}\n") as err:
        label.calculate_return(features, {}, return_params(**change))
    assert str(err.value) == message and err.value.__notes__[0].startswith("return_params[")


def test_missing_inputs_and_keys(interval):
    features = random_basic_features(6, n_symbols=2)
    params = return_params()
    del params["is_neutral"]
    with pytest.raises(KeyError, match="is_neutral"):
        label.calculate_return(features, {}, params)
    del features["funding_time"]
    with pytest.raises(KeyError, match="funding_time"):
        label.calculate_return(features, {}, return_params(pred_horizons=[]))
    with pytest.raises(TypeError):
        label.calculate_return(random_basic_features(6, n_symbols=2), {}, return_params(decay_multipliers=(2,)))


def test_unsupported_type_raises_without_horizons(interval):
    features = random_basic_features(6, n_symbols=2)
    with pytest.raises(ValueError, match="only support time, barrier, range and duration"):
        label.calculate_return(features, {}, return_params(pred_horizons=[], return_type="ticks"))


# ---------------------------------------------------------------- mended faults

def test_inner_move_with_missing_moves_goes_on(interval):
    """A row without a best bid/offer move no longer breaks the as-of match."""
    features = random_basic_features(7, n_symbols=3)
    move = features["move"]
    assert move.isna().to_numpy().any()
    move.iloc[:5, 0] = np.nan  # no move at all before the fifth row
    params = return_params(return_type="range", is_inner_move=True, pred_horizons=[20])
    out, _ = label.calculate_return(dict(features), {}, params)
    expected, _ = ref.calculate_return(dict(features), {}, params, interval=interval)
    np.testing.assert_allclose(out["ret-20"].to_numpy(), expected["ret-20"].to_numpy(), rtol=1e-12)
    assert out["ret-20"].notna().to_numpy().any()


@pytest.mark.parametrize("method", ["hitting", "first", "dominant"])
def test_a_candidate_significance_of_0_makes_every_move_significant(interval, method):
    """With "hitting" a move of 0 is already a hit, at the row itself: every label is 0 where the row has one.
    The extreme methods take any move above 0."""
    features = random_basic_features(11, n_symbols=4)
    params = return_params(target_time_selection_method=method, candidate_significance=0)
    got, _ = label.calculate_return(dict(features), {}, params)
    expected, _ = ref.calculate_return(dict(features), {}, params, interval=interval)
    np.testing.assert_allclose(got["ret-30"].to_numpy(), expected["ret-30"].to_numpy(), rtol=1e-12)
    values = got["ret-30"].to_numpy()
    # the selection moves targets, never a row's validity
    unselected, _ = label.calculate_return(dict(features), {}, return_params())
    np.testing.assert_array_equal(np.isnan(values), unselected["ret-30"].isna().to_numpy())
    assert (values[~np.isnan(values)] == 0).all() == (method == "hitting")


def test_horizon_adjusting_never_divides_by_a_zero_horizon(interval):
    """Path selection can move a valid row's target inside a bar whose close
    did not move (horizon 0, return not 0): such cells get no label."""
    features = random_basic_features(8, n_symbols=4)
    params = return_params(return_type="range", merge_step=3, is_horizon_adjusting=True,
                           target_time_selection_method="hitting", candidate_significance=0.05, pred_horizons=[20])
    out, _ = label.calculate_return(dict(features), {}, params)
    expected, _ = ref.calculate_return(dict(features), {}, params, interval=interval)
    values = out["ret-20"].to_numpy()
    assert np.isfinite(values[~np.isnan(values)]).all()
    np.testing.assert_allclose(values, expected["ret-20"].to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("return_type", ["range", "barrier"])
def test_nearest_without_neighbour_goes_on(interval, return_type):
    """A symbol without prices (one distinct horizon) and barrier targets that
    are no distinct-horizon rows keep row stamps; the date goes on."""
    features = random_basic_features(9, n_symbols=3, empty_symbol=True)
    params = return_params(return_type=return_type, direction="nearest", pred_horizons=[20])
    out, _ = label.calculate_return(dict(features), {}, params)
    assert out["ret-20"].iloc[:, -1].isna().all()
    assert out["ret-20"].iloc[:, 0].notna().any()


@pytest.mark.parametrize("return_type", ["time", "barrier", "range", "duration"])
def test_a_map_without_symbols_gives_labels_without_columns(interval, return_type):
    """Rows but no symbol: every path is a table without columns, and nothing is written into one."""
    features = random_basic_features(3, n_symbols=0)
    params = return_params(return_type=return_type, pred_horizons=[3600])
    out, issues = label.calculate_return(dict(features), {}, params)
    expected, _ = ref.calculate_return(dict(features), {}, params, interval=interval)
    pd.testing.assert_frame_equal(out["ret-3600"], expected["ret-3600"])
    assert out["ret-3600"].shape == (len(expected["ret-3600"]), 0) and issues == {}


# ---------------------------------------------------------------- pipeline surface

def test_steps_are_reached_on_the_instance(interval):
    """A subclass can override a step; the pipeline picks it up."""
    features = random_basic_features(10, n_symbols=2)
    calls = []

    class Tracing(label.ReturnCalculator):
        def adjust_target_time_by_missing_value(self, prepared_data, target_time):
            calls.append(target_time.shape)
            return super().adjust_target_time_by_missing_value(prepared_data, target_time)

    prepared = label.ReturnPreparedData("range", False, 3, False, features["price"].index[100],
                                        features["price"].index[250], features["price"], features["move"],
                                        features["funding_rate"], features["funding_time"])
    prepared.prepare_all()
    calc = Tracing("forward", [0.5, 2], 2, [0.5, 1.5], 0, None, None, [0, 1], False, None, 1, None, None,
                   False, False, False, False)
    fm, di = calc.calculate_return({}, {}, prepared, 20)
    assert calls == [prepared.horizon_cs.shape] * 2
    assert fm["ret-20"].index[-1] == features["price"].index[250]
    assert calc.horizon_limits == [1, 2]


def test_missing_value_adjustment_writes_in_place(interval):
    features = random_basic_features(11, n_symbols=3)
    prepared = label.ReturnPreparedData("range", False, 1, False, features["price"].index[0],
                                        features["price"].index[-1], features["price"], features["move"],
                                        features["funding_rate"], features["funding_time"])
    prepared.prepare_all()
    assert any(prepared.missing_value_segments.values())
    calc = label.ReturnCalculator("forward", [1, 3], 1, [1, 1], 0, None, None, [0, 1], False, None, 1, None, None,
                                  False, False, False, False)
    tt = calc.initialize_target_time(prepared, 40)
    before = tt.copy()
    out = calc.adjust_target_time_by_missing_value(prepared, tt)
    assert out is tt and not out.equals(before)
    expected = ref.Calculator("forward", [1, 3], 1, [1, 1], 0, None, None, [0, 1], False, None, 1, None, None,
                              False, False, False, False).adjust_target_time_by_missing_value(prepared, before)
    pd.testing.assert_frame_equal(out, expected)
