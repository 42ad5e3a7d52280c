"""A run first removes what the helpers of an earlier run left when all its
processes were killed at once, by the process id each entry carries: only the
entries of the system's own helpers, and only those of a process that is gone."""
import os
import subprocess
import tempfile
import time

import pytest

from test_driver import issue_results, run

SHM = "/dev/shm"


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


# (folder: "shm" or "tmp", name with {pid}, a folder or a file, whose pid, removed)
ENTRIES = [
    ("shm", "sem.loky-{pid}-pvtest1", "file", "gone", True),
    ("shm", "sem.loky-{pid}-pvtest2", "file", "live", False),
    ("shm", "sem.loky-{pid}-pvtest5", "file", "zombie", True),  # ended, not yet reaped
    ("tmp", "joblib_memmapping_folder_{pid}_0a1b_2c3d", "folder", "gone", True),
    ("tmp", "joblib_memmapping_folder_{pid}_4e5f_6a7b", "folder", "live", False),
    ("tmp", "pymp-pvtest1", "service folder", "gone", True),
    ("tmp", "pymp-pvtest2", "service folder", "live", False),
    ("tmp", "pymp-pvtest4", "service folder", "zombie", True),
    ("tmp", "pymp-pvtest3", "folder", None, False),         # another program's listener: no mark
    ("tmp", "sem.loky-{pid}-pvtest3", "file", "gone", False),  # semaphores live in /dev/shm only
    ("tmp", "joblib_memmapping_folder_{pid}", "file", "gone", False),
    ("tmp", "loky-{pid}-pvtest4", "folder", "gone", False),
    ("tmp", "joblib_memmapping_folder_x{pid}_1_2", "folder", "gone", False),
]


def test_a_run_removes_the_leftovers_of_gone_processes_only(run_constants, params, monkeypatch, tmp_path, gone,
                                                            zombie):
    if not os.path.isdir(SHM):
        pytest.skip("no /dev/shm")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    made = []
    for where, name, kind, owner, removed in ENTRIES:
        pid = {"gone": gone, "zombie": zombie, "live": os.getpid(), None: gone}[owner]
        path = os.path.join(SHM if where == "shm" else str(tmp_path), name.format(pid=pid))
        if kind == "file":
            open(path, "w").close()
        else:
            os.mkdir(path)
            open(os.path.join(path, "inside"), "w").close()
            if kind == "service folder":
                open(os.path.join(path, f"parvane-service-{pid}"), "w").close()
        made.append((path, removed))
    try:
        run(params, issue_results)
        assert [(p, not os.path.exists(p)) for p, _ in made] == made
    finally:
        for path, _ in made:
            if path.startswith(SHM) and os.path.exists(path):
                os.unlink(path)
