"""A pool run's dates go to the workers as they free up, each date's result comes back through a file of
its own in the run's private folder, and the run raises the earliest failed date's error."""
import glob
import itertools
import os
import re
import signal
import struct
import time

import joblib
import numpy as np
import pandas as pd
import pytest

from parvane._ext import parallel

DATES = [f"202401{d:02d}" for d in range(1, 9)]
WAIT = 120  # seconds a date waits for what another date does before the test fails instead of hanging


@pytest.fixture
def dates(run_constants):
    run_constants.DATES = list(DATES)
    return DATES


def run(data, n_jobs, folder=None, backend=None):
    config = {"temp_folder": folder} if folder else {}
    with joblib.parallel_config(**config, **({"backend": backend} if backend else {})):
        return parallel.prepare_full_features_df(None, acting_date, data, {}, {}, {}, n_jobs)


def wait_for(path):
    deadline = time.monotonic() + WAIT
    while not os.path.lexists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} never came")
        time.sleep(0.01)


def stored(folder, position):
    """The path where the date at `position` of the pool's current run stores its result."""
    wait_for_claims = time.monotonic() + WAIT
    while True:
        claims = [p for p in glob.glob(os.path.join(folder, "parvane-pool-*", "result-*"))
                  if re.fullmatch(r"result-[A-Za-z0-9]{6}", os.path.basename(p))]
        if claims or time.monotonic() > wait_for_claims:
            break
        time.sleep(0.01)
    [path] = claims
    return f"{path}-{position}"


def wait_for_a_stored_failure(folder):
    """Waits until a date's result file is in the pool's folder (only failed dates store one meanwhile)."""
    deadline = time.monotonic() + WAIT
    while not [p for p in glob.glob(os.path.join(folder, "parvane-pool-*", "result-*-*"))
               if re.fullmatch(r"result-[A-Za-z0-9]{6}-\d+", os.path.basename(p))]:
        if time.monotonic() > deadline:
            raise TimeoutError("no date's failure was stored")
        time.sleep(0.01)


def plant(path, kind, target):
    """A FIFO or a link put in place of `path` by a rename, as another process of the same user might."""
    draft = f"{path}.draft"
    os.mkfifo(draft) if kind == "fifo" else os.symlink(target, draft)
    os.rename(draft, path)


def failure(date):
    error = ValueError(f"the date {date} failed")
    error.add_note(f"a note of the date {date}")
    return error


def acting_date(date, data, *rest):
    """A per-date function that does what `data` asks of its date, then returns a table of `width` columns."""
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_before_running(date, task_runs, lock)
    if "begun" in data:
        open(os.path.join(data["begun"], date), "w").close()
    if data.get("first_waits"):  # the first date to begin waits for another's failure; every other date fails
        try:
            first = os.open(os.path.join(data["begun"], "first"), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except FileExistsError:
            raise failure(date)
        os.write(first, date.encode())
        os.close(first)
        wait_for_a_stored_failure(data["folder"])
    if date in data.get("mark", {}):
        open(data["mark"][date], "w").close()
    if date in data.get("plant", {}):
        kind, position = data["plant"][date]
        path = stored(data["folder"], position)
        if kind == "fifo before":
            os.mkfifo(path)
        else:
            wait_for(path)
            plant(path, kind, data["folder"])
    if date in data.get("wait", {}):
        wait_for(data["wait"][date])
    if date in data.get("wait_stored", {}):
        wait_for(stored(data["folder"], data["wait_stored"][date]))
    if date in data.get("fail", ()):
        raise failure(date)
    if date in data.get("interrupt_self", ()):  # a Ctrl-C that reaches this worker, and only it
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.05)
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    ts = pd.MultiIndex.from_tuples([(int(date), "B"), (int(date) - 1, "A")], names=["ts", "symbol"])
    table = pd.DataFrame(np.full((2, data.get("width", 1)), float(date)), index=ts)
    return table, table.iloc[:0], f"plan of {date}", {date: {"A": [[(0, 0, 0), f"issue of {date}"]]}}


