import math

import numpy as np
import pytest
from lightgbm.basic import LightGBMError

from parvane._ext import loss

from .conftest import dataset

LOSS_KEYS = ["name", "init_method", "is_init_score_shared", "dof", "fee", "sensitivity"]


def train_params(**kw):
    p = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "learning_rate": 0.1}
    p.update(kw)
    return p


def loss_params(**kw):
    p = {"name": "", "init_method": "analytical", "is_init_score_shared": True, "dof": 4, "fee": 0.1,
         "sensitivity": 2.0}
    p.update(kw)
    return p


# ---------------------------------------------------------------- BuiltinLoss

def test_builtin_fields():
    b = loss.BuiltinLoss(train_params(objective="Huber", alpha=0.5, fair_c=2), False)
    assert (b.name, b.init_method, b.init_score_bounds, b.is_init_score_shared, b.pred_count, b.signal_count) == \
        ("huber", "analytical", [(None, None)], False, 1, 1)
    assert (b.alpha, b.fair_c, b.objective, b.feval) == (0.5, 2, "Huber", None)


@pytest.mark.parametrize("missing", ["objective", "alpha", "fair_c"])
def test_builtin_needs_its_keys(missing):
    p = train_params()
    del p[missing]
    with pytest.raises(KeyError, match=missing):
        loss.BuiltinLoss(p, True)
    with pytest.raises(AttributeError):
        loss.BuiltinLoss(train_params(objective=3), True)


@pytest.mark.parametrize("objective, y, p, expected", [
    ("rmse", [1, 3], [0, 0], 5.0),
    ("L2_root", [1, 3], [0, 0], 5.0),
    ("mse", [1, -2], [0.5, 0], 2.125),
    ("huber", [0.9, -2.0], [0, 0], (0.405 + (0.9 * 2 - 0.405)) / 2),  # |r| = alpha takes the square
    ("fair", [0.0, 2.0], [0, 0], (0 + (2 - np.log(3))) / 2),
    ("mae", [1, -3], [0, 0], 2.0),
    ("quantile", [1, -1, 0], [0, 0, 0], (0.9 + 0.1 + 0) / 3),
    ("binary", [1, -1], [0, 0], 0.5),  # anything else scores as the quantile loss
])
def test_builtin_loss_values(objective, y, p, expected):
    b = loss.BuiltinLoss(train_params(objective=objective), True)
    assert b.calculate_loss(np.array(p, dtype=float), dataset(y)) == pytest.approx(expected, rel=1e-15)


def test_builtin_loss_is_weighted():
    b = loss.BuiltinLoss(train_params(objective="l1"), True)
    assert b.calculate_loss(np.zeros(2), dataset([1.0, 4.0], [3.0, 1.0])) == pytest.approx(7 / 4)
    with pytest.raises(ZeroDivisionError):
        b.calculate_loss(np.zeros(2), dataset([1.0, 4.0], [0.0, 0.0]))


@pytest.mark.parametrize("objective, expected", [
    ("regression", 1.625), ("huber", 1.625), ("fair", 1.625), ("mae", 1.0), ("quantile", 4.0),
])
def test_builtin_initial_scores(objective, expected):
    b = loss.BuiltinLoss(train_params(objective=objective), True)
    assert b.calculate_init_score_analytical(np.array([1.0, 2.0, 4.0, 1.0]), np.array([1.0, 1.0, 0.5, 1.5])) == \
        [expected]


def test_builtin_rejects_other_objectives_at_the_initial_score():
    b = loss.BuiltinLoss(train_params(objective="multiclass"), True)
    with pytest.raises(ValueError, match="^only support regression, regression_l2, .* mae and quantile$"):
        b.calculate_init_score(np.array([1.0]), ["A"], np.array([1.0]))


# ---------------------------------------------------------------- setup_loss

@pytest.mark.parametrize("missing", LOSS_KEYS)
def test_factory_reads_every_loss_key(missing):
    p = loss_params(name="pnl")
    del p[missing]
    with pytest.raises(KeyError) as e:
        loss.setup_loss(train_params(), p)
    assert e.value.args[0] == missing


def test_builtin_loss_is_always_built_first():
    tp = train_params()
    del tp["alpha"]
    with pytest.raises(KeyError, match="alpha"):
        loss.setup_loss(tp, loss_params(name="pnl"))
    tp = train_params()
    del tp["fair_c"]
    with pytest.raises(KeyError, match="fair_c"):
        loss.setup_loss(tp, loss_params(name="PNL"))


