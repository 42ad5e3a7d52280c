"""Checks every family test runs: the same keys in the three forms, the table
form's read order and failure points, values against the pandas transcription,
and look-back values.

A family is described by its reference module (tests/support/reference), a
parameter sequence, and its inputs in the order the table form reads them.
"""

import os
import sys

import numpy as np
import pytest

from parvane._ext import feature

from feature_tables import DAY0, INTERVAL
from market_tables import RecordingMap, feature_keys

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_SELECTION = {"method": "", "patterns": []}


@pytest.fixture
def engine(monkeypatch):
    """The evaluating engine stand-in, importable for this test only."""
    monkeypatch.syspath_prepend(os.path.join(TESTS_DIR, "support", "hqe"))
    yield
    for name in [n for n in sys.modules if n == "hqe" or n.startswith("hqe.")]:
        del sys.modules[name]


def start_ns(day_offset=0, seconds=INTERVAL):
    return (DAY0 + day_offset * 86400 + seconds) * 10**9


def method(calc, family):
    return getattr(calc, f"add_{family}_{calc.func_suffix}")


def three_forms():
    """Table, expression (needs the engine fixture) and look-back calculators."""
    return [feature.PYFeatureCalculator(), feature.HQEFeatureCalculator(), feature.LookBackCalculator(start_ns())]


def check_keys(family, params, fmap, expected):
    """Every form stores `expected`, in order, into the map it gets and returns that map."""
    for calc in three_forms():
        target = dict(fmap) if calc.func_suffix == "features" else {}
        out = method(calc, family)(target, *params)
        assert out is target, calc.func_suffix
        assert feature_keys(out) == list(expected), calc.func_suffix


def check_dispatch_keys(request, fmap):
    """The dispatch of the three calculators yields the same keys in the same order."""
    keys = []
    for calc in three_forms():
        start = dict(fmap) if calc.func_suffix == "features" else {}
        keys.append(feature_keys(calc.process_features(start, request, NO_SELECTION)))
    assert keys[0] and keys[1] == keys[0] and keys[2] == keys[0]


def check_read_order(family, params, fmap, reads):
    target = RecordingMap(fmap)
    method(feature.PYFeatureCalculator(), family)(target, *params)
    assert target.reads == reads


def check_missing_inputs(family, params, fmap, reads):
    """A missing input raises the map's KeyError naming it, before anything is stored;
    the last input read stands for all (every input is read before the first store)."""
    for key in (reads[0], reads[-1]):
        target = dict(fmap)
        del target[key]
        with pytest.raises(KeyError) as err:
            method(feature.PYFeatureCalculator(), family)(target, *params)
        assert err.value.args == (key,)
        assert feature_keys(target) == []


def check_bad_market(family, params, fmap, position):
    """An unknown exchange fails in the short-name lookup in every form, before any read or store."""
    bad = list(params)
    bad[position] = "Huobi_Spot"
    for calc in three_forms():
        target = RecordingMap(fmap) if calc.func_suffix == "features" else RecordingMap()
        with pytest.raises(KeyError, match="Huobi"):
            method(calc, family)(target, *bad)
        assert target.reads == [] and feature_keys(target) == []
    bad[position] = "Binance"
    with pytest.raises(ValueError, match="not enough values to unpack"):
        method(feature.LookBackCalculator(start_ns()), family)({}, *bad)


def check_values(family, params, fmap, ref_module, rtol=1e-11):
    """Values against the transcription. Logarithms come from the C++ library here and from NumPy
    there (they may differ in the last bit), so a family that subtracts nearly equal window means of
    a logarithm needs a looser `rtol`."""
    out = method(feature.PYFeatureCalculator(), family)(dict(fmap), *params)
    expected = ref_module.features(fmap, *params)
    assert feature_keys(out) == list(expected)
    for key, table in expected.items():
        got = out[key]
        assert got.index.equals(table.index) and got.columns.equals(table.columns), key
        assert got.dtypes.unique().tolist() == table.dtypes.unique().tolist(), key
        np.testing.assert_allclose(got.to_numpy(), table.to_numpy(), rtol=rtol, atol=1e-14, equal_nan=True,
                                   err_msg=key)
    return out


def check_look_back(family, params, ref_module, day_offset=0, seconds=INTERVAL):
    start = start_ns(day_offset, seconds)
    out = method(feature.LookBackCalculator(start), family)({}, *params)
    expected = ref_module.look_back(start // 10**9, *params)
    assert list(out.items()) == list(expected.items())
    return out


@pytest.fixture(scope="session")
def generated_date(tmp_path_factory):
    """A generated date of the small sample profile, read into its features map."""
    from parvane._ext import data

    sys.path.insert(0, os.path.join(os.path.dirname(TESTS_DIR), "tools"))
    try:
        from make_sample_data import make_sample_data
    finally:
        sys.path.pop(0)
    info = make_sample_data(tmp_path_factory.mktemp("raw"), profile="small", seed=3)
    params = dict(info["data_params"], date=info["run_date"])
    fmap, _ = data.read_data_to_features_map(params)
    return info["run_date"], fmap


def check_engine_agreement(request, generated_date, rtol=1e-9, atol=1e-12, tolerances=None):
    """The engine's values (expression form, evaluated by the stand-in) equal the table form's.
    `tolerances` maps a family to its own (rtol, atol)."""
    date, fmap = generated_date
    params = {"features": request, "selector": NO_SELECTION, "is_validating": True, "date": date}
    table_map, hqe_map, _, _ = feature.add_features(fmap, {}, params)
    keys = feature_keys(table_map)
    assert feature_keys(hqe_map) == keys and keys
    for key in keys:
        a, b = table_map[key], hqe_map[key]
        assert list(b.columns) == list(a.columns) and b.index.equals(a.index), key
        assert a.notna().to_numpy().any(), key
        r, t = (tolerances or {}).get(key.split("|")[0], (rtol, atol))
        np.testing.assert_allclose(b.to_numpy(np.float64), a.to_numpy(np.float64), rtol=r, atol=t,
                                   equal_nan=True, err_msg=key)
    return table_map, hqe_map
