"""The return parameters at the door: a wrong type or value names the key and the value,
and nothing is computed (the features map keeps its keys)."""

import math

import numpy as np
import pandas as pd
import pytest

from label_tables import random_basic_features, return_params
from parvane._ext import label


@pytest.mark.parametrize("change, error, words", [
    (dict(pred_horizons=["10"]), TypeError, ['return_params["pred_horizons"][0] must be a positive number', "'10'"]),
    (dict(pred_horizons=[0]), ValueError, ['return_params["pred_horizons"][0]', "> 0", "got 0"]),
    (dict(pred_horizons=60), TypeError, ['return_params["pred_horizons"] must be a list of numbers, got 60']),
    (dict(decay_multipliers=(2,)), TypeError, ['return_params["decay_multipliers"] must be a list', "(2,)"]),
    (dict(decay_multipliers=[-1]), ValueError, ['return_params["decay_multipliers"][0]', "got -1"]),
    (dict(n_multi=0), ValueError, ['return_params["n_multi"] must be a whole number >= 1, got 0']),
    (dict(n_multi=2.5), ValueError, ['return_params["n_multi"]', "got 2.5"]),
    (dict(multi_limits=1.5), TypeError, ['return_params["multi_limits"] must be two numbers', "got 1.5"]),
    (dict(multi_limits=[0.5, 1, 1.5]), ValueError, ['return_params["multi_limits"]', "[0.5, 1, 1.5]"]),
    (dict(horizon_limits=[2, 0.5]), ValueError,
     ['return_params["horizon_limits"][1] must be an upper limit >= 1 with direction "forward"', "got 0.5"]),
    (dict(horizon_limits=[1.5, 2], direction="backward"), ValueError,
     ['return_params["horizon_limits"][0] must be a lower limit <= 1 with direction "backward"', "got 1.5"]),
    (dict(merge_step=0), ValueError, ['return_params["merge_step"] must be a whole number >= 1, got 0']),
    (dict(half_life=-5), ValueError, ['return_params["half_life"] must be a number of seconds >= 0, got -5']),
    (dict(duration_handling_method="clip", duration_vlimits=[5, 1]), ValueError,
     ['return_params["duration_vlimits"]', "[5, 1]"]),
    (dict(duration_handling_method="drop", duration_qlimits=[0.1, 1.5]), ValueError,
     ['return_params["duration_qlimits"][1] must be a quantile level in [0, 1], got 1.5']),
    (dict(target_time_selection_method="first", candidate_significance=-1), ValueError,
     ['return_params["candidate_significance"] must be a number >= 0, got -1']),
    # deduplication keeps the first or the last row of a target, or none
    (dict(deduplication_method=True), ValueError,
     ['keep must be either "first", "last" or False', 'return_params["deduplication_method"] = True']),
    (dict(deduplication_method="First"), ValueError,
     ['keep must be either "first", "last" or False', 'return_params["deduplication_method"] = \'First\'']),
    (dict(deduplication_method=1), ValueError, ['keep must be either', 'return_params["deduplication_method"] = 1']),
    (dict(is_neutral="no"), TypeError, ['return_params["is_neutral"] must be a flag', "got 'no'"]),
    (dict(direction="up", return_type="time"), ValueError,
     ["only support forward, backward and nearest", "return_params[\"direction\"] = 'up'"]),
    # numbers that are not finite or not of their domain
    (dict(pred_horizons=[math.inf]), ValueError, ['return_params["pred_horizons"][0] must be a finite positive', "inf"]),
    (dict(decay_multipliers=[math.inf]), ValueError, ['return_params["decay_multipliers"][0]', "got inf"]),
    (dict(horizon_limits=[0.5, math.nan]), ValueError, ['return_params["horizon_limits"][1]', "got nan"]),
    (dict(horizon_limits=[-1, 2]), ValueError, ['return_params["horizon_limits"][0] must be a multiple of the '
                                                "horizon >= 0, got -1"]),
    (dict(multi_limits=[0.5, math.inf]), ValueError, ['return_params["multi_limits"][1] must be a finite number']),
    (dict(half_life=math.inf), ValueError, ['return_params["half_life"] must be a finite number of seconds >= 0']),
    (dict(n_multi=2**31), ValueError, ['return_params["n_multi"]', "fits a 32-bit integer"]),
    # labels that cannot be made: a sub-horizon of 0, time horizons off the grid of dump intervals (600 s here)
    (dict(pred_horizons=[1]), ValueError,
     ['return_params["pred_horizons"][0] must be a horizon whose sub-horizons are all above 0',
      "the label of horizon 1 has the sub-horizons [0, 1, 2]", "got 1"]),
    (dict(return_type="time", pred_horizons=[1, 5], n_multi=1, multi_limits=[1, 1]), ValueError,
     ['return_params["pred_horizons"][0]', "positive whole multiples of the dump interval (600 s)", "got 1"]),
    (dict(return_type="time", pred_horizons=[1200, 900], n_multi=1, multi_limits=[1, 1]), ValueError,
     ['return_params["pred_horizons"][1]', "sub-horizons [900]", "got 900"]),
    (dict(return_type="time", pred_horizons=[1800], n_multi=3, multi_limits=[0.5, 1.5]), ValueError,
     ['return_params["pred_horizons"][0]', "sub-horizons [900, 1800, 2700]", '"multi_limits" [0.5, 1.5]']),
    # a decay label copies the label of int(h x m): its sub-horizons must be reachable too
    (dict(return_type="time", pred_horizons=[1200], decay_multipliers=[0.25], n_multi=1, multi_limits=[1, 1]),
     ValueError, ['return_params["decay_multipliers"][0] must be a multiplier whose decay labels have sub-horizons',
                  "positive whole multiples of the dump interval (600 s)", "ret_decay-1200,0.25",
                  "the label of horizon 300 has the sub-horizons [300]", "got 0.25"]),
    (dict(return_type="time", pred_horizons=[1200.0], decay_multipliers=[2, 0.75], n_multi=1, multi_limits=[1, 1]),
     ValueError, ['return_params["decay_multipliers"][1]', "ret_decay-1200.0,0.75", "sub-horizons [900]", "got 0.75"]),
    (dict(return_type="time", pred_horizons=[1800], decay_multipliers=[0.5], n_multi=3, multi_limits=[1, 3]),
     ValueError, ['return_params["decay_multipliers"][0]', "sub-horizons [900, 1800, 2700]", "got 0.5"]),
    (dict(pred_horizons=[30], decay_multipliers=[0.01]), ValueError,
     ['return_params["decay_multipliers"][0] must be a multiplier whose decay labels have sub-horizons that are all '
      "above 0", "the label of horizon 0", "got 0.01"]),
    # a product beyond the floats: no label, named instead of failing to convert
    (dict(pred_horizons=[60], decay_multipliers=[1e307]), ValueError,
     ['return_params["decay_multipliers"][0]', "the label of horizon inf", "got 1e+307"]),
    (dict(return_type="Time"), ValueError,
     ["only support time, barrier, range and duration", "return_params[\"return_type\"] = 'Time'"]),
    # whole numbers that are none, and quantiles written as percents
    (dict(n_multi=np.float64(2.5)), ValueError, ['return_params["n_multi"]', "got np.float64(2.5)"]),
    (dict(n_multi="3"), TypeError, ['return_params["n_multi"] must be a whole number >= 1, got \'3\'']),
    (dict(merge_step=2.5), ValueError, ['return_params["merge_step"] must be a whole number >= 1, got 2.5']),
    (dict(duration_handling_method="drop", duration_qlimits=[5, 95]), ValueError,
     ['return_params["duration_qlimits"][0] must be a quantile level in [0, 1], got 5 (a percent? write 0.05)']),
    (dict(duration_handling_method="clip", duration_qlimits=np.array([0.05, 0.95])), TypeError,
     ['return_params["duration_qlimits"] must be two quantile levels', "got array([0.05, 0.95])"]),
])
def test_bad_return_parameters(interval, change, error, words):
    features = random_basic_features(6, n_symbols=2)
    keys = list(features)
    with pytest.raises(error) as err:
        label.calculate_return(features, {}, return_params(**change))
    shown = "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))
    for w in words:
        assert w in shown
    assert list(features) == keys


