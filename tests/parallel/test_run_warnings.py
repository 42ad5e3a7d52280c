"""A dataset run's warnings reach its caller as a one-job run gives them, whatever runs its dates: worker
processes, threads of this process or this process alone. Each date's warnings are issued in the calling
process, in the dates' order, under the caller's filters; a worker prints none of them."""
import os
import sys
import threading
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest

from parvane._ext import parallel
from support import workers
from support.sample import drop_bars, small_data
from test_driver import FEATURES, RETURN_PARAMS

DATES = ["20240228", "20240229", "20240301"]
BACKENDS = [("loky", 2), ("loky", 3), ("threading", 2), ("threading", 3), ("sequential", 2)]


@pytest.fixture(scope="module")
def blemished(tmp_path_factory):
    """The small recording with a file missing, files of another symbol's labels (in both sources of a trade
    symbol's day: it has no price that day) and a gap every file of a market shares: a run over its dates gives
    several kinds of warnings, each day's in the windows of two or three dates."""
    faults = (("missing", {"symbol": "ETHUSDT", "date": "20240228"}),
              ("foreign_labels", {"exchange": "Bybit", "market": "LinearSwap", "date": "20240301"}),
              ("foreign_labels", {"symbol": "1000PEPEUSDT", "date": "20240229", "source": "*"}))
    info = small_data(tmp_path_factory.mktemp("blemished"), faults=faults)
    noon = pd.Timestamp("2024-02-29 12:00", tz="UTC").value
    drop_bars(info, "Okex", "Spot", "20240229", [noon, noon + 3600 * 10**9])
    params = {
        "data": dict(info["data_params"], look_back_days=1, look_ahead_days=1),
        "feature": {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
        "return": dict(RETURN_PARAMS),
        "sampler": {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                    "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
    }
    return info, params


@pytest.fixture
def settings(constants, blemished):
    info, _ = blemished
    constants.DATES = list(DATES)
    constants.DUMP_TIME_INTERVAL = info["dump_interval"]
    return {"DATES": list(DATES), "DUMP_TIME_INTERVAL": info["dump_interval"]}


def run(params, settings, function=parallel.prepare_daily_full_features_df, backend=None, n_jobs=1, data=None):
    with joblib.parallel_config(**({"backend": backend} if backend else {})):
        return parallel.prepare_full_features_df(
            workers.initializer(settings), function, data if data is not None else params["data"],
            params["feature"], params["return"], params["sampler"], n_jobs)


def recorded(call):
    """What `call` gives and the warnings it issues, each as (category, text), under the "always" filter."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = call()
    return out, [(w.category, str(w.message)) for w in seen]


@pytest.fixture(scope="module")
def alone(blemished):
    """A one-job run of the blemished recording: its table and the warnings it issues under the "always" filter,
    and those it shows under the default ones."""
    info, params = blemished
    from parvane._ext import tools

    before = tools.Constants.DATES, tools.Constants.DUMP_TIME_INTERVAL
    tools.Constants.DATES, tools.Constants.DUMP_TIME_INTERVAL = list(DATES), info["dump_interval"]
    settings = {"DATES": DATES, "DUMP_TIME_INTERVAL": info["dump_interval"]}
    try:
        out, seen = recorded(lambda: run(params, settings))
        with warnings.catch_warnings(record=True) as shown:
            warnings.simplefilter("default")
            run(params, settings)
        return out, seen, [(w.category, str(w.message)) for w in shown]
    finally:
        tools.Constants.DATES, tools.Constants.DUMP_TIME_INTERVAL = before


# every warning of the one-job run, each copy of it, in its order, and nothing printed by a worker
@pytest.mark.parametrize("backend, n_jobs", BACKENDS)
def test_a_pool_run_issues_the_warnings_a_one_job_run_issues(blemished, settings, alone, capfd, backend, n_jobs):
    _, params = blemished
    (table, *_), seen, _ = alone
    kinds = {text.split(":")[0] for _, text in seen}
    assert {"MissingBarsWarning", "MissingColumnsWarning", "NoPriceWarning"} <= kinds, kinds
    # a day in the windows of two or three dates gives its warning once per date, each naming its run date
    bare = [text.split(" (in the window of the run date ")[0] for _, text in seen]
    assert max(bare.count(t) for t in bare) >= 2
    capfd.readouterr()
    filters, show = list(warnings.filters), warnings._showwarnmsg
    (pooled, *_), pooled_seen = recorded(lambda: run(params, settings, backend=backend, n_jobs=n_jobs))
    assert pooled_seen == seen
    pd.testing.assert_frame_equal(pooled, table)
    assert "Warning" not in capfd.readouterr().err
    # the process's warnings are as they were
    assert warnings.filters == filters and warnings._showwarnmsg is show


# the caller's filters decide as they decide for a one-job run: its default ones (under which a date shows a
# warning an earlier date showed: the table library's work makes the interpreter forget what was shown), a
# filter that shows one kind only, and one that turns warnings into errors
@pytest.mark.parametrize("backend", ["loky", "threading"])
def test_the_callers_filters_decide(blemished, settings, alone, backend):
    _, params = blemished
    _, seen, shown_alone = alone
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("default")
        run(params, settings, backend=backend, n_jobs=2)
    assert [(w.category, str(w.message)) for w in shown] == shown_alone
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("ignore")
        warnings.filterwarnings("always", message="MissingBarsWarning")
        run(params, settings, backend=backend, n_jobs=2)
    assert [str(w.message) for w in shown] == [text for _, text in seen if text.startswith("MissingBarsWarning")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=seen[0][1].split(":")[0]):
            run(params, settings, backend=backend, n_jobs=2)


class OwnWarning(DeprecationWarning):
    pass


def warning_date(date, data_params, *rest):
    """A per-date function that records a warning of its own, then warns with categories of several kinds: the
    interpreter's, one of a module the caller holds (this one), one only the worker holds (a class made in the
    call) and one that cannot be made from its text alone; then fails where the data parameters ask."""
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_before_running(date, task_runs, lock)

    class Local(RuntimeWarning):
        pass

    class Picky(UserWarning):
        def __init__(self, text, code):
            super().__init__(text, code)

        def __str__(self):
            return self.args[0]

    with warnings.catch_warnings(record=True) as caught:  # the date's own record takes its warnings
        warnings.simplefilter("always")
        warnings.warn(f"caught {date}")
    if [str(w.message) for w in caught] != [f"caught {date}"]:
        raise AssertionError(f"the date's own catch_warnings got {[str(w.message) for w in caught]}")
    warnings.warn(f"plain {date}", UserWarning)
    warnings.warn(f"own {date}", OwnWarning)
    warnings.warn(f"local {date}", Local)
    warnings.warn(Picky(f"picky {date}", 7))
    np.log(np.zeros(1))  # NumPy's own RuntimeWarning
    if date in data_params.get("fail", ()):
        raise ValueError(f"the date {date} failed")
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    ts = pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0]}, index=ts)
    return table, table.iloc[:0], None, {date: {}}


# categories travel by name: one the caller holds is itself, one it cannot find (a class a worker process made)
# is the nearest base it holds, its text led by the category's name; the date's own catch_warnings gets its
# warnings; a failing date's warnings come before its error, a later date's never
@pytest.mark.parametrize("backend, n_jobs", [(None, 1), ("loky", 2), ("threading", 3)])
def test_categories_and_a_failing_run(blemished, settings, backend, n_jobs):
    _, params = blemished
    mine = __name__
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        run(params, settings, warning_date, backend, n_jobs, data={})
    for date in DATES:
        got = [(w.category, str(w.message)) for w in seen if str(w.message).endswith(date)]
        assert got[:2] == [(UserWarning, f"plain {date}"), (OwnWarning, f"own {date}")]
        if backend == "loky":
            assert got[2:] == [(RuntimeWarning, f"{mine}.warning_date.<locals>.Local: local {date}"),
                               (UserWarning, f"{mine}.warning_date.<locals>.Picky: picky {date}")]
        else:
            assert [(c.__qualname__, t) for c, t in got[2:]] == [
                ("warning_date.<locals>.Local", f"local {date}"), ("warning_date.<locals>.Picky", f"picky {date}")]
    assert sum("divide by zero" in str(w.message) and w.category is RuntimeWarning for w in seen) == len(DATES)
    assert not [w for w in seen if str(w.message).startswith("caught")]

    with warnings.catch_warnings(record=True) as failing:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="20240229 failed"):
            run(params, settings, warning_date, backend, n_jobs, data={"fail": ["20240229"]})
    texts = [str(w.message) for w in failing]
    assert [t for t in texts if t.startswith("plain")] == ["plain 20240228", "plain 20240229"]


def twice_date(date, data_params, *rest):
    """A per-date function that issues the same warning twice from one line, the table library's work in between
    (which makes the interpreter forget what was shown), then a warning of its own date from another line."""
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_before_running(date, task_runs, lock)
    for _ in range(2):
        warnings.warn("twice from one place", UserWarning)
        pd.MultiIndex.from_tuples([(1, "A")], names=["ts", "symbol"])
    warnings.warn(f"the date {date}", RuntimeWarning)
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    ts = pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0]}, index=ts)
    return table, table.iloc[:0], None, {date: {}}


TWICE_LINE = twice_date.__code__.co_firstlineno + 6


class NoisyCheck(type):
    """A category whose subclass check issues a warning of its own (swallowing it where a filter makes it an
    error), once at a time per thread."""
    busy = threading.local()

    def __subclasscheck__(cls, sub):
        if not getattr(NoisyCheck.busy, "on", False):
            NoisyCheck.busy.on = True
            try:
                warnings.warn("issued by a subclass check", UserWarning)
            except Warning:
                pass
            finally:
                NoisyCheck.busy.on = False
        return super().__subclasscheck__(sub)


class NoisyCategory(Warning, metaclass=NoisyCheck):
    pass


# the dates of a pool of threads meet at these: the first ignores its own warning inside its own catch_warnings
# while the next dates start and warn
BESIDE = {"inside": threading.Event(), "warned": threading.Event(), "left": threading.Event()}


def beside_date(date, data_params, *rest):
    """A per-date function whose first date ignores its own warning inside its own catch_warnings, where (in a
    pool of threads) it waits until the other dates have warned under the caller's filters, inside catch_warnings
    of their own, the last of them started meanwhile and leaving its own only once the first date left (so it
    gives back the first date's copy of the filters)."""
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_before_running(date, task_runs, lock)
    pooled = threading.current_thread() is not threading.main_thread()
    meet = (lambda name: BESIDE[name].wait(60)) if pooled else (lambda name: None)
    if date == DATES[0]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            BESIDE["inside"].set()
            meet("warned")
            warnings.warn(f"ignored by the date itself {date}", UserWarning)
        BESIDE["left"].set()
        warnings.warn(f"after its own filters {date}", UserWarning)
    else:
        meet("inside")
        with warnings.catch_warnings():
            warnings.warn(f"beside the first date {date}", UserWarning)
            if date == DATES[-1]:
                BESIDE["warned"].set()
                meet("left")
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    ts = pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0]}, index=ts)
    return table, table.iloc[:0], None, {date: {}}


