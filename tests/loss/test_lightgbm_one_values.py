"""LightGBM's parameters read as one number (or one flag), by LightGBM's own table of types: a boolean, a list
or an array there is refused naming the key (LightGBM would fail on "false" or silently keep its default for
an empty list); None keeps LightGBM's default; list-valued keys keep taking empty lists; flags take booleans."""

import numpy as np
import pytest

from parvane._ext import loss

T = 'training_sub_params["'
LOSS = {"name": None, "init_method": "analytical", "is_init_score_shared": True, "dof": 5, "fee": 0.0,
        "sensitivity": 1.0}


def training(**keys):
    return {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, **keys}


@pytest.mark.parametrize("keys, words", [
    ({"alpha": False}, [T + 'alpha"] must be one number, got False', "LightGBM reads alpha as a single number"]),
    ({"num_leaves": []}, [T + 'num_leaves"] must be one number, got []']),
    ({"num_leaves": np.array([])}, [T + 'num_leaves"] must be one number, got array([], dtype=float64)']),
    ({"num_leaves": [7]}, [T + 'num_leaves"] must be one number, got [7]']),
    ({"learning_rate": np.array(0.1)}, [T + 'learning_rate"] must be one number, got array(0.1)']),
    ({"min_data_in_leaf": np.True_}, [T + 'min_data_in_leaf"] must be one number, got np.True_']),
    ({"reg_alpha": True}, [T + 'reg_alpha"]', "LightGBM reads it (its parameter lambda_l1) as a single number"]),
    ({"linear_tree": []}, [T + 'linear_tree"] must be a flag (True or False), got []']),
])
def test_what_lightgbm_cannot_read_as_one_value_is_refused_naming_the_key(keys, words):
    with pytest.raises(TypeError) as err:
        loss.setup_loss(training(**keys), dict(LOSS))
    for w in words:
        assert w in str(err.value)


@pytest.mark.parametrize("keys, words", [
    ({"learning_rate": np.nan}, 'learning_rate"] must be a finite number, got nan'),
    ({"seed": np.float64("nan")}, 'seed"] must be a finite number, got np.float64(nan)'),
    ({"learning_rate": "NaN"}, "learning_rate\"] must be a finite number, got 'NaN'"),
    ({"reg_alpha": " -inf"}, "reg_alpha\"] must be a finite number, got ' -inf'"),
    ({"max_delta_step": 1e400}, 'max_delta_step"] must be a finite number, got inf'),
    ({"feature_contri": [1.0, "1e999"]}, "feature_contri\"] must hold finite numbers, got [1.0, '1e999']"),
])
def test_a_number_lightgbm_would_read_that_is_not_finite_is_refused_naming_the_key(keys, words):
    # a ValueError of the door itself: LightGBM's parser, which never ran, would raise its own error
    with pytest.raises(ValueError) as err:
        loss.setup_loss(training(**keys), dict(LOSS))
    assert str(err.value) == T + words


@pytest.mark.parametrize("keys", [
    {"num_leaves": None, "max_depth": None},                       # None: LightGBM's default
    {"output_model": "nan", "metric": ["l2"]},                     # a text parameter is no number
    {"num_leaves": np.int64(7), "learning_rate": np.float64(0.1), "alpha": "0.5"},
    {"is_unbalance": True, "linear_tree": np.False_, "deterministic": False},
    {"monotone_constraints": [], "interaction_constraints": [], "categorical_feature": [], "max_bin_by_feature": [],
     "metric": []},
    {"monotone_constraints": np.array([1, -1]), "metric": ["l2", "l1"]},
])
def test_values_lightgbm_reads_are_taken(keys):
    training_params = loss.setup_loss(training(**keys), dict(LOSS))[0]
    for key, value in keys.items():
        assert training_params[key] is value


@pytest.mark.parametrize("metric", ["", "None", "na", "mae", "l2,rmse", "l2 ", ["l2", "rmse"], ("l1",), {"l2"},
                                    np.array(["l2", "l1"]), []])
def test_every_form_of_metric_lightgbm_evaluates_is_taken(metric):
    # a name, names joined by "," or a collection LightGBM joins so; a trailing space ends the parameter text
    assert loss.setup_loss(training(metric=metric), dict(LOSS))[0]["metric"] is metric
