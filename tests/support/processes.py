"""Watching the processes a test starts (and theirs) and the entries they make, for the tests that kill
a process and check that nothing it started outlives it."""
import os
import re
import signal
import subprocess
import sys
import time

SHM = "/dev/shm"
# how long the helpers may outlive the process that started them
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


def unrecordable_semaphore(entry, pids=None):
    """Whether `entry` is a named semaphore that a process ended at the wrong instant leaves and no run can
    remove: loky's "sem.loky-<pid>-*" made in the instant before a kill of the whole group (its name is random,
    so it is recorded only once made); the C library's draft "sem.XXXXXX", which `sem_open` links to its name a
    moment later (any user's on the machine); and joblib's "sem.joblib-<pid>-<random>", which joblib's import
    makes and removes a moment later to see that named semaphores work, left by a worker ended during its
    import. The process that made the last one is gone and reaped by the pool before the run could look, so
    the run has no proof of whose it is: the id in a name may be a live process's of another PID namespace
    sharing /dev/shm. With `pids`, only a name carrying one of them."""
    name = os.path.basename(entry)
    if not entry.startswith(SHM + "/"):
        return False
    if re.fullmatch(r"sem\.[A-Za-z0-9]{6}", name):
        return pids is None
    made = re.fullmatch(r"sem\.(?:loky|joblib)-(\d+)-.+", name)
    return made is not None and (pids is None or int(made.group(1)) in pids)


def run_entries(tmp, before, pids):
    """Entries made since `before`: all of the run's own temporary folder (but the sizing turn's folder), and
    those of /dev/shm that carry the id of one of the run's processes (other
    processes on the machine make and remove theirs meanwhile), but for the
    probe semaphore of joblib's import that a worker ended during its import
    leaves (`unrecordable_semaphore`)."""
    marks = {m for p in pids for m in (f"-{p}-", f"_{p}_")}
    probe = re.compile(r"sem\.joblib-\d+-[a-z0-9_]{8}")
    # the figure pools' sizing turn is one lock file per memory group in the user's own folder, kept for every
    # later summary of that group: not a run's leftover
    turns = os.path.join(tmp, f"parvane-turns-{os.geteuid()}")
    return sorted(e for e in entries(tmp) - before
                  if (e != turns and not e.startswith(SHM)) or
                  (e.startswith(SHM) and any(m in os.path.basename(e) for m in marks) and
                   not (probe.fullmatch(os.path.basename(e)) and unrecordable_semaphore(e, set(pids)))))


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


def start(script, args, tmp, log_path, sigint_ignored=False):
    """Runs `script` in a child interpreter whose temporary folder is `tmp`, its output into `log_path`;
    with `sigint_ignored`, the child starts with SIGINT ignored, as a background job's or nohup's does."""
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(sys.path))
    command = [sys.executable, script, *map(str, args)]
    if sigint_ignored:
        command = ["sh", "-c", 'trap "" INT; exec "$@"', "sh", *command]
    with open(log_path, "w") as log:
        return subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)


def watch(child, tmp, before, seen, commands, kill_now, what):
    """Follows `child` and its descendants (into `seen` and `commands`) until it ends, killing it the first
    time `kill_now()` says so. Returns the run's entries at the moment of the kill, taken while the run's
    process still lives (a kill takes a while to complete on a busy machine, and the helpers start their
    clean-up as soon as it has), or None when it was not killed."""
    made = None
    begun = time.monotonic()
    while child.poll() is None:
        descendants(child.pid, seen, commands)
        if made is None and kill_now():
            made = run_entries(tmp, before, [child.pid, *seen])
            child.send_signal(signal.SIGKILL)
        assert time.monotonic() - begun < 300, what
        time.sleep(0.05)
    child.wait()
    return made


def left_behind(child, tmp, before, seen, commands):
    """Waits up to DEADLINE for the run's processes and entries to go; returns those still there."""
    deadline = time.monotonic() + DEADLINE
    while (running(seen) or run_entries(tmp, before, [child.pid, *seen])) and time.monotonic() < deadline:
        time.sleep(0.2)
    return [(p, commands[p]) for p in running(seen)], run_entries(tmp, before, [child.pid, *seen])


def run_child(code, *args, timeout=300):
    """Runs `code` (with `args` as its sys.argv[1:]) in a fresh interpreter that sees the modules this one sees,
    for a call that could crash the process it runs in: the finished process, its output as text."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)
