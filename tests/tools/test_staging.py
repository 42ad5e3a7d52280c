"""The hidden staging folders of whole-file writes name their writer (process id, start time, scope), and
the next write into the same folder removes those whose writer is gone: never a live writer's, never a
name of another form."""

import contextlib
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from parvane._ext import tools
from support.owners import scope_without_time

# a writer that stops for good inside its write, its staging folder made
STUCK_WRITER = textwrap.dedent(
    """
    import sys, time
    import pandas as pd
    from parvane._ext import tools

    class Stuck(pd.DataFrame):
        def to_csv(self, path, *args, **kwargs):
            with open(path, "w") as f:
                f.write("part")
            print("writing", flush=True)
            time.sleep(600)

    tools.save_data(Stuck({"a": [1]}), "", "dataframe", sys.argv[1])
    """
)
STAGE = re.compile(r"^\.[A-Za-z0-9_]+\.(\d+)-(\d+)-([0-9a-f]{8})\.tmp$")


def stuck_writer(target, prefix=()):
    child = subprocess.Popen([*prefix, sys.executable, "-c", STUCK_WRITER, str(target)], stdout=subprocess.PIPE,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.stdout.readline() == b"writing\n"
    return child


@contextlib.contextmanager
def writers(*targets, prefix=()):
    """Stuck writers of `targets`, killed at the end."""
    children = []
    try:
        for target in targets:
            children.append(stuck_writer(target, prefix))
        yield children
    finally:
        for child in children:
            child.kill()
            child.wait()


def stages(folder):
    return {n for n in os.listdir(folder) if n.startswith(".")}


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def test_a_killed_writers_staging_folder_goes_at_the_next_write_and_a_live_ones_stays(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    killed, live = stuck_writer(folder / "a.csv"), stuck_writer(folder / "b.csv")
    try:
        named = {}
        for name in stages(folder):
            m = STAGE.match(name)
            assert m, name
            named[int(m.group(1))] = name
            assert m.group(2) == start_time(int(m.group(1)))  # the writer's start time
        assert set(named) == {killed.pid, live.pid}
        scope = STAGE.match(named[live.pid]).group(3)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        # names that stay whatever happens: an older form without a writer, another scope's writer, a
        # file and a link of the form, a writer whose start time could not be read
        kept = {".abcd1234.tmp", f".x1.{killed.pid}-1-{'0' * 8 if scope != '0' * 8 else '1' * 8}.tmp",
                f".x2.{killed.pid}-0-{scope}.tmp", ".x3.tmp.tmp"}
        for name in kept:
            os.mkdir(folder / name)
        os.mkdir(tmp_path / "elsewhere")
        for name in (f".f.{killed.pid}-1-{scope}.tmp", f".l.{killed.pid}-1-{scope}.tmp"):
            kept.add(name)
        (folder / f".f.{killed.pid}-1-{scope}.tmp").write_text("a file")
        os.symlink(tmp_path / "elsewhere", folder / f".l.{killed.pid}-1-{scope}.tmp")

        tools.save_data({"x": 1}, "", "json", str(folder / "c.json"))
        assert stages(folder) == kept | {named[live.pid]}
        assert os.path.isdir(tmp_path / "elsewhere")
        assert sorted(n for n in os.listdir(folder) if not n.startswith(".")) == ["c.json"]
    finally:
        for child in (killed, live):
            child.kill()
            child.wait()


def test_a_reused_process_id_is_not_its_writer(tmp_path):
    # the id of a running process with another start time: that process did not write the folder
    folder = tmp_path / "out"
    folder.mkdir()
    live = stuck_writer(folder / "a.csv")
    try:
        (name,) = stages(folder)
        pid, start, scope = STAGE.match(name).groups()
        forged = f".y.{pid}-{int(start) - 1}-{scope}.tmp"
        os.mkdir(folder / forged)
        tools.save_data({"x": 1}, "", "json", str(folder / "c.json"))
        assert stages(folder) == {name}
    finally:
        live.kill()
        live.wait()


def test_a_live_writer_in_another_time_namespace_keeps_its_staging_folder(tmp_path):
    # its start time, read under its namespace's boot-time offset, is another number here: only the scope
    # tells that it cannot be compared
    shifted = ["unshare", "--time", "--boottime", "100000"]
    probe = subprocess.run([*shifted, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no time namespace can be made here ({probe.stderr.strip() or 'unshare failed'})")
    folder = tmp_path / "out"
    folder.mkdir()
    with writers(folder / "a.csv", prefix=shifted) as (live,):
        (name,) = stages(folder)
        pid, start, scope = STAGE.match(name).groups()
        assert start != start_time(int(pid))
        tools.save_data({"x": 1}, "", "json", str(folder / "c.json"))
        assert stages(folder) == {name}


def test_an_earlier_builds_tag_is_judged_by_its_id_alone(tmp_path):
    # its start time may have been read under another time namespace's offset: another start time proves
    # nothing, an id that no process has any more does
    folder = tmp_path / "out"
    folder.mkdir()
    with writers(folder / "a.csv", folder / "b.csv") as (killed, live):
        killed.kill()
        killed.wait()
        old = scope_without_time()
        gone = f".o1.{killed.pid}-1-{old}.tmp"
        other_start = f".o2.{live.pid}-{int(start_time(live.pid)) + 1}-{old}.tmp"
        before = stages(folder)
        for name in (gone, other_start):
            os.mkdir(folder / name)
        tools.save_data({"x": 1}, "", "json", str(folder / "c.json"))
        assert stages(folder) == {n for n in before if STAGE.match(n).group(1) == str(live.pid)} | {other_start}
