"""Stored model directories that are damaged or placed awkwardly: a cut, empty
or garbage model text is a ValueError naming the file (reuse and export),
never an abort; an export into or around its own source is refused before
anything is written; links in the target are replaced, never followed; the
source's scripts are copied as a snapshot (links followed, loops and special
files skipped); a failed export leaves nothing behind."""

import contextlib
import io
import json
import os
import re
import shutil

import pytest

from driver_tables import DATES, full_features_table, model_params, train_and_store
from parvane._ext import model
from test_info import files_under, make_model_dir


def snapshot(root):
    """Every entry under root: files with their bytes, links with their targets, folders."""
    out = {}
    for dirpath, dirnames, names in os.walk(root):
        for n in dirnames + names:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                with open(p, "rb") as fh:
                    out[rel] = ("file", fh.read())
    return out


DAMAGES = {
    "empty": lambda text: "",
    "cut in half": lambda text: text[: len(text) // 2],
    "cut in the last tree": lambda text: text[: text.index("end of trees") - 5],
    "garbage": lambda text: "\x00\x01garbage" * 100,
    "an infinite leaf": lambda text: re.sub(r"^leaf_value=\S+", "leaf_value=1e999", text, count=1, flags=re.M),
}


# ---- reuse of a stored model ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A model directory written by a training run."""
    with contextlib.redirect_stdout(io.StringIO()):
        return train_and_store(tmp_path_factory.mktemp("stored"), num_iterations=[3])[0]


@pytest.mark.parametrize("recorded", [True, False], ids=["recorded", "no record"])
@pytest.mark.parametrize("damage", list(DAMAGES))
@pytest.mark.parametrize("name", ["raw_model.txt", "model.txt"])
def test_reuse_of_a_damaged_model_text_is_a_value_error_naming_it(stored, tmp_path, constants, damage, name,
                                                                  recorded):
    constants.DATES = list(DATES)
    md = tmp_path / "m"
    shutil.copytree(stored, md)
    if not recorded:
        os.remove(md / "parvane_record.json")
    path = md / "results" / "ret-60" / "overall" / "boosters" / name
    path.write_text(DAMAGES[damage](path.read_text()))
    params = model_params(existing_model_dir=str(md), sample_split_date=None, num_iterations=[3])
    # the record's test of a text comes first, as in an export; without a record the text's own check names it
    said = "is not the file its run wrote" if recorded else "is no complete LightGBM model text: "
    with pytest.raises(ValueError, match=f"^'{path}' {said}"):
        with contextlib.redirect_stdout(io.StringIO()):
            model.run_model(str(tmp_path / "again"), "m", False, full_features_table(), params)


def test_a_reuse_without_a_record_or_whole_raw_model_names_the_file_and_column(stored, tmp_path, constants):
    constants.DATES = list(DATES)
    md = tmp_path / "m"
    shutil.copytree(stored, md)
    os.remove(md / "parvane_record.json")
    boosters = md / "results" / "ret-60" / "overall" / "boosters"
    for name in ("raw_model.txt", "raw_model_ni0.txt"):
        if (boosters / name).exists():
            os.remove(boosters / name)
    params = model_params(existing_model_dir=str(md), sample_split_date=None, num_iterations=[3])
    with pytest.raises(ValueError, match=re.escape(
            f"cannot reuse the stored model '{md}' (existing_model_dir): '{boosters}/raw_model.txt' is missing "
            "(and so is raw_model_ni0.txt): the whole raw model of ret-60")):
        with contextlib.redirect_stdout(io.StringIO()):
            model.run_model(str(tmp_path / "again"), "m", False, full_features_table(), params)


# ---- refusals ------------------------------------------------------------------------------------

@pytest.fixture
def source(tmp_path):
    return make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=("BTC",), counts=(10,), signals=(0,))


