"""An interrupt (SIGINT to the run's process alone) ends the run at whatever
moment it comes: the service's start, the workers' start or the tasks. The
caller gets the KeyboardInterrupt, the helpers end with the run, the
interpreter exits, and a caught interrupt leaves a session that runs again. The
program is started with SIGINT ignored, as from a background job or under nohup,
and restores its default handling before the run."""
import os
import signal
import time

import pytest

from support.processes import descendants, entries, left_behind, start

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("mode", ["raised", "caught"])
@pytest.mark.parametrize("delay", [0.2, 0.6, 1.2])
def test_an_interrupt_ends_the_run(tmp_path, mode, delay):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    log_path = tmp_path / "out.txt"
    before = entries(tmp)
    child = start(os.path.join(HERE, "interrupted_run.py"), [mode], tmp, log_path, sigint_ignored=True)
    seen, commands = {}, {}
    began, sent = time.monotonic(), None
    try:
        while child.poll() is None:
            descendants(child.pid, seen, commands)
            if sent is None and "run\n" in log_path.read_text():
                time.sleep(delay)
                child.send_signal(signal.SIGINT)
                sent = time.monotonic()
            # only turns a program that waits for ever into a failure: a loaded or sanitized run takes a minute
            assert time.monotonic() - began < 180, "the program neither ran nor ended:\n" + log_path.read_text()
            time.sleep(0.02)
        log = log_path.read_text()
        assert sent is not None, log
        if mode == "raised":
            assert child.returncode != 0 and "KeyboardInterrupt" in log, log
            assert time.monotonic() - sent < 20, log
        else:
            assert child.returncode == 0, log
            # the run ended its service itself (not the owner watch after the exit), and ran again
            assert "services []" in log and "rows 4" in log, log
        assert left_behind(child, tmp, before, seen, commands) == ([], []), log
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def run_script(tmp_path, args, deadline=120):
    """Runs interrupted_end.py with `args`, its temporary folder private; returns the child, its log and
    what it left behind once it has ended."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    log_path = tmp_path / "out.txt"
    before = entries(tmp)
    child = start(os.path.join(HERE, "interrupted_end.py"), args, tmp, log_path)
    seen, commands = {}, {}
    began = time.monotonic()
    try:
        while child.poll() is None:
            descendants(child.pid, seen, commands)
            assert time.monotonic() - began < deadline, "the program neither ran nor ended:\n" + log_path.read_text()
            time.sleep(0.02)
        return child, log_path.read_text(), left_behind(child, tmp, before, seen, commands)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_an_interrupt_while_the_runs_end_waits_for_its_progress_thread_releases_the_run(tmp_path):
    child, log, left = run_script(tmp_path, ["progress"])
    assert child.returncode == 0, log
    lines = [line for line in log.splitlines() if "%" not in line]
    assert lines == ["caught KeyboardInterrupt context None",
                     # the interrupted run ended its service, and with its hold released, so does a later failing run
                     "waits 3 services 0",
                     "failed",
                     "services []"], log
    # the run's record went with the run: nothing is left after the exit
    assert left == ([], []), log


# a stop while a failing run shuts its service down reaches the caller every time, with the run's own error as
# its context, whether it is a SIGINT or a SIGTERM that raises KeyboardInterrupt while SIGINT is ignored
@pytest.mark.parametrize("name", ["INT", "TERM"])
def test_a_stop_during_a_failing_runs_shutdown_reaches_the_caller(tmp_path, name):
    trials = 6
    child, log, left = run_script(tmp_path, ["shutdown", name, trials])
    lines = log.splitlines()
    caught = [f"caught KeyboardInterrupt context Broken services [] stops {i}" for i in range(1, trials)]
    assert lines[:trials] == caught + ["last"], log
    # the last one, not caught, ends the program: the interrupt's traceback, the run's error as its context
    assert child.returncode != 0 and lines[-1] == "KeyboardInterrupt", log
    assert "During handling of the above exception" in log and "interrupted_end.Broken: 20240101" in log, log
    assert "Exception ignored" not in log, log
    assert left == ([], []), log


# a Ctrl-C as the run's end gives its shared objects back to the service reaches the caller, whichever of the
# three it comes with, whether the tasks ran here or in workers; nothing is printed as ignored
def test_an_interrupt_while_the_run_drops_its_shared_objects_reaches_the_caller(tmp_path):
    child, log, left = run_script(tmp_path, ["finalize"])
    lines = [line for line in log.splitlines() if "%" not in line]
    assert child.returncode == 0, log
    assert lines == [f"caught {n_jobs} {nth} KeyboardInterrupt context None" for n_jobs in (1, 2) for nth in (1, 2, 3)], log
    assert "Exception ignored" not in log, log
    assert left == ([], []), log


class DayFailed(Exception):
    pass


def finalizer_interrupted_day(date, *rest):
    """A date during which a Ctrl-C lands in a finalizer: raised there, the interpreter reports it as
    unraisable and goes on. The date "20240102" then fails."""
    import pandas as pd

    from parvane._ext import parallel

    class Dropped:
        def __del__(self):
            raise KeyboardInterrupt

    if date == "20240101":
        Dropped()
    if date == "20240102":
        raise DayFailed(date)
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


# A Ctrl-C a finalizer swallowed ends the run it came in once the run's clean-up is done, rather than the run
# returning as if none had come; a failing run raises it with its own error as the interrupt's context (as an
# exception raised in a `finally`). It belongs to that run alone: the next run, on this thread or another,
# returns its table. A run on another thread raises its own there.
@pytest.mark.asan
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("dates, context", [(["20240101", "20240103"], None), (["20240101", "20240102"], DayFailed)])
def test_an_interrupt_a_finalizer_swallowed_ends_its_own_run_alone(capsys, where, dates, context):
    import sys
    import threading

    from parvane._ext import parallel, tools

    saved = {"DATES": list(tools.Constants.DATES), "DUMP_TIME_INTERVAL": tools.Constants.DUMP_TIME_INTERVAL}
    hook = sys.unraisablehook
    outcome = {}

    def interrupted_run():
        try:
            parallel.prepare_full_features_df(None, finalizer_interrupted_day, {}, {}, {}, {}, 1)
        except BaseException as e:  # noqa: BLE001 - what the run raised is what is tested
            outcome["error"] = e

    tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 600})
    try:
        if where == "main":
            interrupted_run()
        else:
            thread = threading.Thread(target=interrupted_run)
            thread.start()
            thread.join()
        error = outcome.get("error")
        assert type(error) is KeyboardInterrupt, repr(error)
        assert type(error.__context__) is (context or type(None)), repr(error.__context__)
        assert sys.unraisablehook is hook
        tools.Constants.DATES = ["20240103"]
        assert len(parallel.prepare_full_features_df(None, finalizer_interrupted_day, {}, {}, {}, {}, 1)[0]) == 1
        assert sys.unraisablehook is hook
    finally:
        tools.set_constants(saved)
    assert "Exception ignored" not in capsys.readouterr().err


# A Ctrl-C at one step after another of the pool's start, each caught: the making of its semaphores (its
# executor's queues and locks, each worker's exit lock: named semaphores made first and given to their clean-up
# after), the making of its executor and the start of its workers, and the making and start of the executor's
# manager thread (a stop before that thread had started left the kept executor a thread that could not be
# joined: the run raised "cannot join thread before it is started" and so did every later run). Each run raises
# KeyboardInterrupt and nothing else, every semaphore goes with its run, the resource tracker finds none leaked,
# and the session still runs.
@pytest.mark.parametrize("where, stride, least", [("semaphores", 5, 20), ("executor", 10, 20), ("manager", 1, 20)])
def test_a_caught_interrupt_anywhere_in_the_pools_start_leaves_nothing(tmp_path, where, stride, least):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    log_path = tmp_path / "out.txt"
    before = entries(tmp)
    child = start(os.path.join(HERE, "pool_start_interrupts.py"), [stride, where], tmp, log_path)
    seen, commands = {}, {}
    began = time.monotonic()
    try:
        while child.poll() is None:
            descendants(child.pid, seen, commands)
            assert time.monotonic() - began < 300, "the program neither ran nor ended:\n" + log_path.read_text()
            time.sleep(0.05)
        log = log_path.read_text()
        assert child.returncode == 0, log
        [interrupted] = [int(line.split()[1]) for line in log.splitlines() if line.startswith("interrupted ")]
        assert interrupted >= least, log  # the interrupts landed at many steps
        assert "rows 2" in log and "services 1" in log, log
        assert "leaked" not in log, log
        assert left_behind(child, tmp, before, seen, commands) == ([], []), log
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# A Ctrl-C at one line after another of a failing one-job run's clean-up (the stop of its progress thread, the
# return of its shared objects, its service's release), each caught: the run raises the KeyboardInterrupt, with
# the date's error as its context (none only where the stop landed in the date itself, before its error), and
# the session runs again.
def test_an_interrupt_anywhere_in_a_failing_runs_clean_up_reaches_the_caller(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    log_path = tmp_path / "out.txt"
    child = start(os.path.join(HERE, "failing_run_interrupts.py"), [20], tmp, log_path)
    began = time.monotonic()
    try:
        while child.poll() is None:
            assert time.monotonic() - began < 300, "the program neither ran nor ended:\n" + log_path.read_text()
            time.sleep(0.05)
        log = log_path.read_text()
        assert child.returncode == 0, log
        [interrupted] = [int(line.split()[1]) for line in log.splitlines() if line.startswith("interrupted ")]
        assert interrupted >= 40, log  # the interrupts landed at many steps
        kinds = {line for line in log.splitlines() if line.startswith("raised ")}
        assert "raised KeyboardInterrupt context DayFailed" in kinds, log
        assert kinds <= {"raised KeyboardInterrupt context DayFailed", "raised KeyboardInterrupt context NoneType"}, log
        assert "rows 1" in log, log
        assert "Exception ignored" not in log, log
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# the date of a pool of threads that an interrupt leaves running, and the moments it meets the test at
LEFT = {}


def left_date(date, *rest):
    """The date "20240101" begins a catch_warnings of its own, lets the test interrupt the run, and waits until the
    caller has left its own catch_warnings; then it warns, adds a filter and ends its catch_warnings (its exit gives
    back the list it began with, the caller's of the run's time), and warns again. The other date runs at once."""
    import warnings

    import pandas as pd

    from parvane._ext import parallel

    if date == "20240101":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            LEFT["started"].set()
            LEFT["released"].wait(60)
            warnings.warn("a warning of the date left running", UserWarning)
            warnings.simplefilter("error", UserWarning)
            warnings.warn("its second warning, under its own error filter", UserWarning)
        warnings.warn("its last warning, after its catch_warnings", UserWarning)
        LEFT["done"].set()
        raise DayFailed(date)  # its run has ended: nothing counts it
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


# A Ctrl-C during a run of a pool of threads reaches the caller while the pool's threads still finish their
# dates (a thread cannot be stopped): the caller has its own filters back before the interrupt reaches it (the
# same list, equal entries), and the date left running shows no warning and leaves no filter in the caller's
# lists, neither with its own filter changes nor as its catch_warnings, begun before the caller's ended, ends
# after it. The date meets the test at events: no timing decides the outcome.
def test_an_interrupted_pool_of_threads_gives_the_caller_its_filters_back(capfd):
    import _thread
    import threading
    import warnings

    import joblib

    from parvane._ext import parallel, tools

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("the interrupt is raised in the main thread, which does not run this test")
    LEFT.update(started=threading.Event(), released=threading.Event(), done=threading.Event())

    def interrupt():
        if LEFT["started"].wait(60):
            _thread.interrupt_main()

    saved = {"DATES": list(tools.Constants.DATES), "DUMP_TIME_INTERVAL": tools.Constants.DUMP_TIME_INTERVAL}
    tools.set_constants({"DATES": ["20240101", "20240102"], "DUMP_TIME_INTERVAL": 600})
    # interrupt_main does nothing in a process that inherited SIGINT ignored (a suite run as a background job or
    # under nohup): the test handles it as an interactive session does, whatever started it
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with warnings.catch_warnings(record=True) as outside:
            warnings.simplefilter("always")
            outer, outer_entries = warnings.filters, list(warnings.filters)
            with warnings.catch_warnings(record=True) as inside:
                warnings.simplefilter("default")
                inner, inner_entries = warnings.filters, list(warnings.filters)
                threading.Thread(target=interrupt, daemon=True).start()
                with joblib.parallel_config(backend="threading"), pytest.raises(KeyboardInterrupt):
                    parallel.prepare_full_features_df(None, left_date, {}, {}, {}, {}, 2)
                assert warnings.filters is inner and warnings.filters == inner_entries
            LEFT["released"].set()
            assert LEFT["done"].wait(60)
            assert warnings.filters is outer and warnings.filters == outer_entries
    finally:
        LEFT["released"].set()
        tools.set_constants(saved)
        signal.signal(signal.SIGINT, handler)
    assert [str(w.message) for w in outside + inside] == []
    assert "left running" not in capfd.readouterr().err
