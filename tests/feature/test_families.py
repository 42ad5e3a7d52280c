"""The ohlcv and volume families in their three forms, and the engine path
through the evaluating stand-in on a generated date."""

import json

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data, feature
from support.maps import RecordingMap
from support.reference import feature as ref

from feature_tables import DAY0, INTERVAL, REF_SPOT, REF_SWAP, TRADE, make_features_map

NO_SELECTION = {"method": "", "patterns": []}

OHLCV_KEYS = ["ohlcv|open|{t}", "ohlcv|high|{t}", "ohlcv|low|{t}", "ohlcv|vwap|{t}"]
OHLCV_REF_KEYS = ["ohlcv|vwap|{r}", "ohlcv|vwap_diff|{tr}"]
VOLUME_KEYS = ["volume|imbalance|{t}"]
VOLUME_REF_KEYS = ["volume|imbalance|{r}", "volume|imbalance_diff|{tr}", "volume|ref_trade_ratio|{tr}"]
FAMILY_KEYS = {"ohlcv": (OHLCV_KEYS, OHLCV_REF_KEYS), "volume": (VOLUME_KEYS, VOLUME_REF_KEYS)}


def expected_keys(family, m, st, trade, ref_em=""):
    short = feature.FeatureCalculator.get_exchange_market_short_name
    t = f"{m}-{st}-{short(trade)}"
    keys = [k.format(t=t) for k in FAMILY_KEYS[family][0]]
    if ref_em:
        r = f"{m}-{st}-{short(ref_em)}"
        keys += [k.format(r=r, tr=f"{t}-{short(ref_em)}") for k in FAMILY_KEYS[family][1]]
    return list(dict.fromkeys(keys))


@pytest.fixture(scope="module")
def fmap():
    fm = make_features_map(np.random.default_rng(5), n_days=1, symbols=("AAA", "BBB"))
    return feature.PYFeatureCalculator().add_merged_interval_features(fm, [3])


def forms(engine_on):
    calcs = [feature.PYFeatureCalculator(), feature.LookBackCalculator((DAY0 + INTERVAL) * 10**9)]
    if engine_on:
        calcs.append(feature.HQEFeatureCalculator())
    return calcs


@pytest.mark.parametrize("family", ["ohlcv", "volume"])
@pytest.mark.parametrize("m, st, ref_em", [(1, 60, ""), (3, 300, REF_SWAP), (3, 310, REF_SPOT), (1, 65, TRADE)])
def test_keys_agree_in_every_form(engine, fmap, family, m, st, ref_em):
    expected = expected_keys(family, m, st, TRADE, ref_em)
    for calc in forms(engine_on=True):
        method = getattr(calc, f"add_{family}_{calc.func_suffix}")
        target = dict(fmap) if calc.func_suffix == "features" else {}
        args = (m, st, TRADE, ref_em) if ref_em else (m, st, TRADE)
        out = method(target, *args)
        assert out is target
        assert [k for k in out if "|" in k] == expected, calc.func_suffix


def test_reference_equal_to_trade_rewrites_in_place(fmap):
    out = feature.PYFeatureCalculator().add_volume_features(dict(fmap), 3, 300, TRADE, TRADE)
    imb, diff, ratio = (out[k] for k in expected_keys("volume", 3, 300, TRADE, TRADE))
    valid = imb.notna().to_numpy()
    assert valid.any()
    np.testing.assert_array_equal(diff.to_numpy()[valid], 0.0)
    np.testing.assert_array_equal(ratio.to_numpy()[valid], 1.0)


OHLCV_READS = ["price", "open_30s", "high_30s", "low_30s", "bq_30s", "sq_30s", "bpq_30s", "spq_30s",
               "copen_30s", "chigh_30s", "clow_30s", "cbq_30s", "csq_30s", "cbpq_30s", "cspq_30s"]
