"""What a store opened is held to its end: an export of a loaded ModelInfo and a reuse check every file against the
record the directory was opened with, and refuse a directory another run wrote since (saying to reopen it); the
export's public steps are whole exports; a caller's save_data is checked on its copy; a reuse refuses missing scaler
limits and damaged model texts by name; the store's path arguments are paths."""

import contextlib
import io
import json
import os
import pathlib
import shutil
import warnings

import pytest

from driver_tables import full_features_table, model_params, train_and_store
from evaluation_records import make_record
from parvane._ext import model, tools
from test_export_safety import snapshot

RECORD = "parvane_record.json"
REOPEN = "was written again since it was opened"


@pytest.fixture(autouse=True)
def no_figures(monkeypatch):
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)


def quiet():
    return contextlib.redirect_stdout(io.StringIO())


def summarize(root, **record):
    """A summary into `root` (over an earlier run there, whose warning is expected)."""
    with quiet(), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        model.summarize_and_save_results(str(root.parent), root.name, make_record(**record))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Two short training runs of the same table, with other model settings: the same files, other contents."""
    base = tmp_path_factory.mktemp("runs")
    with quiet():
        first = train_and_store(base / "a", num_boost_round=3, num_iterations=[0, 2],
                                training_sub_params={"num_threads": 1})[0]
        second = train_and_store(base / "b", num_boost_round=3, num_iterations=[0, 2],
                                 training_sub_params={"num_threads": 1, "num_leaves": 3, "seed": 7})[0]
    return first, second


def complete_second_run(stored, second):
    """A second run completing into `stored`: its files, then its record, written over the first's."""
    for rel in sorted(p.relative_to(second) for p in second.rglob("*") if p.is_file()):
        if rel.name in (RECORD, ".parvane_lock"):
            continue
        (stored / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(second / rel, stored / rel)
    shutil.copyfile(second / RECORD, stored / RECORD)


# ---- written again after it was opened ----------------------------------------------------------------

@pytest.mark.parametrize("step", ["save_all", "save_results", "save_meta", "save_overall", "save_init_score"])
@pytest.mark.parametrize("opened_with_record", [True, False])
def test_an_export_of_a_directory_written_again_since_it_was_opened_is_refused(tmp_path, step, opened_with_record):
    root = tmp_path / "m"
    summarize(root, num_iterations=(2,))
    if not opened_with_record:   # a directory copied without its record: nothing to check its files against
        os.remove(root / RECORD)
    with quiet():
        info = model.load_and_save_model_info(str(root))
    summarize(root, num_iterations=(2,), seed=1)
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=REOPEN) as err, quiet():
        getattr(info, step)(str(out))
    assert f"'{root}'" in str(err.value) and "reopen it" in str(err.value)
    assert not out.exists()
    # reopened, it exports the second run whole
    with quiet():
        model.load_and_save_model_info(str(root), output_dir=str(out))
    assert json.loads((out / RECORD).read_text())["files"] == {
        rel: entry for rel, entry in json.loads((root / RECORD).read_text())["files"].items()
        if rel in json.loads((out / RECORD).read_text())["files"]}


def test_a_pickled_model_info_exports_while_its_directory_is_unchanged(tmp_path):
    import pickle
    root = tmp_path / "m"
    summarize(root, num_iterations=(2,))
    with quiet():
        info = pickle.loads(pickle.dumps(model.load_and_save_model_info(str(root))))
        info.save_all(str(tmp_path / "out"))
    assert (tmp_path / "out/results/ret-60/overall/boosters/raw_model_ni2.txt").read_bytes() == \
        (root / "results/ret-60/overall/boosters/raw_model_ni2.txt").read_bytes()


class ResearchInfo(model.ModelInfo):
    """A caller's own class derived from ModelInfo, as research code writes one."""


class ComparedInfo(model.ModelInfo):
    """Instances of one directory compare equal and hash alike: two opened at different times are still two."""

    def __eq__(self, other):
        return isinstance(other, ComparedInfo) and self.model_dir == other.model_dir

    def __hash__(self):
        return hash(self.model_dir)


class UnhashableInfo(model.ModelInfo):
    __eq__ = ResearchInfo.__eq__   # and so no __hash__


@pytest.mark.parametrize("cls", [model.ModelInfo, ResearchInfo, ComparedInfo, UnhashableInfo],
                         ids=lambda c: c.__name__)
