"""A run that meets a limit of the machine names it: the open-files limit, the user's limit of processes and
threads, a control group's memory limit (a worker killed by it, and the run's memory check, which weighs what
a date takes at its peak, refusing first); and the shared-state service runs with one BLAS and OpenMP thread.
Each run is a process of its own (limits_run.py), with the limit set there or, for a memory limit, in a
control group of the test's own."""
import json
import os
import re
import resource
import subprocess
import sys

import pytest

from support.cgroups import private_memory_group
from support.other_user import as_nobody, can_run_as_nobody

HERE = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def limits_run(*args, **popen):
    # the timeout only turns a run that waits for ever into a failure
    done = subprocess.run([sys.executable, os.path.join(HERE, "limits_run.py"), *map(str, args)], env=ENV,
                          capture_output=True, text=True, timeout=180, **popen)
    assert done.returncode == 0, done.stderr[-3000:]
    return outcome(done.stdout)


def outcome(stdout):
    """The run's outcome, the last JSON line: a worker still starting when the run's process ends may print its
    own failure after it."""
    return json.loads([line for line in stdout.splitlines() if line.startswith("{")][-1])


@pytest.fixture
def memory_group():
    group = private_memory_group("parvane-test")
    if group is None:
        pytest.skip("no memory control group of the test's own can be made here (needs root and a memory "
                    "controller)")
    yield group
    group.remove()


