"""A model directory among other writers: a file replaced by rename while a reuse or an export reads it (the
call uses the recorded bytes or refuses, never another text), the caller's own meta files written again at any
time (the record never claims them), and an export aimed at another run's directory (refused, untouched) or a
summary written over an earlier run (allowed, with one warning)."""

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import warnings

import pytest

from driver_tables import DATES, full_features_table, model_params, train_and_store
from evaluation_records import make_record
from parvane._ext import model, tools
from test_export_safety import snapshot

RECORD = "parvane_record.json"


@pytest.fixture(autouse=True)
def no_figures(monkeypatch):
    """Summaries without figures: they take seconds and play no part here."""
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A short run (two label columns, counts 0 and 2) and its model directory."""
    with contextlib.redirect_stdout(io.StringIO()):
        return train_and_store(tmp_path_factory.mktemp("trained"), num_boost_round=3, num_iterations=[0, 2],
                               training_sub_params={"num_threads": 1})


def record_of(root):
    return json.loads((root / RECORD).read_text())


# ---- a file replaced while it is read ------------------------------------------------------------

SWAPPER = textwrap.dedent("""
    import os, sys, time
    path, other, stop = sys.argv[1:4]
    with open(path, "rb") as fh:
        recorded = fh.read()
    with open(other, "rb") as fh:
        replacement = fh.read()
    tmp = os.path.join(os.path.dirname(path), ".swap")
    deadline = time.monotonic() + 20   # bounded even if the test never says stop
    while not os.path.exists(stop) and time.monotonic() < deadline:
        for content in (replacement, recorded):
            with open(tmp, "wb") as fh:
                fh.write(content)
            os.replace(tmp, path)
    with open(tmp, "wb") as fh:
        fh.write(recorded)
    os.replace(tmp, path)
""")


@contextlib.contextmanager
def swapping(path, other, tmp_path):
    """Another process replacing `path` by rename, over and over, with the bytes of `other` and its own."""
    stop = tmp_path / "stop"
    proc = subprocess.Popen([sys.executable, "-c", SWAPPER, str(path), str(other), str(stop)])
    try:
        yield
    finally:
        stop.touch()
        proc.wait(timeout=30)


REFUSED = r"not the file its run wrote|changed while the reuse read it"


def test_a_reuse_predicts_with_the_recorded_text_or_refuses(trained, tmp_path, constants):
    constants.DATES = list(DATES)
    stored = tmp_path / "stored"
    shutil.copytree(trained[0], stored, symlinks=True)
    rel = "results/ret-60/overall/boosters/raw_model_ni0.txt"
    # another model's whole text, over the same features
    other = stored / "results/ret-300/overall/boosters/raw_model_ni0.txt"
    recorded = trained[1]["details"]["ret-60"]["raw_model"].model_to_string()
    params = model_params(existing_model_dir=str(stored), sample_split_date=None, num_iterations=[0, 2])
    with swapping(stored / rel, other, tmp_path), contextlib.redirect_stdout(io.StringIO()):
        for _ in range(12):
            try:
                again = model.run_model("unused", "again", False, full_features_table(), params)
            except ValueError as e:
                assert re.search(REFUSED, str(e)), e
                continue
            assert again["details"]["ret-60"]["raw_model"].model_to_string() == recorded


@pytest.mark.parametrize("rel, other", [
    ("results/ret-60/overall/boosters/model_ni2.txt", "results/ret-300/overall/boosters/model_ni2.txt"),
    ("results/ret-60/overall/boosters/raw_model_ni0.txt", "results/ret-300/overall/boosters/raw_model_ni0.txt"),
    ("results/meta/full_features_stats.json", "results/meta/init_score.json"),
])
def test_an_export_copies_the_recorded_bytes_or_refuses(trained, tmp_path, rel, other):
    stored = tmp_path / "stored"
    shutil.copytree(trained[0], stored, symlinks=True)
    recorded = (stored / rel).read_bytes()
    with swapping(stored / rel, stored / other, tmp_path), contextlib.redirect_stdout(io.StringIO()):
        for n in range(15):
            out = tmp_path / f"out{n}"
            try:
                model.load_and_save_model_info(str(stored), output_dir=str(out))
            except ValueError as e:
                assert "not the file its run wrote" in str(e), e
                assert not out.exists()
                continue
            copied = (out / rel).read_bytes()
            if rel.endswith(".json"):   # written again from what was read
                assert json.loads(copied) == json.loads(recorded)
            else:
                assert copied == recorded
            # and the copy's record vouches for what the copy holds
            model.load_and_save_model_info(str(out), output_dir=str(tmp_path / f"again{n}"))


def test_an_export_copies_through_a_replaced_save_data(trained, tmp_path, monkeypatch):
    """The checked bytes are written in place of the system's own "copy" only: a writer the caller put in
    place receives every copy, the model texts included, with the stored file's path."""
    calls = []
    own = tools.save_data

    def save_data(data, content, dtype, save_path, ni=-1):
        if dtype == "copy" and data is not None:
            calls.append(os.path.relpath(str(data), trained[0]))
        return own(data, content, dtype, save_path, ni)

    monkeypatch.setattr(tools, "save_data", save_data)
    out = tmp_path / "out"
    with contextlib.redirect_stdout(io.StringIO()):
        model.load_and_save_model_info(str(trained[0]), output_dir=str(out))
    assert {"results/ret-60/overall/boosters/model_ni2.txt", "results/ret-300/overall/boosters/raw_model_ni0.txt",
            "results/ret-300/BBBUSDT/boosters/model_ni2.txt"} <= set(calls)
    assert (out / "results/ret-60/overall/boosters/model_ni2.txt").read_bytes() == \
        (trained[0] / "results/ret-60/overall/boosters/model_ni2.txt").read_bytes()


