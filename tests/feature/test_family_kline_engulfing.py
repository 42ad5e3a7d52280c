"""The kline_engulfing family in its table and expression forms: keys, read
order and failure points, values against the pandas transcription (lags over
merge steps 1, 3 and 4, first rows inside a bar, windows of no bar), the
defining case, and the expression form evaluated by the engine stand-in."""

import os
import subprocess
import sys

import numpy as np
import pytest

from support.reference.kline_engulfing import kline_engulfing

from feature_tables import DAY0, INTERVAL
from trade_book_maps import (TRADE, assert_tables_close, calculators, engine_agrees, engine_on,
                             expression_inputs, feature_keys, make_map, tiny_map)
from support.cgroups import own_memory_group
from support.maps import RecordingMap
from support.sample import generated_date

READS = ["open", "high", "low", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq"]


def keys(m, k, s, short="Bi_Sw"):
    return [f"kline_engulfing|{n}|{m}-{k}-{s}-{short}" for n in ("oc_imbalance", "hl_imbalance")]


@pytest.fixture
def memory_group():
    yield from own_memory_group("parvane-kline")


@pytest.fixture(scope="module")
def fmap():
    return make_map(seed=2, first_count=DAY0 // INTERVAL + 3)


def test_keys_and_read_order(fmap, monkeypatch):
    target = RecordingMap(fmap)
    calculators()[0].add_kline_engulfing_features(target, 3, 2, 4, TRADE)
    assert target.reads == [f"{TRADE}.{r}_30s" for r in READS]
    off = engine_on(monkeypatch)
    try:
        for calc in calculators():
            out = dict(fmap) if calc.func_suffix == "features" else {}
            assert getattr(calc, f"add_kline_engulfing_{calc.func_suffix}")(out, 3, 2, 4, TRADE) is out
            assert feature_keys(out) == keys(3, 2, 4)
            if calc.func_suffix == "exprs":
                assert expression_inputs(out) == set(target.reads)
    finally:
        off()


def test_failure_points(fmap):
    table = calculators()[0].add_kline_engulfing_features
    target = dict(fmap)
    del target[f"{TRADE}.cspq_30s"]
    with pytest.raises(KeyError, match=f"{TRADE}.cspq_30s"):
        table(target, 3, 2, 4, TRADE)
    assert not feature_keys(target)
    target = RecordingMap(fmap)
    with pytest.raises(ValueError):
        table(target, 3, 2, 4, "Binance_Linear_Swap")
    assert target.reads == [] and not feature_keys(target)


@pytest.fixture(scope="module")
def short_map():
    """40 rows: a kline step of 40 bars of 1 row reaches back to the first row from the last one only."""
    return make_map(seed=4, n=40, merge_steps=(3,), faults=False)


@pytest.mark.parametrize("table, m, k, s", [
    ("fmap", 1, 2, 1), ("fmap", 1, 4, 9), ("fmap", 3, 3, 4), ("fmap", 4, 1, 5), ("fmap", 3, 5, 2),
    ("fmap", 3, 0, 4), ("fmap", 3, 2, 0),
    # the farthest lag near or at the first row, then beyond the table
    ("short_map", 3, 13, 1), ("short_map", 3, 15, 1), ("short_map", 1, 40, 1), ("short_map", 1, 41, 2),
])
def test_table_form_matches_reference(request, table, m, k, s):
    fmap = request.getfixturevalue(table)
    out = calculators()[0].add_kline_engulfing_features(dict(fmap), m, k, s, TRADE)
    expected = kline_engulfing(fmap, m, k, s, TRADE)
    assert_tables_close({key: out[key] for key in expected}, expected)
    # A kline or smoothing window of no bar, or a farthest lag before the first row, gives missing features.
    missing = min(k, s) < 1 or (k - 1) * m >= len(fmap["price"])
    assert all(out[key].isna().all().all() == missing for key in expected)


# a kline step far beyond the table costs the memory of the table, not of the step (a million lags took some
# 100 GB, which the group's limit ends): missing features, as a step just beyond the table gives; the process
# takes about 170 MiB, the limit leaves room for a sanitized build
def test_a_kline_step_far_beyond_the_table_takes_the_tables_memory(memory_group):
    memory_group.set_limit(1 << 30)
    code = ("import sys; sys.path[:0] = sys.argv[1:]\n"
            "import numpy as np\n"
            "from trade_book_maps import TRADE, calculators, make_map\n"
            "fmap = make_map(seed=4, n=8640, symbols=('AAA', 'BBB'), feeds=(TRADE,), merge_steps=(3,))\n"
            "for k in (2881, 10**6, 2**31):\n"
            "    out = calculators()[0].add_kline_engulfing_features(dict(fmap), 3, k, 1, TRADE)\n"
            "    tables = [v for key, v in out.items() if key.startswith('kline_engulfing|')]\n"
            "    assert len(tables) == 2 and all(t.shape == (8640, 2) and t.isna().all().all() for t in tables)\n"
            "print('missing')\n")
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", code, here, os.path.dirname(here)], capture_output=True, text=True,
                          preexec_fn=memory_group.enter, timeout=300)
    assert (done.returncode, done.stdout) == (0, "missing\n"), (done.returncode, done.stderr[-3000:])


def test_defining_case():
    # The last bar (open 10.0, close 10.6, high 10.7, low 9.9, notional 300) engulfs the bar before it
    # (open 10.2, close 10.4, high 10.5, low 10.1, notional 100) body over body and body over range.
    fm = tiny_map(open=[10.2, 10.0], close=[10.4, 10.6], high=[10.5, 10.7], low=[10.1, 9.9], bpq=[60.0, 200.0],
                  spq=[40.0, 100.0])
    out = calculators()[0].add_kline_engulfing_features(fm, 1, 2, 1, TRADE)
    for key in keys(1, 2, 1):
        np.testing.assert_array_equal(out[key].to_numpy()[:, 0], [np.nan, 0.25])


def test_expression_form_agrees_with_table_form(monkeypatch):
    date, fmap = generated_date()
    # (a kline step of 0 is refused at the door; the table form's zero window is a worked case above)
    request = {"kline_engulfing": [[1, 3, 6, TRADE], [3, 2, 4, "Okex_Spot"], [6, 1, 2, TRADE]]}
    found, table_map, _ = engine_agrees(fmap, date, request, monkeypatch)
    assert len(found) == 6
    assert all(table_map[key].notna().any().any() for key in found)