OHLCV_REF_READS = ["price", "bq_30s", "sq_30s", "bpq_30s", "spq_30s", "cbq_30s", "csq_30s", "cbpq_30s", "cspq_30s"]
VOLUME_READS = ["bpq_30s", "spq_30s", "cbpq_30s", "cspq_30s"]


@pytest.mark.parametrize("family, reads, ref_reads", [("ohlcv", OHLCV_READS, OHLCV_REF_READS),
                                                      ("volume", VOLUME_READS, VOLUME_READS)])
def test_table_form_read_order(fmap, family, reads, ref_reads):
    target = RecordingMap(fmap)
    getattr(feature.PYFeatureCalculator(), f"add_{family}_features")(target, 3, 300, TRADE, REF_SPOT)
    assert target.reads == [f"{TRADE}.{r}" for r in reads] + [f"{REF_SPOT}.{r}" for r in ref_reads]


@pytest.mark.parametrize("family", ["ohlcv", "volume"])
def test_failure_points(fmap, family):
    calc = feature.PYFeatureCalculator()
    method = getattr(calc, f"add_{family}_features")
    trade_keys = expected_keys(family, 3, 300, TRADE)
    # A missing trade input: the map's KeyError for that key, nothing written.
    target = dict(fmap)
    del target[f"{TRADE}.spq_30s"]
    with pytest.raises(KeyError, match=f"{TRADE}.spq_30s"):
        method(target, 3, 300, TRADE, REF_SPOT)
    assert not [k for k in target if "|" in k]
    # A bad trade exchange fails before anything is read or written.
    target = RecordingMap(fmap)
    with pytest.raises(KeyError, match="Huobi"):
        method(target, 3, 300, "Huobi_Spot", REF_SPOT)
    assert target.reads == [] and not [k for k in target if "|" in k]
    # A missing reference input or a bad reference exchange fails after the trade keys.
    for bad_ref, error in ((REF_SPOT, "Okex_Spot.cspq_30s"), ("Huobi_Spot", "Huobi")):
        target = dict(fmap)
        del target[f"{REF_SPOT}.cspq_30s"]
        with pytest.raises(KeyError, match=error):
            method(target, 3, 300, TRADE, bad_ref)
        assert [k for k in target if "|" in k] == trade_keys


def test_current_inputs_unchanged(fmap):
    target = dict(fmap)
    before = {k: fmap[k].copy() for k in fmap if ".c" in k and "_30s" in k}
    feature.PYFeatureCalculator().add_ohlcv_features(target, 3, 300, TRADE, REF_SWAP)
    feature.PYFeatureCalculator().add_volume_features(target, 3, 300, TRADE, REF_SWAP)
    for key, table in before.items():
        pd.testing.assert_frame_equal(target[key], table)


@pytest.mark.parametrize("family", ["ohlcv", "volume"])
@pytest.mark.parametrize("m, st, ref_em", [(1, 60, REF_SWAP), (1, 5, ""), (3, 300, REF_SPOT), (3, 20, REF_SWAP)])
def test_table_form_matches_reference(fmap, family, m, st, ref_em):
    out = getattr(feature.PYFeatureCalculator(), f"add_{family}_features")(dict(fmap), m, st, TRADE, ref_em)
    expected = ref.FAMILIES[family](fmap, m, st, TRADE, ref_em)
    for key, table in expected.items():
        assert out[key].index.equals(table.index) and out[key].columns.equals(table.columns)
        np.testing.assert_allclose(out[key].to_numpy(), table.to_numpy(), rtol=1e-12, atol=1e-15, equal_nan=True)


@pytest.mark.parametrize("family", ["ohlcv", "volume"])
@pytest.mark.parametrize("m, st, day_offset, value", [
    (1, 60, 0, 50), (1, 65, 0, 50), (3, 300, 0, 300), (3, 310, 0, 300), (6, 600, 0, 600),
    (7, 700, -1, 690), (7, 700, 0, 710), (7, 700, 1, 730),
    (1, 5, 0, -10), (2, 10, 0, 0),
])
def test_look_back_values(family, m, st, day_offset, value):
    start = (DAY0 + day_offset * 86400 + INTERVAL) * 10**9
    out = getattr(feature.LookBackCalculator(start), f"add_{family}_look_back")({}, m, st, TRADE, REF_SWAP)
    assert set(out.values()) == {value}