# results far too large for one write into the pool's pipe, in the order of the dates, whatever worker ran them
@pytest.mark.parametrize("n_jobs", [2, 3, 4])
def test_a_pool_run_gives_what_a_one_job_run_gives(dates, tmp_path, n_jobs):
    data = {"width": 20_000}
    alone = run(data, 1)
    pooled = run(data, n_jobs, str(tmp_path))
    pd.testing.assert_frame_equal(pooled[0], alone[0])
    assert pooled[2] == alone[2] == "plan of 20240101"
    assert list(pooled[3]) == dates and pooled[3] == alone[3]
    assert list(pooled[4]) == ["overall", *dates]
    # every stored result was read and removed, and so was the run's claims file
    assert glob.glob(os.path.join(tmp_path, "parvane-pool-*", "result-*")) == []


# a Ctrl-C reaches the run's owner too, which ends the run and its pool: a worker leaves it to the owner, and
# its date goes on
def test_a_worker_leaves_an_interrupt_to_the_runs_owner(dates, tmp_path):
    out = run({"interrupt_self": dates[::2]}, 2, str(tmp_path))
    assert list(out[3]) == dates


# dates handed out as workers free up: the first date returns only once the second has begun, which a worker
# given both dates in advance could never do
def test_a_date_waiting_for_the_next_one_does_not_hold_it_back(dates, tmp_path):
    begun = str(tmp_path / "second begun")
    out = run({"mark": {dates[1]: begun}, "wait": {dates[0]: begun}}, 4, str(tmp_path))
    pids = {date: out[4][date]["pid"] for date in dates}
    assert pids[dates[0]] != pids[dates[1]]
    assert len(set(pids.values())) > 1


# two dates fail, the later one first: the run raises the earlier date's error, as a user reads a log
@pytest.mark.asan
@pytest.mark.parametrize("failing", [(1, 3), (0, 5)])
def test_the_earliest_failed_date_is_the_runs_error(dates, tmp_path, failing):
    early, late = (dates[i] for i in failing)
    failed = str(tmp_path / "later date failed")
    data = {"fail": [early, late], "mark": {late: failed}, "wait": {early: failed}}
    with pytest.raises(ValueError, match=f"the date {early} failed") as err:
        run(data, 2, str(tmp_path))
    assert f"the date {early} failed" in str(err.value.__cause__)  # the worker's traceback comes with it
    assert glob.glob(os.path.join(tmp_path, "parvane-pool-*", "result-*")) == []


# once a date has failed no worker begins another, and the run raises the earliest failed date among those that
# ran, with its note and its traceback. In worker processes the first date to begin waits until a failure is stored
# and every other date fails at once; in threads every date fails at once: so whatever the timing each worker
# begins one date at most. A one-job run takes the dates in their order and stops at the first failure.
@pytest.mark.asan
@pytest.mark.parametrize("backend, n_jobs", [(None, 1), ("loky", 2), ("loky", 4), ("threading", 2), ("threading", 4)])
def test_no_date_begins_once_a_date_has_failed(dates, tmp_path, backend, n_jobs):
    begun = tmp_path / "begun"
    begun.mkdir()
    if n_jobs == 1:
        data = {"begun": str(begun), "fail": dates[2:]}
    elif backend == "threading":
        data = {"begun": str(begun), "fail": dates}
    else:
        data = {"begun": str(begun), "first_waits": True, "folder": str(tmp_path)}
    with pytest.raises(ValueError) as err:
        run(data, n_jobs, str(tmp_path), backend)
    ran = sorted(set(os.listdir(begun)) - {"first"})
    if n_jobs == 1:
        assert ran == dates[:3]
        failed = dates[2:3]
    else:
        assert 1 <= len(ran) <= n_jobs, ran
        failed = sorted(set(ran) - {(begun / "first").read_text()} if backend == "loky" else ran)
    assert str(err.value) == f"the date {failed[0]} failed"
    assert err.value.__notes__[-1] == f"a note of the date {failed[0]}"
    if backend == "loky":
        assert f"the date {failed[0]} failed" in str(err.value.__cause__)  # the worker's traceback comes with it
    else:
        assert err.value.__traceback__.tb_next is not None  # the raise in the per-date function is in it
    assert glob.glob(os.path.join(tmp_path, "parvane-pool-*", "result-*")) == []


