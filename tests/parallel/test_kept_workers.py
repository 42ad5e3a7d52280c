"""The pool's kept workers: kept from run to run for an equal initializer, ended with the process that
owns them, and the run's arguments checked to reach them."""
import functools
import json
import os
import pickle
import subprocess
import sys
import threading
import time

import pytest

from parvane._ext import parallel
from support import processes, workers

HERE = os.path.dirname(os.path.abspath(__file__))


def run(params, initializer, n_jobs=2, function=None):
    return parallel.prepare_full_features_df(
        initializer, function or parallel.prepare_daily_full_features_df, params["data"], params["feature"],
        params["return"], params["sampler"], n_jobs)


def task_pids(result):
    return {entry["pid"] for key, entry in result[4].items() if key != "overall"}


def children():
    """Ids of this process's child processes."""
    return {p for p, (parent, _) in processes.children_of().items() if parent == os.getpid()}


# The README's initializer, a partial written inline, is a new object at every run: equal ones keep the
# workers, and each run still gets its own settings (here the caller changes the settings dictionary that
# both partials hold between the runs); another initializer gets fresh workers.
@pytest.mark.asan
def test_equal_initializers_keep_the_workers(run_constants, fake_stages, params):
    settings = {"DATES": list(run_constants.DATES), "DUMP_TIME_INTERVAL": run_constants.DUMP_TIME_INTERVAL}
    first = run(params, functools.partial(workers.set_up_worker, settings, True))
    kept = children()
    settings["DATES"] = run_constants.DATES = ["20240103", "20240101"]
    second = run(params, functools.partial(workers.set_up_worker, settings, True))
    assert task_pids(second) <= kept
    assert list(second[4]) == ["overall", "20240103", "20240101"]
    here = run(params, None, n_jobs=1)
    assert second[0].equals(here[0]) and not first[0].equals(here[0])
    # equal arguments that are other objects (copies of the settings) are equal too
    third = run(params, functools.partial(workers.set_up_worker, dict(settings), True))
    assert task_pids(third) <= kept
    other = run(params, functools.partial(workers.set_up_worker, settings, True, 2))
    assert not task_pids(other) & kept
    assert set(other[0].index.get_level_values("symbol")) == {"BTCUSDT", "ETHUSDT"}


LOCK = threading.Lock()


def holds_a_lock():
    return LOCK


@pytest.mark.parametrize("change, words", [
    (dict(initializer=lambda: LOCK), ["initializer cannot be sent to the worker processes: pickling <function",
                                      "failed (TypeError: cannot pickle '_thread.lock' object)",
                                      "module-level function that imports the module inside"]),
    (dict(initializer=functools.partial(holds_a_lock, LOCK)), ["initializer cannot be sent", "functools.partial"]),
    (dict(function=lambda *args: LOCK), ["parallel_function cannot be sent to the worker processes"]),
    (dict(sampler={"lock": LOCK}), ["sampler_params_dict cannot be sent to the worker processes"]),
], ids=["lambda initializer", "partial initializer", "per-date function", "dictionary"])
def test_what_cannot_reach_the_workers_is_named_before_the_run(run_constants, params, change, words):
    threads_before = threading.active_count()
    with pytest.raises(pickle.PicklingError) as err:
        run(dict(params, sampler=change.get("sampler", params["sampler"])), change.get("initializer"),
            function=change.get("function"))
    for w in words:
        assert w in str(err.value)
    assert isinstance(err.value.__cause__, TypeError)
    assert threading.active_count() == threads_before


def test_what_stays_in_this_process_is_not_pickled(run_constants, fake_stages, params):
    # a pool of one runs its tasks here: nothing travels, and the initializer is not run
    assert len(run(params, lambda: LOCK, n_jobs=1)[0])


# A process that ran a dataset run exits within seconds, rather than after the kept workers' idle timeout
# (minutes): a multiprocessing child of each start method, a fork child of a process that has run before
# (it inherits that process's kept workers and service, and starts its own; a plain os.fork child too, which
# exits through the interpreter's own exit), and a process whose exit
# abandons a run at work in a daemon thread (its tasks wait for ten minutes).
@pytest.mark.parametrize("how, before", [
    ("fork", False), ("fork", True), ("spawn", False), ("forkserver", False), ("os.fork", True), ("daemon", True),
])
def test_a_process_that_ran_exits_when_done(tmp_path, how, before):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, os.path.join(HERE, "exiting_run.py"), how, "1" if before else "0",
                           str(tmp_path)], env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    if how == "daemon":
        assert sorted(os.listdir(tmp_path)) == ["20240101", "20240102"]
        return
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["exitcode"] == 0 and out["exit_seconds"] is not None and out["exit_seconds"] < 60, out
    assert out["rows"] > 0
    # a plain fork's child leaves its parent's helpers alone at its exit
    assert "can only join a child process" not in done.stderr
    if before:
        assert out["rows"] == out["before"]


# the pool ends a worker it gives up on through `pgrep`, falling back on the worker's own kill when `pgrep` is
# stopped (a Ctrl-C to the process group reaches it too): that kill is there and ends the worker. A kept worker
# killed between runs (the out-of-memory killer, say) fails the next run naming it, unless the pool has replaced
# it by then (a race between the pool's thread and the run), and the run after is whole
@pytest.mark.asan
def test_a_kept_worker_killed_between_runs_is_named_by_the_next_run(run_constants, fake_stages, params):
    import signal

    from joblib.externals.loky import reusable_executor
    from joblib.externals.loky.process_executor import TerminatedWorkerError

    settings = {"DATES": list(run_constants.DATES), "DUMP_TIME_INTERVAL": run_constants.DUMP_TIME_INTERVAL}
    initializer = functools.partial(workers.set_up_worker, settings, True)
    first = run(params, initializer)
    worker = reusable_executor._executor._processes[min(task_pids(first))]
    worker.kill()
    worker.join(10)
    # the pool's manager thread may reap the worker first: its status is then set by that thread, a moment later
    deadline = time.monotonic() + 10
    while worker.exitcode is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert worker.exitcode == -signal.SIGKILL
    try:
        run(params, initializer)
    except TerminatedWorkerError as e:
        assert f"the pool's worker process {worker.pid} ended during the run, killed by SIGKILL" in e.__notes__
    assert len(run(params, initializer)[0]) == len(first[0])
