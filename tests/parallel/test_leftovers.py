"""A run first removes what the helpers of an earlier run left when all its processes were killed at once:
only what the system's own runs recorded, in a record of the running user's, once its owner is gone for sure
in this boot, PID namespace and time namespace, and only entries that still are what was recorded (the same inode, the
record's user, a name of the owner's form). Nothing planted in the shared folders is trusted or written
through, and the session's own folders are never taken.

Every test here plants and sweeps inside a private mount namespace with its own /dev/shm and /tmp
(private_mounts.py), so that a fault can touch no other session's files."""
import json
import os
import signal
import subprocess
import time

import pytest

from parvane import _ext
from support.owners import scope_without_time
from support.processes import unrecordable_semaphore
from private_mounts import NOBODY, PrivateMounts, pid_namespaces_available, time_namespaces_available


@pytest.fixture
def mounts():
    private = PrivateMounts()
    yield private
    private.close()


def owner(pid):
    """The owner tag of a process of this boot and namespace, and its parts."""
    return _ext._parallel_owner(pid)


def tag(pid, start=None, scope=None):
    """An owner tag of process `pid` (a gone one takes its start time given), of this scope by default."""
    return f"{pid}-{owner(pid)[2] if start is None else start}-{scope or owner(os.getpid())[3]}"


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
    child = subprocess.Popen(["sleep", "120"])
    yield child.pid
    child.kill()
    child.wait()


def make(mounts, inside, kind, uid=0):
    """Makes a file or a folder (with a file in it) at `inside`; returns the record's line for it."""
    path = mounts.path(inside)
    if kind == "file":
        open(path, "w").close()
    else:
        os.mkdir(path)
        open(os.path.join(path, "inside"), "w").close()
        os.chown(os.path.join(path, "inside"), uid, uid)
    os.chown(path, uid, uid)
    st = os.lstat(path)
    return f"{st.st_dev} {st.st_ino} {inside}"


def record(mounts, name, owner_tag, entries, uid=0, mode=0o600):
    """Writes the record /dev/shm/parvane-run-<name> of `owner_tag`, naming `entries` (record lines)."""
    path = mounts.path(f"/dev/shm/parvane-run-{name}")
    with open(path, "w") as f:
        f.write(f"owner {owner_tag}\n" + "".join(f"entry {e}\n" for e in entries))
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return f"/dev/shm/parvane-run-{name}"


def exists(mounts, inside):
    return os.path.lexists(mounts.path(inside))


def entry_path(line):
    return line.split(" ", 2)[2]


def ran(done):
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["rows"] > 0
    return out


def run(mounts, n_jobs=1, **namespaces):
    return ran(mounts.run("leftovers_scenario.py", "run", n_jobs, **namespaces))


# whose record: the owner's process, its tag, and whether the record's entries go
OWNERS = [
    ("gone", "gone", lambda p: tag(p["gone"], 12345), True),
    ("zombie", "zombie", lambda p: tag(p["zombie"]), True),
    ("reused", "live", lambda p: tag(p["live"], owner(p["live"])[2] + 1), True),  # the id names a later process
    ("live", "live", lambda p: tag(p["live"]), False),
    ("other_namespace", "live", lambda p: tag(p["live"], 12345, "0badc0de"), False),
    ("no_start_time", "live", lambda p: tag(p["live"], 0), False),
    ("damaged", "live", lambda p: "not a tag", False),
    # the previous build's tags, whose start time may have been read in another time namespace: only the id's
    # end proves the owner gone
    ("older_gone", "gone", lambda p: tag(p["gone"], 12345, scope_without_time()), True),
    ("older_zombie", "zombie", lambda p: tag(p["zombie"], None, scope_without_time()), True),
    ("older_other_start", "live", lambda p: tag(p["live"], owner(p["live"])[2] + 1, scope_without_time()), False),
    ("older_live", "live", lambda p: tag(p["live"], None, scope_without_time()), False),
]


