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


def group_stopped_day(date, *rest):
    """The second date meets a stop sent to the whole process group: the service takes it as its stop (SIGTERM
    raises KeyboardInterrupt in its server loop, which then exits with code 0), the run as an interrupt."""
    if date == "20240102":
        [service] = services()
        os.kill(service, signal.SIGTERM)
        while service in services():
            time.sleep(0.01)
        raise KeyboardInterrupt
    return day(date, *rest)


@pytest.fixture
def reported(monkeypatch):
    """What the interpreter reports besides the run's error: exceptions that end threads, and unraisable ones."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(("thread", repr(args.exc_value))))
    monkeypatch.setattr(sys, "unraisablehook", lambda args: seen.append(("unraisable", repr(args.exc_value))))
    return seen


@pytest.mark.asan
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


def test_a_service_stopped_by_the_runs_own_interrupt_is_named_so(run_constants):
    run(day)
    [service] = services()
    with pytest.raises(KeyboardInterrupt) as info:
        run(group_stopped_day)
    assert getattr(info.value, "__notes__", []) == [
        f"the run's shared-state service (process {service}) was stopped by the same interrupt; a new run starts a "
        "new service"], info.value
    assert len(run(day)[0]) == 3


def failing(date, *rest):
    raise Broken(date)


class Broken(Exception):
    pass


def end_service():
    """Ends the session's kept service (a failing run ends it), so that the next run starts one."""
    with pytest.raises(Broken):
        run(failing)
    assert services() == []


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(f.read().split("VmSize:")[1].split()[0]) * 1024


def test_a_service_killed_during_its_start_is_named(run_constants, monkeypatch):
    from joblib.externals.loky.backend.process import LokyProcess

    end_service()
    real_start = LokyProcess.start
    killed = []

    def start(self):
        real_start(self)
        os.kill(self.pid, signal.SIGKILL)  # before it has told its address
        killed.append(self.pid)

    monkeypatch.setattr(LokyProcess, "start", start)
    with pytest.raises(EOFError) as info:
        run(day)
    monkeypatch.setattr(LokyProcess, "start", real_start)
    [service] = killed
    assert getattr(info.value, "__notes__", []) == [
        f"the run's shared-state service (process {service}) ended during the run, killed by SIGKILL, and the "
        "run's task runs record, lock and event with it; a new run starts a new service"]
    assert services() == [] and len(run(day)[0]) == 3


def crowding_day(date, *rest):
    """`day`, once a dozen threads have each opened a connection to the service at the first date, where the
    service has room for its small allocations but for no thread stack (8 MiB): once the stacks its ended threads
    left are taken, a connection finds no thread to serve it."""
    import resource

    task_runs = rest[-3]
    if date == "20240101":
        [service] = services()
        resource.prlimit(service, resource.RLIMIT_AS, (vm_size(service) + (4 << 20), resource.RLIM_INFINITY))
        hold, tried = threading.Event(), []

        def connect():
            try:
                task_runs["overall"]
            except Exception:
                pass  # the service could not serve this one
            tried.append(1)
            hold.wait(10)

        threads = [threading.Thread(target=connect) for _ in range(12)]
        for t in threads:
            t.start()
        began = time.monotonic()
        while len(tried) < len(threads) and time.monotonic() - began < 10:
            time.sleep(0.01)
        hold.set()
        for t in threads:
            t.join()
    return day(date, *rest)


def test_a_service_that_cannot_start_a_thread_ends_the_run_naming_the_limit(run_constants):
    run(day)
    [service] = services()
    begun = time.monotonic()
    with pytest.raises((EOFError, OSError)) as info:
        run(crowding_day)
    assert time.monotonic() - begun < 30
    notes = getattr(info.value, "__notes__", [])
    assert len(notes) == 1 and notes[0].startswith(
        f"the run's shared-state service (process {service}) ended during the run, when it could not start a "
        "thread (its owner watch, or one to serve a connection): "), notes
    assert "fewer workers (n_jobs) or a higher limit fit" in notes[0]
    assert services() == [] and len(run(day)[0]) == 3