@pytest.mark.parametrize("travel", ["deepcopy", "copy", "pickle"])
def test_a_copy_made_before_a_rewrite_carries_what_was_opened_beside_its_five_fields(tmp_path, travel, cls):
    """The record is held beside the instance, not among its fields, and travels with a copy, of ModelInfo and of
    a class derived from it: a copy made before another run wrote the directory is refused as its original is, not
    checked against the newer record."""
    import copy
    import pickle
    root = tmp_path / "m"
    summarize(root, num_iterations=(2,))
    info = cls(str(root), None, None, None)
    with quiet():
        info.load_all()
    assert set(vars(info)) == {"model_dir", "pred_horizon", "num_iteration", "signal_idx", "info_dict"}
    copied = {"deepcopy": copy.deepcopy, "copy": copy.copy, "pickle": lambda i: pickle.loads(pickle.dumps(i))}[travel](info)
    assert type(copied) is cls and set(vars(copied)) == set(vars(info))
    summarize(root, num_iterations=(2,), seed=1)
    # an instance of the same directory opened now holds the newer record, and only for itself
    reopened = cls(str(root), None, None, None)
    with quiet():
        reopened.load_all()
    for old in (info, copied):
        with pytest.raises(ValueError, match=REOPEN), quiet():
            old.save_all(str(tmp_path / "out"))
        assert not (tmp_path / "out").exists()
    with quiet():
        reopened.save_all(str(tmp_path / "out"))


@pytest.mark.parametrize("step", ["resolve_model_cols", "prepare_data_and_models"])
def test_a_reuse_of_a_directory_written_again_while_it_runs_is_refused(runs, tmp_path, monkeypatch, constants, step):
    first, second = runs
    stored = tmp_path / "stored"
    shutil.copytree(first, stored)
    constants.DATES = list(__import__("driver_tables").DATES)
    original = getattr(model, step)

    def then_rewritten(*args):   # the stored model is open: another run completes into its directory
        complete_second_run(stored, second)
        return original(*args)
    monkeypatch.setattr(model, step, then_rewritten)
    params = model_params(existing_model_dir=str(stored), sample_split_date=None, num_iterations=[0, 2])
    with pytest.raises(ValueError, match=REOPEN) as err, quiet():
        model.run_model("unused", "again", False, full_features_table(), params)
    assert f"'{stored}'" in str(err.value)


@pytest.mark.parametrize("step", ["make_output_dirs", "save_meta", "save_results", "save_overall", "save_scripts"])
def test_an_export_step_on_its_own_has_the_guards_of_the_whole_export(tmp_path, step):
    a, b = tmp_path / "a", tmp_path / "b"
    summarize(a, num_iterations=(2,))
    summarize(b, symbols=("BTC",), num_iterations=(3,))
    with quiet():
        info = model.load_and_save_model_info(str(a))
    before = snapshot(b)
    with pytest.raises(ValueError, match="it holds the model directory of a run written by summarize_and_save_results"):
        getattr(info, step)(str(b))
    assert snapshot(b) == before   # that run's directory still opens as it was
    with pytest.raises(ValueError, match="the output folder lies inside the model directory"):
        getattr(info, step)(str(a / "copy"))
    assert not (a / "copy").exists()
    with quiet():   # into a folder of its own: staged, locked, recorded
        getattr(info, step)(str(tmp_path / "c"))
    assert json.loads((tmp_path / "c" / RECORD).read_text())["source"] == str(a)
    assert [n for n in os.listdir(tmp_path) if n.startswith(".c.")] == []


def test_export_steps_run_one_by_one_leave_what_the_whole_export_leaves(tmp_path):
    """Each step is a whole export of its own; run one after the other into one folder, the earlier steps' files
    stay recorded beside the later ones', so the folder reopens as save_all's copy does."""
    a = tmp_path / "a"
    summarize(a, num_iterations=(2,))
    with quiet():
        info = model.load_and_save_model_info(str(a))
        info.save_all(str(tmp_path / "whole"))
        for step in ("make_output_dirs", "save_scripts", "save_meta", "save_overall", "save_evaluated_symbols"):
            getattr(info, step)(str(tmp_path / "steps"))
        whole = model.load_and_save_model_info(str(tmp_path / "whole")).info_dict
        steps = model.load_and_save_model_info(str(tmp_path / "steps")).info_dict
    record = {name: json.loads((tmp_path / name / RECORD).read_text()) for name in ("whole", "steps")}
    assert record["steps"]["files"] == record["whole"]["files"]
    assert repr(steps).replace("/steps", "/whole") == repr(whole)