FILTERS = {
    "default": lambda: warnings.simplefilter("default"),
    "once": lambda: warnings.simplefilter("once"),
    "module": lambda: warnings.simplefilter("module"),
    "always": lambda: warnings.simplefilter("always"),
    "ignore": lambda: warnings.simplefilter("ignore"),
    "error": lambda: warnings.simplefilter("error"),
    # a filter bound to a line: the date weighs the warning once its line is known
    "ignore one line": lambda: (warnings.simplefilter("always"), warnings.filterwarnings("ignore", lineno=TWICE_LINE)),
    "error on one category": lambda: (warnings.simplefilter("default"),
                                      warnings.filterwarnings("error", category=RuntimeWarning)),
    # a warning issued while the date weighs another leaves the other's fate alone: "error" still raises
    "error, a category whose check warns": lambda: (warnings.simplefilter("error"),
                                                    warnings.filterwarnings("ignore", category=NoisyCategory)),
    # a date's own catch_warnings decides for its own warnings, and for no other date's
    "a date's own filter beside others": lambda: warnings.simplefilter("always"),
}
DATE_FUNCTIONS = {"a date's own filter beside others": beside_date}


def shown_under(name, params, settings, backend=None, n_jobs=1):
    """What a run of the case `name` (its filters, and its per-date function, `twice_date` unless the case names
    one) shows: each warning as (category, text, file, line),
    and the error it raises, if any, as (type, text). The run leaves the process's filters as they were."""
    error = None
    for met in BESIDE.values():
        met.clear()
    with warnings.catch_warnings(record=True) as shown:
        FILTERS[name]()
        filters = warnings.filters
        before = list(filters)
        try:
            run(params, settings, DATE_FUNCTIONS.get(name, twice_date), backend, n_jobs, data={})
        except Warning as e:
            error = (type(e), str(e))
        assert warnings.filters is filters and warnings.filters == before
    return [(w.category, str(w.message), w.filename, w.lineno) for w in shown], error


