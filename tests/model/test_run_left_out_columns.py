"""A column of the full features table that is neither a feature, a label, a basic feature nor a prediction is
left out of training, and the run says so once (a UserWarning naming the columns)."""

import warnings

import pytest

from driver_tables import DATES, full_features_table, model_params
from parvane._ext import model


@pytest.mark.parametrize("extra, named", [
    ({"my_feature": 1.0, "note": "a text"}, ["'my_feature'", "'note'"]),
    ({"y_pred_ret-60_ni0_s0": 0.0}, []),          # an earlier run's predictions; "price" is a basic feature
])
def test_columns_the_run_leaves_out_are_named_once(constants, capsys, extra, named):
    constants.DATES = list(DATES)
    df = full_features_table().assign(**extra)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.run_model("unused", "m", False, df, model_params(num_boost_round=2, num_iterations=[0]))
    left_out = [w for w in caught if "leaves out" in str(w.message)]
    assert len(left_out) == (1 if named else 0)
    if named:
        assert left_out[0].category is UserWarning
        text = str(left_out[0].message)
        assert text.startswith(f"run_model leaves out {len(named)} columns of the full features table")
        assert all(n in text for n in named) and "'price'" not in text
