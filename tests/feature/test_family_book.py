"""The best bid/offer and order-book families (spread, bbo_idq, bbo_count,
bbo_move, ob_volume, ob_center) in their table and expression forms: keys
(per book level), read order and failure points, values against the pandas
transcriptions, the defining cases, and the expression forms evaluated by the
engine stand-in."""

import numpy as np
import pytest

from support.reference.bbo_count import bbo_count
from support.reference.bbo_idq import bbo_idq
from support.reference.bbo_move import bbo_move
from support.reference.ob_center import ob_center
from support.reference.ob_volume import ob_volume
from support.reference.spread import spread

from feature_tables import DAY0, INTERVAL
from trade_book_maps import (REF, TRADE, assert_tables_close, calculators, engine_agrees, engine_on,
                             expression_inputs, feature_keys, make_map, tiny_map, with_cells)
from support.maps import RecordingMap
from support.sample import generated_date

BEST = ["bid_p", "bid_q", "ask_p", "ask_q", "cbid_p", "cbid_q", "cask_p", "cask_q"]
CENTER_BEST = ["bid_q", "ask_q", "bid_p", "bid_q", "ask_p", "ask_q", "cbid_q", "cask_q", "cbid_p", "cbid_q", "cask_p",
               "cask_q"]

# family: (reference, whether it takes levels, feature names (with {l} per level), reads at merge step 3)
FAMILIES = {
    "spread": (spread, False, ["spread0", "spread1", "spread2"], ["bid_p", "ask_p", "cbid_p", "cask_p"]),
    "bbo_idq": (bbo_idq, False, ["imbalance"], ["bid_idq", "ask_idq", "cbid_idq", "cask_idq"]),
    "bbo_count": (bbo_count, False, ["imbalance"], ["mclose", "cmclose", "mc", "cmc"]),
    "bbo_move": (bbo_move, False, ["net_ratio", "move"], ["mclose", "bbo_mid_move", "cmclose", "cbbo_mid_move"]),
    "ob_volume": (ob_volume, True, ["imbalance_l{l}"],
                  BEST + ["bid_l5_pq", "ask_l5_pq", "cbid_l5_pq", "cask_l5_pq"]),
    "ob_center": (ob_center, True, ["center_l{l}"],
                  ["price"] + CENTER_BEST + [f"{s}_l5_{v}" for v in ("q", "pq") for s in ("bid", "ask", "cbid", "cask")]),
}


def args_of(family, m, st, levels=(1, 5), em=TRADE):
    return (m, st, list(levels), em) if FAMILIES[family][1] else (m, st, em)


def expected_keys(family, m, st, levels=(1, 5), short="Bi_Sw"):
    names = FAMILIES[family][2]
    if FAMILIES[family][1]:
        names = [n.format(l=level) for level in levels for n in names]
    keys = [f"{family}|{n}|{short}" if n == "spread0" else f"{family}|{n}|{m}-{st}-{short}" for n in names]
    return list(dict.fromkeys(keys))


def table_form(family):
    return getattr(calculators()[0], f"add_{family}_features")


