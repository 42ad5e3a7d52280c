"""A run ended from outside leaves nothing behind: its helper processes (the
shared-state service, the workers, the resource trackers) end with it, and so
do the semaphores, memory-mapping folders and temporary folder they made."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from test_driver import FEATURES, RETURN_PARAMS

HERE = os.path.dirname(os.path.abspath(__file__))
SHM = "/dev/shm"
# how long the helpers may outlive the run's process
DEADLINE = 30.0


def children_of():
    """Process id -> (parent id, start time), for every process now running."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[int(name)] = (int(fields[1]), fields[19])
    return out


def descendants(pid, seen, commands):
    """Adds the running descendants of `pid` to `seen` (id -> start time) and
    their command lines to `commands`."""
    table = children_of()
    frontier = {pid}
    found = set()
    while frontier:
        frontier = {c for c, (parent, _) in table.items() if parent in frontier and c not in found}
        found |= frontier
    for c in found:
        seen.setdefault(c, table[c][1])
        commands[c] = command(c) or commands.get(c, "")


def running(seen):
    """The processes of `seen` that still run (a zombie has ended; an id taken
    by a new process is not the old one)."""
    alive = []
    for pid, start in seen.items():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and fields[19] == start:
            alive.append(pid)
    return alive


def command(pid):
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            return f.read().replace("\0", " ")[:200]
    except OSError:
        return ""


def entries(tmp):
    return {os.path.join(SHM, n) for n in os.listdir(SHM)} | {os.path.join(tmp, n) for n in os.listdir(tmp)}


def run_entries(tmp, before, pids):
    """Entries made since `before`: all of the run's own temporary folder, and
    those of /dev/shm that carry the id of one of the run's processes (other
    processes on the machine make and remove theirs meanwhile)."""
    marks = {m for p in pids for m in (f"-{p}-", f"_{p}_")}
    return sorted(e for e in entries(tmp) - before
                  if not e.startswith(SHM) or any(m in os.path.basename(e) for m in marks))


@pytest.fixture(scope="module")
def settings(tmp_path_factory):
    from support.sample import small_data

    info = small_data(tmp_path_factory.mktemp("data"))
    return {
        "dates": list(info["dates"])[:2], "dump_interval": info["dump_interval"], "n_jobs": 3,
        "params": {
            "data": dict(info["data_params"], look_back_days=0, look_ahead_days=0),
            "feature": {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
            "return": dict(RETURN_PARAMS),
            "sampler": {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                        "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
        },
    }


# how the run's process ends: killed while both dates are inside their tasks
# (the third worker idle), or on its own after a completed or a failed run
@pytest.mark.parametrize("end", ["killed", "completed", "failed"])
def test_nothing_outlives_the_run(settings, tmp_path, end):
    tmp = tmp_path / "tmp"
    gate = tmp_path / "gate"
    tmp.mkdir()
    gate.mkdir()
    settings = dict(settings, gate=str(gate) if end == "killed" else None,
                    fail_date=settings["dates"][1] if end == "failed" else None)
    path = tmp_path / "settings.json"
    path.write_text(json.dumps(settings))
    before = entries(tmp)
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(sys.path))
    with open(tmp_path / "out.txt", "w") as out:
        child = subprocess.Popen([sys.executable, os.path.join(HERE, "killable_run.py"), str(path)], env=env,
                                 stdout=out, stderr=subprocess.STDOUT)
    seen, commands = {}, {}
    # the run's entries at the moment of the kill: taken once, while the run's
    # process still lives. A kill takes a while to complete on a busy machine,
    # and the helpers start their clean-up as soon as it has, so a look after
    # the kill may find part of the entries gone already.
    made = None
    try:
        start = time.monotonic()
        while child.poll() is None:
            descendants(child.pid, seen, commands)
            if made is None and end == "killed" and len(os.listdir(gate)) == len(settings["dates"]):
                made = run_entries(tmp, before, [child.pid, *seen])
                child.send_signal(signal.SIGKILL)
            assert time.monotonic() - start < 300, "the run neither reached its tasks nor ended"
            time.sleep(0.05)
        child.wait()
        log = (tmp_path / "out.txt").read_text()
        assert child.returncode == {"killed": -signal.SIGKILL, "completed": 0, "failed": 1}[end], log
        if end == "failed":
            assert "no sampling on" in log
        # the killed run had started its helpers and made its entries, so their absence below means something
        if end == "killed":
            assert made is not None, "the run's process ended before the test killed it\n" + log
            assert sum("popen_loky_posix" in c for c in commands.values()) == settings["n_jobs"], commands
            assert any("resource_tracker" in c for c in commands.values()), commands
            assert any("sem.loky-" in e for e in made) and any("pymp-" in e for e in made), made

        deadline = time.monotonic() + DEADLINE
        while (running(seen) or run_entries(tmp, before, [child.pid, *seen])) and time.monotonic() < deadline:
            time.sleep(0.2)
        left = [(p, commands[p]) for p in running(seen)]
        assert left == [] and run_entries(tmp, before, [child.pid, *seen]) == [], log
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        end_leftovers(seen, commands)


def end_leftovers(seen, commands):
    """Ends what a failing run left: the helpers first, so that the resource
    trackers still clean up after them, then the trackers."""
    for group in (lambda c: "resource_tracker" not in c, lambda c: True):
        for pid in running(seen):
            if group(commands[pid]):
                os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while running(seen) and time.monotonic() < deadline:
            time.sleep(0.2)
