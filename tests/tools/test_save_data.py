"""`save_data` for each kind on small real objects, its console line and the
exact JSON layout; `save_data_issues_and_task_runs`."""

import json
import math
import os
import stat
import warnings

import numpy as np
import pandas as pd
import pytest

from parvane._ext import tools

KINDS = ["copy", "dataframe", "figure", "lightgbm", "hqe", "json"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(folder):
    """Files other than the expected outputs: temporary files must never stay behind."""
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))


# ---- the console line and None ---------------------------------------------------------

@pytest.mark.parametrize("dtype", KINDS + ["csv", None])
def test_none_writes_nothing(tmp_path, capsys, dtype):
    assert tools.save_data(None, "data issues", dtype, str(tmp_path / "x")) is None
    assert capsys.readouterr().out == ""
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("content, line", [("data issues", "save data issues\n"), (5, "save 5\n"),
                                           ("", ""), (None, ""), (0, "")])
def test_console_line(tmp_path, capsys, content, line):
    path = tmp_path / "a.json"
    tools.save_data({"k": 1}, content, "json", str(path))
    assert capsys.readouterr().out == line
    assert path.exists()


def test_a_console_line_of_one_thread_is_never_split_by_another_threads(tmp_path, monkeypatch):
    """The first thread's first write starts the second thread and waits until it has written, so a line
    written in two pieces (its text, then its end) would have the other's line between them."""
    import threading

    other_wrote = threading.Event()
    writes = []

    def save(name):
        return threading.Thread(target=tools.save_data, name=name,
                                args=({"k": 1}, name, "json", str(tmp_path / f"{name}.json")))
    second = save("second")

    class Console:
        def write(self, text):
            first = threading.current_thread().name == "first" and not writes
            writes.append(text)
            if threading.current_thread().name == "second":
                other_wrote.set()
            if first:
                second.start()
                assert other_wrote.wait(30)
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr("sys.stdout", Console())
    first = save("first")
    first.start()
    first.join(60)
    second.join(60)
    assert sorted("".join(writes).splitlines(True)) == ["save first\n", "save second\n"]


def test_unknown_kind_prints_then_raises(tmp_path, capsys):
    with pytest.raises(ValueError, match="^only support copy, dataframe, figure, lightgbm, hqe and json$"):
        tools.save_data({"k": 1}, "data issues", "JSON", str(tmp_path / "a.json"))
    assert capsys.readouterr().out == "save data issues\n"
    assert os.listdir(tmp_path) == []


# ---- json: the exact text layout -----------------------------------------------------------

@pytest.mark.parametrize(
    "data, text",
    [
        ({}, "{}"),
        ([], "[]"),
        ({"a": [1, 2.5]}, '{\n    "a": [\n        1,\n        2.5\n    ]\n}'),
        ({1: "x", 2.5: None, False: True, None: 0.1}, '{\n    "1": "x",\n    "2.5": null,\n    "false": true,\n'
                                                      '    "null": 0.1\n}'),
        ({"b": 1, "a": {"z": [], "y": {}}}, '{\n    "b": 1,\n    "a": {\n        "z": [],\n        "y": {}\n    }\n}'),
        ("caf\u00e9 \U0001f600", '"caf\\u00e9 \\ud83d\\ude00"'),
        ('q"\\\b\f\n\r\t', '"q\\"\\\\\\b\\f\\n\\r\\t"'),
        ([math.nan, math.inf, -math.inf, 1e16, 1e-05, 1.0, np.float64(0.1)],
         "[\n    NaN,\n    Infinity,\n    -Infinity,\n    1e+16,\n    1e-05,\n    1.0,\n    0.1\n]"),
        ((1, (2,)), "[\n    1,\n    [\n        2\n    ]\n]"),
    ],
)
def test_json_layout(tmp_path, data, text):
    path = tmp_path / "out.json"
    tools.save_data(data, "", "json", str(path))
    raw = read(path)
    assert raw == text.encode("ascii")
    assert raw == json.dumps(data, indent=4).encode("ascii")


def test_json_replaces_and_keeps_permissions(tmp_path):
    path = tmp_path / "a.json"
    path.write_text("old content that is longer than the new one")
    os.chmod(path, 0o640)
    tools.save_data([1], "", "json", str(path))
    assert read(path) == b"[\n    1\n]"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert leftovers(tmp_path) == []


