"""What the model info store reads and how it reads it: only regular files, bounded in size, inside the
model directory; loaded values of the right types and, where the meaning needs one, finite; and selectors
that name nothing stored are refused naming what is there."""

import contextlib
import json
import math
import os
import shutil
import signal

import pytest

from parvane._ext import model
from test_info import files_under, load, model_dir, write  # noqa: F401 (model_dir: the fixture)


@contextlib.contextmanager
def bounded(seconds=20):
    """Fails the test instead of hanging it when a read blocks."""
    def expired(*_):
        raise TimeoutError("the store blocked")
    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def refusal(md, *selectors, error=ValueError):
    with bounded(), pytest.raises(error) as err:
        load(md, *selectors)
    return str(err.value)


# ---- special files and sizes ----------------------------------------------------------------------

@pytest.mark.asan
@pytest.mark.parametrize("name", ["init_score.json", "data_issues.json", "log.txt"])
def test_a_fifo_in_the_meta_folder_is_refused_naming_it(model_dir, name):
    path = f"{model_dir}/results/meta/{name}"
    os.remove(path)
    os.mkfifo(path)
    message = refusal(model_dir)
    assert path in message and "a FIFO" in message


def test_a_meta_file_linked_to_a_device_is_refused(model_dir):
    path = f"{model_dir}/results/meta/X_scaler_stats.json"
    os.remove(path)
    os.symlink("/dev/zero", path)
    assert path in refusal(model_dir)


def test_a_meta_file_past_its_bound_is_refused_before_it_is_read(model_dir):
    path = f"{model_dir}/results/meta/init_score.json"
    os.truncate(path, (64 << 20) + 1)  # sparse: nothing is written
    message = refusal(model_dir)
    assert path in message and "more than 64 MiB" in message


def test_a_model_text_that_is_a_fifo_stops_the_export(model_dir, tmp_path):
    path = f"{model_dir}/results/ret-60/BTC/boosters/model_ni10.txt"
    os.remove(path)
    os.mkfifo(path)
    with bounded(), pytest.raises(ValueError, match="not a regular file"):
        model.load_and_save_model_info(model_dir, output_dir=str(tmp_path / "out"))
    assert not os.path.exists(tmp_path / "out")


# ---- links under results ----------------------------------------------------------------------------

def move_out(model_dir, rel, outside):
    """Moves `rel` out of the model directory and leaves a link to it in its place."""
    target = os.path.join(outside, os.path.basename(rel))
    shutil.move(os.path.join(model_dir, rel), target)
    os.symlink(target, os.path.join(model_dir, rel))
    return os.path.join(model_dir, rel)


@pytest.mark.parametrize("rel", ["results/ret-60", "results/ret-30/ETH", "results/ret-60/overall/plots",
                                 "results/ret-30/BTC/boosters/model_ni10.txt",
                                 "results/ret-60/overall/plots/model_performance_ni100_s1.png",
                                 "results/meta/full_features_stats.json", "results/meta/task_runs.json"])
def test_links_out_of_the_model_directory_are_refused(model_dir, tmp_path, rel):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    moved = move_out(model_dir, rel, str(outside))
    message = refusal(model_dir)
    assert "leads outside the model directory" in message
    assert message.startswith(f"'{moved}") and str(outside) in message


def test_links_inside_the_model_directory_are_followed(model_dir, tmp_path):
    # a symbol folder shared under another name, a figure that names another
    os.symlink("BTC", f"{model_dir}/results/ret-60/SOL")
    os.symlink("BTC", f"{model_dir}/results/ret-30/SOL")
    plot = f"{model_dir}/results/ret-60/ETH/plots/model_performance_ni10_s0.png"
    os.remove(plot)
    os.symlink("../../BTC/plots/model_performance_ni10_s0.png", plot)
    info = load(model_dir)
    assert "SOL" in info["results"]["ret-60"]
    model.load_and_save_model_info(model_dir, output_dir=str(tmp_path / "out"))
    copied = files_under(str(tmp_path / "out"))
    assert copied["results/ret-60/ETH/plots/model_performance_ni10_s0.png"] == \
        b"results/ret-60/BTC/plots/model_performance_ni10_s0.png"


# ---- loaded values ------------------------------------------------------------------------------------

