"""Every family on one generated date: the table form, the expression form evaluated by the engine
stand-in and the look-back check run together through the feature stage, and the saved comparison finds
the two forms equal under every key."""

import json
import os
import sys

import numpy as np
import pandas as pd
import pytest

from parvane._ext import data, feature, tools

from family_checks import NO_SELECTION

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
from every_family import EVERY_FAMILY  # noqa: E402

REQUEST = EVERY_FAMILY


def test_every_family_is_requested():
    families = [n[len("add_"):-len("_look_back")] for n in vars(feature.LookBackCalculator)
                if n.startswith("add_") and n.endswith("_look_back")]
    assert sorted(REQUEST) == sorted(families)


def test_a_date_with_every_family_validates(engine, generated_date, tmp_path, capsys):
    date, fmap = generated_date
    request = REQUEST
    params = {"features": request, "selector": NO_SELECTION, "is_validating": True, "date": date}
    table_map, hqe_map, plan, issues = feature.add_features(fmap, {}, params)
    keys = [k for k in table_map if "|" in k]
    assert [k for k in hqe_map if "|" in k] == keys and [k for k, _ in plan.features] == keys
    assert issues == {} and plan.merge_steps == [3, 6, 30]
    lb = feature.LookBackCalculator(table_map["price"].index[0]).process_features({}, request, NO_SELECTION)
    assert list(lb) == keys

    full = data.transform_features_map_to_full_features_df(table_map)
    hqe_full = data.transform_features_map_to_full_features_df(hqe_map)
    (tmp_path / "run" / "results" / "meta").mkdir(parents=True)
    capsys.readouterr()
    feature.validate_and_save_features(str(tmp_path), "run", full, hqe_full, plan)
    assert capsys.readouterr().out == "save features comparison\nsave feature plan\n"
    comparison = json.loads((tmp_path / "run" / "results" / "meta" / "feature_comparison.json").read_text())
    assert sorted(comparison) == sorted(keys)
    for key, row in comparison.items():
        assert row["is_nan_same"] == 1.0, key
        assert table_map[key].notna().to_numpy().any(), key
        # corr of a nearly flat window magnifies last-bit differences of the two libraries' logarithms
        assert row["max_abs_diff"] < (1e-9 if "corr" in key else 1e-11) or row["max_rel_diff"] < 1e-9, key
    assert np.isclose(comparison["time|day_of_week"]["corr"], 1.0)


def test_the_stage_keeps_the_table_forms_values_from_its_start(generated_date):
    # The stage stores a feature's rows from its start on only; they are the
    # table form's own values, bit for bit, whatever the family's stages are.
    date, fmap = generated_date
    midnight = pd.Timestamp(date).value
    start, end = midnight + tools.Constants.DUMP_TIME_INTERVAL * 10**9, midnight + 86400 * 10**9
    params = {"features": REQUEST, "selector": NO_SELECTION, "is_validating": False, "date": date}
    staged = feature.add_features(fmap, {}, params)[0]
    calc = feature.PYFeatureCalculator()
    whole = calc.add_merged_interval_features({k: v.loc[:end] for k, v in fmap.items()}, [3, 6, 30])
    for family, seqs in REQUEST.items():
        for seq in seqs:
            whole = getattr(calc, f"add_{family}_features")(whole, *seq)
    keys = [k for k in staged if "|" in k]
    assert keys == [k for k in whole if "|" in k]
    for key in keys:
        expected = whole[key].loc[start:]
        assert staged[key].index.equals(expected.index) and staged[key].dtypes.equals(expected.dtypes), key
        np.testing.assert_array_equal(staged[key].to_numpy(), expected.to_numpy(), err_msg=key)