@pytest.mark.parametrize("later", ["save_meta", "save_evaluated_symbols", "make_output_dirs"])
@pytest.mark.parametrize("earlier", ["another run", "a record that names no source record"])
def test_export_steps_of_two_runs_are_never_recorded_together(tmp_path, earlier, later):
    """A step read by another record of its source than the earlier step's export in the folder (another run was
    written into the source between them) is refused naming the folder, which keeps its files and record; exported
    again whole, the folder's record vouches for the second run's files alone."""
    a, out = tmp_path / "a", tmp_path / "out"
    summarize(a, num_iterations=(2,))
    with quiet():
        info = model.load_and_save_model_info(str(a))
        info.save_overall(str(out))
    if earlier == "another run":
        summarize(a, num_iterations=(2,), seed=1)
        with quiet():
            info = model.load_and_save_model_info(str(a))
    else:   # as an older version wrote it
        record = json.loads((out / RECORD).read_text())
        del record["source_record"]
        (out / RECORD).write_text(json.dumps(record))
    before = snapshot(out)
    with pytest.raises(ValueError, match="export it again whole") as err, quiet():
        getattr(info, later)(str(out))
    assert f"into '{out}' by one step" in str(err.value)
    assert snapshot(out) == before
    assert [n for n in os.listdir(tmp_path) if n.startswith(".out.")] == []
    with quiet():
        info.save_all(str(out))
    source = json.loads((a / RECORD).read_text())["files"]
    copied = json.loads((out / RECORD).read_text())["files"]
    assert "results/ret-60/overall/boosters/raw_model_ni2.txt" in copied
    assert all(source[rel] == entry for rel, entry in copied.items())


# ---- the caller's own save_data -----------------------------------------------------------------------

def test_a_callers_writer_copying_a_replaced_file_is_refused(runs, tmp_path, monkeypatch):
    first, second = runs
    stored = tmp_path / "stored"
    shutil.copytree(first, stored)
    rel = "results/ret-60/overall/boosters/model_ni2.txt"
    own = tools.save_data

    def logging_writer(data, content, dtype, save_path, ni=-1):
        if dtype == "copy" and str(data).endswith(rel):   # renamed in by another process just before the copy
            os.replace(shutil.copyfile(second / rel, stored / ".swap"), stored / rel)
        return own(data, content, dtype, save_path, ni)
    monkeypatch.setattr(tools, "save_data", logging_writer)
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="not the file its run wrote") as err, quiet():
        model.load_and_save_model_info(str(stored), output_dir=str(out))
    assert f"'{stored / rel}'" in str(err.value)
    assert not out.exists()


# ---- what a reuse refuses by name ------------------------------------------------------------------

def reuse(directory, **over):
    params = model_params(existing_model_dir=str(directory), sample_split_date=None, num_iterations=[0, 2], **over)
    with quiet():
        return model.run_model("unused", "again", False, full_features_table(), params)


@pytest.mark.parametrize("limits", [{}, {"ret-60": None}, {"ret-60": {}}, None])
def test_a_reuse_refuses_missing_scaler_limits_of_a_scaled_column(runs, tmp_path, constants, limits):
    stored = tmp_path / "stored"
    shutil.copytree(runs[0], stored)
    os.remove(stored / RECORD)   # no record to refuse the edit first
    path = stored / "results/meta/X_scaler_stats.json"
    if limits is None:
        os.remove(path)
    else:
        kept = json.loads(path.read_text())
        kept.update(limits)
        if limits == {}:
            kept = {}
        path.write_text(json.dumps(kept))
    constants.DATES = list(__import__("driver_tables").DATES)
    with pytest.raises(ValueError, match="holds no scaler limits of ret-60, which the model scales") as err:
        reuse(stored)
    assert f"'{path}'" in str(err.value)


def edit_text(text, how):
    if how == "a byte that is not UTF-8 in a feature name":
        start = text.index(b"feature_names=") + len(b"feature_names=")
        return text[:start] + b"\xff" + text[start + 1:]
    if how == "a byte that is not UTF-8 in the parameters":
        start = text.index(b"[objective: ")
        return text[:start + 1] + b"\xe9" + text[start + 2:]
    if how == "num_class other than num_tree_per_iteration":
        return text.replace(b"\nnum_class=1\n", b"\nnum_class=3\n", 1)
    raise AssertionError(how)


@pytest.mark.parametrize("how, problem", [
    ("a byte that is not UTF-8 in a feature name", "not UTF-8"),
    ("a byte that is not UTF-8 in the parameters", "not UTF-8"),
    ("num_class other than num_tree_per_iteration", r"num_tree_per_iteration \(1\) differs from its num_class \(3\)"),
])
@pytest.mark.parametrize("text, use", [("raw_model_ni0.txt", "reuse"), ("model_ni0.txt", "reuse"),
                                       ("model_ni2.txt", "export")])