@pytest.mark.parametrize("n_multi, merge_step", [(np.int64(3), np.int64(3)), (3.0, 3.0),
                                                 (np.float64(3.0), np.int32(3))])
def test_whole_counts_as_numpy_or_float_give_the_labels_of_an_int(interval, n_multi, merge_step):
    expected, _ = label.calculate_return(random_basic_features(6, n_symbols=2), {}, return_params())
    got, _ = label.calculate_return(random_basic_features(6, n_symbols=2), {},
                                    return_params(n_multi=n_multi, merge_step=merge_step))
    assert list(got) == list(expected)
    pd.testing.assert_frame_equal(got["ret-30"], expected["ret-30"])


@pytest.mark.parametrize("direction, limits, same_as", [
    ("nearest", [0.5, 0.2], [0.5, 1]),  # [min(lower, 1), max(upper, 1)]
    ("forward", [3, 2], [0.5, 2]),      # [1, upper]: lower is not read
    ("backward", [0.5, 0.2], [0.5, 3]),  # [lower, 1]: upper is not read
])
def test_reversed_horizon_limits_are_read_as_the_direction_reads_them(interval, direction, limits, same_as):
    def labels(hl):
        out, _ = label.calculate_return(random_basic_features(7, n_symbols=3), {},
                                        return_params(direction=direction, horizon_limits=hl))
        return out["ret-30"]
    expected = labels(same_as)
    assert expected.notna().to_numpy().any()
    pd.testing.assert_frame_equal(labels(limits), expected)


