"""Every file `save_data` writes is written whole or not at all: a writer that
fails, or a process killed at any moment, leaves the old file (or none); a
symbolic link at the target is replaced, never written through; the tree copy
follows the source's links and copies what they lead to, skipping (with a
printed line) those that lead nowhere, round in a loop or to a special file."""

import gzip
import itertools
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

from parvane._ext import tools


def entries(folder):
    return sorted(os.listdir(folder))


class HalfWriter:
    """Stands in for a table, figure, booster or plan: writes part of a file,
    then fails, as a full disk or an interrupted writer would."""

    def _half(self, path, *args, **kwargs):
        with open(path, "w") as f:
            f.write("half")
        raise OSError(28, "No space left on device")

    to_csv = savefig = save_model = save_to_file = _half


class Writer:
    """The same, writing a whole file."""

    def _whole(self, path, *args, **kwargs):
        with open(path, "w") as f:
            f.write("whole")

    to_csv = savefig = save_model = save_to_file = _whole


OBJECT_KINDS = ["dataframe", "figure", "lightgbm"]  # the engine's plan writes itself where it is told


@pytest.mark.parametrize("kind", OBJECT_KINDS + ["json"])
def test_a_failed_write_leaves_the_old_file_and_nothing_else(tmp_path, kind):
    path = tmp_path / "out.x"
    path.write_text("old")
    bad = HalfWriter() if kind != "json" else {"a": 1, "b": {1, 2}}
    with pytest.raises((OSError, TypeError)):
        tools.save_data(bad, "", kind, str(path))
    assert path.read_text() == "old"
    assert entries(tmp_path) == ["out.x"]
    with pytest.raises((OSError, TypeError)):
        tools.save_data(bad, "", kind, str(tmp_path / "new.x"))
    assert entries(tmp_path) == ["out.x"]


@pytest.mark.parametrize("kind", OBJECT_KINDS + ["json", "copy"])
def test_a_link_at_the_target_is_replaced_not_written_through(tmp_path, kind):
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    (tmp_path / "out").mkdir()
    link = tmp_path / "out" / "target.txt"
    link.symlink_to(outside)
    source = tmp_path / "source.txt"
    source.write_text("whole")
    data = {"copy": str(source), "json": "whole"}.get(kind, Writer())
    tools.save_data(data, "", kind, str(link))
    assert not link.is_symlink() and "whole" in link.read_text()
    assert outside.read_text() == "keep"
    assert entries(tmp_path / "out") == ["target.txt"]