# ---------------------------------------------------------------- the engine path


# the last request of each family: a window of exactly one merged bar, the shortest the door lets through
REQUEST = {
    "ohlcv": [[1, 300, TRADE, REF_SWAP], [3, 1800, TRADE, REF_SPOT], [6, 60, TRADE]],
    "volume": [[6, 300, TRADE, REF_SPOT], [3, 600, TRADE, REF_SWAP], [1, 10, TRADE]],
}


def test_expression_form_agrees_with_table_form(engine, generated_date, tmp_path, capsys):
    date, fmap = generated_date
    params = {"features": REQUEST, "selector": NO_SELECTION, "is_validating": True, "date": date}
    table_map, hqe_map, plan, _ = feature.add_features(fmap, {}, params)
    keys = [k for k in table_map if "|" in k]
    assert [k for k in hqe_map if "|" in k] == keys and len(keys) == 25
    assert list(hqe_map)[:4] == ["price", "move", "funding_rate", "funding_time"]
    for key in keys:
        a, b = table_map[key], hqe_map[key]
        assert b.index.name == "ts" and b.columns.name == "symbol"
        assert list(b.columns) == list(a.columns) and b.index.equals(a.index)
        np.testing.assert_allclose(b.to_numpy(), a.to_numpy(), rtol=1e-12, atol=1e-14, equal_nan=True)
    assert plan.merge_steps == [3, 6] and plan.symbols == [TRADE, REF_SWAP, REF_SPOT]

    full = data.transform_features_map_to_full_features_df(table_map)
    hqe_full = data.transform_features_map_to_full_features_df(hqe_map)
    meta = tmp_path / "run" / "results" / "meta"
    meta.mkdir(parents=True)
    capsys.readouterr()
    feature.validate_and_save_features(str(tmp_path), "run", full, hqe_full, plan)
    assert capsys.readouterr().out == "save features comparison\nsave feature plan\n"
    comparison = json.loads((meta / "feature_comparison.json").read_text())
    assert list(comparison) == sorted(keys)
    for key, row in comparison.items():
        assert list(row) == ["corr", "rcorr", "is_nan_same", "max_abs_diff", "max_rel_diff"]
        assert row["is_nan_same"] == 1.0, key
        if "6-30-" in key or "1-5-" in key:  # windows of no bar: all missing on both sides
            assert np.isnan(row["max_rel_diff"]) and table_map[key].isna().all().all()
        else:
            assert row["max_rel_diff"] < 1e-9, key
    assert json.loads((meta / "feature_plan.json").read_text())["merge_steps"] == [3, 6]


def test_engine_without_validation_gives_plan_only(engine, generated_date):
    date, fmap = generated_date
    params = {"features": {"volume": [[3, 300, TRADE]]}, "selector": NO_SELECTION, "is_validating": False,
              "date": date}
    _, hqe_map, plan, _ = feature.add_features(fmap, {}, params)
    assert list(hqe_map) == ["price", "move", "funding_rate", "funding_time"]
    assert [k for k, _ in plan.features] == ["volume|imbalance|3-300-Bi_Sw"] and plan.lookback_days == 1


def test_engine_found_only_when_importable(engine):
    calc = feature.HQEFeatureCalculator()
    assert calc.is_available is True and hasattr(calc.expr, "Literal")


def test_no_engine():
    calc = feature.HQEFeatureCalculator()
    assert calc.is_available is False and not hasattr(calc, "expr")


# ---------------------------------------------------------------- validation


def long_table(values, rows, cols):
    index = pd.MultiIndex.from_tuples(rows, names=["ts", "symbol"])
    return pd.DataFrame(values, index=index, columns=cols)


