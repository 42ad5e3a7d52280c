"""Synthetic features maps for the trade, best bid/offer and order-book
families: tick prices (so ties and flat bars are common), no-trade rows,
blank runs, zero quantities and zero moves, on a grid whose first row may sit
inside a merged bar; and the helpers their tests share (the three forms, the
engine stand-in, a generated date)."""

import os
import sys

import numpy as np
import pandas as pd

from feature_tables import DAY0, INTERVAL, make_index

TRADE = "Binance_LinearSwap"
REF = "Okex_Spot"


def _feed(rng, n, k, tick):
    mid_ticks = 2000 + np.cumsum(rng.choice([-1, 0, 0, 0, 1], size=(n, k)), axis=0)
    bid = (mid_ticks - rng.choice([0, 0, 1], size=(n, k))) * tick
    ask = (mid_ticks + 1 + rng.choice([0, 0, 1], size=(n, k))) * tick
    mid = (bid + ask) / 2
    prev = np.vstack([mid[:1], mid[:-1]])
    c = {}
    traded = rng.random((n, k)) < 0.65
    bc = np.where(traded, rng.poisson(2.0, (n, k)), 0).astype(float)
    sc = np.where(traded, rng.poisson(2.0, (n, k)), 0).astype(float)
    traded &= (bc + sc) > 0
    o = np.where(rng.random((n, k)) < 0.5, bid, ask)
    cl = np.where(rng.random((n, k)) < 0.5, bid, ask)
    hi = np.maximum(o, cl) + tick * (rng.random((n, k)) < 0.3)
    lo = np.minimum(o, cl) - tick * (rng.random((n, k)) < 0.3)
    for name, arr in (("open", o), ("high", hi), ("low", lo), ("close", cl)):
        c[name] = np.where(traded, arr, np.nan)
    bq = np.where(bc > 0, np.round(rng.gamma(1.5, 2.0, (n, k)) * bc, 1), 0.0)
    sq = np.where(sc > 0, np.round(rng.gamma(1.5, 2.0, (n, k)) * sc, 1), 0.0)
    c.update(bc=bc, sc=sc, bq=bq, sq=sq, bpq=bq * ask, spq=sq * bid)
    mc = np.where(mid != prev, 1 + rng.poisson(1.0, (n, k)), rng.poisson(0.3, (n, k))).astype(float)
    move = np.where(mc > 0, np.abs(np.log(mid / prev)) * 1e4 + (mc > 1) * rng.random((n, k)), 0.0)
    c.update(mopen=prev, mhigh=np.maximum(mid, prev), mlow=np.minimum(mid, prev), mclose=mid)
    c.update(bid_p=bid, ask_p=ask, mc=mc, bbo_mid_move=move)
    c["bid_q"] = np.round(rng.gamma(2.0, 5.0, (n, k)), 1)
    c["ask_q"] = np.round(rng.gamma(2.0, 5.0, (n, k)), 1)
    c["bid_idq"] = np.round(rng.normal(0.0, 3.0, (n, k)), 1)
    c["ask_idq"] = np.round(rng.normal(0.0, 3.0, (n, k)), 1)
    qb, qa = c["bid_q"], c["ask_q"]
    for lvl in (5, 15, 25):
        qb = qb + np.round(rng.gamma(3.0, 4.0, (n, k)), 1)
        qa = qa + np.round(rng.gamma(3.0, 4.0, (n, k)), 1)
        c[f"bid_l{lvl}_q"], c[f"ask_l{lvl}_q"] = qb, qa
        c[f"bid_l{lvl}_pq"], c[f"ask_l{lvl}_pq"] = qb * (bid - lvl * tick / 2), qa * (ask + lvl * tick / 2)
    c.update(funding_rate=np.full((n, k), 1e-4), funding_time_sec=np.full((n, k), 8 * 3600.0), index_price=mid.copy())
    return c


def _faults(rng, c, n, k):
    """Blank runs in every column, and the awkward cells the families meet."""
    for j in range(k):
        start = int(rng.integers(0, n - 40))
        for arr in c.values():
            arr[start:start + int(rng.integers(5, 40)), j] = np.nan
    rows = lambda m: rng.integers(0, n, size=m)  # noqa: E731
    for j in range(k):
        r = rows(6)
        c["bq"][r, j], c["sq"][r, j] = 0.0, 0.0          # traded value without quantity: infinite vwap
        r = rows(6)
        c["bid_q"][r, j], c["ask_q"][r, j] = 0.0, 0.0    # empty best level
        r = rows(4)
        c["bid_l5_q"][r, j], c["ask_l5_q"][r, j] = 0.0, 0.0
        c["bid_l5_pq"][r, j], c["ask_l5_pq"][r, j] = 0.0, 0.0
        c["bbo_mid_move"][rows(10), j] = 0.0              # a mid move of zero
        c["bid_idq"][rows(6), j] = 0.0
        c["ask_idq"][rows(6), j] = 0.0


