import multiprocessing
import os
import re
import sys
import threading

import pytest

from parvane._ext import parallel

TIME_TEXT = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}$")
DATES = ["20240103", "20240101", "20240102"]
STAGES = {"data": 1.0, "feature": 2.0, "label": 3.0, "sampler": 4.0, "transform": 5.0}


class PlainService:
    """Stand-ins of the shared-state service in the calling process."""

    dict = dict
    Lock = threading.Lock
    Event = threading.Event


@pytest.fixture(scope="module")
def manager():
    with multiprocessing.Manager() as m:
        yield m


@pytest.fixture(params=["manager", "plain"])
def service(request):
    if request.param == "manager":
        return request.getfixturevalue("manager")
    return PlainService()


def test_initialize(service):
    record = parallel.initialize_task_runs(service, DATES)
    assert list(record.keys()) == ["overall"] + DATES
    overall = record["overall"]
    assert list(overall) == ["N", "n_completed", "start_time", "end_time", "total"]
    assert (overall["N"], overall["n_completed"], overall["end_time"], overall["total"]) == (3, 0, None, None)
    assert TIME_TEXT.match(overall["start_time"])
    for date in DATES:
        assert record[date] == {"pid": None, "start_time": None, "end_time": None, "total": None}


def test_empty_run_finalizes_to_overall_only(service):
    record = parallel.initialize_task_runs(service, [])
    assert record["overall"]["N"] == 0
    final = parallel.finalize_task_runs(record, 1.5)
    assert list(final) == ["overall"] and list(final["overall"]) == ["start_time", "end_time", "total"]


def test_dates_without_length(service):
    with pytest.raises(TypeError):
        parallel.initialize_task_runs(service, iter(DATES))


def test_a_date_through_its_life(service):
    record = parallel.initialize_task_runs(service, DATES)
    lock, event = service.Lock(), service.Event()
    parallel.update_task_runs_before_running("20240101", record, lock)
    started = record["20240101"]
    assert started["pid"] == os.getpid() and TIME_TEXT.match(started["start_time"])
    assert started["end_time"] is None and not event.is_set()

    parallel.update_task_runs_after_running("20240101", record, 9.5, dict(STAGES), lock, event)
    finished = record["20240101"]
    assert list(finished) == ["pid", "start_time", "end_time", "total", *STAGES]
    assert finished["total"] == 9.5 and TIME_TEXT.match(finished["end_time"])
    assert [finished[k] for k in STAGES] == list(STAGES.values())
    assert record["overall"]["n_completed"] == 1 and event.is_set()

    # finishing the other dates in another order does not change the record's order
    for date in ("20240102", "20240103"):
        parallel.update_task_runs_before_running(date, record, lock)
        parallel.update_task_runs_after_running(date, record, 1.0, {"data": 0.5}, lock, event)
    final = parallel.finalize_task_runs(record, 42.0)
    assert list(final) == ["overall"] + DATES
    assert final["overall"]["total"] == 42.0 and TIME_TEXT.match(final["overall"]["end_time"])
    assert final["20240101"] == finished
    # the shared record is left as it was
    assert list(record["overall"]) == ["N", "n_completed", "start_time", "end_time", "total"]
    assert record["overall"]["n_completed"] == 3 and record["overall"]["total"] is None


@pytest.mark.parametrize(
    "durations, message",
    [
        (None, "argument after ** must be a mapping, not NoneType"),
        (7, "'int' object is not a mapping"),
        ([("data", 1.0)], "'list' object is not a mapping"),
    ],
)
def test_durations_must_be_a_mapping(service, durations, message):
    record = parallel.initialize_task_runs(service, DATES)
    lock, event = service.Lock(), service.Event()
    parallel.update_task_runs_before_running("20240101", record, lock)
    entry = record["20240101"]
    with pytest.raises(TypeError, match=re.escape(message)):
        parallel.update_task_runs_after_running("20240101", record, 1.0, durations, lock, event)
    # the count was stored, the entry was not, the event was not set, the lock was released
    assert record["overall"]["n_completed"] == 1 and record["20240101"] == entry and not event.is_set()
    assert lock.acquire(timeout=1)
    lock.release()


@pytest.mark.parametrize("update", ["before", "after"])
def test_unknown_date_fails_and_releases_the_lock(service, update):
    record = parallel.initialize_task_runs(service, DATES)
    lock, event = service.Lock(), service.Event()
    with pytest.raises(KeyError):
        if update == "before":
            parallel.update_task_runs_before_running("19990101", record, lock)
        else:
            parallel.update_task_runs_after_running("19990101", record, 1.0, {}, lock, event)
    assert lock.acquire(timeout=1)
    lock.release()
    assert "19990101" not in list(record.keys())


def test_a_date_listed_twice_shares_one_entry(service):
    record = parallel.initialize_task_runs(service, ["20240101", "20240101"])
    lock, event = service.Lock(), service.Event()
    assert record["overall"]["N"] == 2 and list(record.keys()) == ["overall", "20240101"]
    for total in (1.0, 2.0):
        parallel.update_task_runs_after_running("20240101", record, total, {"label": total}, lock, event)
    assert record["overall"]["n_completed"] == 2
    assert list(record["20240101"]) == ["pid", "start_time", "end_time", "total", "label"]
    assert record["20240101"]["total"] == 2.0


def _finish_dates(dates, record, lock, event):
    for date in dates:
        parallel.update_task_runs_before_running(date, record, lock)
        parallel.update_task_runs_after_running(date, record, 1.0, dict(STAGES), lock, event)


def test_updates_from_several_processes_lose_no_count(manager):
    dates = [f"2024{m:02d}{d:02d}" for m in (1, 2) for d in range(1, 21)]
    record = parallel.initialize_task_runs(manager, dates)
    lock, event = manager.Lock(), manager.Event()
    ctx = multiprocessing.get_context("spawn")
    workers = [ctx.Process(target=_finish_dates, args=(dates[i::2], record, lock, event)) for i in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert [w.exitcode for w in workers] == [0, 0]
    assert record["overall"]["n_completed"] == len(dates)
    pids = {record[d]["pid"] for d in dates}
    assert len(pids) == 2 and os.getpid() not in pids


class InterruptedLock:
    """A lock whose release is interrupted (a Ctrl-C that lands there), the first time only."""

    def __init__(self):
        self.lock = threading.Lock()
        self.interrupted = False

    def __enter__(self):
        return self.lock.__enter__()

    def __exit__(self, *exc):
        self.lock.__exit__(*exc)
        if not self.interrupted:
            self.interrupted = True
            raise KeyboardInterrupt


# an interrupt while the lock is released after a failed update reaches the caller, with the update's own
# error as its context, and nothing is reported as unraisable; after a completed update it reaches it plainly
@pytest.mark.parametrize("date, context", [("19990101", KeyError), ("20240101", None)])
def test_an_interrupt_in_the_locks_release_reaches_the_caller(monkeypatch, date, context):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    record = parallel.initialize_task_runs(PlainService(), DATES)
    with pytest.raises(KeyboardInterrupt) as info:
        parallel.update_task_runs_before_running(date, record, InterruptedLock())
    assert type(info.value.__context__) is context if context else info.value.__context__ is None
    assert unraisable == []