@pytest.mark.parametrize("value", [False, 0, "", np.False_])
def test_a_false_deduplication_method_deduplicates_nothing(interval, value):
    params = dict(return_type="barrier", pred_horizons=[20], n_multi=1, multi_limits=[1, 1])
    expected, _ = label.calculate_return(random_basic_features(6, n_symbols=2), {}, return_params(**params))
    got, _ = label.calculate_return(random_basic_features(6, n_symbols=2), {},
                                    return_params(deduplication_method=value, **params))
    pd.testing.assert_frame_equal(got["ret-20"], expected["ret-20"])
    # barrier targets are shared by many rows: deduplication would have removed labels
    deduplicated, _ = label.calculate_return(random_basic_features(6, n_symbols=2), {},
                                             return_params(deduplication_method="first", **params))
    assert deduplicated["ret-20"].notna().sum().sum() < expected["ret-20"].notna().sum().sum()


def test_options_a_type_does_not_read_are_not_checked(interval):
    # time labels never read the merge step, the horizon limits or the quantile limits
    features = random_basic_features(6, n_symbols=2)
    params = return_params(return_type="time", pred_horizons=[1200], merge_step=None, horizon_limits=None,
                           duration_qlimits=None, n_multi=1, multi_limits=[1, 1])
    out, _ = label.calculate_return(features, {}, params)
    assert "ret-1200" in out


def test_the_first_missing_path_is_the_one_named(interval):
    features = random_basic_features(6, n_symbols=2)
    for key in ("price", "funding_time"):
        del features[key]
    with pytest.raises(KeyError, match="price"):
        label.calculate_return(features, {}, return_params())


class DataRead(Exception):
    """Raised by the stand-in data stage: the run got past its door."""


