"""The generated sample data's mid moves, in the units the stages read them: a bar's "bbo_mid_move" is the
sum of the absolute log-mid changes within it, so the labels measured along the moves ("range" and
"duration" with is_inner_move) have values on the sample data as those measured along the bars do."""
import numpy as np
import pytest

from parvane._ext import label
from support.sample import generated_date

RETURNS = {"pred_horizons": [30], "decay_multipliers": [], "merge_step": 1, "is_internal_weighted": False,
           "direction": "forward", "horizon_limits": [0.5, 2], "n_multi": 3, "multi_limits": [0.5, 1.5],
           "half_life": 0, "duration_handling_method": None, "duration_vlimits": None,
           "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
           "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
           "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
           "is_neutral": False, "is_discrete": False}


def test_a_bar_moves_at_least_its_net_log_mid_change_and_at_most_half_a_basis_point_more():
    _, fmap = generated_date()
    net = np.log(fmap["price"]).diff().abs().to_numpy()[1:]
    gross = fmap["move"].diff().to_numpy()[1:]
    both = np.isfinite(net) & np.isfinite(gross)
    assert both.mean() > 0.9
    assert np.all(gross[both] >= net[both] - 1e-12)
    assert np.all(gross[both] <= net[both] + 0.5e-4 + 1e-12)


@pytest.mark.parametrize("return_type", ["range", "duration"])
def test_labels_along_the_moves_have_values_as_along_the_bars(return_type):
    date, fmap = generated_date()
    coverage = {}
    for inner in (False, True):
        params = dict(RETURNS, return_type=return_type, is_inner_move=inner, date=date)
        labelled, _ = label.calculate_return(dict(fmap), {}, params)
        coverage[inner] = labelled["ret-30"].notna().to_numpy().mean()
    assert coverage[False] > 0.9
    assert coverage[True] > 0.9 * coverage[False], coverage
