"""The record of a model directory travels with it and guards by content: a visible record that a glob copy
carries, guards that survive copies and pickles of the evaluation record, every recorded file accounted for
(missing or special files named, never opened; an export checks every file it copies), and the smaller seams
of the writers (the model name, folders leading out, a lock file that is no file)."""

import copy
import json
import os
import pickle
import shutil
import socket

import lightgbm as lgb
import pytest

from driver_tables import DATES, full_features_table, model_params, train_and_store
from evaluation_records import make_record
from parvane._ext import model

RECORD = "parvane_record.json"


@pytest.fixture(autouse=True)
def no_figures(monkeypatch):
    """One small stand-in figure per run instead of the drawn ones, so figures are recorded and copied."""
    def save_plots(self, record):
        for rc in record["basic"]["ret_cols"]:
            path = f"{self.output_dir}/{self.model_name}/results/{rc}/overall/plots/metric_over_iterations.png"
            with open(path, "wb") as fh:
                fh.write(b"\x89PNG figure")
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", save_plots)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A short run (two label columns, counts 0 and 2) and its model directory."""
    return train_and_store(tmp_path_factory.mktemp("trained"), num_boost_round=3, num_iterations=[0, 2],
                      y_scaler_sub_params={"name": "clip"}, training_sub_params={"num_threads": 1})


@pytest.fixture
def stored(trained, tmp_path, constants):
    """A fresh copy of the trained directory, hidden names included (record and lock)."""
    constants.DATES = list(DATES)
    copy_dir = tmp_path / "stored"
    shutil.copytree(trained[0], copy_dir)
    return copy_dir


def reuse(directory, **over):
    params = model_params(existing_model_dir=str(directory), sample_split_date=None,
                          **{"num_iterations": [0, 2], "y_scaler_sub_params": {"name": "clip"}, **over})
    return model.run_model("unused", "again", False, full_features_table(), params)


def record_of(root):
    return json.loads((root / RECORD).read_text())


def glob_copy(src, dst):
    """`cp -r src/* dst/`: hidden names are not carried."""
    os.makedirs(dst)
    for name in os.listdir(src):
        if name.startswith("."):
            continue
        (shutil.copytree if os.path.isdir(src / name) else shutil.copy2)(src / name, dst / name)


# ---- the visible record --------------------------------------------------------------------------

def test_a_glob_copy_keeps_the_record_and_its_guards(stored, tmp_path):
    assert RECORD in os.listdir(stored) and ".parvane_record.json" not in os.listdir(stored)
    c = tmp_path / "c"
    glob_copy(stored, c)
    with pytest.raises(ValueError, match=r'\["X_scaler_sub_params"\]\["name"\] is \'tanh\', but the model in'):
        reuse(c, X_scaler_sub_params={"name": "tanh"})
    # an export of the copy keeps the parameters its record knows
    model.load_and_save_model_info(str(c), output_dir=str(tmp_path / "e"))
    assert record_of(tmp_path / "e")["parameters"] == record_of(stored)["parameters"] is not None
    # the record is no file of the index
    assert RECORD not in json.dumps(model.load_and_save_model_info(str(c)).info_dict)


def test_a_directory_with_the_hidden_record_still_opens_and_is_rewritten_visible(tmp_path):
    model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("BTC",), num_iterations=(2,)))
    root = tmp_path / "m"
    os.rename(root / RECORD, root / ".parvane_record.json")
    with open(root / "results/meta/init_score.json", "a") as fh:
        fh.write(" ")   # the hidden record still guards
    with pytest.raises(ValueError, match=r"init_score.json' is not the file its run wrote .* '.*/\.parvane_record"):
        model.load_and_save_model_info(str(root))
    model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("BTC",), num_iterations=(2,)))
    assert RECORD in os.listdir(root) and ".parvane_record.json" not in os.listdir(root)
    assert list(model.load_and_save_model_info(str(root)).info_dict["results"]) == ["meta", "ret-60"]


# ---- guards through copies of the evaluation record -----------------------------------------------

COPIES = {
    "deepcopy": copy.deepcopy,
    "pickle": lambda r: pickle.loads(pickle.dumps(r)),
    "copy of each booster": lambda r: {"basic": r["basic"], "details": {
        rc: dict(d, raw_model=copy.copy(d["raw_model"])) for rc, d in r["details"].items()}},
}


