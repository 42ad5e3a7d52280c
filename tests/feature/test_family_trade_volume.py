"""The trade-volume families (volume_spike_ohlcv, price_hl_volume, count_volume,
directional_volume) in their table and expression forms: keys, read order and
failure points, values against the pandas transcriptions, the defining cases,
and the expression forms evaluated by the engine stand-in."""

import numpy as np
import pytest

from support.reference.count_volume import count_volume
from support.reference.directional_volume import directional_volume
from support.reference.price_hl_volume import price_hl_volume
from support.reference.volume_spike_ohlcv import volume_spike_ohlcv

from family_checks import check_other_rows, with_other_symbols
from feature_tables import DAY0, INTERVAL
from trade_book_maps import (REF, TRADE, assert_tables_close, calculators, engine_agrees, engine_on,
                             expression_inputs, feature_keys, make_map, tiny_map, with_cells)
from support.maps import RecordingMap
from support.sample import generated_date

REF_SWAP = "Bybit_LinearSwap"
SHORT = {TRADE: "Bi_Sw", REF: "Ok_Sp", REF_SWAP: "By_Sw"}

# family: (reference, trade feature names, reference feature names, trade reads, reference reads) at merge step 3
FAMILIES = {
    "volume_spike_ohlcv": (
        volume_spike_ohlcv, ["open", "high", "low", "close", "vwap"], ["vwap"],
        ["price", "open", "high", "low", "close", "bq", "sq", "bpq", "spq",
         "copen", "chigh", "clow", "cclose", "cbq", "csq", "cbpq", "cspq"],
        ["price", "bq", "sq", "bpq", "spq", "cbq", "csq", "cbpq", "cspq"]),
    "price_hl_volume": (
        price_hl_volume, ["imbalance0", "imbalance1"], ["imbalance0", "imbalance1"],
        ["high", "low", "bq", "sq", "bpq", "spq", "chigh", "clow", "cbq", "csq", "cbpq", "cspq"], None),
    "count_volume": (
        count_volume, ["imbalance0", "imbalance1"], ["imbalance0", "imbalance1"],
        ["bc", "sc", "bpq", "spq", "cbc", "csc", "cbpq", "cspq"], None),
    "directional_volume": (
        directional_volume, ["imbalance"], ["imbalance"],
        ["open", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq"], None),
}


def expected_keys(family, m, st, ref=""):
    _, names, ref_names, _, _ = FAMILIES[family]
    t = f"{m}-{st}-{SHORT[TRADE]}"
    keys = [f"{family}|{n}|{t}" for n in names]
    if ref:
        keys += [f"{family}|{n}|{m}-{st}-{SHORT[ref]}" for n in ref_names]
        keys += [f"{family}|{n}_diff|{t}-{SHORT[ref]}" for n in ref_names]
    return list(dict.fromkeys(keys))


def reads(family, em, which):
    _, _, _, trade_reads, ref_reads = FAMILIES[family]
    names = trade_reads if which == "trade" or ref_reads is None else ref_reads
    return [f"{em}.price" if n == "price" else f"{em}.{n}_30s" for n in names]


@pytest.fixture(scope="module")
def fmap():
    # The first row sits inside a merged bar of merge steps 3 and 4.
    return make_map(seed=1, first_count=DAY0 // INTERVAL + 2, feeds=(TRADE, REF, REF_SWAP))


def args_of(m, st, ref):
    return (m, st, TRADE, ref) if ref else (m, st, TRADE)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("m, st, ref", [(1, 60, ""), (3, 300, REF), (4, 310, REF_SWAP), (1, 65, TRADE)])
def test_keys_agree_in_every_form(fmap, monkeypatch, family, m, st, ref):
    off = engine_on(monkeypatch)
    try:
        for calc in calculators():
            target = dict(fmap) if calc.func_suffix == "features" else {}
            out = getattr(calc, f"add_{family}_{calc.func_suffix}")(target, *args_of(m, st, ref))
            assert out is target
            assert feature_keys(out) == expected_keys(family, m, st, ref), calc.func_suffix
    finally:
        off()


@pytest.mark.parametrize("family", FAMILIES)
def test_read_order(fmap, monkeypatch, family):
    target = RecordingMap(fmap)
    getattr(calculators()[0], f"add_{family}_features")(target, 3, 300, TRADE, REF)
    assert target.reads == reads(family, TRADE, "trade") + reads(family, REF, "ref")
    # The expression form names the same inputs.
    off = engine_on(monkeypatch)
    try:
        exprs = getattr(calculators()[1], f"add_{family}_exprs")({}, 3, 300, TRADE, REF)
        assert expression_inputs(exprs) == set(target.reads)
    finally:
        off()


@pytest.mark.parametrize("family", FAMILIES)
def test_failure_points(fmap, monkeypatch, family):
    table = getattr(calculators()[0], f"add_{family}_features")
    trade_keys = expected_keys(family, 3, 300)
    last_trade, last_ref = reads(family, TRADE, "trade")[-1], reads(family, REF, "ref")[-1]
    # A missing trade input: the map's KeyError for it, after every earlier input, and nothing stored.
    target = RecordingMap(fmap)
    del target[last_trade]
    with pytest.raises(KeyError, match=last_trade):
        table(target, 3, 300, TRADE, REF)
    assert target.reads == reads(family, TRADE, "trade") and not feature_keys(target)
    # A bad trade market fails before anything is read.
    target = RecordingMap(fmap)
    with pytest.raises(KeyError, match="Huobi"):
        table(target, 3, 300, "Huobi_Spot", REF)
    assert target.reads == [] and not feature_keys(target)
    # A missing reference input or a bad reference market: the trade keys stay stored.
    for bad_ref, error in ((REF, last_ref), ("Binance-Spot", "not enough values")):
        target = dict(fmap)
        del target[last_ref]
        with pytest.raises((KeyError, ValueError), match=error):
            table(target, 3, 300, TRADE, bad_ref)
        assert feature_keys(target) == trade_keys
    # The expression form names inputs without reading them; a bad reference fails after the trade keys.
    off = engine_on(monkeypatch)
    try:
        exprs = {}
        with pytest.raises(KeyError, match="Huobi"):
            getattr(calculators()[1], f"add_{family}_exprs")(exprs, 3, 300, TRADE, "Huobi_Spot")
        assert feature_keys(exprs) == trade_keys
    finally:
        off()


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("m, st, ref", [(1, 60, REF), (3, 300, REF_SWAP), (4, 130, REF), (3, 310, ""), (3, 20, REF)])
def test_table_form_matches_reference(fmap, family, m, st, ref):
    out = getattr(calculators()[0], f"add_{family}_features")(dict(fmap), *args_of(m, st, ref))
    expected = FAMILIES[family][0](fmap, *args_of(m, st, ref))
    assert_tables_close({k: out[k] for k in expected}, expected)
    if st < INTERVAL * m:  # a window of no bar
        assert all(out[k].isna().all().all() for k in expected)
    else:
        assert all(out[k].notna().any().any() for k in expected)


def test_reference_market_with_other_symbols(fmap):
    # Each market's own values keep its symbols in its order (as computed from that market alone);
    # the differences are the element-wise differences, on the union of the symbols, sorted.
    other = with_other_symbols(fmap, REF)
    calc = calculators()[0]
    out = calc.add_count_volume_features(dict(other), 3, 300, TRADE, REF)
    own = {**calc.add_count_volume_features(dict(other), 3, 300, TRADE),
           **calc.add_count_volume_features(dict(other), 3, 300, REF)}
    keys = expected_keys("count_volume", 3, 300, REF)
    expected = {k: own[k] for k in keys[:4]}
    expected.update({k: own[t] - own[r] for k, t, r in zip(keys[4:], keys[:2], keys[2:4])})
    assert_tables_close({k: out[k] for k in keys}, expected, rtol=0, atol=0)
    assert [list(out[k].columns) for k in keys[1::2]] == [
        ["AAA", "BBB", "CCC"], ["ZZZ", "BBB", "CCC"], ["AAA", "BBB", "CCC", "ZZZ"]]
    check_other_rows("count_volume", (3, 300, TRADE, REF), fmap, REF)
    check_other_rows("count_volume", (3, 300, TRADE, REF), other, REF)  # other symbols and other rows


def test_inputs_are_not_changed(fmap):
    target = dict(fmap)
    before = {k: v.copy() for k, v in fmap.items() if "_30s" in k}
    for family in FAMILIES:
        getattr(calculators()[0], f"add_{family}_features")(target, 3, 300, TRADE, REF)
    for key, table in before.items():
        assert target[key] is fmap[key]
        assert table.equals(fmap[key]), key


# ---------------------------------------------------------------- the defining cases (merge step 1)


def one(out, key):
    return out[key].to_numpy()[:, 0]


def test_volume_spike_takes_the_earlier_of_equal_spikes():
    fm = tiny_map(price=[10.0] * 4, open=[1.0, 2.0, 3.0, 4.0], high=[1.5, 2.5, 3.5, 4.5], low=[0.5, 1.5, 2.5, 3.5],
                  close=[1.2, 2.2, 3.2, 4.2], bq=[1.0, 3.0, 1.0, 1.0], sq=[0.0, 0.0, 2.0, 0.0],
                  bpq=[5.0, 60.0, 20.0, 5.0], spq=[0.0, 0.0, 40.0, 0.0])
    out = calculators()[0].add_volume_spike_ohlcv_features(fm, 1, 30, TRADE)
    # Rows 1 and 2 both trade 60; the window of row 2 and of row 3 picks row 1.
    np.testing.assert_array_equal(one(out, "volume_spike_ohlcv|open|1-30-Bi_Sw"), np.log([np.nan, np.nan, 0.2, 0.2]))
    np.testing.assert_array_equal(one(out, "volume_spike_ohlcv|vwap|1-30-Bi_Sw"), np.log([np.nan, np.nan, 2.0, 2.0]))


def test_price_hl_volume_defining_cases():
    # The highest high at row 1 (notional 30), the lowest low at row 2 (notional 0): +1.
    fm = tiny_map(high=[10.0, 12.0, 11.0], low=[9.0, 9.5, 8.0], bq=[1.0, 3.0, 0.0], sq=[1.0, 0.0, 0.0],
                  bpq=[10.0, 30.0, 0.0], spq=[10.0, 0.0, 0.0])
    out = calculators()[0].add_price_hl_volume_features(fm, 1, 30, TRADE)
    assert one(out, "price_hl_volume|imbalance0|1-30-Bi_Sw")[2] == 1.0
    # Ten bars: vwap 10 + i, but bar 5 trades a notional of 100 without quantity (an infinite vwap), which
    # is neither counted (one missing bar of ten is allowed) nor located. Highest high and lowest low share
    # bar 0.
    i = np.arange(10.0)
    q = np.where(i == 5, 0.0, 1.0)
    pq = np.where(i == 5, 100.0, 10.0 + i)
    fm = tiny_map(high=20.0 - i, low=9.0 + i, bq=q, sq=0 * q, bpq=pq, spq=0 * q)
    out = calculators()[0].add_price_hl_volume_features(fm, 1, 100, TRADE)
    assert one(out, "price_hl_volume|imbalance1|1-100-Bi_Sw")[9] == (19.0 - 10.0) / (19.0 + 10.0)
    assert one(out, "price_hl_volume|imbalance0|1-100-Bi_Sw")[9] == 0.0


def test_count_volume_only_buy_trades():
    fm = tiny_map(bc=[2.0, 3.0], sc=[0.0, 0.0], bpq=[20.0, 30.0], spq=[0.0, 0.0])
    out = calculators()[0].add_count_volume_features(fm, 1, 20, TRADE)
    assert one(out, "count_volume|imbalance0|1-20-Bi_Sw")[1] == 1.0
    assert np.isnan(one(out, "count_volume|imbalance1|1-20-Bi_Sw")[1])  # no sell trade: 0/0 average


def test_directional_volume_rising_flat_and_empty_windows():
    fm = tiny_map(open=[1.0, 1.0, 2.0, 2.0, 2.0], close=[2.0, 1.0, 3.0, 2.0, 2.0], bpq=[5.0, 9.0, 1.0, 0.0, 0.0],
                  spq=[5.0, 9.0, 1.0, 0.0, 0.0])
    out = one(calculators()[0].add_directional_volume_features(fm, 1, 20, TRADE), "directional_volume|imbalance|1-20-Bi_Sw")
    # rows 0-1: rising then flat (a flat bar adds to neither side); row 2: rising; row 4: no notional.
    np.testing.assert_array_equal(out, [np.nan, 1.0, 1.0, 1.0, np.nan])


# ---------------------------------------------------------------- the engine stand-in


def test_expression_forms_agree_with_table_forms(monkeypatch):
    date, fmap = generated_date()
    # Traded value without quantity on some rows: infinite vwaps in the windows.
    fmap = with_cells(fmap, TRADE, slice(8700, 8760, 7), bq=0.0, sq=0.0)
    request = {family: [[1, 300, TRADE, REF_SWAP], [3, 600, TRADE, REF], [6, 60, TRADE]] for family in FAMILIES}
    keys, table_map, _ = engine_agrees(fmap, date, request, monkeypatch)
    assert len(keys) == 2 * (7 + 6 + 6 + 3) + (5 + 2 + 2 + 1)
    # Windows of no bar (6-30) are missing in both forms; the 3-600 ones hold values. (Ten-second bars
    # miss a trade price too often for most windows of 30 of them, which may miss only 3.)
    assert all(table_map[k].isna().all().all() for k in keys if "6-30-" in k)
    assert all(table_map[k].notna().any().any() for k in keys if "3-600-" in k)
