"""Reopening a model directory: the loaded index travels whole (pickle, deep and shallow copies, another
interpreter), and a folder whose write stopped before any result is named as such."""

import copy
import fcntl
import os
import pickle
import shutil
import subprocess
import sys

import pytest

from parvane._ext import model
from test_info import make_model_dir


def in_fresh_interpreter(payload):
    """The object `payload` pickles, loaded by another interpreter and pickled back from there."""
    code = "import pickle, sys; sys.stdout.buffer.write(pickle.dumps(pickle.loads(sys.stdin.buffer.read())))"
    done = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, check=True)
    return pickle.loads(done.stdout)


COPIES = {
    "pickle": lambda o: pickle.loads(pickle.dumps(o)),
    "pickle, protocol 4": lambda o: pickle.loads(pickle.dumps(o, protocol=4)),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
    "another interpreter": lambda o: in_fresh_interpreter(pickle.dumps(o)),
}


@pytest.mark.parametrize("how", COPIES)
def test_a_loaded_model_info_copies_whole(tmp_path, how):
    info = model.load_and_save_model_info(make_model_dir(tmp_path / "m"), 60, 10)
    again = COPIES[how](info)
    assert type(again) is model.ModelInfo and again is not info
    assert repr(vars(again)) == repr(vars(info))   # repr: the stored NaN limits compare equal
    again.save_all(str(tmp_path / "out"))          # and it still works
    assert os.path.isfile(tmp_path / "out/results/ret-60/overall/boosters/model_ni10.txt")


@pytest.mark.parametrize("how", COPIES)
def test_a_copy_carries_the_loaded_index_as_it_is_without_its_directory(tmp_path, how, monkeypatch):
    info = model.load_and_save_model_info(make_model_dir(tmp_path / "m"), 60)
    info.info_dict["results"].pop("meta")   # changed since the load
    before = repr(vars(info))
    shutil.rmtree(tmp_path / "m")
    monkeypatch.setattr(model, "ModelInfo", type("Replaced", (model.ModelInfo,), {}))
    again = COPIES[how](info)
    assert type(again) is type(info) and repr(vars(again)) == before


@pytest.mark.parametrize("writer_at_work, words", [
    (False, "was being written when its write stopped, before any result: it holds the writers' lock "
            "'.parvane_lock' but no results"),
    (True, "is being written now: its writer holds the lock '.parvane_lock'"),
])
def test_a_folder_holding_only_the_writers_lock_is_named_as_an_unfinished_write(tmp_path, writer_at_work, words):
    folder = tmp_path / "out"   # as an export or a summary killed once it held the lock leaves it
    folder.mkdir()
    (folder / ".parvane_lock").write_text("4242\n")
    with open(folder / ".parvane_lock") as lock:
        if writer_at_work:
            fcntl.flock(lock, fcntl.LOCK_EX)
        with pytest.raises(FileNotFoundError) as err:
            model.load_and_save_model_info(str(folder), output_dir=str(tmp_path / "copy"))
    assert f"the model directory '{folder}' {words}" in str(err.value)
    assert err.value.filename == f"{folder}/results"
    assert not (tmp_path / "copy").exists()