def edit(model_dir, name, change):
    path = f"{model_dir}/results/meta/{name}.json"
    with open(path) as fh:
        content = json.load(fh)
    content = change(content)
    with open(path, "w") as fh:
        fh.write(content if isinstance(content, str) else json.dumps(content))
    return path


def setter(*keys_and_value):
    *keys, value = keys_and_value

    def change(content):
        level = content
        for k in keys[:-1]:
            level = level[k]
        level[keys[-1]] = value
        return content
    return change


LIMIT = ["ret-60", "lower", "overall", "f|a"]
STAT = ["ret-60", "stats", "label", "overall", "insample"]


@pytest.mark.asan
@pytest.mark.parametrize("name, change, error, words", [
    ("init_score", lambda c: None, TypeError, "the content must be a JSON object (label column to initial scores), got None"),
    ("init_score", lambda c: [], TypeError, "the content must be a JSON object"),
    ("init_score", lambda c: "NaN", TypeError, "the content must be a JSON object"),
    ("init_score", setter("ret-60", "overall", [math.nan]), ValueError, '["ret-60"]["overall"][0] must be a finite number, got nan'),
    ("init_score", setter("ret-60", "overall", "0.25"), TypeError, '["ret-60"]["overall"] must be a list'),
    ("init_score", setter("ret-60", "BTC", [0.1, 0.2]), ValueError, '["ret-60"]["BTC"] holds 2 initial scores, but'),
    ("X_scaler_stats", setter(*LIMIT, math.inf), ValueError, '["ret-60"]["lower"]["overall"]["f|a"] must be a finite number'),
    ("X_scaler_stats", setter("ret-60", "upper", "overall", "f|a", -math.inf), ValueError, "got -inf"),
    ("X_scaler_stats", setter(*LIMIT, True), TypeError, '["ret-60"]["lower"]["overall"]["f|a"] must be a number, got True'),
    ("X_scaler_stats", lambda c: json.dumps(c).replace("-1.0", "-1" + "0" * 400), ValueError, "that a floating-point value holds"),
    ("X_scaler_stats", setter(*LIMIT, 3.0), ValueError, 'the limits ["ret-60"]["lower"]["overall"]["f|a"] and '
                                                        '["ret-60"]["upper"]["overall"]["f|a"] are reversed: lower 3.0 > upper 1.0'),
    ("X_scaler_stats", setter("ret-60", "upper", {}), ValueError, '["ret-60"]["upper"] holds no limits of \'overall\''),
    ("X_scaler_stats", lambda c: {"ret-60": {"lower": {}}}, ValueError, 'must hold both "lower" and "upper"'),
    ("full_features_stats", setter(*STAT, "count", -1), ValueError, '"insample"]["count"] must be a count of rows'),
    ("full_features_stats", setter(*STAT, "mean", "1.5"), TypeError, '"insample"]["mean"] must be a number or null'),
    ("full_features_stats", setter("ret-60", "spec", "dropped_features", "f|z"), TypeError, "must be a list"),
    ("metric_over_iterations", setter("ret-60", "train", "l2", [1, None]), TypeError, '["ret-60"]["train"]["l2"][1] must be a number'),
    ("feature_importance", setter("ret-60", "ni10", "f|a", "gain", False), TypeError, '["ret-60"]["ni10"]["f|a"]["gain"] must be a number'),
])
def test_damaged_values_are_refused_naming_file_and_key_path(model_dir, name, change, error, words):
    path = edit(model_dir, name, change)
    message = refusal(model_dir, error=error)
    assert message.startswith(path + ": ")
    assert words in message