# a result file replaced by a FIFO or a link before the owner reads it, or a FIFO put at a result's path before
# the worker writes it: the run fails naming the file, and never waits on a FIFO
@pytest.mark.asan
@pytest.mark.parametrize("kind, words", [
    ("fifo", "is a FIFO, not a regular file"),
    ("symlink", "is a symbolic link"),
    ("fifo before", "is there already, and this run did not make it"),
])
def test_a_file_planted_at_a_result_path_fails_the_run_naming_it(dates, tmp_path, kind, words):
    if kind == "fifo before":  # the second date stores its result only once the FIFO is in its place
        data = {"plant": {dates[0]: (kind, 1)}, "wait_stored": {dates[1]: 1}}
    else:  # the second date replaces the first one's stored result
        data = {"plant": {dates[1]: (kind, 0)}}
    with pytest.raises(OSError) as err:
        run(dict(data, folder=str(tmp_path)), 2, str(tmp_path))
    assert words in str(err.value)
    assert re.search(r"parvane-pool-[^/ ]+/result-[A-Za-z0-9]{6}-[01]\b", str(err.value))
    assert glob.glob(os.path.join(tmp_path, "parvane-pool-*", "result-*")) == []


RUNS = itertools.count(10_000)


# the worker's side refuses a claims file that is not the run's own regular file
@pytest.mark.asan
@pytest.mark.parametrize("make, words", [
    (lambda p: open(p, "wb").write(b"\0" * 7), "has another size than the run's 2 dates need"),
    (lambda p: os.mkfifo(p), "is a FIFO, not a regular file"),
    (lambda p: os.symlink("/etc/hostname", p), "is a symbolic link"),
    (lambda p: os.mkdir(p), "could not be opened: Is a directory"),
])
def test_a_task_refuses_a_claims_file_that_is_not_the_runs(tmp_path, make, words):
    from parvane._ext import _parallel_run_date

    claims = str(tmp_path / "result-abcdef")
    make(claims)
    with pytest.raises(OSError, match=re.escape(f"the run's claims file {claims} {words}")):
        _parallel_run_date((os.getpid(), next(RUNS)), None, len, ["20240101", "20240102"], (), claims, None)


def new_claims(path, dates):
    """A fresh claims file as a run makes it: its header ("pvclaims", the dates, one worker, no date failed),
    then per date its claim time, its worker and its state, all zero."""
    with open(path, "wb") as f:
        f.write(struct.pack("<QQQq", 0x7076636C61696D73, dates, 1, dates) + bytes(dates * (8 + 4 + 1)))
    return str(path)


# a date whose own code begins another run in this process (the worker then joins that run) still claims, and
# stores its result beside, its own run's claims file
@pytest.mark.asan
def test_a_date_that_begins_another_run_keeps_its_own(tmp_path):
    from parvane._ext import _parallel_run_date

    outer, inner = new_claims(tmp_path / "result-outerr", 2), new_claims(tmp_path / "result-innerr", 1)
    owner = os.getpid()  # the run's own process: a worker's settings and handlers stay as they are
    seen = []

    def date_with_a_run_of_its_own(date):
        seen.append(_parallel_run_date((owner, next(RUNS)), None, str.upper, ["20240201"], (), inner, None))
        return date

    got = _parallel_run_date((owner, next(RUNS)), None, date_with_a_run_of_its_own, ["20240101", "20240102"], (),
                             outer, None)
    assert got[:3] == (0, False, 0) and seen[0][:3] == (0, False, 0)
    assert sorted(os.listdir(tmp_path)) == ["result-innerr", "result-innerr-0", "result-outerr", "result-outerr-0"]
    # the outer date is marked done in its own claims, and nothing of it in the inner run's
    assert open(outer, "rb").read()[-2:] == b"\x02\x00" and open(inner, "rb").read()[-1:] == b"\x02"


@pytest.mark.parametrize("args, error, words", [
    (("20240101", (), "c", None), TypeError, "dates must be the run's list of dates, got str"),
    ((["20240101"], [], "c", None), TypeError, "args must be a tuple of the per-date function's arguments, got list"),
    ((["20240101"], (), None, None), TypeError, "claims must be the run's claims file (a str), got None"),
    ((["20240101"], (), "c", 7), TypeError, "spare must be the run's own folder (a str) or None, got 7"),
])
def test_the_private_date_call_names_a_wrong_argument(args, error, words):
    from parvane._ext import _parallel_run_date

    with pytest.raises(error, match=re.escape(words)):
        _parallel_run_date((os.getpid(), next(RUNS)), None, len, *args)
