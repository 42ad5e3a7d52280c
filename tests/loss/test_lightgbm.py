"""Each custom loss trains inside LightGBM, as the training driver uses it."""
import lightgbm as lgb
import numpy as np
import pytest

from parvane._ext import loss


@pytest.mark.parametrize("name", ["normal_nll", "t_nll", "pnl", "soft_pnl", "normalized_pnl"])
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
