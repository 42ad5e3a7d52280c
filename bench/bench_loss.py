"""Custom losses inside LightGBM: one boosting run of 100 rounds on ROWS
training rows (default 1,000,000; --rows to change) and a validation set of a
fifth of that size, per custom loss.

For each loss it prints the share of the run spent in our objective and
metric (target <= 10 %), and then replays the run's calls (its objective
calls and its metric calls on both sets, on the very predictions and datasets
LightGBM handed over) with ours and with the same objective and metric
written with NumPy as a LightGBM user writes them today
(tests/support/reference/loss.py): the ratio of the two (target >= 3x).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_loss.py [--rows 1000000] [--rounds 100]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import lightgbm as lgb  # noqa: E402
import numpy as np  # noqa: E402

from parvane._ext import loss  # noqa: E402
from support.losses import loss_names  # noqa: E402
from support.reference import loss as ref  # noqa: E402

FEATURES = 20
FEE, SENSITIVITY, DOF = 0.05, 1.5, 4.0


def references(name):
    return {
        "normal_nll": (ref.normal_objective(), ref.normal_feval()),
        "t_nll": (ref.t_objective(DOF), ref.t_feval(DOF)),
        "pnl": (ref.pnl_objective(FEE), ref.pnl_feval(FEE)),
        "soft_pnl": (ref.soft_pnl_objective(FEE, SENSITIVITY), ref.soft_pnl_feval(FEE, SENSITIVITY)),
        "normalized_pnl": (ref.normalized_pnl_objective(FEE, SENSITIVITY),
                           ref.normalized_pnl_feval(FEE, SENSITIVITY)),
    }[name]


class Timed:
    """Wraps a callable, adding up its time and keeping its last few inputs."""

    def __init__(self, fn):
        self.fn, self.seconds, self.calls = fn, 0.0, []

    def __deepcopy__(self, memo):  # LightGBM deep-copies its params: keep counting here
        return self

    def __call__(self, y_pred, dataset):
        t0 = time.perf_counter()
        out = self.fn(y_pred, dataset)
        self.seconds += time.perf_counter() - t0
        if len(self.calls) < 3:
            self.calls.append((y_pred.copy(order="K"), dataset))  # keep LightGBM's layout
        return out


def data(rows, rng):
    X = rng.standard_normal((rows, FEATURES)).astype(np.float32)
    y = 0.3 * X[:, 0] - 0.2 * X[:, 1] * X[:, 2] + rng.standard_normal(rows) * (0.5 + 0.3 * np.abs(X[:, 3]))
    w = rng.uniform(0.5, 1.5, rows)
    return X, y, w


def run(name, rows, rounds, X, y, w, Xv, yv, wv):
    train_sub = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "learning_rate": 0.05,
                 "num_leaves": 31, "verbosity": -1}
    loss_sub = {"name": name, "init_method": "analytical", "is_init_score_shared": True, "dof": DOF,
                "fee": FEE, "sensitivity": SENSITIVITY}
    params, _, init_score, feval, _, _ = loss.setup_loss(train_sub, loss_sub)
    init = init_score(y, np.zeros(rows, dtype=np.int64), w)["overall"]
    k = len(init)
    row_init = np.tile(init, (rows, 1)) if k > 1 else np.full(rows, init[0])
    row_init_v = np.tile(init, (len(yv), 1)) if k > 1 else np.full(len(yv), init[0])

    objective = Timed(params["objective"])
    metric = Timed(feval)
    params["objective"] = objective
    train = lgb.Dataset(X, label=y, weight=w, init_score=row_init)
    valid = lgb.Dataset(Xv, label=yv, weight=wv, init_score=row_init_v, reference=train)
    t0 = time.perf_counter()
    lgb.train(params, train, num_boost_round=rounds, feval=metric, valid_sets=[train, valid],
              valid_names=["train", "valid"])
    total = time.perf_counter() - t0
    ours = objective.seconds + metric.seconds

    # Both implementations replayed on the inputs LightGBM gave ours, as often
    # as the run called ours, outside the run (LightGBM's idle worker threads
    # do not compete with either side there).
    np_objective, np_feval = references(name)
    pred, ds = objective.calls[-1]
    evals = metric.calls[-2:]

    def replay(obj_fn, metric_fn):
        t0 = time.perf_counter()
        for _ in range(rounds):
            obj_fn(pred, ds)
        for _ in range(rounds):
            for p_, d_ in evals:
                metric_fn(p_, d_)
        return time.perf_counter() - t0

    ours_replay = min(replay(objective.fn, metric.fn) for _ in range(3))
    numpy_replay = min(replay(np_objective, np_feval) for _ in range(3))
    for p_, d_ in evals:
        np.testing.assert_allclose([t[1] for t in metric.fn(p_, d_)], [t[1] for t in np_feval(p_, d_)], rtol=1e-10)
    print(f"{name:15s} run {total:6.1f} s; ours in the run {ours:5.2f} s = {100 * ours / total:4.1f} % "
          f"(objective {objective.seconds:.2f} s, metric {metric.seconds:.2f} s); replayed: ours {ours_replay:5.2f} s, "
          f"NumPy {numpy_replay:5.2f} s, ours {numpy_replay / ours_replay:4.1f}x faster")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--losses", default=",".join(loss_names()))
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    X, y, w = data(args.rows, rng)
    Xv, yv, wv = data(args.rows // 5, rng)
    print(f"{args.rows:,} training rows, {args.rows // 5:,} validation rows, {FEATURES} features, "
          f"{args.rounds} rounds")
    for name in args.losses.split(","):
        run(name, args.rows, args.rounds, X, y, w, Xv, yv, wv)


if __name__ == "__main__":
    main()