# ---- the caller's own meta files -----------------------------------------------------------------

def resave(root, issues):
    tools.save_data_issues_and_task_runs(str(root.parent), root.name, issues, {"20240101": "done"})


@pytest.mark.parametrize("when", ["during the summary", "in an older record"])
def test_the_dataset_half_may_be_saved_again_after_a_summary(tmp_path, monkeypatch, when):
    root = tmp_path / "m"
    resave(root, {"first": ["a"]})
    if when == "during the summary":   # another process saving them while the summary writes
        save_meta = model.ModelEvaluator.save_meta
        monkeypatch.setattr(model.ModelEvaluator, "save_meta",
                            lambda self, record: (save_meta(self, record), resave(root, {"during": ["b"]})))
    with contextlib.redirect_stdout(io.StringIO()):
        model.summarize_and_save_results(str(tmp_path), "m", make_record(num_iterations=(2,)))
    rec = record_of(root)
    assert not {"results/meta/data_issues.json", "results/meta/task_runs.json"} & set(rec["files"])
    if when == "in an older record":   # a version that claimed them
        for name in ("data_issues.json", "task_runs.json"):
            data = (root / "results/meta" / name).read_bytes()
            rec["files"][f"results/meta/{name}"] = {"size": len(data), "crc32": "00000000"}
        (root / RECORD).write_text(json.dumps(rec))
    resave(root, {"later": ["c"]})
    with contextlib.redirect_stdout(io.StringIO()):
        model.load_and_save_model_info(str(root), output_dir=str(tmp_path / "e"))
    assert json.loads((tmp_path / "e/results/meta/data_issues.json").read_text()) == {"later": ["c"]}
    assert "results/meta/data_issues.json" not in record_of(tmp_path / "e")["files"]


