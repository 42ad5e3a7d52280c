"""Every field of a model directory's record is checked where the record is read: a field of another kind, a
text without a UTF-8 form or a name that would not stay one folder of the directory is refused, naming the
record's path, the field and what it holds. What the summary and the export write always reads back."""

import contextlib
import io
import json
import os
import re
import shutil

import numpy as np
import pytest

from driver_tables import train_and_store
from evaluation_records import make_record
from parvane._ext import model

RECORD = "parvane_record.json"


@pytest.fixture(autouse=True)
def no_figures(monkeypatch):
    """The figures are drawn by their own tests; here they would only cost time."""
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """One summary's directory (one label column, the symbols BTC and ETH), copied by each test that edits it."""
    out = tmp_path_factory.mktemp("written")
    model.ModelEvaluator.save_plots, saved = (lambda self, record: None), model.ModelEvaluator.save_plots
    try:
        model.summarize_and_save_results(str(out), "m", make_record())
    finally:
        model.ModelEvaluator.save_plots = saved
    return out / "m"


def record_of(root):
    with open(os.path.join(root, RECORD)) as fh:
        return json.load(fh)


ENTRY = {"size": 1, "crc32": "0000000a"}

# (field as the error names it, the record's fields replaced, the value named at fault)
SIZE_TRUE = {"size": True, "crc32": "0000000a"}
BAD = {
    "a list of another kind": ('["num_iterations"]', {"num_iterations": "5"}, "5"),
    "true as a signal index": ('["signal_idxs"][0]', {"signal_idxs": [True]}, True),
    "a nested list": ('["ret_cols"][0]', {"ret_cols": [["ret-60"]]}, ["ret-60"]),
    "a number where a name is needed": ('["evaluated_symbols"][1]', {"evaluated_symbols": ["BTC", 7]}, 7),
    "a lone surrogate in a label column": ('["ret_cols"][0]', {"ret_cols": ["ret-\ud800"]}, "ret-\ud800"),
    "a lone surrogate in a feature column": ('["parameters"]["feature_cols"]["ret-60"][0]',
                                             {"parameters": {"feature_cols": {"ret-60": ["a\ud800"]}}}, "a\ud800"),
    "a symbol leading out": ('["evaluated_symbols"][0]', {"evaluated_symbols": ["../../x"]}, "../../x"),
    "a symbol cut at NUL": ('["evaluated_symbols"][0]', {"evaluated_symbols": ["BTC\x00x"]}, "BTC\x00x"),
    "a label column leading out": ('["ret_cols"][0]', {"ret_cols": [".."]}, ".."),
    "a file leading out": ('a key of ["files"]', {"files": {"results/../../x": SIZE_TRUE}}, "results/../../x"),
    "a size that is no byte count": ('["files"]["results/meta/init_score.json"]',
                                     {"files": {"results/meta/init_score.json": SIZE_TRUE}}, SIZE_TRUE),
}


@pytest.mark.parametrize("field, change, got", BAD.values(), ids=list(BAD))
def test_a_record_with_a_bad_field_is_refused_naming_the_file_and_the_field(written, tmp_path, field, change, got):
    root = tmp_path / "m"
    shutil.copytree(written, root)
    rec = dict(record_of(root), **change)
    with open(root / RECORD, "w") as fh:
        json.dump(rec, fh)   # a lone surrogate escaped, as the reader gives it back
    bad = re.escape(f"{root / RECORD}' is no run record this version can read ({field} must be ") + ".*" + \
        re.escape(f", got {got!r}): ")
    # the whole open and a narrowed one alike: never an index that lost the run's files, nor a KeyError later
    for selectors in ((), (60, 2, 0)):
        with pytest.raises(ValueError, match=bad):
            model.load_and_save_model_info(str(root), *selectors)


def test_records_the_store_writes_read_back(written, tmp_path):
    root = tmp_path / "m"
    shutil.copytree(written, root)
    # a script whose name is no UTF-8 text travels with the copy: its path stays as the file system gives it
    os.makedirs(root / "scripts")
    open(os.path.join(os.fsencode(root / "scripts"), b"run\xff.py"), "wb").write(b"print(1)\n")
    for i, selectors in enumerate([(), (60, np.int64(5), "0"), ("60", np.int64(2))]):
        out = tmp_path / f"e{i}"
        model.load_and_save_model_info(str(root), *selectors, output_dir=str(out))
        again = model.load_and_save_model_info(str(out))
        assert list(again.info_dict["results"]) == ["meta", "ret-60"]
        rec = record_of(out)
        assert sorted(rec["evaluated_symbols"]) == ["BTC", "ETH"] and "scripts/run\udcff.py" in rec["files"]
    assert rec["num_iterations"] == [2] and record_of(tmp_path / "e1")["num_iterations"] == [5]


def test_a_trained_runs_record_reads_back_and_so_does_its_export(tmp_path):
    with contextlib.redirect_stdout(io.StringIO()):
        root, _ = train_and_store(tmp_path, num_boost_round=3, num_iterations=[0, 2],
                                  training_sub_params={"num_threads": 1})
        rec = record_of(root)
        assert rec["parameters"]["feature_cols"] and rec["num_iterations"] == [0, 2]
        label = rec["ret_cols"][0]
        model.load_and_save_model_info(str(root), label[len("ret-"):], 2, output_dir=str(tmp_path / "e"))
        again = model.load_and_save_model_info(str(tmp_path / "e"))
    assert list(again.info_dict["results"]) == ["meta", label]
    assert record_of(tmp_path / "e")["parameters"]["feature_cols"] == {label: rec["parameters"]["feature_cols"][label]}


@pytest.mark.parametrize("symbol", ["../x", "..", "a/b", ""])
def test_a_summary_whose_record_would_not_read_back_is_refused_before_it_writes(tmp_path, symbol):
    with pytest.raises(ValueError, match=re.escape('model_evaluations["basic"]["evaluated_symbols"][1] must be one '
                                                   'folder name')):
        model.summarize_and_save_results(str(tmp_path / "out"), "m", make_record(symbols=("BTC", symbol)))
    assert os.listdir(tmp_path) == []


def test_an_export_whose_record_would_not_read_back_is_refused_before_it_writes(written, tmp_path):
    # a directory without a record, whose symbol folder was renamed in another encoding (Latin-1)
    root = tmp_path / "m"
    shutil.copytree(written, root)
    os.remove(root / RECORD)
    os.rename(os.fsencode(root / "results" / "ret-60" / "BTC"), os.fsencode(root / "results" / "ret-60") + b"/BT\xff")
    info = model.load_and_save_model_info(str(root))
    with pytest.raises(ValueError, match=re.escape("the record of its copy would not read back "
                                                   "([\"evaluated_symbols\"][") + ".*" + re.escape("got 'BT\\udcff')")):
        info.save_all(str(tmp_path / "e"))
    assert sorted(os.listdir(tmp_path)) == ["m"]