POOLS = [("loky", 2), ("loky", 3), ("threading", 2), ("threading", 3)]


# a pool run shows what a one-job run shows under each of the caller's filters: "once per place" ones included,
# with a date that warns twice from one place and forgets in between; the pool keeps and carries only what the
# filters may show, and a filter that turns a warning into an error raises it where the date issues it
@pytest.mark.parametrize("name, backend, n_jobs", [
    pytest.param(name, backend, n_jobs, marks=[pytest.mark.asan] if backend == "threading" and n_jobs == 2
                 and name in ("default", "error, a category whose check warns", "a date's own filter beside others")
                 else [])
    for name in FILTERS for backend, n_jobs in POOLS
    # the dates of a pool of threads meet: they run beside each other only there
    if name not in DATE_FUNCTIONS or backend == "threading"])
def test_the_filters_table(blemished, settings, name, backend, n_jobs):
    _, params = blemished
    alone = shown_under(name, params, settings)
    if name == "default":  # the scenario the table is about: one job shows the repeat after the date forgot
        assert [t for _, t, _, _ in alone[0]].count("twice from one place") == 2 * len(DATES)
    assert shown_under(name, params, settings, backend, n_jobs) == alone


# the data stage's warnings are the package's, at their place in its sources, whoever runs the dates: a module
# filter on the package takes them
@pytest.mark.parametrize("backend, n_jobs", [(None, 1), ("loky", 2), ("threading", 3)])
def test_a_module_filter_takes_the_data_stages_warnings(blemished, settings, alone, backend, n_jobs):
    _, params = blemished
    _, seen, _ = alone
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        run(params, settings, backend=backend, n_jobs=n_jobs)
    places = {(w.filename.rsplit(":", 1)[0].rsplit("/", 1)[0]) for w in shown}
    assert [(w.category, str(w.message)) for w in shown] == seen
    assert places == {"parvane/_ext/data"}, places
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", module="parvane")
        run(params, settings, backend=backend, n_jobs=n_jobs)
    assert [str(w.message) for w in shown] == []