def test_a_run_removes_only_what_gone_owners_recorded(mounts, gone, zombie, live):
    pids = {"gone": gone, "zombie": zombie, "live": live}
    expected = []  # (path inside, removed)
    for n, (name, whose, owner_tag, removed) in enumerate(OWNERS):
        pid, text = pids[whose], owner_tag(pids)
        owned = [make(mounts, f"/dev/shm/sem.loky-{pid}-pvtest{n}x{i}", "file") for i in range(2)]
        owned.append(make(mounts, f"/dev/shm/parvane-pool-{text}-pvtest{n}", "folder"))
        owned.append(make(mounts, f"/tmp/pymp-pvtest{n}", "folder"))
        path = record(mounts, f"pvtest-{name}", text, owned)
        expected += [(entry_path(e), removed) for e in owned] + [(path, removed)]
    # named by a gone owner's record, but not its entries by proof: another name's form, another process's
    # semaphore, another user's folder, another inode at the recorded path, a link where a folder was
    # recorded (its target included), a path that is not absolute
    strays = [make(mounts, "/tmp/precious", "file"), make(mounts, f"/dev/shm/sem.loky-{live}-pvteststray", "file"),
              make(mounts, "/tmp/pymp-pvtestnobody", "folder", uid=NOBODY)]
    moved = make(mounts, f"/dev/shm/sem.loky-{gone}-pvtestmoved", "file")
    os.unlink(mounts.path(entry_path(moved)))
    make(mounts, "/dev/shm/pvtest-other", "file")
    os.rename(mounts.path("/dev/shm/pvtest-other"), mounts.path(entry_path(moved)))
    target = make(mounts, "/tmp/pvtest-target", "folder")
    link = make(mounts, "/tmp/pymp-pvtestlink", "folder")
    os.rename(mounts.path(entry_path(link)), mounts.path("/tmp/pvtest-was-link"))
    os.symlink(mounts.path(entry_path(target)), mounts.path(entry_path(link)))
    strays += [moved, link, "1 2 relative/pymp-x"]
    path = record(mounts, "pvtest-strays", tag(gone, 12345), strays)
    expected += [(entry_path(e), False) for e in strays[:-1]] + [(entry_path(target), False), (path, True)]
    # what no record names stays, its process gone or not
    make(mounts, f"/dev/shm/sem.loky-{gone}-pvtestunnamed", "file")
    expected.append((f"/dev/shm/sem.loky-{gone}-pvtestunnamed", False))

    run(mounts)
    assert [(p, r) for p, r in expected if exists(mounts, p) == r] == []
    assert os.listdir(mounts.path(entry_path(target))) == ["inside"]


def test_records_that_are_not_the_running_users_own_are_not_read(mounts, gone):
    # each record names a live entry of this user's, and is of a gone owner of this namespace: only the
    # user's own record, a regular file with one link that no one else may write, is read
    owner_tag = tag(gone, 12345)
    planted = {}
    for name, uid, mode in [("nobody", NOBODY, 0o644), ("group_writable", 0, 0o620), ("others_writable", 0, 0o602),
                            ("linked_twice", 0, 0o600), ("own", 0, 0o600)]:
        entries = [make(mounts, f"/dev/shm/sem.loky-{gone}-pvtest{name}", "file"),
                   make(mounts, f"/dev/shm/parvane-pool-{owner_tag}-pvtest{name}", "folder"),
                   make(mounts, f"/tmp/pymp-pvtest{name}", "folder")]
        planted[name] = (record(mounts, f"pvtest-{name}", owner_tag, entries, uid=uid, mode=mode), entries)
    os.link(mounts.path(planted["linked_twice"][0]), mounts.path("/dev/shm/pvtest-second-name"))
    # a link at a record's name, to a record that would be read
    linked = make(mounts, f"/dev/shm/sem.loky-{gone}-pvtestlinked", "file")
    real = record(mounts, "pvtest-real", owner_tag, [linked])
    os.rename(mounts.path(real), mounts.path("/dev/shm/pvtest-real-record"))
    os.symlink("/dev/shm/pvtest-real-record", mounts.path("/dev/shm/parvane-run-pvtest-link"))
    os.lchown(mounts.path("/dev/shm/parvane-run-pvtest-link"), NOBODY, NOBODY)

    run(mounts)
    for name, (path, entries) in planted.items():
        gone_now = [e for e in map(entry_path, entries) if not exists(mounts, e)]
        assert gone_now == (list(map(entry_path, entries)) if name == "own" else []), name
        assert exists(mounts, path) == (name != "own"), name
    assert exists(mounts, entry_path(linked)) and exists(mounts, "/dev/shm/pvtest-real-record")


