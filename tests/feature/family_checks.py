"""Checks every family test runs: the same keys in the three forms, the table
form's read order and failure points, values against the pandas transcription,
and look-back values.

A family is described by its reference module (tests/support/reference), a
parameter sequence, and its inputs in the order the table form reads them.
"""

import numpy as np
import pytest

from parvane._ext import feature

from feature_tables import DAY0, INTERVAL, REF_SPOT, REF_SWAP, TRADE
from market_tables import feature_keys, make_map
from support.maps import RecordingMap

NO_SELECTION = {"method": "", "patterns": []}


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


# Inputs of a market that are no merged bars: read under the market's name alone.
NON_INTERVAL = ("price", "index_price", "funding_rate", "funding_time")


def input_keys(inputs, m, em=None):
    """The map keys of a family's inputs at merge step m: each input a name of market `em` or a
    (market, name) pair; a merged bar input "x" (or "x_N" for a non-interval name's merged bars) is
    "<market>.x_<10 m>s", an input of no market its name alone."""
    keys = []
    for item in inputs:
        market, name = item if isinstance(item, tuple) else (em, item)
        if not market:
            keys.append(name)
        elif name in NON_INTERVAL:
            keys.append(f"{market}.{name}")
        else:
            keys.append(f"{market}.{name.removesuffix('_N')}_{10 * m}s")
    return keys


def check_forms(family, params, fmap, ref_module, reads, market_positions):
    """The keys of the three forms, the table form's read order and its failure on a missing input, and
    an unknown market at each market position."""
    check_keys(family, params, fmap, ref_module.look_back(0, *params))
    check_read_order(family, params, fmap, reads)
    check_missing_inputs(family, params, fmap, reads)
    for position in market_positions:
        check_bad_market(family, params, fmap, position)


def shifted_maps(seed):
    """Maps whose first row sits at different places inside a merged bar (seed + offset), each made once."""
    made = {}

    def shifted(offset):
        if offset not in made:
            made[offset] = make_map(seed=seed + offset, n_rows=1200, first_offset=offset)
        return made[offset]
    return shifted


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


def with_other_symbols(fmap, em):
    """A copy of fmap whose tables of market em lack their first symbol and hold a new one, "ZZZ",
    in front (the dropped symbol's values): their columns are neither a subset nor in sorted order."""
    out = dict(fmap)
    for key, table in fmap.items():
        if key.startswith(f"{em}."):
            moved = table.iloc[:, 1:].copy()
            moved.insert(0, "ZZZ", table.iloc[:, 0].to_numpy())
            out[key] = moved
    return out


def check_other_rows(family, params, fmap, em):
    """Tables of market em on other rows than the trade market's (params[2]) meet them on their stamps, as
    the table library aligns operands: the call completes, and every value that compares the two markets
    holds the union of their stamps and is missing at each stamp one of them lacks (em's first row; every
    stamp, when em's are a second later)."""
    short = feature.FeatureCalculator.get_exchange_market_short_name
    shorts = {short(params[2]), short(em)}
    for change in (lambda t: t.iloc[1:], lambda t: t.set_axis(t.index + 10**9, axis=0)):
        target = {k: (change(t) if k.startswith(f"{em}.") else t) for k, t in fmap.items()}
        out = method(feature.PYFeatureCalculator(), family)(dict(target), *params)
        rows, em_rows = target[f"{params[2]}.price"].index, target[f"{em}.price"].index
        both = [k for k in out if "|" in k and shorts <= set(k.split("|")[-1].split("-"))]
        assert both
        for k in both:
            assert out[k].index.equals(rows.union(em_rows)), k
            assert out[k].reindex(rows.symmetric_difference(em_rows)).isna().all().all(), k


# (merge step, signal time or window, offset of the first row inside a merged bar)
VALUE_CASES = [(1, 300, 0), (1, 25, 0), (3, 300, 0), (3, 310, 1), (4, 200, 2), (4, 120, 3), (3, 20, 0)]
# (merge step, signal time or window, day offset, seconds into the day)
LOOK_BACK_CASES = [(1, 300, 0, 10), (3, 300, 0, 10), (6, 300, 0, 10), (3, 300, 0, 0), (7, 700, 1, 20),
                   (3, 20, 0, 10), (2, 120, -1, 10)]


def family_tests(families, seed, markets=(TRADE, REF_SWAP, REF_SPOT), more_requests=None, rtol=None,
                 look_back_cases=LOOK_BACK_CASES):
    """The tests every table of families shares, for a test module to take into its namespace
    (`globals().update(family_tests(FAMILIES, seed=...))`): the module-scoped `fmap` fixture, and
    test_keys_read_order_and_failure_points, test_dispatch_keys_agree, test_values_match_reference and
    test_look_back_values.

    `families` maps a family to (reference module, parameters for (merge step, window[, market]),
    inputs in read order, market positions). With `markets`, the parameters take a market: the first
    for the single-request tests, one each for the dispatch request's three parameter sets; without,
    they take none. `more_requests` adds parameter sets to the dispatch request, `rtol` gives a
    family its own tolerance against the transcription, and `seed` makes the shifted maps."""
    em = (markets[0],) if markets else ()
    dispatch_markets = [(market,) for market in markets] if markets else [()] * 3
    shifted_map = shifted_maps(seed)

    @pytest.fixture(scope="module")
    def fmap():
        return make_map()

    @pytest.mark.parametrize("family", families)
    def test_keys_read_order_and_failure_points(engine, fmap, family):
        ref, params_of, inputs, market_at = families[family]
        check_forms(family, params_of(3, 300, *em), fmap, ref, input_keys(inputs, 3, *em), market_at)

    def test_dispatch_keys_agree(engine, fmap):
        at = dispatch_markets
        request = {family: [list(p(3, 300, *at[0])), list(p(1, 65, *at[1])), list(p(4, 200, *at[2]))]
                   for family, (_, p, _, _) in families.items()}
        for family, more in (more_requests or {}).items():
            request[family].extend(more)
        check_dispatch_keys(request, fmap)

    @pytest.mark.parametrize("family", families)
    @pytest.mark.parametrize("m, w, offset", VALUE_CASES)
    def test_values_match_reference(family, m, w, offset):
        ref, params_of, _, _ = families[family]
        check_values(family, params_of(m, w, *em), shifted_map(offset), ref, (rtol or {}).get(family, 1e-11))

    @pytest.mark.parametrize("family", families)
    @pytest.mark.parametrize("m, w, day_offset, seconds", look_back_cases)
    def test_look_back_values(family, m, w, day_offset, seconds):
        ref, params_of, _, _ = families[family]
        check_look_back(family, params_of(m, w, *em), ref, day_offset, seconds)

    return {"fmap": fmap, "test_keys_read_order_and_failure_points": test_keys_read_order_and_failure_points,
            "test_dispatch_keys_agree": test_dispatch_keys_agree,
            "test_values_match_reference": test_values_match_reference,
            "test_look_back_values": test_look_back_values}
