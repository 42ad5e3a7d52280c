"""A run that meets a limit of the machine names it: the open-files limit, the user's limit of processes and
threads, a control group's memory limit (a worker killed by it, and the run's memory check, which weighs what
the run takes at its peak, refusing first, and admitting only what fits); and the shared-state service runs
with one BLAS and OpenMP thread. Each run is a process of its own (limits_run.py), with the limit set there or,
for a memory limit, in a control group of the test's own."""
import json
import os
import re
import resource
import subprocess
import sys
import time

import pytest

from support.cgroups import own_memory_group
from support.other_user import as_other_user, can_run_as_other_user, private_config
from support.sanitizers import without_vptr_check

HERE = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def limits_run(*args, config=None, env=None, **popen):
    """The run of limits_run.py with `args`; `config`: Matplotlib's cache folder (MPLCONFIGDIR) of a process
    run as the other user; `env`: more environment variables."""
    env = dict(ENV, **(env or {}))
    if config:
        env["MPLCONFIGDIR"] = config
    # the timeout only turns a run that waits for ever into a failure
    done = subprocess.run([sys.executable, os.path.join(HERE, "limits_run.py"), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=180, **popen)
    assert done.returncode == 0, done.stderr[-3000:]
    return outcome(done.stdout)


def outcome(stdout):
    """The run's outcome, the last JSON line: a worker still starting when the run's process ends may print its
    own failure after it."""
    return json.loads([line for line in stdout.splitlines() if line.startswith("{")][-1])


@pytest.fixture
def memory_group():
    yield from own_memory_group("parvane-test")


def test_the_service_runs_with_one_blas_and_openmp_thread():
    out = limits_run("service")
    assert out["rows"] == 4
    assert out["service"] == {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    # the caller's own environment is left as it was
    assert out["caller"] == {k: os.environ.get(k) for k in out["caller"]}
    # its main thread, its owner watch and its accepter, with a connection's thread or two; no idle BLAS threads
    assert out["threads"] <= 5, out


# the descriptors the run's process has open before it, and a few more: too few for its service and pool (and
# for the pipe of UBSan's vptr check, which is off)
@pytest.mark.parametrize("extra, n_jobs", [(2, 1), (6, 1), (6, 2), (10, 2), (40, 2)])
def test_a_run_out_of_descriptors_names_the_open_files_limit(extra, n_jobs):
    out = limits_run("nofile", extra, n_jobs, env=without_vptr_check())
    if extra == 40:  # room enough
        assert out["rows"] == 4, out
        return
    assert "rows" not in out, out
    # a bare OSError, or loky's UnboundLocalError of a pipe it could not make, named once
    assert [n for n in out["notes"] if "RLIMIT_NOFILE" in n] == [
        f"this process ran out of file descriptors: its open-files limit (RLIMIT_NOFILE = {out['limit']}) is "
        "reached, and a run takes some for its shared-state service and a few for each worker process; raise it "
        "(ulimit -n) or run fewer workers (n_jobs)"], out


# On one core (so that no count of threads taken from the cores, BLAS's or the pool's, differs between machines),
# the run with two workers starts about 20 processes and threads beside those its process holds: a limit of 5 or
# 15 more than these is met, one of 1000 is not
@pytest.mark.parametrize("more", [5, 15, None])
def test_a_run_under_the_process_limit_names_it(more):
    if not can_run_as_other_user():
        pytest.skip("the process limit binds only another user than root, and no process can become one here")
    become = as_other_user([(resource.RLIMIT_NPROC, 1000)])

    def on_one_core():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        become()
    with private_config() as config:
        out = limits_run("nproc", more or 0, 2, config=config, preexec_fn=on_one_core, cwd="/")
    if more is None:
        assert out == {"rows": 4}
        return
    # the service no longer dies of its idle BLAS threads; whichever process meets the limit, the note names it
    assert "rows" not in out, out
    limit_text = f"RLIMIT_NPROC (ulimit -u) of {out['limit']}"
    assert any(limit_text in n for n in out["notes"]), out
    assert not any("killed by SIGINT, and" in n for n in out["notes"]), out


# the limit met by this user's processes outside the run: the fork of the run's first helper is refused (a bare
# BlockingIOError), or its service cannot start its threads
@pytest.mark.parametrize("free", [0, 4])
def test_a_run_under_a_process_limit_met_elsewhere_names_it(free):
    if not can_run_as_other_user():
        pytest.skip("the process limit binds only another user than root, and no process can become one here")
    with private_config() as config:
        out = limits_run("crowded", free, 2, config=config,
                         preexec_fn=as_other_user([(resource.RLIMIT_NPROC, 60)]), cwd="/")
    assert "rows" not in out, out
    assert len([n for n in out["notes"] if "RLIMIT_NPROC (ulimit -u) of 60" in n]) == 1, out


def test_a_service_aborted_under_the_process_limit_names_it():
    if not can_run_as_other_user():
        pytest.skip("the process limit binds only another user than root, and no process can become one here")
    # the way a library ends a process whose threads cannot start
    with private_config() as config:
        out = limits_run("abort", 0, 1, config=config, preexec_fn=as_other_user([(resource.RLIMIT_NPROC, 1000)]),
                         cwd="/")
    [note] = out["notes"]
    assert re.fullmatch(
        r"the run's shared-state service \(process \d+\) ended during the run, killed by SIGABRT, as libraries end "
        r"a process whose threads cannot start \(OpenBLAS with SIGINT\): this user's limit of processes and threads "
        r"RLIMIT_NPROC \(ulimit -u\) of 1000 counts every thread of the run's processes; fewer workers \(n_jobs\) "
        r"or a higher limit fit, and the run's task runs record, lock and event with it; a new run starts a new "
        r"service", note), note


# a worker that crashes or exits with code 1 where the process limit binds may have met it (OpenBLAS raises SIGINT,
# which a worker loading its libraries exits on, and may crash on the threads that never started); without
# that limit it is named by how it ended alone
@pytest.mark.parametrize("code, how", [(-11, "killed by SIGSEGV"), (1, "exited with code 1")])
@pytest.mark.parametrize("limited", [True, False], ids=["process limit", "no limit"])
def test_a_worker_that_ends_itself_names_the_process_limit_only_where_one_binds(code, how, limited):
    if limited and not can_run_as_other_user():
        pytest.skip("the process limit binds only another user than root, and no process can become one here")
    if not limited and os.geteuid() != 0 and resource.getrlimit(resource.RLIMIT_NPROC)[0] != resource.RLIM_INFINITY:
        pytest.skip("this user's process limit binds every run here")
    popen = dict(preexec_fn=as_other_user([(resource.RLIMIT_NPROC, 1000)]), cwd="/") if limited else {}
    # the crash is this run's own doing: under AddressSanitizer its run leaves the signal to the kernel (the
    # runtime would report it and exit with code 1), as any other run meets it
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0"} if code == -11 else {}
    with private_config() as config:
        out = limits_run("ended", code, 2, config=config if limited else None, env=env, **popen)
    assert out["type"] == "TerminatedWorkerError", out
    [note] = out["notes"]
    ended = rf"the pool's worker process \d+ ended during the run, {how}(, while it ran the date 20240102)?"
    if not limited:
        assert re.fullmatch(ended, note), note
        return
    assert re.fullmatch(
        ended + r", where this user's limit of processes and threads RLIMIT_NPROC \(ulimit -u\) of 1000 binds: a "
        r"library whose threads cannot start may end its process so \(OpenBLAS raises SIGINT, on which a worker "
        r"still loading its libraries exits with code 1\) or crash it \(SIGSEGV\); that limit counts every thread "
        r"of the run's processes, and fewer workers \(n_jobs\) or a higher limit fit", note), note


def memory_text(size):
    """A size as the notes write it."""
    mib = size / (1 << 20)
    return f"{mib:.1f} MiB" if mib < 1024 else f"{mib / 1024:.1f} GiB"


KILLED = r"the pool's worker process \d+ ended during the run, killed by SIGKILL(, while it ran the date \d{8})?"


def test_a_worker_killed_under_a_memory_limit_is_named_with_the_limit(memory_group):
    # The run's four processes (its own, the service's, two workers) peak at about 350 MiB together, 2.3 GiB in
    # the sanitized build (with Python's allocator off): the limit holds that with room to spare
    limit = (2880 if os.environ.get("PARVANE_SANITIZED") else 600) << 20
    memory_group.set_limit(limit)
    # the second date's worker allocates more than the limit (1 GiB, 4 GiB sanitized): the kernel's out-of-memory
    # killer ends it
    out = limits_run("memory", 4096 if os.environ.get("PARVANE_SANITIZED") else 1024, 2, preexec_fn=memory_group.enter)
    assert out["type"] == "TerminatedWorkerError", out
    assert len(out["notes"]) == 1, out
    note = out["notes"][0]
    # the worker by its process id, then the limit that ended it
    assert re.match(KILLED + r", as the kernel's out-of-memory killer ends a process of a control group that "
                    r"reaches its memory limit: this process's control group has a memory limit of "
                    + re.escape(memory_text(limit)) + r" \(",
                    note), note
    assert f"({memory_group.limit_file}), " in note and note.endswith(
        " in use now; fewer workers (n_jobs), fewer days or a higher limit fit"), note


# a worker killed by hand (or by a scheduler) under a memory limit far from reached, or none: the signal alone
@pytest.mark.asan
@pytest.mark.parametrize("limit", [8 << 30, None])
def test_a_worker_killed_by_hand_is_not_blamed_on_the_out_of_memory_killer(memory_group, limit):
    memory_group.set_limit(limit)
    out = limits_run("killed", 0, 2, preexec_fn=memory_group.enter)
    assert out["type"] == "TerminatedWorkerError", out
    assert len(out["notes"]) == 1 and re.fullmatch(KILLED, out["notes"][0]), out


# In a process of the control group: the run's estimate found at its door (the least room it lets through, to
# 1 MiB, with the workers' start stopped there) and the door's refusal with a room below it; or, with a room
# given, the whole run in a fresh process with just that room.
UNDER_ITS_ESTIMATE = r"""
import json, os, sys
import joblib
from parvane._ext import parallel, tools
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[2]))), "tests"))
from support import workers
group, limit_file, params, n_jobs, room = json.loads(sys.argv[1])
tools.Constants.DATES = params.pop("dates")
tools.Constants.DUMP_TIME_INTERVAL = params.pop("interval")
init = workers.initializer({"DATES": tools.Constants.DATES, "DUMP_TIME_INTERVAL": 10}) if n_jobs > 1 else None
args = (init, parallel.prepare_daily_full_features_df, params["data"], params["feature"], params["return"],
        params["sampler"], n_jobs)

def set_room(room):
    # as the check counts it: the limit less the usage less the file cache of both lists (shared memory is
    # held)
    v2 = limit_file.endswith("memory.max")
    with open(os.path.join(group, "memory.current" if v2 else "memory.usage_in_bytes")) as fh:
        usage = int(fh.read())
    with open(os.path.join(group, "memory.stat")) as fh:
        stat = dict(line.split() for line in fh.read().splitlines())
    p = "" if v2 else "total_"
    cache = min(int(stat[p + "active_file"]) + int(stat[p + "inactive_file"]),
                int(stat["file" if v2 else "total_cache"]) - int(stat[p + "shmem"]))
    with open(limit_file, "w") as fh:
        fh.write(str(usage - cache + room))

class Passed(Exception):
    pass

def no_workers(*a, **k):
    raise Passed

def at_door(room):
    set_room(room)
    try:
        parallel.prepare_full_features_df(*args)
    except MemoryError as e:
        return str(e)
    except Passed:
        return "passed"

if room is None:
    # the least room the check admits, by bisection at the run's door
    joblib.Parallel = no_workers
    lo, hi = 1 << 20, 4 << 30
    assert at_door(lo) != "passed" and at_door(hi) == "passed"
    while hi - lo > (1 << 20):
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if at_door(mid) == "passed" else (mid, hi)
    print(json.dumps({"estimate": hi, "refused": at_door(hi - (24 << 20))}))
    sys.exit(0)
# a fresh process, as a first run is: the door calls above leave the run's service running, which a run after
# them would find started
set_room(room)
try:
    full = parallel.prepare_full_features_df(*args)[0]
    out = {"rows": len(full)}
except Exception as e:
    out = {"type": type(e).__name__, "text": str(e), "notes": getattr(e, "__notes__", [])}
print(json.dumps(out))
"""


@pytest.mark.unsanitized("the memory check weighs a run of the plain build: a sanitized run needs more than the "
                         "room the check asks for")
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_run_admitted_by_the_memory_check_fits(memory_group, tmp_path, n_jobs):
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "label"))
    from label_tables import return_params
    from support.sample import generator, small_data

    # a short run of a small window, where what the run holds beside its windows (its reading threads, its
    # service) weighs most: 8 symbols on two feeds, 4 dates of 10-second bars with a day of look-back
    generator.PROFILES.setdefault("memory-check", dict(
        generator.PROFILES["bench"], n_symbols=8, dates=[f"202404{d}" for d in range(10, 15)],
        feeds=[("Binance", "LinearSwap", True), ("Okex", "Spot", False)]))
    info = small_data(tmp_path, dump_interval=10, profile="memory-check")
    returns = return_params(return_type="time", pred_horizons=[600])
    del returns["date"]
    params = {
        "dates": info["dates"][1:], "interval": 10,
        "data": {**info["data_params"], "look_back_days": 1, "look_ahead_days": 0},
        "feature": {"features": {family: [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Okex_Spot"]]
                                 for family in ("ohlcv", "volume")},
                    "selector": {"method": "", "patterns": []}, "is_validating": False},
        "return": returns,
        "sampler": {"recency_method": None, "recency_limit": 3, "is_invalid_skipped": True, "is_move_shared": False,
                    "trigger_mode": "any", "min_time": 300, "min_move": 20.0},
    }
    def program(room):
        # the group holds nothing of an earlier program (its service ends with it, a moment later)
        gone = time.monotonic() + 60
        while memory_group.pids() and time.monotonic() < gone:
            time.sleep(0.05)
        done = subprocess.run([sys.executable, "-c", UNDER_ITS_ESTIMATE,
                               json.dumps([memory_group.path, memory_group.limit_file, params, n_jobs, room]),
                               __file__], env=ENV, capture_output=True, text=True, timeout=300,
                              preexec_fn=memory_group.enter)
        memory_group.set_limit(None)
        assert done.returncode == 0, done.stderr[-3000:]
        return outcome(done.stdout)

    door = program(None)
    # with just the room the check asks for (to the bisection's MiB), the whole run completes in a fresh process:
    # no process meets the out-of-memory killer
    out = program(door["estimate"] + (1 << 20))
    assert out.get("rows", 0) > 0, out
    # below it, the door refuses, naming the limit, its file and what would fit
    refused = door["refused"]
    assert refused.startswith(f'n_jobs = {n_jobs} with data_params["look_back_days"] = 1'), refused
    assert "the room left under its control group's memory limit of " in refused, refused
    assert f"({memory_group.limit_file})" in refused, refused
    if n_jobs == 1:
        assert "the dates run in this process, which takes about " in refused, refused
        assert refused.endswith(": fewer days fit"), refused
    else:
        assert "the 2 workers (2 reading at once, of 4 dates) take up to about " in refused, refused
        # the dates in this process need no worker processes: at least 96 MiB less, where 24 MiB are missing
        assert refused.endswith(": the dates in this process (n_jobs = 1) or fewer days fit"), refused


# the notes look along a failed date's chain of errors, asking each link for its text, errno and filename: a link
# that drops itself from the chain when asked (its last reference then gone) ends the run with the date's own error
# and no note, rather than crashing the run's process
@pytest.mark.parametrize("how", ["text", "errno", "filename"])
def test_a_cause_that_drops_itself_from_the_chain_ends_the_run_with_the_dates_error(how):
    # the interpreter's debug allocator fills freed memory, so that a freed link cannot pass for a live one
    out = limits_run(f"chain:{how}", 0, 1, env={"PYTHONMALLOC": "debug"})
    assert (out["type"], out["text"], out["notes"]) == ("RuntimeError", "the date 20240102 failed", []), out