@pytest.mark.parametrize("extra, named", [
    ({"learning_rate": 0.1, "reg_alpha": 0.0}, []),  # LightGBM's parameters and aliases are keys here
    ({"fair_cc": 1.0, "num_leaves": 7}, ["'fair_cc' is not a key of training_sub_params: did you mean 'fair_c'?"]),
])
def test_a_missing_key_is_noted_with_only_the_keys_that_are_no_lightgbm_parameter(extra, named):
    with pytest.raises(KeyError, match="fair_c") as err:
        loss.setup_loss({"objective": "regression", "alpha": 0.9, **extra}, loss_params())
    assert err.value.__notes__[1:] == named


@pytest.mark.parametrize("name", ["PNL", "pnl ", "t-nll", 1])
def test_factory_rejects_other_names(name):
    tp, lp = train_params(), loss_params(name=name)
    with pytest.raises(ValueError) as err:
        loss.setup_loss(tp, lp)
    assert str(err.value) == "only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl"
    assert err.value.__notes__ == [f'loss_sub_params["name"] = {name!r}']
    assert tp == train_params() and lp == loss_params(name=name)


L, T = 'loss_sub_params["', 'training_sub_params["'


@pytest.mark.parametrize("loss_kw, train_kw, error, words", [
    ({"name": "pnl", "init_method": "exact"}, {}, ValueError,
     ["only support analytical and numerical", L + "init_method\"] = 'exact'"]),
    ({"name": "t_nll", "dof": 0}, {}, ValueError, [L + 'dof"] must be a number of degrees of freedom > 0, got 0']),
    ({"name": "pnl", "fee": "0.1"}, {}, TypeError, [L + 'fee"] must be a number, got \'0.1\'']),
    ({"name": "soft_pnl", "sensitivity": 0}, {}, ZeroDivisionError,
     [L + 'sensitivity"] must be a number other than 0, got 0']),
    ({"is_init_score_shared": "yes"}, {}, TypeError, [L + 'is_init_score_shared"] must be a flag']),
    ({}, {"objective": "binary"}, ValueError,
     ["only support regression, regression_l2, l2", T + "objective\"] = 'binary'"]),
    ({}, {"objective": 3}, AttributeError, [T + 'objective"] must be a text', "got 3"]),
    ({}, {"objective": "quantile", "alpha": 1.5}, ValueError, [T + 'alpha"] must be a quantile level in (0, 1), got 1.5']),
    ({}, {"objective": "quantile", "alpha": 90}, ValueError,
     [T + 'alpha"] must be a quantile level in (0, 1), got 90 (a percent? write 0.9)']),
    ({}, {"objective": "Fair", "fair_c": 0}, ValueError, [T + 'fair_c"] must be a number > 0, got 0']),
    # not finite: a fee of -inf makes every prediction the same value
    ({"name": "pnl", "fee": -math.inf}, {}, ValueError, [L + 'fee"] must be a finite number, got -inf']),
    ({"name": "t_nll", "dof": math.inf}, {}, ValueError, [L + 'dof"] must be a finite number of degrees', "got inf"]),
    ({"name": "normalized_pnl", "sensitivity": math.nan}, {}, ValueError, [L + 'sensitivity"]', "got nan"]),
    ({}, {"objective": "huber", "alpha": math.inf}, ValueError, [T + 'alpha"] must be a finite number > 0, got inf']),
    # LightGBM's own names: a typo would be ignored by LightGBM
    ({}, {"num_leafs": 7}, ValueError,
     [T[:-2] + " has the key 'num_leafs', which is neither a LightGBM parameter nor an alias", "'num_leaves'"]),
    ({}, {"learning_rat": 0.1}, ValueError, ["'learning_rat'", "closest known names: 'learning_rate'"]),
    ({}, {"num_threads": (1, 2)}, TypeError,
     [T + 'num_threads"] must be one number, got (1, 2) (LightGBM reads num_threads as a single number']),
    ({}, {"learning_rate": "fast"}, LightGBMError, ["Unknown token fast", T + "learning_rate\"] = 'fast'"]),
    # LightGBM parses alpha whatever the objective, and would stop on these with texts naming no key
    *[({"name": "pnl"}, {"objective": objective, "alpha": alpha}, error,
       [T + f'alpha"] must be a number > 0, got {alpha!r} (LightGBM\'s alpha'])
      for objective in ("regression", "huber")
      for alpha, error in [("False", TypeError), ("abc", TypeError), (0, ValueError), (-0.5, ValueError),
                           ("0", ValueError)]],
])
def test_bad_parameters_name_the_key_and_the_value(loss_kw, train_kw, error, words):
    with pytest.raises(error) as err:
        loss.setup_loss(train_params(**train_kw), loss_params(**loss_kw))
    shown = "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))
    for w in words:
        assert w in shown


