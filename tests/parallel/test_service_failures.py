"""The run's shared-state service failing: killed during a run or during its start, unable to start a thread,
or ended by one thread's failing run while another thread takes it. Each failure ends the run with an error
that names the service, and nothing else is printed or left waiting."""
import multiprocessing
import os
import signal
import sys
import threading
import time

import pandas as pd
import pytest

from parvane._ext import parallel


def services():
    return [p.pid for p in multiprocessing.active_children() if "Manager" in p.name]


def run(function, n_jobs=1):
    return parallel.prepare_full_features_df(None, function, {}, {}, {}, {}, n_jobs)


def day(date, *rest):
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


def killing_day(date, *rest):
    """Kills the run's service at the second date, then goes on as `day`."""
    if date == "20240102":
        [service] = services()
        os.kill(service, signal.SIGKILL)
        while service in services():
            time.sleep(0.01)
        time.sleep(0.3)  # the progress thread meets the lost connection first
    return day(date, *rest)


@pytest.fixture
def reported(monkeypatch):
    """What the interpreter reports besides the run's error: exceptions that end threads, and unraisable ones."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(("thread", repr(args.exc_value))))
    monkeypatch.setattr(sys, "unraisablehook", lambda args: seen.append(("unraisable", repr(args.exc_value))))
    return seen


def test_a_service_killed_during_a_run_is_named_once_and_nothing_else_is_reported(run_constants, reported, capsys):
    run(day)
    [service] = services()
    with pytest.raises((EOFError, OSError)) as info:
        run(killing_day)
    assert any(f"(process {service}) ended during the run, killed by SIGKILL" in n
               for n in getattr(info.value, "__notes__", [])), info.value
    assert reported == []
    assert [t for t in threading.enumerate() if "update_progress_bar" in t.name] == []
    out = capsys.readouterr().out
    # the bar's line was ended, and nothing but the bar was printed
    assert out.endswith("\n") and all("%" in line for line in out.splitlines()), out
    assert len(run(day)[0]) == 3