def make_map(seed=0, n=2000, first_count=DAY0 // INTERVAL + 1, symbols=("AAA", "BBB", "CCC"),
             feeds=(TRADE, REF), merge_steps=(3, 4), faults=True):
    """A features map with merge-step-1 inputs of every feed and the merged
    and current inputs of `merge_steps` (built by the library's merged bars)."""
    from parvane._ext import feature, tools

    rng = np.random.default_rng(seed)
    index = make_index(n, first_count=first_count)
    cols = pd.Index(list(symbols), name="symbol")
    k = len(cols)
    fmap = {}
    for f, em in enumerate(feeds):
        c = _feed(rng, n, k, tick=0.01 * (f + 1))
        if faults:
            _faults(rng, c, n, k)
        for raw in tools.Constants.get_raw_features(em.split("_")[1]):
            name = raw[: -len(f"_{INTERVAL}s")]
            fmap[f"{em}.{raw}"] = pd.DataFrame(c[name], index=index, columns=cols)
            if name != "funding_time_sec":
                fmap[f"{em}.c{raw}"] = pd.DataFrame(c[name].copy(), index=index, columns=cols)
        fmap[f"{em}.price"] = pd.DataFrame(c["mclose"], index=index, columns=cols).ffill()
    fmap["price"] = fmap[f"{feeds[0]}.price"].copy()
    for key in ("move", "funding_rate", "funding_time"):
        fmap[key] = pd.DataFrame(0.0, index=index, columns=cols)
    if merge_steps:
        fmap = feature.PYFeatureCalculator().add_merged_interval_features(fmap, list(merge_steps))
    return fmap


def assert_tables_close(got, expected, rtol=1e-12, atol=1e-15):
    assert list(got) == list(expected)
    for key, table in expected.items():
        assert got[key].index.equals(table.index) and got[key].columns.equals(table.columns), key
        np.testing.assert_allclose(got[key].to_numpy(), table.to_numpy(), rtol=rtol, atol=atol, equal_nan=True,
                                   err_msg=key)


def tiny_map(em=TRADE, **columns):
    """A merge-step-1 map of one symbol from explicit rows: each keyword a raw
    column (a list of floats), stored as its merged and its current input."""
    n = len(next(iter(columns.values())))
    index = make_index(n)
    cols = pd.Index(["AAA"], name="symbol")
    fmap = {}
    for name, values in columns.items():
        table = pd.DataFrame(np.asarray(values, dtype=float)[:, None], index=index, columns=cols)
        if name == "price":
            fmap[f"{em}.price"] = table
            continue
        fmap[f"{em}.{name}_{INTERVAL}s"] = table
        fmap[f"{em}.c{name}_{INTERVAL}s"] = table.copy()
    return fmap


# ---------------------------------------------------------------- the three forms

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START_NS = (DAY0 + INTERVAL) * 10**9
NO_SELECTION = {"method": "", "patterns": []}


def engine_on(monkeypatch):
    """Puts the evaluating engine stand-in on the path; returns a function that removes it again."""
    monkeypatch.syspath_prepend(os.path.join(TESTS_DIR, "support", "hqe"))

    def off():
        for name in [n for n in sys.modules if n == "hqe" or n.startswith("hqe.")]:
            del sys.modules[name]

    return off


def calculators():
    """(table, expression, look-back) calculators; the expression one needs the engine on the path."""
    from parvane._ext import feature

    return feature.PYFeatureCalculator(), feature.HQEFeatureCalculator(), feature.LookBackCalculator(START_NS)


def feature_keys(m):
    return [k for k in m if "|" in k]


def with_cells(fmap, em, rows, **values):
    """A copy of a merge-step-1 map with raw columns set to values on rows (merged and current input alike)."""
    out = dict(fmap)
    for raw, value in values.items():
        for key in (f"{em}.{raw}_{INTERVAL}s", f"{em}.c{raw}_{INTERVAL}s"):
            table = out[key].copy()
            table.iloc[rows, :] = value
            out[key] = table
    return out


def engine_agrees(fmap, date, request, monkeypatch):
    """Runs the feature stage with validation through the stand-in; returns (keys, table map, engine map)."""
    from parvane._ext import feature

    off = engine_on(monkeypatch)
    try:
        params = {"features": request, "selector": NO_SELECTION, "is_validating": True, "date": date}
        table_map, hqe_map, _, _ = feature.add_features(fmap, {}, params)
    finally:
        off()
    keys = feature_keys(table_map)
    assert feature_keys(hqe_map) == keys
    for key in keys:
        a, b = table_map[key], hqe_map[key]
        assert b.index.equals(a.index) and list(b.columns) == list(a.columns), key
        np.testing.assert_allclose(b.to_numpy(), a.to_numpy(), rtol=1e-12, atol=1e-14, equal_nan=True, err_msg=key)
    return keys, table_map, hqe_map


def expression_inputs(exprs):
    """The input keys the expressions name (besides the row stamps "ts")."""
    from hqe.feature.expr import BinOp, Call, Literal

    names = set()

    def walk(e):
        if isinstance(e, Literal):
            names.add(e.name)
        elif isinstance(e, BinOp):
            walk(e.a), walk(e.b)
        elif isinstance(e, Call):
            for arg in e.args:
                walk(arg)

    for e in exprs.values():
        walk(e)
    return names - {"ts"}