class Plan:
    def __init__(self):
        self.saved = []

    def save_to_file(self, path):
        self.saved.append(path)


def test_validate_without_engine_writes_nothing(tmp_path, capsys):
    full = long_table([[1.0, 2.0]], [(1, "A")], ["price", "x|y|1"])
    feature.validate_and_save_features(str(tmp_path), "m", full, pd.DataFrame(), None)
    assert capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []


def test_validate_plan_only(tmp_path, capsys):
    plan = Plan()
    full = long_table([[1.0, 2.0]], [(1, "A")], ["price", "x|y|1"])
    feature.validate_and_save_features(str(tmp_path), "m", full, pd.DataFrame(), plan)
    assert capsys.readouterr().out == "save feature plan\n"
    assert plan.saved == [f"{tmp_path}/m/results/meta/feature_plan.json"]


def test_validate_measures_row_and_key_differences(tmp_path):
    """Differing rows and a key the engine lacks are measured, not fatal; the plan is saved."""
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    rows = [(t, s) for t in (1, 2, 3, 4) for s in ("A", "B")]
    a = np.arange(8, dtype=float)
    full = long_table(np.c_[a, a, a * 0, a], rows, ["price", "f|a|1", "f|zero|1", "f|gone|1"])
    hqe = long_table(np.c_[a[:6], a[:6] + 1e-3, a[:6] * 0 + 1e-12][::-1], rows[:6][::-1],
                     ["price", "f|a|1", "f|zero|1"])
    plan = Plan()
    feature.validate_and_save_features(str(tmp_path), "m", full, hqe, plan)
    out = json.loads((tmp_path / "m" / "results" / "meta" / "feature_comparison.json").read_text())
    assert list(out) == ["f|a|1", "f|gone|1", "f|zero|1"]
    assert out["f|a|1"]["corr"] == pytest.approx(1.0) and out["f|a|1"]["is_nan_same"] == 0.0
    assert out["f|a|1"]["max_abs_diff"] == pytest.approx(1e-3)
    assert all(np.isnan(out["f|gone|1"][m]) for m in ("corr", "rcorr", "max_abs_diff", "max_rel_diff"))
    assert out["f|gone|1"]["is_nan_same"] == 0.0
    assert np.isnan(out["f|zero|1"]["corr"])  # a constant column has no correlation
    assert out["f|zero|1"]["max_rel_diff"] == pytest.approx(1e-12 / 1e-9)
    assert plan.saved


def test_validate_identical_tables(tmp_path):
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    rows = [(t, s) for t in (1, 2, 3) for s in ("A", "B")]
    v = np.array([[1.0, 3.0], [2.0, np.nan], [5.0, 1.0], [4.0, 2.0], [0.5, 7.0], [9.0, 8.0]])
    full = long_table(v, rows, ["g|a|1", "g|b|1"])
    feature.validate_and_save_features(str(tmp_path), "m", full, full.copy(), None)
    out = json.loads((tmp_path / "m" / "results" / "meta" / "feature_comparison.json").read_text())
    for row in out.values():
        assert row["corr"] == pytest.approx(1.0) and row["rcorr"] == pytest.approx(1.0)
        assert row["is_nan_same"] == 1.0 and row["max_abs_diff"] == 0.0 and row["max_rel_diff"] == 0.0


def test_expressions_pickle(engine):
    import pickle

    calc = feature.HQEFeatureCalculator()
    exprs = calc.process_features({}, {"ohlcv": [[3, 300, TRADE, REF_SPOT]], "volume": [[6, 600, TRADE]]},
                                  NO_SELECTION)
    again = pickle.loads(pickle.dumps(exprs))
    assert list(again) == list(exprs) and [repr(v) for v in again.values()] == [repr(v) for v in exprs.values()]
    assert "merge_mean(" in repr(exprs["volume|imbalance|6-600-Bi_Sw"])