@pytest.mark.parametrize("where, reason", [
    ("m", "the output folder is the model directory"),
    ("m/", "the output folder is the model directory"),
    ("x/../m", "the output folder is the model directory"),
    ("link_to_m", "the output folder is the model directory"),
    ("m/results/x", "the output folder lies inside the model directory"),
    ("m/scripts/x", "the output folder lies inside the model directory"),
    ("link_to_m/new", "the output folder lies inside the model directory"),
    (".", "the model directory lies inside the output folder"),
])
def test_an_export_into_or_around_its_source_is_refused_before_writing(tmp_path, source, where, reason):
    (tmp_path / "x").mkdir()
    (tmp_path / "link_to_m").symlink_to(source)
    before = snapshot(tmp_path)
    output_dir = str(tmp_path) + "/" + where
    with pytest.raises(ValueError, match=f"^cannot export the model directory '{source}' into '.*': {reason}(\n|$)"):
        model.load_and_save_model_info(source, output_dir=output_dir)
    assert snapshot(tmp_path) == before


# ---- links and special files ---------------------------------------------------------------------

def test_links_in_the_target_are_replaced_not_written_through(tmp_path, source):
    out = tmp_path / "out"
    model.load_and_save_model_info(source, output_dir=str(out))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "init_score.json").write_text("keep")
    meta = out / "results" / "meta"
    (meta / "init_score.json").unlink()
    (meta / "init_score.json").symlink_to(outside / "init_score.json")
    (out / "scripts").rename(tmp_path / "old_scripts")
    (out / "scripts").symlink_to(outside)
    model.load_and_save_model_info(source, output_dir=str(out))
    assert snapshot(outside) == {"init_score.json": ("file", b"keep")}
    assert not (meta / "init_score.json").is_symlink()
    assert json.loads((meta / "init_score.json").read_text()) == \
        json.loads((tmp_path / "m" / "results" / "meta" / "init_score.json").read_text())
    assert not (out / "scripts").is_symlink() and (out / "scripts" / "run.py").read_text() == "print('hi')\n"


def test_the_scripts_are_copied_as_a_snapshot_skipping_loops_and_special_files(tmp_path, source, capsys):
    scripts = tmp_path / "m" / "scripts"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("outside")
    (scripts / "shared").symlink_to(outside)
    (scripts / "secret.txt").symlink_to(outside / "secret.txt")
    (scripts / "up").symlink_to("..")
    (scripts / "here").symlink_to(".")
    (scripts / "dangling").symlink_to("nowhere")
    (scripts / "zero").symlink_to("/dev/zero")
    os.mkfifo(scripts / "pipe")
    out = tmp_path / "out"
    model.load_and_save_model_info(source, output_dir=str(out))
    assert sorted(capsys.readouterr().out.splitlines()) == sorted(f"skip {source}/scripts/{name}: {why}" for name, why in [
        ("pipe", "not a regular file, folder or symbolic link"),
        ("up", f"a link to '{source}', which is or holds the tree being copied (a loop)"),
        ("here", f"a link to '{source}/scripts', which is or holds the tree being copied (a loop)"),
        ("dangling", "a link to 'nowhere', which does not exist"),
        ("zero", "a link to a file that is not a regular file or folder (a character device)"),
    ])
    copied = snapshot(out / "scripts")
    assert copied == {"run.py": ("file", b"print('hi')\n"), "conf": ("dir",),
                      "conf/params.json": copied["conf/params.json"], "shared": ("dir",),
                      "shared/secret.txt": ("file", b"outside"), "secret.txt": ("file", b"outside")}


@pytest.mark.parametrize("make, what", [
    (lambda p: p.write_text("not a folder"), "a file"),
    (lambda p: p.symlink_to("/dev/zero"), "a link to a character device"),
    (lambda p: p.symlink_to("nowhere"), "a dangling link"),
])
def test_a_scripts_entry_that_is_no_folder_is_named_and_left_out(tmp_path, source, capsys, make, what):
    scripts = tmp_path / "m" / "scripts"
    shutil.rmtree(scripts)
    make(scripts)
    out = tmp_path / "out"
    model.load_and_save_model_info(source, output_dir=str(out))
    assert capsys.readouterr().out.splitlines() == [f"ignored in '{source}': scripts is not a folder (it is {what})"]
    assert not (out / "scripts").exists()


# ---- failed exports ------------------------------------------------------------------------------