def test_the_service_runs_with_one_blas_and_openmp_thread():
    out = limits_run("service")
    assert out["rows"] == 4
    assert out["service"] == {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    # the caller's own environment is left as it was
    assert out["caller"] == {k: os.environ.get(k) for k in out["caller"]}
    # its main thread, its owner watch and its accepter, with a connection's thread or two; no idle BLAS threads
    assert out["threads"] <= 5, out


# the descriptors the run's process has open before it, and a few more: too few for its service and pool
@pytest.mark.parametrize("extra, n_jobs", [(2, 1), (6, 1), (6, 2), (10, 2), (40, 2)])
def test_a_run_out_of_descriptors_names_the_open_files_limit(extra, n_jobs):
    out = limits_run("nofile", extra, n_jobs)
    if extra == 40:  # room enough
        assert out["rows"] == 4, out
        return
    assert "rows" not in out, out
    # a bare OSError, or loky's UnboundLocalError of a pipe it could not make, named once
    assert [n for n in out["notes"] if "RLIMIT_NOFILE" in n] == [
        f"this process ran out of file descriptors: its open-files limit (RLIMIT_NOFILE = {out['limit']}) is "
        "reached, and a run takes some for its shared-state service and a few for each worker process; raise it "
        "(ulimit -n) or run fewer workers (n_jobs)"], out


@pytest.mark.parametrize("limit", [20, 30, 1000])
def test_a_run_under_the_process_limit_names_it(limit):
    if not can_run_as_nobody():
        pytest.skip("the process limit binds only another user than root, and no process can become one here")
    out = limits_run("nproc", 0, 2, preexec_fn=as_nobody([(resource.RLIMIT_NPROC, limit)]), cwd="/")
    if limit == 1000:
        assert out == {"rows": 4}
        return
    # the service no longer dies of its idle BLAS threads; whichever process meets the limit, the note names it
    assert "rows" not in out, out
    limit_text = f"RLIMIT_NPROC (ulimit -u) of {limit}"
    assert any(limit_text in n for n in out["notes"]), out
    assert not any("killed by SIGINT, and" in n for n in out["notes"]), out


def test_a_service_aborted_under_the_process_limit_names_it():
    if not can_run_as_nobody():
        pytest.skip("the process limit binds only another user than root, and no process can become one here")
    # the way a library ends a process whose threads cannot start
    out = limits_run("abort", 0, 1, preexec_fn=as_nobody([(resource.RLIMIT_NPROC, 1000)]), cwd="/")
    [note] = out["notes"]
    assert re.fullmatch(
        r"the run's shared-state service \(process \d+\) ended during the run, killed by SIGABRT, as libraries end "
        r"a process whose threads cannot start \(OpenBLAS with SIGINT\): this user's limit of processes and threads "
        r"RLIMIT_NPROC \(ulimit -u\) of 1000 counts every thread of the run's processes; fewer workers \(n_jobs\) "
        r"or a higher limit fit, and the run's task runs record, lock and event with it; a new run starts a new "
        r"service", note), note


KILLED = r"the pool's worker process \d+ ended during the run, killed by SIGKILL(, while it ran the date \d{8})?"


def test_a_worker_killed_under_a_memory_limit_is_named_with_the_limit(memory_group):
    memory_group.set_limit(600 << 20)
    # the second date's worker allocates 1 GiB: the kernel's out-of-memory killer ends it
    out = limits_run("memory", 1024, 2, preexec_fn=memory_group.enter)
    assert out["type"] == "TerminatedWorkerError", out
    assert len(out["notes"]) == 1, out
    note = out["notes"][0]
    # the worker by its process id, then the limit that ended it
    assert re.match(KILLED + r", as the kernel's out-of-memory killer ends a process of a control group that "
                    r"reaches its memory limit: this process's control group has a memory limit of 600\.0 MiB \(",
                    note), note
    assert f"({memory_group.limit_file}), " in note and note.endswith(
        " in use now; fewer workers (n_jobs), fewer days or a higher limit fit"), note


# a worker killed by hand (or by a scheduler) under a memory limit far from reached, or none: the signal alone
@pytest.mark.parametrize("limit", [8 << 30, None])
def test_a_worker_killed_by_hand_is_not_blamed_on_the_out_of_memory_killer(memory_group, limit):
    memory_group.set_limit(limit)
    out = limits_run("killed", 0, 2, preexec_fn=memory_group.enter)
    assert out["type"] == "TerminatedWorkerError", out
    assert len(out["notes"]) == 1 and re.fullmatch(KILLED, out["notes"][0]), out


# The run's door in a process of the control group: with a room of a few MiB the window's shape (from the
# refusal), then with a room between the window and what a date takes at its peak. Stops where the workers
# would start.
AT_THE_DOOR = r"""
import json, os, re, sys
import joblib
from parvane._ext import parallel, tools
group, limit_file, params, n_jobs = json.loads(sys.argv[1])
tools.Constants.DATES = params.pop("dates")
tools.Constants.DUMP_TIME_INTERVAL = params.pop("interval")

class Passed(Exception):
    pass

def no_workers(*args, **kwargs):
    raise Passed

joblib.Parallel = no_workers

def usage():
    name = "memory.current" if limit_file.endswith("memory.max") else "memory.usage_in_bytes"
    with open(os.path.join(group, name)) as fh:
        return int(fh.read())

def at_door(room):
    with open(limit_file, "w") as fh:
        fh.write(str(usage() + room))
    try:
        parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, params["data"],
                                          params["feature"], params["return"], params["sampler"], n_jobs)
    except MemoryError as e:
        return str(e)
    except Passed:
        return "passed"

shape = re.search(r"(\d+) dates x (\d+) rows x (\d+) columns", at_door(4 << 20)).groups()
dates, rows, columns = map(int, shape)
window = dates * rows * (columns + 1) * 8
print(json.dumps([window, at_door(int(1.5 * window)), at_door(int(1.5 * window) + (64 << 20))]))
"""


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_the_memory_check_weighs_what_a_date_takes_at_its_peak(memory_group, tmp_path, n_jobs):
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "label"))
    from label_tables import return_params
    from support.sample import small_data

    info = small_data(tmp_path, dump_interval=10)
    returns = return_params(return_type="time", pred_horizons=[600])
    del returns["date"]
    dates = info["dates"][:2]
    params = {
        "dates": dates, "interval": 10,
        "data": {**info["data_params"], "look_back_days": 1, "look_ahead_days": 0},
        "feature": {"features": {"ohlcv": [[1, 60, "Binance_LinearSwap"]]}, "selector": {"method": "", "patterns": []},
                    "is_validating": False},
        "return": returns,
        "sampler": {"recency_method": None, "recency_limit": 3, "is_invalid_skipped": True, "is_move_shared": False,
                    "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
    }
    done = subprocess.run([sys.executable, "-c", AT_THE_DOOR, json.dumps([memory_group.path, memory_group.limit_file,
                                                                         params, n_jobs])],
                          env=ENV, capture_output=True, text=True, timeout=180, preexec_fn=memory_group.enter)
    assert done.returncode == 0, done.stderr[-3000:]
    window, between, with_workers = json.loads(done.stdout.strip().splitlines()[-1])  # no worker starts
    # room for the loaded window, not for the date's peak beside it (nor, with workers, a worker's own)
    assert between.startswith(f'n_jobs = {n_jobs} with data_params["look_back_days"] = 1'), between
    assert "a date takes about twice its loaded window of about " in between, between
    assert "the machine has (the room left under its control group's memory limit of " in between, between
    if n_jobs == 1:
        assert "the dates run in this process" in between and between.endswith(": fewer days fit"), between
        assert with_workers == "passed"  # the date's peak fits in this process
    else:
        assert "the 2 workers reading at once (of 2 dates) hold a loaded window each" in between, between
        assert "and a worker process about 64.0 MiB before it" in between, between
        assert with_workers != "passed"  # two dates' peaks and two workers do not