# a day's file is read for every run date whose window holds the day: each copy of its warning names its run date
def test_a_days_warning_names_the_run_date_it_was_read_for(alone):
    _, seen, _ = alone
    gap = [t for _, t in seen if t.startswith("MissingBarsWarning: no bar file read of Okex_Spot has 2 bars of 20240229")]
    assert [t.rsplit(" (in the window of the run date ", 1)[1] for t in gap] == [f"{d})" for d in DATES]
    assert len({t.rsplit(" (in the window", 1)[0] for t in gap}) == 1
    columns = [t for _, t in seen if t.startswith("MissingColumnsWarning")]
    assert columns and all(t.endswith(tuple(f" (in the window of the run date {d})" for d in DATES)) for t in columns)


def own_filter_date(date, data_params, *rest):
    """A per-date function whose own filter shows a warning the caller's filters ignore."""
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_before_running(date, task_runs, lock)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.warn(f"shown by the date itself {date}", UserWarning)
    warnings.warn(f"ignored by the caller {date}", UserWarning)
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    ts = pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0]}, index=ts)
    return table, table.iloc[:0], None, {date: {}}


# a filter the date's own code puts first decides before the caller's, as in a one-job run, and for its own
# warnings only
@pytest.mark.parametrize("backend, n_jobs", [(None, 1), ("loky", 2), ("threading", 3)])
def test_the_dates_own_filter_comes_first(blemished, settings, backend, n_jobs):
    _, params = blemished
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("ignore")
        run(params, settings, own_filter_date, backend, n_jobs, data={})
    assert [str(w.message) for w in shown] == [f"shown by the date itself {d}" for d in DATES]