@pytest.mark.parametrize("how", COPIES)
def test_a_copied_reuse_record_is_not_written_over_its_source(stored, how):
    record = COPIES[how](reuse(stored, num_iterations=[2]))
    before = {p: p.read_bytes() for p in stored.rglob("*") if p.is_file()}
    with pytest.raises(ValueError, match="the stored model this run reused"):
        model.summarize_and_save_results(str(stored.parent), stored.name, record)
    assert {p: p.read_bytes() for p in stored.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize("how", COPIES)
def test_a_copied_training_record_keeps_its_parameters(trained, tmp_path, how):
    original = trained[1]
    record = COPIES[how](original)
    raw = record["details"]["ret-60"]["raw_model"]
    assert isinstance(raw, lgb.Booster)
    assert raw.model_to_string() == original["details"]["ret-60"]["raw_model"].model_to_string()
    model.summarize_and_save_results(str(tmp_path), "m", record)
    assert record_of(tmp_path / "m")["parameters"] == record_of(trained[0])["parameters"] is not None


def plain(record):
    """The record as built without run_model: LightGBM's own boosters, no parameters."""
    return {"basic": record["basic"], "details": {
        rc: dict(d, raw_model=lgb.Booster(model_str=d["raw_model"].model_to_string()))
        for rc, d in record["details"].items()}}


def test_a_record_without_parameters_keeps_known_ones_only_for_the_same_models(trained, tmp_path):
    shutil.copytree(trained[0], tmp_path / "m")
    known = record_of(tmp_path / "m")["parameters"]
    model.summarize_and_save_results(str(tmp_path), "m", plain(trained[1]))   # the same raw models
    assert record_of(tmp_path / "m")["parameters"] == known
    other = plain(trained[1])
    other["details"]["ret-60"]["raw_model"] = lgb.Booster(
        model_str=trained[1]["details"]["ret-300"]["raw_model"].model_to_string())
    model.summarize_and_save_results(str(tmp_path), "m", other)   # other models: what decides them is unknown
    assert record_of(tmp_path / "m")["parameters"] is None


# ---- every recorded file accounted for --------------------------------------------------------------

def make_fifo(p):
    os.mkfifo(p)


def make_socket(p):
    s = socket.socket(socket.AF_UNIX)
    cwd = os.getcwd()
    os.chdir(p.parent)   # a socket's path is bound by its short name
    try:
        s.bind(p.name)
    finally:
        os.chdir(cwd)
        s.close()


DAMAGES = {
    "missing": lambda p: None,
    "a FIFO": make_fifo,
    "a socket": make_socket,
    "a folder": os.mkdir,
    "a link to a folder": lambda p: os.symlink(p.parent, p),
    "a dangling link": lambda p: os.symlink(p.parent / "nothing", p),
    "a link to a character device": lambda p: os.symlink("/dev/null", p),
    "a link to a FIFO": lambda p: (os.mkfifo(p.parent / ".fifo"), os.symlink(p.parent / ".fifo", p)),
}
# ten recorded files, each damaged one way
DAMAGED = [
    ("results/meta/init_score.json", "missing"),
    ("results/meta/X_scaler_stats.json", "a FIFO"),
    ("results/meta/feature_importance.json", "a folder"),
    ("results/ret-60/overall/boosters/raw_model.txt", "a dangling link"),
    ("results/ret-60/overall/boosters/model_ni2.txt", "a link to a folder"),
    ("results/ret-60/overall/plots/metric_over_iterations.png", "a link to a character device"),
    ("results/ret-300/overall/boosters/raw_model_ni2.txt", "a socket"),
    ("results/ret-300/AAAUSDT/boosters/model.txt", "missing"),
    ("results/ret-300/overall/boosters/model.txt", "a link to a FIFO"),
    ("results/ret-60/overall/boosters/raw_model_ni0.txt", "missing"),
]


def damage(root, rel, how):
    p = root / rel
    os.remove(p)
    DAMAGES[how](p)


def test_reopening_names_every_missing_or_special_recorded_file_in_one_line(trained, tmp_path, capsys):
    model.summarize_and_save_results(str(tmp_path), "m", trained[1])
    root = tmp_path / "m"
    for rel, how in DAMAGED:
        damage(root, rel, how)
    capsys.readouterr()
    model.load_and_save_model_info(str(root))   # never opens one (a FIFO would block)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith(f"missing or not a regular file in '{root}', though the record of its run lists them")
    for rel, how in DAMAGED:
        assert f"{rel} ({how})" in lines[0]
    assert "earlier run" not in lines[0]


@pytest.mark.parametrize("rel, exported, reused", [
    ("results/meta/init_score.json", True, True),
    ("results/ret-60/overall/boosters/raw_model_ni2.txt", True, False),
    ("results/ret-300/AAAUSDT/boosters/model_ni2.txt", True, False),
    ("results/ret-60/overall/boosters/raw_model_ni0.txt", True, True),   # the whole model, as the index files it
])
@pytest.mark.parametrize("how", ["missing", "a FIFO", "a link to a folder"])
def test_an_export_or_reuse_needing_a_missing_or_special_file_names_it(stored, tmp_path, capsys, rel, exported,
                                                                      reused, how):
    damage(stored, rel, how)
    out = tmp_path / "out"
    if exported:
        with pytest.raises(ValueError, match=f"cannot export .*'{stored}/{rel}' is "):
            model.load_and_save_model_info(str(stored), output_dir=str(out))
        assert not out.exists()   # refused before anything was written
    if reused:
        with pytest.raises(ValueError, match=f"cannot reuse .*'{stored}/{rel}' is "):
            reuse(stored)
        assert "load ret-60 model" not in capsys.readouterr().out


# With the count 0 among the iteration counts, the index files raw_model_ni0.txt and model_ni0.txt as the
# whole models: a reuse loads them and an export copies them (each checked against the record), and neither
# reads raw_model.txt or model.txt, so neither requires them. A symbol's model_ni0.txt is copied, not reused
# (the initial scores are shared).
@pytest.mark.parametrize("rel, change, reuse_refuses, export_refuses", [
    ("results/ret-60/overall/boosters/raw_model.txt", "edited", False, False),
    ("results/ret-60/overall/boosters/raw_model.txt", "missing", False, False),
    ("results/ret-300/overall/boosters/model.txt", "missing", False, False),
    ("results/ret-60/overall/boosters/raw_model_ni0.txt", "edited", True, True),
    ("results/ret-300/overall/boosters/model_ni0.txt", "edited", True, True),
    ("results/ret-60/BBBUSDT/boosters/model_ni0.txt", "missing", False, True),
])
def test_a_model_text_is_required_where_it_is_read_or_copied(trained, stored, tmp_path, rel, change, reuse_refuses,
                                                             export_refuses):
    if change == "edited":
        with open(stored / rel, "a") as fh:
            fh.write("\n")
    else:
        os.remove(stored / rel)
    out = tmp_path / "out"
    if export_refuses:
        with pytest.raises(ValueError, match=f"'{stored}/{rel}' is (missing|not the file its run wrote)"):
            model.load_and_save_model_info(str(stored), output_dir=str(out))
    else:
        model.load_and_save_model_info(str(stored), output_dir=str(out))
        assert not (out / rel).exists() and (out / rel.replace(".txt", "_ni0.txt")).exists()
    if reuse_refuses:
        with pytest.raises(ValueError, match=f"'{stored}/{rel}' is (missing|not the file its run wrote)"):
            reuse(stored)
    else:
        again = reuse(stored)["details"]["ret-60"]["raw_model"].model_to_string()
        assert again == trained[1]["details"]["ret-60"]["raw_model"].model_to_string()


@pytest.mark.parametrize("name, leads_out", [(RECORD, True), (".parvane_record.json", True), (RECORD, False)])
def test_a_record_that_is_a_link_out_of_the_directory_is_refused(tmp_path, name, leads_out):
    record = make_record(symbols=("BTC",), num_iterations=(2,))
    model.summarize_and_save_results(str(tmp_path), "m", record)
    root = tmp_path / "m"
    target = (tmp_path / "elsewhere.json") if leads_out else (root / "kept" / RECORD)
    target.parent.mkdir(exist_ok=True)
    shutil.move(root / RECORD, target)
    os.symlink(target, root / name)
    if not leads_out:   # a link that stays inside is followed, as for every other file
        assert list(model.load_and_save_model_info(str(root)).info_dict["results"]) == ["meta", "ret-60"]
        return
    with pytest.raises(ValueError, match=f"'{root}/{name}' leads outside the model directory '{root}'"):
        model.load_and_save_model_info(str(root))
    # a summary writes the record again in place of the link; the file it led to stays as it was
    before = target.read_bytes()
    model.summarize_and_save_results(str(tmp_path), "m", record)
    assert not os.path.islink(root / RECORD) and not os.path.lexists(root / ".parvane_record.json")
    assert target.read_bytes() == before
    model.load_and_save_model_info(str(root))


@pytest.mark.parametrize("rel, grow", [
    ("results/ret-60/overall/plots/metric_over_iterations.png", b"\0" * 4096),
    ("results/ret-60/BTC/boosters/model_ni2.txt", b"\n"),
    ("scripts/run.py", b"# edited\n"),
])
def test_an_export_refuses_a_file_that_differs_from_the_record(tmp_path, rel, grow):
    model.summarize_and_save_results(str(tmp_path), "m", make_record(num_iterations=(2,)))
    os.makedirs(tmp_path / "m/scripts")
    (tmp_path / "m/scripts/run.py").write_text("print('run')\n")
    # an export records the scripts it copied: the copy's own export checks them
    model.load_and_save_model_info(str(tmp_path / "m"), output_dir=str(tmp_path / "e"))
    assert "scripts/run.py" in record_of(tmp_path / "e")["files"]
    with open(tmp_path / "e" / rel, "ab") as fh:
        fh.write(grow)
    with pytest.raises(ValueError, match=f"'{tmp_path}/e/{rel}' is not the file its run wrote .it holds"):
        model.load_and_save_model_info(str(tmp_path / "e"), output_dir=str(tmp_path / "e2"))
    assert not (tmp_path / "e2").exists()


# ---- the smaller seams ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["", ".", ".."])
def test_a_model_name_that_names_no_folder_of_its_own_is_refused(tmp_path, name):
    with pytest.raises(ValueError, match=f"summarize_and_save_results: model_name is {name!r}, which names no folder"):
        model.summarize_and_save_results(str(tmp_path), name, make_record(symbols=("BTC",)))
    with pytest.raises(ValueError, match=f"run_model: model_name is {name!r}"):
        model.run_model(str(tmp_path), name, False, full_features_table(), model_params())
    assert os.listdir(tmp_path) == []


@pytest.mark.pandas_undecodable  # the record's tables hold the symbol
def test_a_record_symbol_without_a_utf8_form_is_refused_before_the_summary_writes(tmp_path):
    # how Python decodes a folder name that is not UTF-8; LightGBM could not write a model text under it
    with pytest.raises(ValueError, match=r"evaluated_symbols\"\]: the symbol 'BTC\\udcff' holds a character "
                                         "that has no UTF-8 form"):
        model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("ETH", "BTC\udcff")))
    assert os.listdir(tmp_path) == []


