"""A run under an address-space limit that leaves this process too little room for its own threads (the
progress thread, the run record's, the pool's manager and feeder threads) ends with an error naming the limit,
never waiting for ever on a pool whose manager thread could not start its feeder."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def limited_run(room_mib, thread=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # the timeout only turns a run that waits for ever into a failure
    done = subprocess.run([sys.executable, os.path.join(HERE, "limited_run.py"), str(room_mib)] +
                          ([thread] if thread else []), env=env, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    # the last JSON line: a worker still starting when the run's process ends prints its own failure after it
    return json.loads([line for line in done.stdout.splitlines() if line.startswith("{")][-1])


def test_a_run_whose_own_threads_do_not_fit_under_the_limit_is_refused_before_its_workers_start():
    # room for a thread or three, not for the four the run starts here: the pool's manager thread died
    # starting its task queue's feeder, and the run waited for ever
    out = limited_run(24)
    assert out.get("type") == "MemoryError", out
    assert out["text"].startswith("n_jobs = 4: a run with worker processes starts 4 threads in this process "
                                  "(the progress thread, the run record's, and the pool's manager thread and "
                                  "task queue feeder)"), out
    assert "more than its address-space limit RLIMIT_AS (ulimit -v) of " in out["text"], out
    assert out["text"].endswith(": a higher limit, or n_jobs = 1 (the tasks run in this process, with no pool "
                                "threads), fits"), out
    assert out["notes"] == ["checked by the dataset run before its workers started"]


def test_a_pool_thread_that_cannot_start_names_the_limit():
    # room enough by the estimate; the pool's manager thread fails to start all the same
    out = limited_run(4096, "ExecutorManagerThread")
    assert out.get("type") == "RuntimeError", out
    assert len(out["notes"]) == 1 and out["notes"][0].startswith(
        "a thread of this process could not start (RuntimeError: can't start new thread) under its address-space "
        "limit RLIMIT_AS (ulimit -v) of "), out
    assert out["notes"][0].endswith(": a higher limit, or n_jobs = 1 (the tasks run in this process, with no "
                                    "pool threads), fits"), out


def test_the_same_run_with_room_for_its_threads_runs():
    assert limited_run(4096) == {"rows": 4}