def test_a_damaged_model_text_is_refused_by_name(runs, tmp_path, constants, how, problem, text, use):
    stored = tmp_path / "stored"
    shutil.copytree(runs[0], stored)
    os.remove(stored / RECORD)   # the text's own check, not the record's
    path = stored / "results/ret-60/overall/boosters" / text
    before = path.read_bytes()
    path.write_bytes(edit_text(before, how))
    assert path.read_bytes() != before
    constants.DATES = list(__import__("driver_tables").DATES)
    with pytest.raises(ValueError, match=problem) as err, quiet():
        if use == "reuse":
            reuse(stored)
        else:
            model.load_and_save_model_info(str(stored), output_dir=str(tmp_path / "out"))
    assert f"'{path}'" in str(err.value)
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def two_outputs(tmp_path_factory):
    """A short training run of the same table with a loss of two outputs."""
    with quiet():
        return train_and_store(tmp_path_factory.mktemp("nll"), num_boost_round=3, num_iterations=[0, 2],
                               loss_sub_params={"name": "normal_nll"}, training_sub_params={"num_threads": 1})[0]


@pytest.mark.parametrize("outputs", [1, 2])
@pytest.mark.parametrize("text, use, says", [
    ("raw_model_ni0.txt", "reuse", "the run's loss gives"),
    ("model_ni0.txt", "reuse", "the run's loss gives"),
    ("model_ni2.txt", "export", "its initial scores of ret-60 give"),
    ("raw_model_ni2.txt", "export vouched for by the record", "its loss gives"),
])
def test_a_model_text_of_other_outputs_than_its_loss_is_refused_by_name(runs, two_outputs, tmp_path, constants,
                                                                         outputs, text, use, says):
    """A model directory of a loss with `outputs` outputs holding a model text of the other loss's count."""
    source, other = (runs[0], two_outputs) if outputs == 1 else (two_outputs, runs[0])
    stored = tmp_path / "stored"
    shutil.copytree(source, stored)
    rel = f"results/ret-60/overall/boosters/{text}"
    shutil.copyfile(other / rel, stored / rel)
    if use.endswith("by the record"):   # a record that lists the text: only its loss tells it apart
        record = json.loads((stored / RECORD).read_text())
        data = (stored / rel).read_bytes()
        record["files"][rel] = {"size": len(data), "crc32": f"{__import__('zlib').crc32(data):08x}"}
        (stored / RECORD).write_text(json.dumps(record))
    else:
        os.remove(stored / RECORD)   # the text's own check, not the record's
    constants.DATES = list(__import__("driver_tables").DATES)
    with pytest.raises(ValueError, match=rf"holds a model of {3 - outputs} output\(s\) per row \(its num_class\), "
                                         rf"but {says} {outputs}") as err, quiet():
        if use == "reuse":
            reuse(stored, loss_sub_params={"name": "normal_nll" if outputs == 2 else None})
        else:
            model.load_and_save_model_info(str(stored), output_dir=str(tmp_path / "out"))
    assert f"'{stored / rel}'" in str(err.value)
    assert not (tmp_path / "out").exists()


# ---- the store's path arguments ---------------------------------------------------------------------

@pytest.mark.parametrize("call, name", [
    (lambda md, out: model.load_and_save_model_info(None), "model_dir"),
    (lambda md, out: model.load_and_save_model_info(5), "model_dir"),
    (lambda md, out: model.load_and_save_model_info(md, output_dir=5), "output_dir"),
    (lambda md, out: model.load_and_save_model_info(md, output_dir=[out]), "output_dir"),
    (lambda md, out: model.ModelInfo(None, None, None, None), "model_dir"),
    (lambda md, out: model.load_and_save_model_info(md).save_all(5), "output_dir"),
    (lambda md, out: model.load_and_save_model_info(md).save_meta(b"out"), "output_dir"),
])
def test_a_store_path_that_is_no_path_is_refused_before_anything_is_written(tmp_path, monkeypatch, call, name):
    root = tmp_path / "m"
    summarize(root, num_iterations=(2,))
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(TypeError, match=rf"^{name} must be a path") as err, quiet():
        call(str(root), str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path)) == before, str(err.value)


def test_store_paths_may_be_path_objects(tmp_path):
    root = tmp_path / "m"
    summarize(root, num_iterations=(2,))
    with quiet():
        info = model.load_and_save_model_info(root, output_dir=tmp_path / "out")
        info.save_meta(pathlib.Path(tmp_path / "meta_only"))
    assert (tmp_path / "out/results/ret-60/overall/boosters/raw_model_ni2.txt").exists()
    assert json.loads((tmp_path / "meta_only" / RECORD).read_text())["source"] == str(root)
    assert (tmp_path / "meta_only/results/meta/init_score.json").exists()
