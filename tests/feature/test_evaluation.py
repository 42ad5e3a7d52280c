"""How the table form evaluates a family: merged inputs built column by column
in the stage (infinities, overflowing sums and missing runs included), and the
layout checks of tables whose indexes share or do not share their labels."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature, tools
from support.reference import feature as ref

from feature_tables import DAY0, INTERVAL, REF_SPOT, REF_SWAP, TRADE, make_features_map

NO_SELECTION = {"method": "", "patterns": []}
RUN_DATE = pd.Timestamp(DAY0 + 86400, unit="s").strftime("%Y%m%d")
START = (DAY0 + 86400 + INTERVAL) * 10**9
END = (DAY0 + 2 * 86400) * 10**9
SUMS = ("bq", "sq", "bpq", "spq")


def spoiled_map(seed):
    """A three-day map whose bar sums hold infinities, sums that overflow and
    runs of missing values, and whose prices hold long missing runs."""
    rng = np.random.default_rng(seed)
    fmap = make_features_map(rng, n_days=3, symbols=("AAA", "BBB", "CCC"))
    for em in (TRADE, REF_SWAP, REF_SPOT):
        for raw in SUMS + ("open", "high", "low"):
            key = f"{em}.{raw}_{INTERVAL}s"
            values = fmap[key].to_numpy().copy()
            n = len(values)
            for j in range(values.shape[1]):
                for _ in range(40):
                    at = int(rng.integers(0, n - 20))
                    values[at:at + int(rng.integers(1, 15)), j] = np.nan
                if raw in SUMS:
                    for _ in range(6):
                        values[int(rng.integers(0, n)), j] = rng.choice([np.inf, -np.inf])
                    at = int(rng.integers(0, n - 2))
                    values[at:at + 2, j] = 1.5e308  # the bar's sum overflows
            fmap[key] = pd.DataFrame(values, index=fmap[key].index, columns=fmap[key].columns)
    return fmap


@pytest.mark.parametrize("seed", [0, 1])
def test_stage_builds_merged_inputs_as_the_reference(seed):
    fmap = spoiled_map(seed)
    request = {"ohlcv": [[3, 300, TRADE, REF_SWAP], [6, 120, TRADE, REF_SPOT], [1, 60, TRADE, REF_SPOT]],
               "volume": [[3, 90, TRADE, REF_SPOT], [6, 600, TRADE, REF_SWAP], [6, 60, TRADE]]}
    params = {"features": request, "selector": NO_SELECTION, "is_validating": False, "date": RUN_DATE}
    table_map = feature.add_features(fmap, {}, params)[0]
    cut = {k: v.loc[:END] for k, v in fmap.items()}
    merged = ref.add_merged_inputs(cut, [3, 6], tools.Constants.get_interval_features)
    expected = {}
    for fam, seqs in request.items():
        for seq in seqs:
            expected.update(ref.FAMILIES[fam](merged, *seq))
    assert [k for k in table_map if "|" in k] == list(expected)
    for key, table in expected.items():
        np.testing.assert_allclose(table_map[key].to_numpy(), table.loc[START:].to_numpy(), rtol=1e-12,
                                   atol=1e-15, equal_nan=True)


@pytest.mark.parametrize("family", ["ohlcv", "volume"])
def test_stage_equals_the_family_on_built_inputs(family):
    # The stage builds its merged inputs column by column; a plain map gets
    # them as whole tables first. Both give the same values.
    fmap = spoiled_map(2)
    args = [3, 300, TRADE, REF_SWAP]
    params = {"features": {family: [args]}, "selector": NO_SELECTION, "is_validating": False, "date": RUN_DATE}
    staged = feature.add_features(fmap, {}, params)[0]
    calc = feature.PYFeatureCalculator()
    plain = calc.add_merged_interval_features({k: v.loc[:END] for k, v in fmap.items()}, [3])
    direct = getattr(calc, f"add_{family}_features")(plain, *args)
    keys = [k for k in staged if "|" in k]
    assert keys
    for key in keys:
        np.testing.assert_array_equal(staged[key].to_numpy(), direct[key].loc[START:].to_numpy())


def with_index(table, index):
    return pd.DataFrame(table.to_numpy(), index=index, columns=table.columns)


@pytest.mark.parametrize("family", ["ohlcv", "volume"])
def test_equal_index_in_another_buffer_is_accepted(family):
    fmap = make_features_map(np.random.default_rng(7), n_days=1, symbols=("AAA", "BBB"))
    fmap = feature.PYFeatureCalculator().add_merged_interval_features(fmap, [3])
    method = getattr(feature.PYFeatureCalculator(), f"add_{family}_features")
    expected = method(dict(fmap), 3, 300, TRADE, REF_SWAP)
    target = dict(fmap)
    key = f"{TRADE}.bpq_30s"
    target[key] = with_index(fmap[key], pd.Index(fmap[key].index.to_numpy().copy(), name="ts"))
    out = method(target, 3, 300, TRADE, REF_SWAP)
    for k in [k for k in expected if "|" in k]:
        pd.testing.assert_frame_equal(out[k], expected[k])


# A table on other stamps meets the others on its stamps, as the table library aligns operands: rows in
# another order are taken by stamp (the values of the table sorted), and stamps no other table has make the
# values that read it missing everywhere (no stamp has both).
@pytest.mark.parametrize("family, reading", [("ohlcv", ["vwap"]), ("volume", ["imbalance", "ref_trade_ratio"])])
def test_other_index_meets_on_stamps(family, reading):
    fmap = make_features_map(np.random.default_rng(8), n_days=1, symbols=("AAA", "BBB"))
    fmap = feature.PYFeatureCalculator().add_merged_interval_features(fmap, [3])
    method = getattr(feature.PYFeatureCalculator(), f"add_{family}_features")
    key = f"{TRADE}.spq_30s"  # read after the table that fixes the layout
    target = dict(fmap, **{key: with_index(fmap[key], fmap[key].index[::-1])})
    out = method(dict(target), 3, 300, TRADE, REF_SWAP)
    expected = method(dict(target, **{key: target[key].sort_index()}), 3, 300, TRADE, REF_SWAP)
    for k in [k for k in expected if "|" in k]:
        pd.testing.assert_frame_equal(out[k], expected[k], check_exact=True)

    shifted = with_index(fmap[key], fmap[key].index + 10**9)
    out = method(dict(fmap, **{key: shifted}), 3, 300, TRADE, REF_SWAP)
    written = [k for k in out if k.startswith(family + "|") and k.split("|")[1] in reading]
    assert written
    for k in written:
        assert out[k].isna().all().all(), k
        assert out[k].index.isin(shifted.index).any(), k
