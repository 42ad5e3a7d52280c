"""Independent oracles for the losses: the objectives and metrics written with
NumPy the way a LightGBM user writes a custom loss today (whole-vector
expressions, `np.average` for the weighted means), and the weighted quantile of
the initial scores as stable argsort, cumulative sum and left insertion. The
loss benchmark times these beside the native losses."""

from __future__ import annotations

import numpy as np


def _label_weight(dataset):
    # the weight field, not get_weight(): that refuses an unconstructed dataset without weights
    return dataset.get_label(), dataset.weight


def _metrics(name, loss, l2, weight):
    return [(name, np.average(loss, weights=weight), False), ("l2", np.average(l2, weights=weight), False)]


# ---------------------------------------------------------------- profit and loss

def pnl_objective(fee):
    def objective(y_pred, dataset):
        y = dataset.get_label()
        return -(y - fee * np.sign(y_pred)), np.ones_like(y)
    return objective


def pnl_feval(fee, name="pnl"):
    def feval(y_pred, dataset):
        y, w = _label_weight(dataset)
        return _metrics(name, -(y * y_pred - fee * np.abs(y_pred)), (y - y_pred) ** 2, w)
    return feval


def soft_pnl_objective(fee, s):
    def objective(y_pred, dataset):
        y = dataset.get_label()
        q = np.tanh(s * y_pred)
        return (-(y - fee * np.sign(q))) * (s * (1 - q ** 2)), np.ones_like(y)
    return objective


def soft_pnl_feval(fee, s, name="soft_pnl"):
    def feval(y_pred, dataset):
        y, w = _label_weight(dataset)
        q = np.tanh(s * y_pred)
        return _metrics(name, -(y * q - fee * np.abs(q)), (y - y_pred) ** 2, w)
    return feval


def normalized_pnl_objective(fee, s):
    def objective(y_pred, dataset):
        y = dataset.get_label()
        n = 1 + (s * y_pred) ** 2
        a = (y - fee * np.sign(y_pred)) / n
        b = (y * y_pred - fee * np.abs(y_pred)) * 2 * s ** 2 * y_pred / n ** 2
        return -(a - b), np.ones_like(y)
    return objective


def normalized_pnl_feval(fee, s, name="normalized_pnl"):
    def feval(y_pred, dataset):
        y, w = _label_weight(dataset)
        n = 1 + (s * y_pred) ** 2
        return _metrics(name, -(y * y_pred - fee * np.abs(y_pred)) / n, (y - y_pred) ** 2, w)
    return feval


def pnl_init_score(y, w, fee, kind, s=1.0):
    m = np.average(y, weights=w)
    if m > fee or m < -fee:
        r = m / np.average(np.abs(y), weights=w)
        return [{"pnl": r, "soft_pnl": np.arctanh(r) / s, "normalized_pnl": r / s}[kind]]
    return [0]


# ---------------------------------------------------------------- likelihoods

def normal_objective():
    def objective(y_pred, dataset):
        y = dataset.get_label()
        m1 = y - y_pred[:, 0]
        m2 = np.exp(y_pred[:, 1])
        grad = np.concatenate([(-m1 / m2).reshape(-1, 1), ((1 - m1 ** 2 / m2) / 2).reshape(-1, 1)], axis=1)
        hess = np.concatenate([(1 / m2).reshape(-1, 1), (m1 ** 2 / m2 / 2).reshape(-1, 1)], axis=1)
        return grad, hess
    return objective


def normal_feval(name="normal_nll"):
    def feval(y_pred, dataset):
        y, w = _label_weight(dataset)
        m1 = y - y_pred[:, 0]
        m2 = np.exp(y_pred[:, 1])
        return _metrics(name, (m1 ** 2 / m2 + np.log(m2)) / 2, m1 ** 2, w)
    return feval


def t_objective(dof):
    def objective(y_pred, dataset):
        y = dataset.get_label()
        m1 = y - y_pred[:, 0]
        m2 = np.exp(y_pred[:, 1])
        d = m1 ** 2 + dof * m2
        g1 = -(dof + 1) * m1 / d
        g2 = dof * (m2 - m1 ** 2) / d / 2
        h1 = (dof + 1) * (dof * m2 - m1 ** 2) / d ** 2
        h2 = dof * (dof + 1) * m1 ** 2 * m2 / d ** 2 / 2
        return (np.concatenate([g1.reshape(-1, 1), g2.reshape(-1, 1)], axis=1),
                np.concatenate([h1.reshape(-1, 1), h2.reshape(-1, 1)], axis=1))
    return objective


def t_feval(dof, name="t_nll"):
    def feval(y_pred, dataset):
        y, w = _label_weight(dataset)
        m1 = y - y_pred[:, 0]
        m2 = np.exp(y_pred[:, 1])
        loss = ((dof + 1) * np.log(m1 ** 2 + dof * m2) - dof * np.log(m2)) / 2
        return _metrics(name, loss, m1 ** 2, w)
    return feval


def nll_init_score(y, w, dof=None):
    y0 = np.average(y, weights=w)
    v = np.average((y - y0) ** 2, weights=w)
    if dof is None:
        return [y0, np.log(v)]
    return [y0, np.log(v * (dof - 2) / dof) if dof > 2 else 0]


# ---------------------------------------------------------------- weighted quantile

def weighted_quantile(values, weight, quantile):
    """The initial scores' rule, with positions past the end kept on the last entry."""
    values = np.asarray(values, dtype=float)
    weight = np.asarray(weight, dtype=float)
    order = np.argsort(values, kind="stable")
    v, w = values[order], weight[order]
    threshold = quantile * w.sum()
    c = np.cumsum(w)
    last = len(v) - 1
    pos = min(int(np.searchsorted(c, threshold, side="left")), last)
    if c[pos] == threshold:
        nxt = min(pos + 1, last)
        if quantile < 0.5:
            return v[nxt]
        if quantile > 0.5:
            return v[pos]
        return (v[pos] + v[nxt]) / 2
    return v[pos]