@pytest.mark.parametrize("alpha", ["0.5", 1e-9, 2.0, None])
def test_alpha_values_lightgbm_takes_are_taken(alpha):
    loss.setup_loss(train_params(alpha=alpha), loss_params(name="pnl"))


# Each in a child: a count that got past the door would crash the process or end it for want of memory.
THREADS = """
import sys
from parvane._ext import loss
key, value = sys.argv[1], eval(sys.argv[2])
training = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "learning_rate": 0.1, key: value}
losses = {"name": "pnl", "init_method": "analytical", "is_init_score_shared": True, "dof": 4, "fee": 0.1,
          "sensitivity": 2.0}
try:
    loss.setup_loss(training, losses)
    print("taken")
except ValueError as err:
    print(err)
"""


@pytest.mark.parametrize("key, value, taken", [
    ("num_threads", "10**6", False), ("num_threads", "2**31 - 1", False), ("num_threads", "10**20", False),
    ("nthread", "16385", False), ("num_threads", "65536", False), ("nthreads", "'1000000'", False),
    ("n_jobs", "1e6", False), ("num_threads", "-10**20", False),
    # what LightGBM takes: OpenMP's default for 0 and below, counts above the machine's cores
    ("num_threads", "0", True), ("num_threads", "-1", True), ("num_threads", "64", True),
    ("num_thread", "16384", True), ("num_threads", "'4'", True),
])
def test_thread_counts_no_machine_can_start_are_refused_at_the_door(key, value, taken):
    from support.processes import run_child

    done = run_child(THREADS, key, value)
    assert done.returncode == 0, done.stderr
    said = done.stdout.strip().splitlines()[-1]
    if taken:
        assert said == "taken"
    else:
        assert said.startswith(f'training_sub_params["{key}"] must be a thread count from -2147483648 to 16384'), said
        assert f"got {eval(value)!r}" in said
        assert "(LightGBM's num_threads)" in said or key == "num_threads"


def test_values_the_chosen_loss_does_not_use_are_not_checked():
    loss.setup_loss(train_params(objective="binary", alpha=None), loss_params(name="pnl", dof=None, sensitivity=0))
    loss.setup_loss(train_params(), loss_params(init_method="exact", fee=None))  # the built-in loss


@pytest.mark.parametrize("name, cls, k", [
    (None, loss.BuiltinLoss, 1), ("", loss.BuiltinLoss, 1),
    ("normal_nll", loss.NormalDistributionNLLLoss, 2), ("t_nll", loss.TDistributionNLLLoss, 2),
    ("pnl", loss.PNLLoss, 1), ("soft_pnl", loss.SoftPNLLoss, 1), ("normalized_pnl", loss.NormalizedPNLLoss, 1),
])
def test_factory_results(name, cls, k):
    tp = train_params(objective="Regression_L1", num_class=3)
    training_params, signal_count, init_score, feval, calc_loss, signals = loss.setup_loss(tp, loss_params(name=name))
    assert tp["num_class"] == 3 and tp["objective"] == "Regression_L1"
    obj = init_score.__self__
    assert type(obj) is cls and calc_loss.__self__ is obj and signals.__self__ is obj
    assert training_params["num_class"] == k and signal_count == k
    assert training_params["learning_rate"] == 0.1
    if cls is loss.BuiltinLoss:
        assert training_params["objective"] == "Regression_L1" and feval is None
    else:
        assert training_params["objective"].__self__ is obj and training_params["objective"].__name__ == "objective"
        assert feval.__self__ is obj and obj.name == name
    if cls is loss.TDistributionNLLLoss:
        assert obj.dof == 4
    if cls in (loss.SoftPNLLoss, loss.NormalizedPNLLoss):
        assert (obj.fee, obj.sensitivity) == (0.1, 2.0)
