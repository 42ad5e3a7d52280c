"""A run first removes what the helpers of an earlier run left when all its
processes were killed at once: only what the system's own runs recorded (the
owner's record, the service's mark), and only once its process is gone for sure
in this boot and PID namespace. Entries of another namespace, of a living
process, or that no record names are another's."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from test_driver import issue_results, run

SHM = "/dev/shm"
HERE = os.path.dirname(os.path.abspath(__file__))


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def scope():
    """The scope of this boot and PID namespace, as a writer tag carries it (FNV-1a over both)."""
    h = 1469598103934665603
    with open("/proc/sys/kernel/random/boot_id", "rb") as f:
        boot = f.read()
    for part in (boot, os.readlink("/proc/self/ns/pid").encode()):
        for c in (*part, 0xFF):
            h = ((h ^ c) * 1099511628211) % 2**64
    return f"{(h ^ (h >> 32)) % 2**32:08x}"


def tag(pid, start=None, where=None):
    return f"{pid}-{start_time(pid) if start is None else start}-{where or scope()}"


@pytest.fixture(scope="module")
def gone():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.fixture
def zombie():
    child = subprocess.Popen(["true"])
    while open(f"/proc/{child.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
        time.sleep(0.01)
    yield child.pid
    child.wait()


@pytest.fixture
def live():
    child = subprocess.Popen(["sleep", "60"])
    yield child.pid
    child.kill()
    child.wait()


@pytest.fixture
def made():
    paths = []
    yield paths
    for path in paths:
        if path.startswith(SHM + "/") and os.path.lexists(path):
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


def make(path, kind, paths):
    if kind == "file":
        open(path, "w").close()
    else:
        os.mkdir(path)
        open(os.path.join(path, "inside"), "w").close()
    paths.append(path)
    return path


def record(folder, name, owner, entries, paths):
    path = os.path.join(folder, f"parvane-run-pvtest-{name}")
    with open(path, "w") as f:
        f.write(f"owner {owner}\n" + "".join(f"entry {e}\n" for e in entries))
    paths.append(path)
    return path


def service_folder(folder, name, pid, mark, paths):
    path = make(os.path.join(folder, f"pymp-pvtest{name}"), "folder", paths)
    if mark is not None:
        with open(os.path.join(path, f"parvane-service-{pid}"), "w") as f:
            f.write(mark)
    return path


# whose record: the owner's process, its tag, and whether the record's entries go. Entries that stay
# carry a living process's id: a sweep by process id alone (another checkout's, on a shared machine) would
# take those of a gone one.
OWNERS = [
    ("gone", "gone", lambda p: tag(p["gone"], 12345), True),
    ("zombie", "zombie", lambda p: tag(p["zombie"]), True),
    ("reused", "live", lambda p: tag(p["live"], start_time(p["live"]) + 1), True),  # the id names a later process
    ("live", "live", lambda p: tag(p["live"]), False),
    ("other_namespace", "live", lambda p: tag(p["live"], 12345, "0badc0de"), False),
    ("no_start_time", "live", lambda p: tag(p["live"], 0), False),
    ("damaged", "live", lambda p: "not a tag", False),
]


def test_a_run_removes_only_what_gone_owners_recorded(run_constants, params, monkeypatch, tmp_path, gone, zombie,
                                                      live, made):
    if not os.path.isdir(SHM):
        pytest.skip("no /dev/shm")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    pids = {"gone": gone, "zombie": zombie, "live": live}
    expected = []  # (path, removed)
    for name, whose, owner_tag, removed in OWNERS:
        pid, n = pids[whose], len(expected)
        owned = [make(f"{SHM}/sem.loky-{pid}-pvtest{n}x{i}", "file", made) for i in range(2)]
        owned.append(make(str(tmp_path / f"joblib_memmapping_folder_{pid}_pvtest_{n}"), "folder", made))
        # named by the record, but not of a form or place the owner's entries take
        strays = [make(str(tmp_path / f"precious{n}"), "file", made),
                  make(f"{SHM}/sem.loky-{live}-pvteststray{n}", "file", made) if whose != "live" else None,
                  make(str(tmp_path / f"sem.loky-{pid}-pvteststray{n}"), "file", made)]
        strays = [p for p in strays if p]
        path = record(SHM, name, owner_tag(pids), owned + strays + ["/dev/shm/../etc"], made)
        expected += [(p, removed) for p in [*owned, path]] + [(p, False) for p in strays]
    # a memory-mapping folder in a folder this run does not sweep (another JOBLIB_TEMP_FOLDER): it stays, and so
    # does its record, for a run that sweeps there
    (tmp_path / "elsewhere").mkdir()
    elsewhere = make(str(tmp_path / "elsewhere" / f"joblib_memmapping_folder_{gone}_pvtest_e"), "folder", made)
    expected += [(elsewhere, False), (record(SHM, "elsewhere", tag(gone, 12345), [elsewhere], made), False)]
    # what no record names stays, its process gone or not
    expected.append((make(str(tmp_path / f"joblib_memmapping_folder_{gone}_pvtest_x"), "folder", made), False))
    # the service's folders, by the tag in their mark
    for name, pid, mark, removed in [
        ("gone", gone, tag(gone, 12345), True),
        ("zombie", zombie, tag(zombie), True),
        ("live", live, tag(live), False),
        ("othernamespace", gone, tag(gone, 12345, "0badc0de"), False),
        ("emptymark", gone, "", False),            # a mark without a tag names no one for sure
        ("othermark", gone, tag(live), False),     # a tag of another process than the mark's
        ("nomark", gone, None, False),             # another program's listener
    ]:
        expected.append((service_folder(str(tmp_path), name, pid, mark, made), removed))

    run(params, issue_results)
    assert [(p, r) for p, r in expected if os.path.exists(p) == r] == []


def test_a_run_in_another_pid_namespace_leaves_a_live_process_entries_alone(tmp_path, gone, made):
    # /dev/shm and the temporary folder shared with a run whose PID namespace does not see this process
    if subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True).returncode:
        pytest.skip("no PID namespace can be made here (needs root)")
    me = os.getpid()
    entries = [make(f"{SHM}/sem.loky-{me}-pvtestns", "file", made),
               make(str(tmp_path / f"joblib_memmapping_folder_{me}_pvtest_ns"), "folder", made)]
    entries.append(record(SHM, "ns", tag(me), entries, made))
    # a gone process of this namespace is not the other namespace's to judge either
    entries.append(make(str(tmp_path / f"joblib_memmapping_folder_{gone}_pvtest_nsgone"), "folder", made))
    entries.append(record(SHM, "nsgone", tag(gone, 12345), entries[-1:], made))
    entries.append(service_folder(str(tmp_path), "ns", me, tag(me), made))
    code = ("import interrupted_run\n"
            "from parvane._ext import parallel, tools\n"
            "tools.set_constants({'DATES': ['20240101'], 'DUMP_TIME_INTERVAL': 600})\n"
            "print('rows', len(parallel.prepare_full_features_df(None, interrupted_run.day, {}, {}, {}, {}, 1)[0]))\n")
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join([HERE, *sys.path]))
    done = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=120)
    assert "rows 1" in done.stdout, done.stdout + done.stderr
    assert [e for e in entries if not os.path.exists(e)] == []