def test_json_new_file_gets_the_usual_permissions(tmp_path):
    umask = os.umask(0o022)
    os.umask(umask)
    path = tmp_path / "new.json"
    tools.save_data({}, "", "json", str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("bad", [{"a": 1, (1, 2): 3}, {"a": {1, 2}}, [np.int64(3)], {"a": pd.DataFrame()}])
def test_failed_json_write_leaves_the_old_file_intact(tmp_path, bad):
    path = tmp_path / "meta.json"
    path.write_bytes(b'{"previous": true}')
    with pytest.raises(TypeError):
        tools.save_data(bad, "meta", "json", str(path))
    assert read(path) == b'{"previous": true}'
    assert leftovers(tmp_path) == []
    # and no file appears where there was none
    with pytest.raises(TypeError):
        tools.save_data(bad, "", "json", str(tmp_path / "fresh.json"))
    assert sorted(os.listdir(tmp_path)) == ["meta.json"]


def test_json_missing_folder_is_not_found(tmp_path):
    path = str(tmp_path / "missing" / "a.json")
    with pytest.raises(FileNotFoundError) as info:
        tools.save_data({"a": 1}, "", "json", path)
    assert info.value.filename == path     # the caller's path, not a temporary name
    assert os.listdir(tmp_path) == []


def test_json_replaces_a_symbolic_link_instead_of_writing_through_it(tmp_path):
    target = tmp_path / "real.json"
    target.write_text("{}")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    tools.save_data({"x": 1}, "", "json", str(link))
    assert not link.is_symlink() and read(link) == b'{\n    "x": 1\n}'
    assert read(target) == b"{}"


def test_json_accepts_a_path_object(tmp_path):
    tools.save_data([], "", "json", tmp_path / "p.json")
    assert read(tmp_path / "p.json") == b"[]"


# ---- copy -----------------------------------------------------------------------------------

@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("A")
    (src / "sub" / "b.txt").write_text("B")
    return src


def test_copy_file_onto_folder_and_onto_file(tmp_path, tree, capsys):
    dest = tmp_path / "dest"
    dest.mkdir()
    tools.save_data(str(tree / "a.txt"), "a", "copy", str(dest))
    assert (dest / "a.txt").read_text() == "A"
    other = tmp_path / "other.txt"
    other.write_text("old")
    tools.save_data(str(tree / "a.txt"), "", "copy", str(other))
    assert other.read_text() == "A"
    assert capsys.readouterr().out == "save a\n"


def test_copy_folder_merges_and_creates_parents(tmp_path, tree):
    dest = tmp_path / "dest"
    (dest / "sub").mkdir(parents=True)
    (dest / "keep.txt").write_text("K")
    (dest / "sub" / "b.txt").write_text("old")
    tools.save_data(str(tree), "", "copy", str(dest))
    assert (dest / "keep.txt").read_text() == "K"
    assert (dest / "sub" / "b.txt").read_text() == "B"
    assert (dest / "a.txt").read_text() == "A"
    deep = tmp_path / "x" / "y" / "z"
    tools.save_data(str(tree), "", "copy", str(deep))
    assert (deep / "sub" / "b.txt").read_text() == "B"


def test_copy_of_a_missing_source_is_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        tools.save_data(str(tmp_path / "nothing"), "", "copy", str(tmp_path / "dest"))


# ---- dataframe, figure, lightgbm, hqe ----------------------------------------------------------

def test_dataframe_as_csv(tmp_path):
    index = pd.MultiIndex.from_tuples([(1, "BTC"), (2, "ETH")], names=["ts", "symbol"])
    df = pd.DataFrame({"price": [1.5, np.nan], "f|x": [3, 4]}, index=index)
    path = tmp_path / "full_features.csv"
    tools.save_data(df, "full features", "dataframe", str(path))
    assert path.read_text() == "ts,symbol,price,f|x\n1,BTC,1.5,3\n2,ETH,,4\n"


def test_figure_as_png_stays_open(tmp_path):
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    ax.plot([0, 1], [1, 0])
    try:
        path = tmp_path / "fig.png"
        tools.save_data(fig, "", "figure", str(path))
        assert read(path)[:8] == b"\x89PNG\r\n\x1a\n"
        assert plt.fignum_exists(fig.number)
    finally:
        plt.close(fig)


@pytest.fixture(scope="module")
def booster():
    import lightgbm as lgb

    rng = np.random.default_rng(0)
    x = rng.normal(size=(40, 2))
    y = x[:, 0] + rng.normal(scale=0.1, size=40)
    params = {"objective": "regression", "verbose": -1, "min_data_in_leaf": 2, "min_data_in_bin": 1,
              "num_threads": 1}
    return lgb.train(params, lgb.Dataset(x, y), num_boost_round=8)


@pytest.mark.parametrize("kwargs, trees", [({}, 8), ({"ni": 5}, 5), ({"ni": 0}, 8)])
def test_lightgbm_model_text(tmp_path, booster, kwargs, trees):
    path = tmp_path / "model.txt"
    tools.save_data(booster, "", "lightgbm", str(path), **kwargs)
    assert path.read_text().count("\nTree=") == trees


def test_hqe_plan_writes_itself(tmp_path):
    class Plan:
        def save_to_file(self, path, *rest):
            assert rest == ()
            with open(path, "w") as f:
                f.write("plan")

    path = tmp_path / "feature_plan.json"
    tools.save_data(Plan(), "feature plan", "hqe", str(path))
    assert path.read_text() == "plan"


# ---- save_data_issues_and_task_runs ----------------------------------------------------------

TASK_RUNS = {"overall": {"start_time": "2024-01-01 00:00:00.000000", "end_time": "x", "total": 1.5},
             "20240101": {"pid": 12, "start_time": "a", "end_time": "b", "total": 1.0, "data": 0.5,
                          "feature": None}}
ISSUES = {"20240101": {"BTCUSDT": ["SymbolDelistedWarning: Trade symbol is delisted"]}}


@pytest.fixture
def meta(tmp_path):
    folder = tmp_path / "out" / "m" / "results" / "meta"
    folder.mkdir(parents=True)
    return folder


def test_both_records_written(tmp_path, meta, capsys):
    assert tools.save_data_issues_and_task_runs(str(tmp_path / "out"), "m", ISSUES, TASK_RUNS) is None
    assert capsys.readouterr().out == "save data issues\nsave task runs\n"
    assert read(meta / "data_issues.json") == json.dumps(ISSUES, indent=4).encode()
    assert read(meta / "task_runs.json") == json.dumps(TASK_RUNS, indent=4).encode()


@pytest.mark.parametrize("issues", [{}, None])
def test_no_issues_writes_only_task_runs_and_keeps_an_older_file_saying_so(tmp_path, meta, capsys, issues):
    (meta / "data_issues.json").write_text("earlier")
    with pytest.warns(UserWarning) as seen:
        tools.save_data_issues_and_task_runs(tmp_path / "out", "m", issues, TASK_RUNS)
    assert capsys.readouterr().out == "save task runs\n"
    assert (meta / "data_issues.json").read_text() == "earlier"
    assert (meta / "task_runs.json").exists()
    assert [str(w.message) for w in seen] == [
        f"{tmp_path}/out/m/results/meta/data_issues.json is left from an earlier run: this run found no data issues, "
        "so it writes no data issues file and leaves that one as it was; it does not describe this run nor belong "
        "to the task runs file written now (remove it to keep only this run's records)"]


def test_no_issues_and_no_earlier_file_write_without_a_warning(tmp_path, meta):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tools.save_data_issues_and_task_runs(tmp_path / "out", "m", {}, TASK_RUNS)
        tools.save_data_issues_and_task_runs(tmp_path / "out", "m", ISSUES, TASK_RUNS)  # a file of this run
    assert sorted(os.listdir(meta)) == ["data_issues.json", "task_runs.json"]


def test_task_runs_none_writes_nothing_for_it(tmp_path, meta, capsys):
    tools.save_data_issues_and_task_runs(str(tmp_path / "out"), "m", ISSUES, None)
    assert capsys.readouterr().out == "save data issues\n"
    assert sorted(os.listdir(meta)) == ["data_issues.json"]


def test_missing_meta_folder_is_made(tmp_path, capsys):
    tools.save_data_issues_and_task_runs(str(tmp_path), "m", ISSUES, TASK_RUNS)
    assert sorted(os.listdir(tmp_path / "m" / "results" / "meta")) == ["data_issues.json", "task_runs.json"]
    with pytest.warns(UserWarning, match="left from an earlier run"):
        tools.save_data_issues_and_task_runs(str(tmp_path), "m", {}, TASK_RUNS)  # an existing folder is fine
    tools.save_data_issues_and_task_runs(str(tmp_path / "none"), "m", {}, None)  # nothing to write: no folder
    assert not (tmp_path / "none").exists()


def test_a_meta_folder_that_cannot_be_made_names_its_path(tmp_path):
    (tmp_path / "m").write_text("a file where the model directory should be")
    with pytest.raises(NotADirectoryError, match="/m/results"):
        tools.save_data_issues_and_task_runs(str(tmp_path), "m", ISSUES, TASK_RUNS)


@pytest.mark.parametrize("data_issues, task_runs, named", [
    (TASK_RUNS, ISSUES, "data_issues['overall']['start_time'] is '2024-01-01 00:00:00.000000'"),
    (TASK_RUNS, None, "data_issues['overall']['start_time']"),
    ({}, ISSUES, "task_runs['20240101']['BTCUSDT'] is ['SymbolDelistedWarning"),
    (None, ISSUES, "task_runs['20240101']['BTCUSDT']"),
])
def test_records_given_in_each_others_place_are_refused_before_any_write(tmp_path, meta, capsys, data_issues,
                                                                          task_runs, named):
    with pytest.raises(TypeError) as err:
        tools.save_data_issues_and_task_runs(str(tmp_path / "out"), "m", data_issues, task_runs)
    assert str(err.value).startswith(named)
    assert str(err.value).endswith("The arguments are (output_dir, model_name, data_issues, task_runs)")
    assert capsys.readouterr().out == "" and os.listdir(meta) == []


def test_paths_are_joined_as_text_and_go_through_the_tools_submodule(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    calls = []
    monkeypatch.setattr(tools, "save_data", lambda *args: calls.append(args))
    tools.save_data_issues_and_task_runs("out/", 7, ISSUES, TASK_RUNS)
    assert calls == [
        (ISSUES, "data issues", "json", "out//7/results/meta/data_issues.json"),
        (TASK_RUNS, "task runs", "json", "out//7/results/meta/task_runs.json"),
    ]
