"""The kline_engulfing family in its table and expression forms: keys, read
order and failure points, values against the pandas transcription (lags over
merge steps 1, 3 and 4, first rows inside a bar, windows of no bar), the
defining case, and the expression form evaluated by the engine stand-in."""

import numpy as np
import pytest

from support.reference.kline_engulfing import kline_engulfing

from feature_tables import DAY0, INTERVAL
from trade_book_maps import (TRADE, assert_tables_close, calculators, engine_agrees, engine_on,
                             expression_inputs, feature_keys, make_map, tiny_map)
from support.maps import RecordingMap
from support.sample import generated_date

READS = ["open", "high", "low", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq"]


def keys(m, k, s, short="Bi_Sw"):
    return [f"kline_engulfing|{n}|{m}-{k}-{s}-{short}" for n in ("oc_imbalance", "hl_imbalance")]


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


@pytest.mark.parametrize("m, k, s", [(1, 2, 1), (1, 4, 9), (3, 3, 4), (4, 1, 5), (3, 5, 2), (3, 0, 4), (3, 2, 0)])
def test_table_form_matches_reference(fmap, m, k, s):
    out = calculators()[0].add_kline_engulfing_features(dict(fmap), m, k, s, TRADE)
    expected = kline_engulfing(fmap, m, k, s, TRADE)
    assert_tables_close({key: out[key] for key in expected}, expected)
    # A kline or smoothing window of no bar gives missing features.
    assert all(out[key].isna().all().all() == (min(k, s) < 1) for key in expected)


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