@pytest.mark.parametrize("horizons, refused", [
    ([12.5], True),             # barrier basis points: decay labels alone
    ([600.5, 12.5], True),
    ([], True),
    ([12.5, 60.0], False),      # one whole horizon keeps its label column
])
@pytest.mark.filterwarnings("ignore:return_params.*is a whole horizon written as a float:UserWarning")
def test_a_dataset_run_needs_a_label_column(interval, monkeypatch, constants, horizons, refused):
    from parvane._ext import data, parallel

    def read_data_to_features_map(data_params_dict):
        raise DataRead()

    constants.DATES = ["20240102"]
    monkeypatch.setattr(data, "read_data_to_features_map", read_data_to_features_map)
    returns = return_params(return_type="barrier", pred_horizons=horizons, n_multi=1, multi_limits=[1, 1])
    run_returns = {k: v for k, v in returns.items() if k != "date"}
    features = {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False}
    sampler_params = dict(recency_method="linear", recency_limit=2, is_invalid_skipped=True, is_move_shared=False,
                          trigger_mode="any", min_time=120, min_move=15.0)
    with pytest.raises(ValueError if refused else DataRead) as err:
        parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, {}, features, run_returns,
                                          sampler_params, 1)
    if refused:
        shown = "\n".join([str(err.value)] + err.value.__notes__)
        assert shown.startswith('return_params["pred_horizons"] must be a list holding at least one whole horizon')
        assert 'only a whole horizon h keeps its label column "ret-<h>"' in shown
        assert f"got {horizons!r}" in shown and "before its workers started" in shown
    # the stage on its own still writes the decay labels such a request asks for
    out, _ = label.calculate_return(random_basic_features(6, n_symbols=2), {}, returns)
    decays = {12.5: "ret_decay-12.5,1", 600.5: "ret_decay-600.5,1", 60.0: "ret_decay-60.0,1"}
    assert [k for k in out if k.startswith("ret")] == ([] if refused else ["ret-60"]) + [decays[h] for h in horizons]


@pytest.mark.parametrize("horizons, multipliers, warned", [
    ([60.0], [0.5], [('return_params["pred_horizons"][0] = 60.0', '"ret-60"', '"ret_decay-60.0,0.5", "ret_decay-60.0,1"',
                      "write 60 ")]),
    ([30, np.float64(60.0), 60.0], [], [('return_params["pred_horizons"][1]', '"ret_decay-60.0,1"', "write 60 ")]),
    ([60, np.int64(120), 600.5], [2], []),   # an int's text, or a horizon that is not whole: its decay labels pair
])
def test_the_dataset_run_warns_of_a_whole_horizon_written_as_a_float(interval, monkeypatch, constants, horizons,
                                                                     multipliers, warned):
    import warnings

    from parvane._ext import data, parallel

    def read_data_to_features_map(data_params_dict):
        raise DataRead()

    constants.DATES = ["20240102"]
    monkeypatch.setattr(data, "read_data_to_features_map", read_data_to_features_map)
    returns = return_params(return_type="barrier", pred_horizons=horizons, decay_multipliers=multipliers, n_multi=1,
                            multi_limits=[1, 1])
    run_returns = {k: v for k, v in returns.items() if k != "date"}
    features = {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False}
    sampler_params = dict(recency_method="linear", recency_limit=2, is_invalid_skipped=True, is_move_shared=False,
                          trigger_mode="any", min_time=120, min_move=15.0)
    with warnings.catch_warnings(record=True) as caught, pytest.raises(DataRead):
        warnings.simplefilter("always")
        parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, {}, features, run_returns,
                                          sampler_params, 1)
    texts = [str(w.message) for w in caught if "whole horizon written as a float" in str(w.message)]
    assert len(texts) == len(warned)      # one warning per spelling of a horizon
    for text, words in zip(texts, warned):
        assert all(word in text for word in words), text


@pytest.mark.parametrize("return_type", ["range", "duration"])
def test_a_falling_recorded_move_is_named_where_it_falls(interval, return_type):
    """A bar whose recorded move is below 0 (kept as written: a move may be signed) makes "move" fall, and a
    horizon measured along it cannot be matched: the table library's text stays, a note names the symbol, the
    row and the cause."""
    features = random_basic_features(6, n_symbols=2)
    move = features["move"].copy()
    move.iloc[200:, 1] -= 0.5
    features["move"] = move
    with pytest.raises(ValueError) as raised:
        label.calculate_return(features, {}, return_params(return_type=return_type, is_inner_move=True))
    stamp = move.iloc[200:, 1].first_valid_index()  # a missing move carries the one before
    assert str(raised.value) == "left keys must be sorted"
    assert raised.value.__notes__ == [
        f"the cumulative horizon of the symbol 'S1USDT' falls at the row stamped {stamp}: it is the basic feature "
        "\"move\", the running sum of Constants.MOVE_SOURCE ('bbo_mid_move'), which falls where a bar's move is "
        "below 0, and a horizon along it needs a move that never falls"]