@pytest.mark.parametrize("kind", OBJECT_KINDS + ["json"])
def test_a_replaced_file_keeps_its_permissions(tmp_path, kind):
    path = tmp_path / "out.x"
    path.write_text("old")
    os.chmod(path, 0o604)
    tools.save_data(Writer() if kind != "json" else [], "", kind, str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o604


def test_writers_see_the_targets_own_name(tmp_path):
    """The table library compresses by the extension and the figure library
    picks its format by it: the temporary file carries the target's name."""
    import matplotlib.pyplot as plt

    df = pd.DataFrame({"a": [1.5, 2.0]})
    tools.save_data(df, "", "dataframe", str(tmp_path / "t.csv.gz"))
    assert gzip.decompress((tmp_path / "t.csv.gz").read_bytes()) == df.to_csv().encode()
    fig = plt.figure()
    try:
        tools.save_data(fig, "", "figure", str(tmp_path / "f.pdf"))
    finally:
        plt.close(fig)
    assert (tmp_path / "f.pdf").read_bytes()[:5] == b"%PDF-"
    assert entries(tmp_path) == ["f.pdf", "t.csv.gz"]


@pytest.mark.parametrize("path", ["missing/out.csv", "folder/"])
def test_errors_name_the_callers_path(tmp_path, path):
    (tmp_path / "folder").mkdir()
    target = str(tmp_path / path)
    with pytest.raises(OSError) as info:
        tools.save_data(pd.DataFrame({"a": [1]}), "", "dataframe", target)
    assert info.value.filename == target
    assert entries(tmp_path) == ["folder"] and entries(tmp_path / "folder") == []


# ---- the tree copy ------------------------------------------------------------------------------

@pytest.fixture
def linked_tree(tmp_path):
    """A source tree holding every kind of entry a folder can hold, links that lead out of it (to be followed)
    and links that cannot be followed: dangling, round in a loop, back into or above the tree, to a device."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("outside")
    src = tmp_path / "src"
    (outside / "back").symlink_to(src)             # found only once the link to `outside` is followed
    (outside / "again").symlink_to(".")
    (src / "sub").mkdir(parents=True)
    (src / "a.py").write_text("A")
    (src / "sub" / "b.py").write_text("B")
    (src / "rel.py").symlink_to("a.py")
    (src / "abs").symlink_to(outside)
    (src / "secret.txt").symlink_to(outside / "secret.txt")
    (src / "dangling").symlink_to("nowhere")
    (src / "sub" / "up").symlink_to("..")
    (src / "sub" / "alias").symlink_to("../sub")
    (src / "ring1").symlink_to("ring2")
    (src / "ring2").symlink_to("ring1")
    (src / "zero").symlink_to("/dev/zero")
    os.mkfifo(src / "pipe")
    return src


def test_tree_copy_follows_links_and_skips_what_it_cannot_copy(tmp_path, linked_tree, capsys):
    dest = tmp_path / "dest"
    tools.save_data(str(linked_tree), "", "copy", str(dest))
    src, outside = linked_tree, tmp_path / "outside"
    loop = "which is or holds the tree being copied (a loop)"
    assert sorted(capsys.readouterr().out.splitlines()) == sorted(f"skip {path}: {why}" for path, why in [
        (src / "pipe", "not a regular file, folder or symbolic link"),
        (src / "zero", "a link to a file that is not a regular file or folder (a character device)"),
        (src / "dangling", "a link to 'nowhere', which does not exist"),
        (src / "ring1", "a link that leads round in a loop of links"),
        (src / "ring2", "a link that leads round in a loop of links"),
        (src / "sub" / "up", f"a link to '{src}', {loop}"),
        (src / "sub" / "alias", f"a link to '{src / 'sub'}', which lies inside the tree being copied"),
        (src / "abs" / "back", f"a link to '{src}', {loop}"),
        (src / "abs" / "again", f"a link to '{outside}', which holds a folder being copied (a loop)"),
    ])
    # a snapshot: what the links lead to is copied, and no link is left pointing at the caller's files
    copied = {str(p.relative_to(dest)): "dir" if p.is_dir() else p.read_text() for p in dest.rglob("*")}
    assert not [p for p in dest.rglob("*") if p.is_symlink()]
    assert copied == {"a.py": "A", "rel.py": "A", "secret.txt": "outside", "abs": "dir", "abs/secret.txt": "outside",
                      "sub": "dir", "sub/b.py": "B"}
    assert os.stat(dest / "abs" / "secret.txt").st_mtime == os.stat(outside / "secret.txt").st_mtime


def test_tree_copy_replaces_links_in_the_destination(tmp_path, linked_tree):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "sub").symlink_to(elsewhere)           # a link where the copy has a folder
    (dest / "a.py").symlink_to(elsewhere / "x")    # and where it has a file
    tools.save_data(str(linked_tree), "", "copy", str(dest))
    assert entries(elsewhere) == []
    assert not (dest / "sub").is_symlink() and (dest / "sub" / "b.py").read_text() == "B"
    assert not (dest / "a.py").is_symlink() and (dest / "a.py").read_text() == "A"


@pytest.mark.parametrize("inside", [".", "sub", "sub/deeper"])
def test_tree_copy_into_its_own_source_is_refused(linked_tree, inside):
    before = sorted(str(p) for p in linked_tree.rglob("*"))
    with pytest.raises(ValueError, match="lies inside it"):
        tools.save_data(str(linked_tree), "", "copy", str(linked_tree / inside))
    assert sorted(str(p) for p in linked_tree.rglob("*")) == before


# ---- killed while writing -----------------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import itertools, os, sys
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import lightgbm as lgb
    import numpy as np
    import pandas as pd
    from parvane._ext import tools

    folder, refs, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = np.random.default_rng(0)
    x = rng.standard_normal((300, 3))
    booster = lgb.train({"objective": "regression", "verbose": -1, "num_threads": 1}, lgb.Dataset(x, x[:, 0]), 40)
    figs = []
    for v in range(2):
        fig, ax = plt.subplots(figsize=(3, 2))
        ax.plot(rng.standard_normal(2000))
        figs.append(fig)
    versions = [
        {
            "json": {"version": v, "payload": [v + 0.5] * 50_000},
            "dataframe": pd.DataFrame({"a": np.full(20_000, v + 0.25), "b": np.arange(20_000)}),
            "figure": figs[v],
            "lightgbm": booster,
            "copy": os.path.join(refs, f"source{v}.bin"),
        }
        for v in range(2)
    ]
    names = {"json": "a.json", "dataframe": "t.csv", "figure": "f.png", "lightgbm": "model.txt", "copy": "c.bin"}
    ni = [10, -1]
    for v in range(2 if first == 0 else 0):  # the complete files, written once by the first run
        with open(os.path.join(refs, f"source{v}.bin"), "wb") as f:
            f.write(bytes([v + 1]) * 1_000_000)
        for kind, data in versions[v].items():
            tools.save_data(data, "", kind, os.path.join(refs, f"{v}.{names[kind]}"), ni=ni[v])
    print("ready", flush=True)
    kinds = list(names)
    first %= len(kinds)
    kinds = kinds[first:] + kinds[:first]  # each run starts at another kind
    for i in itertools.count():
        v = i % 2
        for kind in kinds:
            tools.save_data(versions[v][kind], "", kind, os.path.join(folder, names[kind]), ni=ni[v])
        print("round", flush=True)  # every kind written once more
    """
)

NAMES = ["a.json", "t.csv", "f.png", "model.txt", "c.bin"]


def test_a_kill_at_any_moment_leaves_every_file_old_or_complete(tmp_path):
    folder, refs = tmp_path / "out", tmp_path / "refs"
    folder.mkdir()
    refs.mkdir()
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    rng = np.random.default_rng(1)
    seen = set()
    # three kills at random moments, then one more at a random moment of a later round than the first, so that
    # every file has been written once whatever the machine's speed
    for kill in itertools.count():
        if kill >= 3 and seen == set(NAMES):
            break
        child = subprocess.Popen([sys.executable, str(script), str(folder), str(refs), str(kill)],
                                 stdout=subprocess.PIPE, env=env)
        try:
            assert child.stdout.readline() == b"ready\n"
            if kill >= 3:
                assert child.stdout.readline() == b"round\n"
            time.sleep(rng.uniform(0.05, 0.8))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        complete = {name: {(refs / f"{v}.{name}").read_bytes() for v in range(2)} for name in NAMES}
        for name in NAMES:
            path = folder / name
            if name in seen:
                assert path.exists(), name
            if path.exists():
                seen.add(name)
                assert path.read_bytes() in complete[name], f"{name} is neither old nor complete after kill {kill}"
        assert {n for n in os.listdir(folder) if not n.startswith(".")} == seen  # nothing else visible
    assert seen == set(NAMES)