# A kill between the link and the unlink of a record's claim, where the no-replace rename is refused, leaves
# the record's name and its draft's on one inode: read, entries and both names removed, once the owner is gone.
# A second link of any other name leaves the record unread.
@pytest.mark.parametrize("whose, second, removed", [
    ("gone", "{record}.aB3xY9", True),
    ("live", "{record}.aB3xY9", False),
    ("gone", "{record}.aB3", False),                     # not a draft's form
    ("gone", "{record}.aB-xY9", False),
    ("gone", "parvane-run-{other}.aB3xY9", False),       # the draft's form of another owner's record
], ids=["gone owner", "live owner", "short suffix", "other characters", "another owners draft"])
def test_a_record_left_with_its_drafts_name(mounts, gone, live, whose, second, removed):
    owner_tag = tag(gone, 12345) if whose == "gone" else tag(live)
    pid = gone if whose == "gone" else live
    entries = [make(mounts, f"/dev/shm/sem.loky-{pid}-pvtestdraft", "file"),
               make(mounts, f"/dev/shm/parvane-pool-{owner_tag}-pvtestdraft", "folder")]
    path = record(mounts, owner_tag, owner_tag, entries)
    draft = "/dev/shm/" + second.format(record=f"parvane-run-{owner_tag}", other=tag(gone, 12346))
    os.link(mounts.path(path), mounts.path(draft))
    run(mounts)
    assert [exists(mounts, p) for p in [path, draft, *map(entry_path, entries)]] == [not removed] * 4


def test_links_planted_at_the_records_names_leave_their_target_unchanged(mounts):
    with open(mounts.path("/tmp/victim"), "w") as f:
        f.write("precious")
    out = ran(mounts.run("leftovers_scenario.py", "planted-links"))
    assert out["links"] == {f"/dev/shm/parvane-run-{out['tag']}": "/tmp/victim",
                            f"/dev/shm/parvane-run-{out['tag']}.new": "/tmp/victim"}
    with open(mounts.path("/tmp/victim")) as f:
        assert f.read() == "precious"


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_run_in_a_forkserver_child_leaves_the_sessions_folder(mounts, n_jobs):
    # the child's service never marks the session's multiprocessing folder (where the forkserver listens),
    # so the session's next run keeps it, and the forkserver still starts processes
    out = ran(mounts.run("leftovers_scenario.py", "forkserver", n_jobs))
    assert out["child_rows"] == out["rows"] and out["child_exitcode"] == 0
    assert out["folder_kept"] and any(name.startswith("listener-") for name in out["folder"]), out
    assert out["last_exitcode"] == 0


def test_a_plain_fork_child_leaves_its_parents_entries(mounts):
    done = mounts.run("leftovers_scenario.py", "os.fork")
    out = ran(done)
    assert out["child_exitcode"] == 0
    assert out["after"] == out["before"]
    assert any("parvane-pool-" in e for e in out["before"]), out["before"]
    assert "KeyError" not in done.stderr and "can only join a child process" not in done.stderr, done.stderr