@pytest.fixture(scope="module")
def fmap():
    return make_map(seed=4, first_count=DAY0 // INTERVAL + 2)


@pytest.mark.parametrize("family", FAMILIES)
def test_keys_and_read_order(fmap, monkeypatch, family):
    target = RecordingMap(fmap)
    table_form(family)(target, *args_of(family, 3, 300))
    assert target.reads == [f"{TRADE}.price" if r == "price" else f"{TRADE}.{r}_30s" for r in FAMILIES[family][3]]
    off = engine_on(monkeypatch)
    try:
        for calc in calculators():
            out = dict(fmap) if calc.func_suffix == "features" else {}
            assert getattr(calc, f"add_{family}_{calc.func_suffix}")(out, *args_of(family, 3, 300)) is out
            assert feature_keys(out) == expected_keys(family, 3, 300), calc.func_suffix
            if calc.func_suffix == "exprs":  # the expression form names the table form's inputs
                assert expression_inputs(out) == set(target.reads)
    finally:
        off()


@pytest.mark.parametrize("family", FAMILIES)
def test_failure_points(fmap, family):
    table = table_form(family)
    last = FAMILIES[family][3][-1]
    # The first missing input in read order raises the map's KeyError; a level's keys are stored only
    # with all its inputs, the earlier levels' stay.
    target = dict(fmap)
    del target[f"{TRADE}.{last}_30s"]
    with pytest.raises(KeyError, match=f"{TRADE}.{last}_30s"):
        table(target, *args_of(family, 3, 300))
    assert feature_keys(target) == (expected_keys(family, 3, 300, levels=(1,)) if FAMILIES[family][1] else [])
    # A bad market fails before anything is read.
    target = RecordingMap(fmap)
    with pytest.raises(KeyError, match="Kraken"):
        table(target, *args_of(family, 3, 300, em="Kraken_Spot"))
    assert target.reads == [] and not feature_keys(target)


@pytest.mark.parametrize("family", ["ob_volume", "ob_center"])
def test_levels(fmap, monkeypatch, family):
    table = table_form(family)
    # A level the data has no depth columns for fails at its first input, after the earlier levels' keys.
    first = {"ob_volume": "bid_l10_pq", "ob_center": "bid_l10_q"}[family]
    target = dict(fmap)
    with pytest.raises(KeyError, match=f"{TRADE}.{first}_30s"):
        table(target, 3, 300, [25, 10, 5], TRADE)
    assert feature_keys(target) == expected_keys(family, 3, 300, levels=(25,))
    # 1.0 is the best level under its own text; the text "5" is level 5, the text "1" a depth level.
    out = table(dict(fmap), 3, 300, [1.0, "5"], TRADE)
    same = table(dict(fmap), 3, 300, [1, 5], TRADE)
    for got, want in zip(expected_keys(family, 3, 300, levels=(1.0, "5")), expected_keys(family, 3, 300)):
        assert out[got].equals(same[want])
    with pytest.raises(KeyError, match="bid_l1_"):
        table(dict(fmap), 3, 300, ["1"], TRADE)
    # No level: nothing stored, but the market (and ob_center's price) is still read.
    target = RecordingMap(fmap)
    assert feature_keys(table(target, 3, 300, [], TRADE)) == []
    assert target.reads == ([f"{TRADE}.price"] if family == "ob_center" else [])
    off = engine_on(monkeypatch)
    try:
        exprs = getattr(calculators()[1], f"add_{family}_exprs")({}, 3, 300, [5, 1, 5], TRADE)
        assert list(exprs) == expected_keys(family, 3, 300, levels=(5, 1))
    finally:
        off()


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("m, st, levels", [(1, 60, (1, 25)), (3, 300, (5, 1.0)), (4, 130, (15,)), (3, 20, (1, 5))])
def test_table_form_matches_reference(fmap, family, m, st, levels):
    out = table_form(family)(dict(fmap), *args_of(family, m, st, levels))
    expected = FAMILIES[family][0](fmap, *args_of(family, m, st, levels))
    assert_tables_close({k: out[k] for k in expected}, expected)
    for key in expected:  # a window of no bar leaves only spread0, which reads the current row
        assert out[key].isna().all().all() == (st < INTERVAL * m and "spread0" not in key), key


def test_inputs_are_not_changed(fmap):
    target = dict(fmap)
    before = {k: v.copy() for k, v in fmap.items() if "_30s" in k}
    for family in FAMILIES:
        table_form(family)(target, *args_of(family, 3, 300))
    for key, table in before.items():
        assert target[key] is fmap[key] and table.equals(fmap[key]), key


# ---------------------------------------------------------------- the defining cases (merge step 1)


def column(out, key):
    return out[key].to_numpy()[:, 0]


@pytest.mark.parametrize("bid, ask, value", [(5.0, -3.0, 1.0), (-5.0, 3.0, -1.0), (2.0, 1.0, 1 / 3), (4.0, 4.0, 0.0),
                                             (0.0, 0.0, np.nan)])
def test_bbo_idq_imbalance_of_the_means(bid, ask, value):
    fm = tiny_map(bid_idq=[bid] * 3, ask_idq=[ask] * 3)
    out = column(calculators()[0].add_bbo_idq_features(fm, 1, 30, TRADE), "bbo_idq|imbalance|1-30-Bi_Sw")
    np.testing.assert_array_equal(out, [np.nan, np.nan, value])


def test_spread_quotes():
    fm = tiny_map(bid_p=[10.0, np.nan, 9.0, 10.0], ask_p=[10.0, 10.5, np.nan, 9.0])
    out = calculators()[0].add_spread_features(fm, 1, 10, TRADE)
    # Each side keeps its own last quote: row 1 pairs bid 10 with ask 10.5, row 2 bid 9 with ask 10.5;
    # equal quotes give 0 and an ask below the bid a negative spread.
    np.testing.assert_allclose(column(out, "spread|spread0|Bi_Sw"), [0.0, 0.5 / 10.25, 1.5 / 9.75, -1.0 / 9.5],
                               rtol=1e-15)
    np.testing.assert_array_equal(column(out, "spread|spread1|1-10-Bi_Sw"), [0.0, np.nan, np.nan, -1.0 / 9.5])


def test_bbo_count_rising_closes():
    fm = tiny_map(mclose=[10.0, 10.1, 10.2, 10.2, 10.3], mc=[1.0, 2.0, 3.0, 4.0, 5.0])
    out = column(calculators()[0].add_bbo_count_features(fm, 1, 20, TRADE), "bbo_count|imbalance|1-20-Bi_Sw")
    # A close equal to the one before counts on neither side; no earlier close: neither side either.
    np.testing.assert_array_equal(out, [np.nan, 1.0, 1.0, 1.0, 1.0])


def test_bbo_move_net_against_gross():
    fm = tiny_map(mclose=[10.0, 10.5, 10.0, 10.0], bbo_mid_move=[1.0, 2.0, 4.0, 0.0])
    out = calculators()[0].add_bbo_move_features(fm, 1, 20, TRADE)
    step = abs(np.log(10.5 / 10.0))
    # A bar without a net or a gross move has the ratio 0/0: missing, and so is its window.
    np.testing.assert_allclose(column(out, "bbo_move|net_ratio|1-20-Bi_Sw"),
                               [np.nan, np.nan, (step / 2 + step / 4) / 2, np.nan], rtol=1e-15)
    np.testing.assert_array_equal(column(out, "bbo_move|move|1-20-Bi_Sw"), [np.nan, 1.5, 3.0, 2.0])


def test_ob_families_best_level():
    fm = tiny_map(price=[10.0, 10.0], bid_p=[9.0, 9.0], ask_p=[11.0, 11.0], bid_q=[2.0, 0.0], ask_q=[2.0, 0.0])
    vol = calculators()[0].add_ob_volume_features(fm, 1, 10, [1], TRADE)
    center = calculators()[0].add_ob_center_features(fm, 1, 10, [1], TRADE)
    # bid notional 18 against ask 22; an empty book is 0/0.
    np.testing.assert_array_equal(column(vol, "ob_volume|imbalance_l1|1-10-Bi_Sw"), [-4.0 / 40.0, np.nan])
    np.testing.assert_array_equal(column(center, "ob_center|center_l1|1-10-Bi_Sw"), [np.log(1.0), np.nan])


# ---------------------------------------------------------------- the engine stand-in


def test_expression_forms_agree_with_table_forms(monkeypatch):
    date, fmap = generated_date()
    # Empty book levels and bars without a mid move on some rows of the day.
    fmap = with_cells(fmap, TRADE, slice(8700, 8800, 9), bid_q=0.0, ask_q=0.0, bid_l5_q=0.0, ask_l5_q=0.0,
                      bid_l5_pq=0.0, ask_l5_pq=0.0, bbo_mid_move=0.0, bid_idq=0.0, ask_idq=0.0)
    request = {family: [list(args_of(family, m, st, levels=(1, 5, 15, 25), em=em))
                        for m, st, em in ((1, 300, TRADE), (3, 600, REF), (6, 60, TRADE))] for family in FAMILIES}
    keys, table_map, _ = engine_agrees(fmap, date, request, monkeypatch)
    # The two trade-market spread requests share one spread0 key.
    assert len(keys) == 8 + 3 * (1 + 1 + 2 + 4 + 4)
    assert not any(table_map[k].isna().all().all() for k in keys)
