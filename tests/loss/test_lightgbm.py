"""Each custom loss trains inside LightGBM, as the training driver uses it; LightGBM's keys that point into
the feature columns are checked before LightGBM sees them."""
import os
import subprocess
import sys

import lightgbm as lgb
import numpy as np
import pytest

from parvane._ext import loss
from support.losses import loss_names

MODEL_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "model")


@pytest.mark.parametrize("name", loss_names())
def test_custom_losses_train_inside_lightgbm(name):
    rng = np.random.default_rng(1)
    n = 600
    X = rng.standard_normal((n, 3))
    y = 0.5 * X[:, 0] + rng.standard_normal(n) * (0.5 + 0.5 * np.abs(X[:, 1]))
    symbols = rng.choice(["A", "B"], n)
    weight = rng.uniform(0.5, 1.5, n)
    train_sub = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "learning_rate": 0.2, "num_leaves": 7,
                 "min_data_in_leaf": 20, "verbosity": -1, "num_threads": 2, "deterministic": True}
    loss_sub = {"name": name, "init_method": "numerical", "is_init_score_shared": False, "dof": 4, "fee": 0.05,
                "sensitivity": 1.5}
    params, signal_count, init_score, feval, calc_loss, signals = loss.setup_loss(train_sub, loss_sub)
    scores = init_score(y, symbols, weight)
    assert list(scores) == ["A", "B"]
    row_init = np.array([scores[s] for s in symbols])
    if row_init.shape[1] == 1:
        row_init = row_init[:, 0]

    train = lgb.Dataset(X, label=y, weight=weight, init_score=row_init)
    record = {}
    booster = lgb.train(params, train, num_boost_round=8, feval=feval, valid_sets=[train], valid_names=["train"],
                        callbacks=[lgb.record_evaluation(record)])
    history = record["train"]
    assert list(history) == [name, "l2"] and len(history[name]) == 8
    assert history[name][-1] < history[name][0]

    # the learner's own last metric is our metric of its raw predictions
    raw = booster.predict(X, raw_score=True) + row_init
    check = lgb.Dataset(None, label=y, weight=weight)
    assert calc_loss(raw, check) == pytest.approx(history[name][-1], rel=1e-5)
    out = signals(raw)
    assert out.shape == ((n, 2) if signal_count == 2 else (n,))


def _all_outputs(n):
    """Every custom loss's objective and metric on n rows, split over as many
    threads as the process may use."""
    rng = np.random.default_rng(3)
    y = rng.standard_normal(n).astype(np.float32)
    w = rng.uniform(0.5, 1.5, n).astype(np.float32)
    data = lgb.Dataset(None, label=y, weight=w)
    data.label, data.weight = y, w  # LightGBM's float32 fields, as inside a run
    pred1 = rng.standard_normal(n)
    pred2 = np.asfortranarray(rng.standard_normal((n, 2)) * 0.5)
    out = {}
    for name, obj in {
        "normal_nll": loss.NormalDistributionNLLLoss("normal_nll", "analytical", True),
        "t_nll": loss.TDistributionNLLLoss("t_nll", "analytical", True, 4.0),
        "pnl": loss.PNLLoss("pnl", "analytical", True, 0.05),
        "soft_pnl": loss.SoftPNLLoss("soft_pnl", "analytical", True, 0.05, 1.5),
        "normalized_pnl": loss.NormalizedPNLLoss("normalized_pnl", "analytical", True, 0.05, 1.5),
    }.items():
        pred = pred2 if name.endswith("nll") else pred1
        grad, hess = obj.objective(pred, data)
        out[name] = (grad, hess, [t[1] for t in obj.feval(pred, data)])
    return out


def _in_child(queue, n):
    queue.put(_all_outputs(n))


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_long_vectors_agree_over_threads_and_in_a_forked_child(monkeypatch):
    """Long vectors are split over threads (on the OpenMP runtime LightGBM runs
    on); the split changes no bit, and a process forked after that runtime ran
    (where its threads do not exist) still computes, on its own threads."""
    import multiprocessing
    import queue as queue_module

    n = 300_000
    many = _all_outputs(n)
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    one = _all_outputs(n)
    monkeypatch.delenv("OMP_NUM_THREADS")

    q = multiprocessing.get_context("fork").Queue()
    child = multiprocessing.get_context("fork").Process(target=_in_child, args=(q, n))
    child.start()
    try:
        forked = q.get(timeout=120)
    except queue_module.Empty:
        child.kill()
        pytest.fail("the forked child did not finish its losses")
    child.join(30)
    for name in many:
        for got in (one[name], forked[name]):
            np.testing.assert_array_equal(got[0], many[name][0])
            np.testing.assert_array_equal(got[1], many[name][1])
            assert got[2] == many[name][2]


# ---- LightGBM's keys that point into the feature columns, in a training run

CHILD = r'''
import sys
sys.path.insert(0, sys.argv[1])
from driver_tables import DATES, full_features_table, model_params
from parvane._ext import loss, model, tools

tools.Constants.DATES = list(DATES)
bad = {"interaction_constraints": [[99]]}


def run(params):
    try:
        model.run_model("unused", "m", False, full_features_table(), params)
        print("trained")
    except ValueError as e:
        print("refused:", e)


# at the run's door
run(model_params(num_iterations=[0], training_sub_params=bad))
# and where the model is trained, whatever the parameters LightGBM gets
real = loss.setup_loss
loss.setup_loss = lambda *args: (dict(real(*args)[0], **bad),) + real(*args)[1:]
run(model_params(num_iterations=[0]))
'''


def test_an_interaction_index_past_the_columns_is_refused_not_a_crash(tmp_path):
    """LightGBM does not check an interaction constraint's index: one past the feature columns ends the
    interpreter (SIGSEGV). Run in a child process, so that a crash fails this test instead of ending the run."""
    import os
    import subprocess
    import sys

    script = tmp_path / "child.py"
    script.write_text(CHILD)
    model_tests = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "model")
    done = subprocess.run([sys.executable, str(script), model_tests], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]
    refusals = [line for line in done.stdout.splitlines() if line.startswith(("refused:", "trained"))]
    assert len(refusals) == 2, done.stdout
    for line in refusals:
        assert line.startswith('refused: model_params_dict["training_sub_params"]["interaction_constraints"] = '
                               "[[99]] holds the feature index 99, but the label column ret-60 is trained on 3 "
                               "feature columns"), line


@pytest.mark.parametrize("keys", [
    {"interaction_constraints": [[0, 2], [1]], "monotone_constraints": [1, 0, 0]},
    {"early_stopping_round": 0, "feature_contri": [1.0, 0.5, 1.0]},
])
def test_keys_that_fit_the_feature_columns_train(constants, keys):
    if MODEL_TESTS not in sys.path:
        sys.path.insert(0, MODEL_TESTS)
    from driver_tables import DATES, full_features_table, model_params
    from parvane._ext import model

    constants.DATES = list(DATES)
    # ret-300 keeps 3 feature columns too: the lists fit both label columns
    record = model.run_model("unused", "m", False, full_features_table(),
                             model_params(num_iterations=[0], training_sub_params=keys))
    assert record["details"]["ret-60"]["raw_model"].num_trees() == 6