def test_a_folder_named_in_no_utf8_form_is_named_where_the_store_ignores_it(tmp_path, capsys):
    model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("ETH", "BTC")))
    os.rename(os.fsencode(tmp_path / "m/results/ret-60/BTC"), os.fsencode(tmp_path / "m/results/ret-60") + b"/BTC\xff")
    capsys.readouterr()
    model.load_and_save_model_info(str(tmp_path / "m"))
    assert "its record lists (an earlier run's): ret-60/BTC\\udcff" in capsys.readouterr().out


@pytest.mark.parametrize("folder", ["results", "results/ret-60", "results/ret-60/BTC", "results/ret-60/overall/plots"])
def test_the_summary_does_not_write_through_a_folder_leading_outside(tmp_path, folder):
    model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("BTC",), num_iterations=(2,)))
    outside = tmp_path / "outside"
    shutil.move(tmp_path / "m" / folder, outside)
    os.symlink(outside, tmp_path / "m" / folder)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    with pytest.raises(ValueError, match=f"'{tmp_path}/m/{folder}' leads outside it"):
        model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("BTC",), num_iterations=(2,)))
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize("how, kind", [(make_fifo, "a FIFO"), (os.mkdir, "a folder"),
                                       (lambda p: os.symlink("/dev/null", p), "a symbolic link")])
def test_a_lock_file_that_is_no_regular_file_is_named_as_the_lock(tmp_path, how, kind):
    os.makedirs(tmp_path / "m")
    how(tmp_path / "m/.parvane_lock")
    with pytest.raises(ValueError, match=f"'{tmp_path}/m/.parvane_lock' is not a regular file .it is {kind}., "
                                         f"but it is the writers' lock of '{tmp_path}/m'"):
        model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("BTC",)))


@pytest.mark.parametrize("content", [{}, {"notes.txt": "unrelated"}, {"parvane_record.json": "{}"}])
def test_a_folder_that_is_no_model_directory_is_named_and_nothing_is_written(tmp_path, content):
    folder = tmp_path / "f"
    folder.mkdir()
    for name, text in content.items():
        (folder / name).write_text(text)
    with pytest.raises((FileNotFoundError, ValueError), match=f"'{folder}/(results|parvane_record.json)'") as err:
        model.load_and_save_model_info(str(folder), output_dir=str(tmp_path / "out"))
    assert f"the model directory '{folder}'" in err.value.__notes__[-1]
    assert not (tmp_path / "out").exists()