@pytest.mark.asan
def test_a_failing_run_never_ends_the_service_another_thread_is_taking(run_constants, monkeypatch):
    """One thread's failing run gives its hold back while another thread's run is between finding the service
    running and taking its hold: the service stays for the run that took it."""
    import multiprocessing.managers as managers

    run(day)
    [service] = services()
    taking, failed = threading.Event(), threading.Event()

    def failing_when_taken(date, *rest):
        assert taking.wait(30)
        raise Broken(date)

    outcome = {}

    def fail():
        try:
            run(failing_when_taken)
        except BaseException as e:
            outcome["failing"] = e
        failed.set()

    class Started:
        """The service's started state, read by the run that looks for a running service: once that run has
        read the service's state, it waits for the failing run to end (at most a moment)."""
        value = managers.State.STARTED
        fired = []

        def __eq__(self, other):
            same = other == self.value
            if threading.current_thread() is threading.main_thread() and not self.fired:
                self.fired.append(same)
                taking.set()
                failed.wait(2)
            return same

        __hash__ = None

    class State:
        INITIAL, STARTED, SHUTDOWN = managers.State.INITIAL, Started(), managers.State.SHUTDOWN

    thread = threading.Thread(target=fail)
    thread.start()
    time.sleep(0.5)  # the failing run holds the service and waits in its date
    monkeypatch.setattr(managers, "State", State)
    try:
        rows = len(run(day)[0])
    finally:
        monkeypatch.undo()
    thread.join(60)
    assert Started.fired == [True]
    assert isinstance(outcome.get("failing"), Broken), outcome
    assert rows == 3 and services() == [service]


def test_a_run_whose_workers_the_service_has_no_room_to_serve_is_refused_before_they_start(run_constants):
    import resource

    run(day)
    [service] = services()
    # the service's own limit: room for a run in this process, none for a thread for each of eight workers more.
    # The check asks about 115 MiB a connection's thread beside what the service started with: 344 MiB for this
    # process's three, 1.2 GiB for eight workers' more. A plain service has grown by its malloc arenas since it
    # started, and 300 MiB more holds three; a sanitized one (whose allocator has no arenas) has hardly grown,
    # and takes 640 MiB.
    limit = vm_size(service) + ((640 if os.environ.get("PARVANE_SANITIZED") else 300) << 20)
    resource.prlimit(service, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    assert len(run(day)[0]) == 3 and services() == [service]
    run_constants.DATES = [f"202401{d:02d}" for d in range(1, 9)]
    with pytest.raises(MemoryError) as info:
        run(day, n_jobs=8)
    text = str(info.value)
    assert text.startswith(f"n_jobs = 8: the run's shared-state service (process {service}) serves each connection "
                           "from a thread of its own, and the run opens 11 ("), text
    assert "more than its address-space limit RLIMIT_AS (ulimit -v) of " in text and text.endswith(
        ": fewer workers (n_jobs) or a higher limit fit"), text
    assert info.value.__notes__ == ["checked by the dataset run before its workers started"]


def out_of_memory():
    raise MemoryError("no room for the result")


class Unpicklable:
    """A result the owner runs out of memory unpickling."""

    def __reduce__(self):
        return out_of_memory, ()


def result_out_of_memory(date, *rest):
    return day(date, *rest)[:2] + (Unpicklable(), {date: {}})


def test_a_result_the_owner_runs_out_of_memory_loading_names_its_date(run_constants):
    with pytest.raises(MemoryError, match="no room for the result") as info:
        run(result_out_of_memory, n_jobs=2)
    [note] = info.value.__notes__
    assert note.startswith("raised while loading the result of the date 20240101 (") and \
        note.endswith(", stored by its worker"), note


def test_a_service_killed_just_before_a_run_is_replaced_by_that_run(run_constants, monkeypatch):
    """The kept service is killed a moment before the next run, which still finds it running (as it does within
    a millisecond of the kill): the run takes its shared objects from a new service instead of failing."""
    run(day)
    [service] = [p for p in multiprocessing.active_children() if "Manager" in p.name]
    os.kill(service.pid, signal.SIGKILL)
    began = time.monotonic()
    while True:  # dead, not yet reaped: as the run finds it
        with open(f"/proc/{service.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                break
        assert time.monotonic() - began < 10
        time.sleep(0.01)
    real_is_alive = service.is_alive
    looks = []

    def is_alive():  # the run's first look finds it running; later looks see it as it is
        looks.append(1)
        return len(looks) == 1 or real_is_alive()

    monkeypatch.setattr(service, "is_alive", is_alive)
    assert len(run(day)[0]) == 3
    assert service.exitcode == -signal.SIGKILL
    assert len(services()) == 1 and services() != [service.pid]


def slow_day(date, *rest):
    time.sleep(1.0)
    return day(date, *rest)


def failing_soon(date, *rest):
    time.sleep(0.3)
    raise Broken(date)


@pytest.mark.asan
def test_a_failing_pool_run_never_breaks_the_pool_run_of_another_thread(run_constants):
    """Two threads each run with two workers, one run's dates failing while the other's are at work: the pool
    runs take turns, so the failing run ends only its own pool."""
    outcome = {}

    def go(name, function):
        try:
            outcome[name] = len(run(function, n_jobs=2)[0])
        except BaseException as e:
            outcome[name] = e

    working = threading.Thread(target=go, args=("working", slow_day))
    failing = threading.Thread(target=go, args=("failing", failing_soon))
    working.start()
    time.sleep(0.2)
    failing.start()
    for t in (working, failing):
        t.join(120)
    assert outcome.get("working") == 3, outcome
    assert isinstance(outcome.get("failing"), Broken), outcome