def visible(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_damaged_model_text_fails_the_export_and_it_leaves_nothing(tmp_path, source, damage):
    path = tmp_path / "m" / "results" / "ret-60" / "BTC" / "boosters" / "model_ni10.txt"
    path.write_text(DAMAGES[damage](path.read_text()))
    out = tmp_path / "new" / "deeper" / "out"
    with pytest.raises(ValueError, match=f"^'{path}' is no complete LightGBM model text: "):
        model.load_and_save_model_info(source, output_dir=str(out))
    assert visible(tmp_path) == ["m"]  # not even the folders above the output folder


def test_a_model_text_beyond_the_size_bound_is_refused_unread(tmp_path, source):
    path = tmp_path / "m" / "results" / "ret-60" / "BTC" / "boosters" / "model_ni10.txt"
    os.truncate(path, (4 << 30) + 1)  # sparse: nothing of it is stored, and nothing may be read
    with pytest.raises(ValueError, match=f"^'{path}' holds more than the 4294967296 bytes a model text may have(\n|$)"):
        model.load_and_save_model_info(source, output_dir=str(tmp_path / "out"))


def test_a_failed_export_into_an_existing_copy_changes_nothing(tmp_path, source):
    out = tmp_path / "out"
    model.load_and_save_model_info(source, output_dir=str(out))
    before = snapshot(tmp_path)
    changed = ["m/scripts/run.py", "m/results/ret-60/BTC/boosters/model_ni10.txt"]
    (tmp_path / changed[0]).write_text("changed")
    (tmp_path / changed[1]).write_text("tree\n")  # the last thing the export copies
    with pytest.raises(ValueError, match="model_ni10.txt"):
        model.load_and_save_model_info(source, output_dir=str(out))
    after = snapshot(tmp_path)
    for rel in changed:
        del after[rel], before[rel]
    assert after == before


def test_an_export_that_fails_at_its_last_step_leaves_nothing(tmp_path, source):
    out = tmp_path / "out"
    out.mkdir()
    (out / "results").write_text("a file where the copy has a folder")
    with pytest.raises(FileExistsError):
        model.load_and_save_model_info(source, output_dir=str(out))
    # the lock file of the output folder stays (a lock file is never removed); no record: nothing was moved
    assert visible(tmp_path) == ["m", "out"] and visible(out) == [".parvane_lock", "results"]
    assert {k: v for k, v in files_under(out).items() if k != ".parvane_lock"} == {
        "results": b"a file where the copy has a folder"}


def test_hidden_leftovers_of_interrupted_writes_are_no_model_parts(tmp_path, source):
    """A kill during a write leaves a hidden ".<random>.tmp" folder beside the target; the index skips it
    even where its name looks like a model text. (No write stages in a label column's folder, whose every
    name but "overall" is a symbol.)"""
    before = model.load_and_save_model_info(source).info_dict
    for folder in ["results/ret-60/overall/boosters", "results/ret-60/BTC/boosters"]:
        os.makedirs(f"{source}/{folder}/.x_ni7_y.tmp")
    assert model.load_and_save_model_info(source).info_dict == before


# ---- killed exports ----------------------------------------------------------------------------------

STUCK_EXPORT = """
import sys, time
from parvane._ext import model, tools

def stuck(data, content, dtype, save_path, ni=-1):
    print("exporting", flush=True)
    time.sleep(600)

tools.save_data = stuck
model.load_and_save_model_info(sys.argv[1], output_dir=sys.argv[2])
"""


def test_a_killed_exports_staging_folder_goes_at_the_next_export_and_a_live_ones_stays(tmp_path):
    import re
    import signal
    import subprocess
    import sys

    md = make_model_dir(tmp_path / "m")
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", STUCK_EXPORT, md, str(out)], stdout=subprocess.PIPE, env=env)

    def hidden():
        return {n for n in os.listdir(tmp_path) if n.startswith(".")}

    try:
        assert child.stdout.readline() == b"exporting\n"
        staged = hidden()
        assert [int(re.match(r"^\.out\.[0-9a-f]+\.(\d+)-\d+-[0-9a-f]{8}\.export$", n).group(1))
                for n in staged] == [child.pid]
        # a live export holds the output folder: another one is refused and leaves the live one's folder
        with pytest.raises(BlockingIOError, match=f"process {child.pid}"):
            model.load_and_save_model_info(md, output_dir=str(out))
        assert hidden() == staged
        child.send_signal(signal.SIGKILL)
        child.wait()
        model.load_and_save_model_info(md, output_dir=str(out))
        assert hidden() == set()
        assert {k: v for k, v in files_under(str(out)).items() if k not in (".parvane_lock", "parvane_record.json")} == files_under(md)
    finally:
        child.kill()
        child.wait()