def test_values_that_a_run_writes_are_accepted(model_dir):
    # NaN limits (a column without values), an unbounded side, statistics that are not finite or missing,
    # a label column stored as null, and scaler statistics stored as null
    edit(model_dir, "X_scaler_stats", lambda c: {
        "ret-30": {"lower": {"overall": {"f|a": math.nan, "f|b": -math.inf, "f|c": 2}},
                   "upper": {"overall": {"f|a": math.nan, "f|b": math.inf, "f|c": 2}}},
        "ret-60": {}})
    edit(model_dir, "full_features_stats", setter(*STAT, {"count": 0.0, "mean": None, "std": math.nan,
                                                          "max": math.inf, "kurt": -math.inf}))
    edit(model_dir, "init_score", setter("ret-30", None))
    write(model_dir, "results/meta/y_scaler_stats.json", "null")
    info = load(model_dir)
    meta = info["results"]["meta"]
    assert meta["init_score"]["ret-30"] is None
    assert math.isnan(meta["X_scaler_stats"]["ret-30"]["lower"]["overall"]["f|a"])
    assert meta["y_scaler_stats"] is None
    assert load(model_dir, 60, 10)["results"]["meta"]["init_score"] == {"ret-60": {"overall": [0.25]}}
    # a label column stored as null stays null when a count is selected too
    edit(model_dir, "feature_importance", setter("ret-30", None))
    assert load(model_dir, 30, 10)["results"]["meta"]["feature_importance"] == {"ret-30": None}


# ---- selectors that name nothing stored ----------------------------------------------------------------

def held(note, what):
    """The names a note lists after "holds the <what> " (in listing order, so as a set)."""
    head, _, names = note.partition(f" holds the {what} ")
    return head, set(names.split(" of ")[0].split(" at ")[0].split(", "))


def selector_error(md, *selectors, tmp_path):
    with pytest.raises(KeyError) as err:
        model.load_and_save_model_info(md, *selectors, output_dir=str(tmp_path / "out"))
    assert not os.path.exists(tmp_path / "out")
    return err.value


@pytest.mark.parametrize("selectors, key, what, names", [
    ((45,), "ret-45", "label columns", {"ret-30", "ret-60"}),
    ((60.0,), "ret-60.0", "label columns", {"ret-30", "ret-60"}),   # a float's text keeps its ".0"
    ((60.5,), "ret-60.5", "label columns", {"ret-30", "ret-60"}),
    ((60, 75), "ni75", "iteration counts", {"10", "100"}),
    ((60, 7), "ni7", "iteration counts", {"10", "100"}),
])
def test_a_missing_horizon_or_count_names_the_stored_ones(model_dir, tmp_path, selectors, key, what, names):
    err = selector_error(model_dir, *selectors, tmp_path=tmp_path)
    assert err.args == (key,)
    assert held(err.__notes__[0], what)[1] == names
    if what == "iteration counts":
        assert err.__notes__[0].endswith(" of ret-60")


@pytest.mark.parametrize("count", [10.0, "7", "10"])
def test_an_iteration_count_that_is_no_integer_is_a_type_error_before_any_export(model_dir, tmp_path, count):
    """10.0 names "ni10.0", no count, and "10" names "ni10", yet the metric histories are cut by a count:
    refused by name, whatever key the text would form, and nothing is written."""
    with pytest.raises(TypeError, match=r"^num_iteration must be an integer, .*, got " + repr(count)):
        model.load_and_save_model_info(model_dir, 60, count, output_dir=str(tmp_path / "out"))
    assert not os.path.exists(tmp_path / "out")


def test_a_missing_horizon_is_named_by_the_folders_without_meta_files(model_dir, tmp_path):
    shutil.rmtree(f"{model_dir}/results/meta")
    os.mkdir(f"{model_dir}/results/meta")
    err = selector_error(model_dir, 45, tmp_path=tmp_path)
    assert held(err.__notes__[0], "label columns") == (f"the model directory '{model_dir}'", {"ret-30", "ret-60"})
    err = selector_error(model_dir, 60, 75, tmp_path=tmp_path)
    assert err.args == ("ni75",)
    assert held(err.__notes__[0], "iteration counts") == (f"'{model_dir}/results/ret-60/overall'", {"10", "100"})


@pytest.mark.parametrize("with_statistics", [True, False])
def test_a_signal_that_is_not_stored_is_refused(model_dir, tmp_path, with_statistics):
    if not with_statistics:
        os.remove(f"{model_dir}/results/meta/full_features_stats.json")
    err = selector_error(model_dir, 60, 100, 3, tmp_path=tmp_path)
    assert err.args == ("s3",)
    assert held(err.__notes__[0], "signals")[1] == {"0", "1"}
    # the stored signals still export
    model.load_and_save_model_info(model_dir, 60, 100, 1, str(tmp_path / "out"))
    assert os.path.exists(tmp_path / "out/results/ret-60/BTC/plots/model_performance_ni100_s1.png")