def gated_run(mounts, **namespaces):
    os.mkdir(mounts.path("/tmp/gate"))
    child = subprocess.Popen(mounts.script("leftovers_scenario.py", "gated", "/tmp/gate", **namespaces),
                             env=mounts.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    started = json.loads(child.stdout.readline())
    begun = time.monotonic()
    while len([n for n in os.listdir(mounts.path("/tmp/gate")) if n != "go"]) < 2:
        assert child.poll() is None, child.stderr.read()[-3000:]
        assert time.monotonic() - begun < 120, "the run did not reach its tasks"
        time.sleep(0.05)
    return child, started


def shared_entries(mounts):
    return sorted([f"/dev/shm/{n}" for n in os.listdir(mounts.path("/dev/shm"))] +
                  [f"/tmp/{n}" for n in os.listdir(mounts.path("/tmp")) if n != "gate" and n not in mounts.kept])


KINDS = ("/dev/shm/sem.loky-", "/dev/shm/parvane-pool-", "/dev/shm/parvane-run-", "/tmp/pymp-")


def test_the_next_run_removes_what_a_killed_process_group_left(mounts):
    # the kill of the whole group takes the resource trackers too: only the next run can clean up
    child, _ = gated_run(mounts)
    left = shared_entries(mounts)
    os.killpg(child.pid, signal.SIGKILL)
    child.wait()
    time.sleep(1)
    assert shared_entries(mounts) == left and all(any(e.startswith(k) for e in left) for k in KINDS), left
    run(mounts)
    assert shared_entries(mounts) == []


@pytest.mark.parametrize("namespace", ["pid", "time"])
def test_a_run_of_another_namespace_leaves_a_live_runs_entries(mounts, namespace):
    # pid: two PID namespaces sharing /dev/shm and /tmp, each run's owner process 1 in its own; time: the
    # other run, in a time namespace of its own, reads every start time a day later, the live owner's included
    if not (pid_namespaces_available if namespace == "pid" else time_namespaces_available)(mounts):
        pytest.skip(f"no {namespace.upper() if namespace == 'pid' else namespace} namespace can be made here "
                    "(needs root and a kernel that has one)")
    child, started = gated_run(mounts, pid_namespace=namespace == "pid")
    try:
        live = shared_entries(mounts)
        assert all(any(e.startswith(k) for e in live) for k in KINDS), live
        other = run(mounts, 2, **{f"{namespace}_namespace": True})
        if namespace == "pid":
            assert other["pid"] == started["pid"] == 1 and other["tag"] != started["tag"]
        else:
            assert other["tag"].split("-")[2] != started["tag"].split("-")[2]
        assert [e for e in live if not exists(mounts, e)] == []
        open(mounts.path("/tmp/gate/go"), "w").close()
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err[-3000:]
        assert json.loads(out.strip().splitlines()[-1])["rows"] > 0
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()


@pytest.mark.parametrize("worker", [0, 1, 2])
def test_a_group_killed_as_its_pool_starts_leaves_nothing_after_the_next_run(mounts, worker):
    # the pool's queues are recorded as its tasks are first taken, each worker's exit lock before that worker
    # starts
    child = subprocess.Popen(mounts.script("leftovers_scenario.py", "killed-as-worker-starts", worker),
                             env=mounts.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             start_new_session=True, text=True)
    try:
        err = child.communicate(timeout=120)[1]
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == -signal.SIGKILL, err[-3000:]
    left = shared_entries(mounts)
    assert len([e for e in left if e.startswith("/dev/shm/sem.loky-")]) >= 6 + worker, left
    run(mounts)
    assert shared_entries(mounts) == []


@pytest.mark.parametrize("delay", [0.0, 0.1])
def test_a_group_killed_as_its_pool_starts_leaves_only_unrecorded_semaphores(mounts, delay):
    # the pool's folder and the service's folder are recorded as they are made; a semaphore can be recorded
    # only once it exists (its name is random), at the recording's next look a quarter of a second on
    child = subprocess.Popen(mounts.script("leftovers_scenario.py", "run", 2), env=mounts.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        begun = time.monotonic()
        while not any(e.startswith("/dev/shm/parvane-pool-") for e in shared_entries(mounts)):
            assert child.poll() is None and time.monotonic() - begun < 120, "the run's pool did not start"
            time.sleep(0.005)
        time.sleep(delay)
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    time.sleep(0.5)
    run(mounts)
    left = shared_entries(mounts)
    assert [e for e in left if not unrecorded_semaphore(e)] == [], left


def unrecorded_semaphore(entry):
    # a named semaphore is written under a temporary "sem.XXXXXX" and then linked to its name, so a kill can
    # leave either, and a worker killed during its import leaves joblib's probe; no run may sweep the temporary
    # one, which may be a live sem_open of anyone on the machine, nor a probe it cannot prove its worker's
    return unrecordable_semaphore(entry)