def test_the_record_of_a_summary_claims_only_what_it_wrote(tmp_path, monkeypatch):
    root = tmp_path / "m"
    save_meta = model.ModelEvaluator.save_meta

    def with_neighbours(self, record):
        save_meta(self, record)
        (root / "results/meta/notes.json").write_text("{}")
        (root / "results/ret-999").mkdir()
        (root / "results/ret-999/stray.txt").write_text("x")
    monkeypatch.setattr(model.ModelEvaluator, "save_meta", with_neighbours)
    with contextlib.redirect_stdout(io.StringIO()):
        model.summarize_and_save_results(str(tmp_path), "m", make_record(num_iterations=(2,)))
    files = set(record_of(root)["files"])
    assert "results/meta/init_score.json" in files
    assert "results/ret-60/overall/boosters/raw_model_ni2.txt" in files
    assert not {"results/meta/notes.json", "results/ret-999/stray.txt"} & files


# ---- another run's directory ---------------------------------------------------------------------

@pytest.fixture
def two_runs(tmp_path):
    """Two model directories of different runs, each exported once."""
    with contextlib.redirect_stdout(io.StringIO()):
        model.summarize_and_save_results(str(tmp_path), "a", make_record(num_iterations=(2,)))
        model.summarize_and_save_results(str(tmp_path), "b", make_record(symbols=("BTC",), num_iterations=(3,)))
        model.load_and_save_model_info(str(tmp_path / "a"), output_dir=str(tmp_path / "ea"))
        model.load_and_save_model_info(str(tmp_path / "b"), output_dir=str(tmp_path / "eb"))
    return tmp_path


@pytest.mark.parametrize("source, target, holds", [
    ("a", "b", "the model directory of a run written by summarize_and_save_results"),
    ("a", "eb", "an export of '{root}/b'"),
    ("ea", "eb", "an export of '{root}/b'"),
    ("ea", "a", "the model directory of a run written by summarize_and_save_results"),
])
def test_an_export_over_another_runs_directory_is_refused_and_leaves_it(two_runs, source, target, holds):
    before = snapshot(two_runs / target)
    with pytest.raises(ValueError) as err:
        model.load_and_save_model_info(str(two_runs / source), output_dir=str(two_runs / target))
    text = str(err.value)
    assert text.startswith(f"cannot export the model directory '{two_runs / source}' into '{two_runs / target}': "
                           f"it holds {holds.format(root=two_runs)}"), text
    assert f"'{two_runs / target / RECORD}'" in text
    assert snapshot(two_runs / target) == before


@pytest.mark.parametrize("relative", [False, True])
def test_an_export_repeated_from_the_same_source_is_written(two_runs, monkeypatch, relative):
    monkeypatch.chdir(two_runs)
    source = "a" if relative else str(two_runs / "a")
    with contextlib.redirect_stdout(io.StringIO()):
        model.load_and_save_model_info(source, pred_horizon=60, output_dir=str(two_runs / "ea"))
    assert record_of(two_runs / "ea")["ret_cols"] == ["ret-60"]
    assert record_of(two_runs / "ea")["source"] == str(two_runs / "a")


@pytest.mark.parametrize("first, second, left", [
    (None, {"num_iterations": (2,)}, None),                                   # a new directory: no word
    ({"num_iterations": (2,)}, {"num_iterations": (2,)}, 0),                  # every file written again
    ({"num_iterations": (2,)}, {"symbols": ("BTC",), "num_iterations": (2,)}, 2),   # ETH's models stay
])
def test_a_summary_over_an_earlier_run_says_so_once(tmp_path, first, second, left):
    root = tmp_path / "m"
    with contextlib.redirect_stdout(io.StringIO()):
        if first is not None:
            model.summarize_and_save_results(str(tmp_path), "m", make_record(**first))
        resave(root, {"issues": ["x"]})   # the caller's own files are no earlier run's
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.summarize_and_save_results(str(tmp_path), "m", make_record(**second))
    said = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if left is None:
        assert said == []
        return
    assert len(said) == 1, said
    assert said[0].startswith(f"summarize_and_save_results wrote over the model directory '{root}', which held an "
                              f"earlier run: {left} file")
    listed = set(record_of(root)["files"])
    remaining = {os.path.relpath(os.path.join(d, n), root) for d, _, ns in os.walk(root / "results") for n in ns}
    remaining -= listed | {"results/meta/data_issues.json", "results/meta/task_runs.json"}
    assert len(remaining) == left
