"""Every run ends by itself: a worker that dies while its result is on its way, or a stop to the whole process
group as the last date's result travels, ends the run (with an error naming the worker, or with the
KeyboardInterrupt) rather than leaving it waiting for the rest of a message; a result with no room in the pool
folder goes to the run's own folder, never through the pool's pipe. The runs go in a process of their own session
(ending_run.py), so that a group's signal reaches only them; the tests that leave the folders little room run it
in a private mount namespace with small /dev/shm and /tmp of its own (private_mounts.py)."""
import errno
import glob
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

from private_mounts import PrivateMounts
from support.processes import descendants, end_leftovers, entries, left_behind

HERE = os.path.dirname(os.path.abspath(__file__))


def start(args, tmp, log_path):
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(sys.path))
    with open(log_path, "w") as log:
        return subprocess.Popen([sys.executable, os.path.join(HERE, "ending_run.py"), *map(str, args)], env=env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def end_group(child):
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()


def wait_until(condition, child, seen, commands, seconds, what):
    began = time.monotonic()
    while not condition():
        descendants(child.pid, seen, commands)
        assert child.poll() is None, what
        assert time.monotonic() - began < seconds, what
        time.sleep(0.01)


def wait_for_end(child, seen, commands, seconds, log_path):
    """The program's output once it has ended; a program still running after `seconds` waits for ever."""
    began = time.monotonic()
    while child.poll() is None:
        descendants(child.pid, seen, commands)
        assert time.monotonic() - began < seconds, "a run waits for ever:\n" + log_path.read_text()
        time.sleep(0.05)
    return log_path.read_text()


# the first date's worker is killed with the caller stopped (SIGSTOP): once its result has gone into the pool's
# pipe (where a result of a few MB used to fill the pipe and wait half-sent), or half-way through pickling it
@pytest.mark.parametrize("moment", ["sent", "pickling"])
def test_a_worker_killed_while_its_result_is_on_its_way_ends_the_run_naming_it(tmp_path, moment):
    tmp, gate = tmp_path / "tmp", tmp_path / "gate"
    tmp.mkdir()
    gate.mkdir()
    if moment == "pickling":
        (gate / "slow").touch()
    log_path = tmp_path / "out.txt"
    before = entries(tmp)
    child = start(["worker", gate], tmp, log_path)
    seen, commands = {}, {}
    try:
        wait_until(lambda: (gate / "ready").exists(), child, seen, commands, 120,
                   "the first date never began:\n" + log_path.read_text())
        time.sleep(0.05)
        worker = int((gate / "ready").read_text())
        os.kill(child.pid, signal.SIGSTOP)
        try:
            (gate / "go").touch()
            if moment == "sent":
                time.sleep(1.0)  # the result pickled and sent (or, as it was, stuck in the full pipe)
            else:
                wait_until(lambda: (gate / "writing").exists(), child, seen, commands, 60, "never pickled")
            os.kill(worker, signal.SIGKILL)
        finally:
            os.kill(child.pid, signal.SIGCONT)
        log = wait_for_end(child, seen, commands, 60, log_path)
        assert child.returncode == 0 and "raised TerminatedWorkerError" in log, log
        assert f"note the pool's worker process {worker} ended during the run, killed by SIGKILL" in log, log
        # nothing of the run stays: no process, no message file, no folder
        assert left_behind(child, tmp, before, seen, commands) == ([], []), log
    finally:
        end_group(child)
        end_leftovers(seen, commands)


@pytest.mark.parametrize("name", ["INT", "TERM"])
def test_a_stop_to_the_whole_group_as_the_last_result_travels_ends_the_run(tmp_path, name):
    trials = 6
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    log_path = tmp_path / "out.txt"
    child = start(["group", name, trials], tmp, log_path)
    seen, commands = {}, {}
    try:
        log = wait_for_end(child, seen, commands, 120, log_path)
        ends = [line.split() for line in log.splitlines() if line.startswith("trial ")]
        assert child.returncode == 0 and len(ends) == trials, log
        # the signal came while the run was at work (or just after it returned): each run ended by itself,
        # with the interrupt reaching its caller
        assert all(end[2] in ("interrupted", "returned") and end[-1] != "signal" for end in ends), log
        assert any(end[2] == "interrupted" for end in ends), log
        assert "Fatal Python error" not in log and "SystemError" not in log, log
    finally:
        end_group(child)
        end_leftovers(seen, commands)


SMALL = "1m"  # a tmpfs far too small for one date's result (a table of a few MB)


@pytest.fixture
def small_shm(request):
    """A private namespace whose /dev/shm is too small for a result, and whose /tmp is too (with the parameter
    "small tmp") or not."""
    mounts = PrivateMounts(shm_size=SMALL, tmp_size=SMALL if getattr(request, "param", "") == "small tmp" else None)
    yield mounts
    mounts.close()


def env_of(mounts):
    # the pool folder on the small /dev/shm, as joblib puts it there while it has room
    return dict(mounts.env(), JOBLIB_TEMP_FOLDER="/dev/shm")


# the results do not fit in the pool folder: they go to the run's own folder in the temporary folder, removed at
# the run's end; where that has no room either, the date fails naming both folders and the room they had
@pytest.mark.asan
@pytest.mark.parametrize("small_shm", ["room in tmp", "small tmp"], indirect=True)
def test_results_without_room_in_the_pool_folder_go_to_the_runs_own_folder(small_shm, request):
    done = subprocess.run(small_shm.script("ending_run.py", "room"), env=env_of(small_shm), capture_output=True,
                          text=True, timeout=240)
    log = done.stdout + done.stderr
    assert done.returncode == 0, log
    if request.node.callspec.params["small_shm"] == "room in tmp":
        assert "completed 400000" in log, log
    else:
        assert re.search(r"raised OSError the result of the date 2024010[1-4] could not be stored in any folder of "
                         r"the run: the pool folder /dev/shm/parvane-pool-\S+ \(No space left on device, [^)]* free, "
                         r"after [^)]* of it were written\); the run's own folder /tmp/parvane-pool-\S+ \(No space "
                         r"left on device, [^)]* free(, after [^)]* of it were written)?\)", log), log
    assert "left []" in log, log


# a worker killed while it writes its result to the run's own folder: the run ends by itself, naming the date
def test_a_worker_killed_while_it_writes_to_the_runs_own_folder_ends_the_run_naming_it(small_shm, tmp_path):
    gate = pathlib.Path(small_shm.path("/tmp/gate"))
    gate.mkdir()
    (gate / "slow").touch()
    log_path = tmp_path / "out.txt"
    with open(log_path, "w") as log:
        child = subprocess.Popen(small_shm.script("ending_run.py", "worker", "/tmp/gate"), env=env_of(small_shm),
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    seen, commands = {}, {}
    try:
        wait_until(lambda: (gate / "ready").exists(), child, seen, commands, 120,
                   "the first date never began:\n" + log_path.read_text())
        (gate / "go").touch()
        wait_until(lambda: (gate / "writing").exists() and (gate / "writing").read_text(), child, seen, commands, 60,
                   "never pickled:\n" + log_path.read_text())
        worker = int((gate / "writing").read_text())
        # half-way through its file in the run's own folder, none left in the pool folder
        assert glob.glob(small_shm.path("/tmp/parvane-pool-*/result-*-0"))
        assert not glob.glob(small_shm.path("/dev/shm/parvane-pool-*/result-*-0"))
        os.kill(worker, signal.SIGKILL)
        log = wait_for_end(child, seen, commands, 60, log_path)
        assert child.returncode == 0 and "raised TerminatedWorkerError" in log, log
        assert (f"note the pool's worker process {worker} ended during the run, killed by SIGKILL, while it ran "
                f"the date 20240101") in log, log
    finally:
        end_group(child)
        end_leftovers(seen, commands)


# a run of two workers with the stand-in stages whose /dev/shm fills up as its pool starts: what it raised, its
# notes, and the names the run added to /dev/shm and /tmp, as it returned and once its helpers had ended
FULL_SHM_RUN = r"""
import json, os, sys, time
import exiting_run

def listing():
    return {os.path.join(d, n) for d in ("/dev/shm", "/tmp") for n in os.listdir(d)}

before = listing()
try:
    exiting_run.run()
    out = {"type": None}
except OSError as e:
    out = {"type": type(e).__name__, "errno": e.errno, "filename": e.filename, "text": str(e),
           "notes": getattr(e, "__notes__", [])}
out["left"] = {p: sorted(os.listdir(p)) if os.path.isdir(p) else None for p in listing() - before}
print(json.dumps(out))
"""


def fill_shm_to_its_last_pages(mounts):
    # /dev/shm filled to its last two pages: room for joblib's check of named semaphores as it is imported,
    # none for the semaphores of a pool's executor
    with open(mounts.path("/dev/shm/filler"), "wb", buffering=0) as fh:
        try:
            while True:
                fh.write(b"x" * 4096)
        except OSError:
            pass
        fh.truncate(fh.tell() - 2 * 4096)


@pytest.mark.asan
def test_a_full_shared_memory_folder_is_named_with_the_room_it_needed(tmp_path):
    mounts = PrivateMounts(shm_size=SMALL)
    try:
        fill_shm_to_its_last_pages(mounts)
        done = subprocess.run(mounts.python("-c", FULL_SHM_RUN), env=mounts.env(), capture_output=True, text=True,
                              timeout=240, cwd=HERE)
        log = done.stdout + done.stderr
        assert done.returncode == 0, log
        out = json.loads(done.stdout.splitlines()[-1])
        assert (out["type"], out["errno"], out["filename"]) == ("OSError", errno.ENOSPC, "/dev/shm"), log
        assert out["text"] == "[Errno 28] No space left on device: '/dev/shm'", log
        page = os.sysconf("SC_PAGE_SIZE")
        assert re.fullmatch(
            rf"the dataset run could not make a named semaphore of its worker pool in /dev/shm, which has no room "
            rf"left: it needed {page} bytes there, and /dev/shm has \d+ bytes free of 1048576; nothing of the run "
            rf"was written \(no date's result; what the process keeps for its runs goes at its exit\): free room in "
            rf"/dev/shm .* or run with n_jobs = 1, which starts no worker pool",
            out["notes"][-1]), log
        # nothing of the run was written: as the error reached the caller, only what the process keeps for its
        # runs is there (its record, its pool folder, empty), and that goes with the process
        assert all(re.fullmatch(r"/dev/shm/parvane-run-[0-9a-f-]+", p) and held is None
                   or re.fullmatch(r"/tmp/parvane-pool-[0-9a-f-]+-\w+", p) and held == []
                   for p, held in out["left"].items()), log
        assert os.listdir(mounts.path("/dev/shm")) == ["filler"]
        assert sorted(os.listdir(mounts.path("/tmp"))) == sorted(mounts.kept)
    finally:
        mounts.close()


@pytest.mark.asan
def test_a_full_shared_memory_folder_ends_a_summary_before_it_writes_anything():
    mounts = PrivateMounts(shm_size=SMALL)
    try:
        fill_shm_to_its_last_pages(mounts)
        summary = os.path.join(HERE, os.pardir, "model", "killable_summary.py")
        done = subprocess.run(mounts.python(summary, "/tmp/out"), env=mounts.env(), capture_output=True, text=True,
                              timeout=240)
        log = done.stdout + done.stderr
        assert done.returncode == 1, log
        assert "OSError: [Errno 28] No space left on device: '/dev/shm'" in log, log
        page = os.sysconf("SC_PAGE_SIZE")
        assert re.search(
            rf"the summary could not make a named semaphore of its worker pool in /dev/shm, which has no room "
            rf"left: it needed {page} bytes there, and /dev/shm has \d+ bytes free of 1048576; nothing of the "
            rf"summary was written: free room in /dev/shm \(a container's is often 64 MiB: docker run --shm-size\)\n",
            log), log
        assert not os.path.exists(mounts.path("/tmp/out/m")), log
        assert os.listdir(mounts.path("/dev/shm")) == ["filler"]
    finally:
        mounts.close()
