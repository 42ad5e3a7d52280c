"""A reuse of a stored model directory without the record of its run takes each label column's feature columns
from the model text's own feature names, matched by name with the stored statistics: the statistics' key order
never changes a prediction, and statistics that name other features are refused naming the file."""

import json
import os
import shutil

import pandas as pd
import pytest

from driver_tables import full_features_table, model_params, train_and_store
from parvane._ext import model


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    return train_and_store(tmp_path_factory.mktemp("stored"), num_boost_round=3, num_iterations=[0, 2],
                      X_scaler_sub_params={"name": "tanh"}, training_sub_params={"num_threads": 1})[0]


def without_record(stored, copy, edit=None):
    """A copy of the stored model as an older directory copied file by file would be: no record of its run."""
    shutil.copytree(stored, copy)
    os.remove(copy / "parvane_record.json")
    if edit:
        path = copy / "results" / "meta" / "full_features_stats.json"
        stats = json.loads(path.read_text())
        for lc in stats:
            edit(stats[lc]["stats"])
        path.write_text(json.dumps(stats))
    return copy


def predictions(directory, capsys):
    df = full_features_table()
    model.run_model("unused", "again", False, df,
                    model_params(existing_model_dir=str(directory), sample_split_date=None, num_iterations=[0, 2],
                                 X_scaler_sub_params={"name": "tanh"}))
    capsys.readouterr()
    return df[[c for c in df.columns if c.startswith("y_pred_")]]


def reversed_features(stats):
    stats["feature"] = dict(reversed(list(stats["feature"].items())))


def sorted_descending(stats):
    stats["feature"] = dict(sorted(stats["feature"].items(), reverse=True))


def renamed_feature(stats):
    stats["feature"]["a|f9|1-BiSw"] = stats["feature"].pop("a|f1|1-BiSw")


def missing_feature(stats):
    del stats["feature"]["a|f0|1-BiSw"]


@pytest.mark.parametrize("edit", [reversed_features, sorted_descending])
def test_the_statistics_key_order_changes_no_prediction(stored, tmp_path, capsys, edit):
    plain = predictions(without_record(stored, tmp_path / "plain"), capsys)
    edited = predictions(without_record(stored, tmp_path / "edited", edit), capsys)
    assert plain.shape[1] == 4 and plain.notna().any().all()
    pd.testing.assert_frame_equal(edited, plain, check_exact=True)


@pytest.mark.parametrize("edit, only_stats, only_model", [
    (renamed_feature, "[a|f9|1-BiSw]", "[a|f1|1-BiSw]"),
    (missing_feature, "[]", "[a|f0|1-BiSw]"),
])
def test_statistics_naming_other_features_are_refused_naming_the_file(stored, tmp_path, capsys, edit, only_stats,
                                                                       only_model):
    copy = without_record(stored, tmp_path / "copy", edit)
    with pytest.raises(ValueError) as err:
        predictions(copy, capsys)
    text = str(err.value)
    assert text.startswith(f"{copy}/results/meta/full_features_stats.json: the feature statistics of ret-60 do not "
                           f"name the 3 feature columns its stored model text '{copy}/results/ret-60/overall/boosters/"
                           "raw_model_ni0.txt' was trained on")
    assert f"only the statistics name {only_stats}, only the model {only_model}" in text
    assert "load ret-60 model" not in capsys.readouterr().out
