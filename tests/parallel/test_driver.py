import functools
import itertools
import json
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd
import pytest

from parvane._ext import parallel
from support import workers

BLOCK = "\u2588"


def progress_threads():
    return [t for t in threading.enumerate() if "update_progress_bar" in t.name and t.is_alive()]


def run(params, function=None, n_jobs=1, initializer=None):
    return parallel.prepare_full_features_df(
        initializer, function or parallel.prepare_daily_full_features_df, params["data"], params["feature"],
        params["return"], params["sampler"], n_jobs)


@pytest.fixture(autouse=True)
def nothing_left_running():
    yield
    assert progress_threads() == []
    # joblib keeps its idle workers for reuse, and the session keeps one shared-state service
    assert len([p for p in multiprocessing.active_children() if "Manager" in p.name]) <= 1


def test_in_process_run(run_constants, fake_stages, params, capsys):
    full, hqe_full, plan, data_issues, task_runs = run(params)

    dailies = [parallel.prepare_daily_full_features_df_impl(*[dict(p, date=d) for p in params.values()])
               for d in run_constants.DATES]
    expected = pd.concat([d[0] for d in dailies], axis=0).sort_index()
    pd.testing.assert_frame_equal(full, expected)
    assert full.index.is_monotonic_increasing and full.index.names == ["ts", "symbol"]
    assert hqe_full.empty and plan is None
    # only the even dates have issues; "_symbols" keys first, messages by their sort keys
    assert data_issues == {"20240102": {"dynamic_symbols": ["MetaInfoWarning: no turnover"],
                                        "SOLUSDT": ["SymbolListedWarning: listed late",
                                                    "MissingFileWarning: bbo missing"]}}
    assert list(data_issues["20240102"]) == ["dynamic_symbols", "SOLUSDT"]
    assert list(task_runs) == ["overall"] + run_constants.DATES
    assert list(task_runs["overall"]) == ["start_time", "end_time", "total"]
    for date in run_constants.DATES:
        entry = task_runs[date]
        assert entry["pid"] == os.getpid()
        assert list(entry) == ["pid", "start_time", "end_time", "total", "data", "feature", "label", "sampler",
                               "transform"]
    assert task_runs["overall"]["total"] >= max(task_runs[d]["total"] for d in run_constants.DATES)
    out = capsys.readouterr().out
    assert out.endswith("100% |" + BLOCK * 100 + "| 3/3\n")
    assert out.count("\r") == 3 and out.startswith("0% |")


def issue_results(date, *rest):
    """A per-date function returning prepared daily results and counting its date."""
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    ts = pd.MultiIndex.from_tuples([(int(date), "B"), (int(date) - 1, "A")], names=["ts", "symbol"])
    table = pd.DataFrame({"x": [1.0, 2.0]}, index=ts)
    issues = {
        "20240101": {"ETH": [[(0, 2, 5), "late"], [(0, 1, 0), "early"], [(0, 2, 5), "late too"]],
                     "all_symbols": [[(1, 0, 0), "feature"]], "dynamic_symbols": [[(0, 0, 0), "dyn"]],
                     "BTC": [[(2, 0, 0), "label"]]},
        "20240102": {},
        "20240103": {"ZZ": [[(0, 0, 1), "z"]]},
    }[date]
    if date == "20240102":
        table = table.iloc[:0]
    return table, table.iloc[:0], f"plan of {date}", {date: issues}


# the dates run in the caller's order, sorted or not: the plan is the first listed date's, the data issues
# and task runs follow the list, and only the joined table is sorted (by its rows' stamps)
@pytest.mark.parametrize("dates", [["20240101", "20240102", "20240103"], ["20240103", "20240101", "20240102"]])
def test_joining_the_daily_results(run_constants, params, dates):
    run_constants.DATES = dates
    full, hqe_full, plan, data_issues, task_runs = run(params, issue_results)
    assert plan == f"plan of {dates[0]}"
    assert list(full.index) == [(20240100, "A"), (20240101, "B"), (20240102, "A"), (20240103, "B")]
    assert hqe_full.empty
    assert list(data_issues) == [d for d in dates if d != "20240102"]
    assert list(task_runs) == ["overall"] + dates
    day = data_issues["20240101"]
    assert list(day) == ["all_symbols", "dynamic_symbols", "BTC", "ETH"]
    assert day["ETH"] == ["early", "late", "late too"]


def not_counting(date, *rest):
    return pd.DataFrame(), pd.DataFrame(), None, {date: {}}


class Broken(Exception):
    pass


def failing(date, *rest):
    if date == "20240102":
        raise Broken("no data for", date)
    return issue_results(date, *rest)


@pytest.mark.parametrize(
    "dates, function, error, match",
    [
        ([], None, ValueError, "no date"),
        (["20240101", "20240102", "20240101"], None, ValueError, "more than once"),
        (["20240101", 20240102], None, TypeError,
         r'Constants.DATES\[1\] must be a "%Y%m%d" text such as "20240131", got 20240102 \(int\)'),
        (["20240230"], None, ValueError, r"Constants.DATES\[0\] must be a \"%Y%m%d\" text of a real date .* got '20240230'"),
        (["2024-01-01"], None, ValueError, r"Constants.DATES\[0\] .* got '2024-01-01'"),
        (["2024011"], None, ValueError, r"Constants.DATES\[0\] .* got '2024011'"),
        ("20240101", None, TypeError, r"Constants.DATES must be a list of \"%Y%m%d\" texts .* got '20240101'"),
        (["20240101", "20240102", "20240103"], not_counting, AssertionError, None),
        (["20240101", "20240102", "20240103"], failing, Broken, "no data for"),
    ],
)
def test_failed_runs_leave_nothing_running(run_constants, params, dates, function, error, match):
    run_constants.DATES = dates
    threads_before = threading.active_count()
    with pytest.raises(error, match=match) as info:
        run(params, function or issue_results)
    if error is Broken:
        assert info.value.args == ("no data for", "20240102")
    assert threading.active_count() == threads_before


def services():
    return [p.pid for p in multiprocessing.active_children() if "Manager" in p.name]


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_the_session_keeps_one_service_that_a_failed_run_ends(run_constants, params, n_jobs):
    run(params, issue_results, n_jobs=n_jobs)
    kept = services()
    run(params, issue_results, n_jobs=n_jobs)
    assert len(kept) == 1 and services() == kept
    with pytest.raises(Broken):
        run(params, failing, n_jobs=n_jobs)
    assert services() == []
    run(params, issue_results, n_jobs=n_jobs)
    assert len(services()) == 1 and services() != kept


def marked_results(date, data_params, *rest):
    """issue_results, once the date is marked begun in data_params["marks"] and a moment has passed."""
    open(os.path.join(data_params["marks"], date), "w").close()
    time.sleep(1.0)
    return issue_results(date, data_params, *rest)


def in_thread(params, n_jobs):
    """Starts a run of marked_results in a thread; returns the thread and the dict its outcome goes into."""
    outcome = {}

    def target():
        try:
            outcome["rows"] = len(run(params, marked_results, n_jobs=n_jobs)[0])
        except BaseException as e:
            outcome["error"] = e

    thread = threading.Thread(target=target)
    thread.start()
    begun = time.monotonic()
    while not os.listdir(params["data"]["marks"]):
        assert thread.is_alive() and time.monotonic() - begun < 60, outcome
        time.sleep(0.02)
    return thread, outcome


def test_a_failing_run_leaves_the_service_of_another_run_alone(run_constants, params, tmp_path):
    # a run of two workers in one thread; while its dates are under way, a failing run in another
    params = dict(params, data=dict(params["data"], marks=str(tmp_path)))
    thread, outcome = in_thread(params, 2)
    with pytest.raises(Broken):
        run(params, failing)
    thread.join(120)
    assert outcome == {"rows": 4}
    assert len(services()) == 1


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_run_whose_service_was_killed_says_so(run_constants, params, tmp_path, n_jobs):
    params = dict(params, data=dict(params["data"], marks=str(tmp_path)))
    run(params, issue_results, n_jobs=n_jobs)
    [service] = services()
    thread, outcome = in_thread(params, n_jobs)
    os.kill(service, signal.SIGKILL)
    thread.join(120)
    notes = getattr(outcome.get("error"), "__notes__", [])
    assert notes[-1:] == [f"the run's shared-state service (process {service}) ended during the run, killed by "
                          "SIGKILL, and the run's task runs record, lock and event with it; a new run starts a new "
                          "service"], outcome
    # and so it does
    assert len(run(params, issue_results, n_jobs=n_jobs)[0]) == 4 and services() not in ([], [service])


def test_two_workers_build_the_same_table(run_constants, fake_stages, params):
    constants = {"DATES": list(run_constants.DATES), "DUMP_TIME_INTERVAL": run_constants.DUMP_TIME_INTERVAL}
    one = run(params)
    two = run(params, n_jobs=2, initializer=workers.initializer(constants, fake_stages=True))
    pd.testing.assert_frame_equal(two[0], one[0])
    assert two[1].empty and two[2] is None and two[3] == one[3]
    pids = {two[4][d]["pid"] for d in run_constants.DATES}
    assert os.getpid() not in pids and len(pids) <= 2


RETURN_PARAMS = {
    "pred_horizons": [7200], "decay_multipliers": [2], "return_type": "time", "is_inner_move": False,
    "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
    "n_multi": 3, "multi_limits": [0.5, 1.5], "half_life": 0, "duration_handling_method": None,
    "duration_vlimits": None, "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
    "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
    "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
    "is_neutral": False, "is_discrete": False,
}


FEATURES = {"ohlcv": [[1, 7200, "Binance_LinearSwap"], [2, 14400, "Binance_LinearSwap", "Bybit_LinearSwap"]]}


# the small data's dates as listed, and out of calendar order (the run takes the caller's order)
@pytest.mark.parametrize("order", [[0, 1, 2], [2, 0, 1]])
def test_real_stages_with_two_workers(constants, tmp_path, order):
    from support.sample import small_data

    info = small_data(tmp_path)
    settings = {"DATES": [info["dates"][i] for i in order], "DUMP_TIME_INTERVAL": info["dump_interval"]}
    constants.DATES = settings["DATES"]
    constants.DUMP_TIME_INTERVAL = settings["DUMP_TIME_INTERVAL"]
    params = {
        "data": dict(info["data_params"], look_back_days=0, look_ahead_days=0),
        "feature": {"features": FEATURES, "selector": {"method": "", "patterns": []},
                    "is_validating": False},
        "return": dict(RETURN_PARAMS),
        "sampler": {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                    "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
    }
    one = run(params)
    two = run(params, n_jobs=2, initializer=workers.initializer(settings))
    pd.testing.assert_frame_equal(two[0], one[0])
    pd.testing.assert_frame_equal(two[1], one[1])
    assert two[2] == one[2] and two[3] == one[3]
    assert len(two[0]) > 0 and list(two[0].columns[:5]) == ["price", "move", "funding_rate", "funding_time",
                                                             "ohlcv|high|1-7200-Bi_Sw"]
    assert list(two[4]) == ["overall"] + settings["DATES"]
    assert os.getpid() not in {two[4][d]["pid"] for d in settings["DATES"]}


def worker_processes():
    """Ids of this process's child processes."""
    out = set()
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat") as f:
                if name.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    out.add(int(name))
        except OSError:
            pass
    return out


def test_the_next_run_with_the_same_initializer_reuses_the_workers(run_constants, fake_stages, params):
    constants = {"DATES": list(run_constants.DATES), "DUMP_TIME_INTERVAL": run_constants.DUMP_TIME_INTERVAL}
    init = workers.initializer(constants, fake_stages=True)
    run(params, n_jobs=2, initializer=init)
    before = worker_processes()
    second = run(params, n_jobs=2, initializer=init)
    assert {second[4][d]["pid"] for d in run_constants.DATES} <= before


# One session, two runs, the second after a change of settings: the same initializer object, which reads the
# caller's settings as they are when the run starts (a local function is pickled by value, as a script's own
# function is), gives the second run's workers that run's settings, so the second run equals the same run made
# in this process. The linear recency makes the dates' order matter.
@pytest.mark.parametrize("first, second", [
    ({"DATES": ["20240101", "20240102", "20240103"]}, {"DATES": ["20240103", "20240102", "20240101"]}),
    ({"DATES": ["20240101", "20240102"]}, {"DATES": ["20240101", "20240102", "20240103"]}),
    ({"DUMP_TIME_INTERVAL": 600}, {"DUMP_TIME_INTERVAL": 300}),
], ids=["dates reordered", "a date added", "dump interval"])
def test_a_second_run_takes_the_settings_of_that_run(run_constants, fake_stages, params, first, second):
    settings = {"DATES": list(run_constants.DATES), "DUMP_TIME_INTERVAL": run_constants.DUMP_TIME_INTERVAL}

    def init():
        from support import workers

        workers.set_up_worker(settings, fake_stages=True)

    pooled = []
    for change in (first, second):
        settings.update(change)
        for key, value in change.items():
            setattr(run_constants, key, value)
        pooled.append(run(params, n_jobs=2, initializer=init))
    here = run(params)
    pd.testing.assert_frame_equal(pooled[1][0], here[0])
    assert list(pooled[1][4]) == ["overall"] + settings["DATES"]
    assert not pooled[0][0].equals(pooled[1][0])


# A worker kept from the first run starts the second from the module's own settings: the first run's
# initializer set a missing-value limit that the second's does not, and the second run's table is that of a
# fresh process (here, with this process's settings as the fixture keeps them) while the first's is not.
def test_a_kept_worker_starts_the_next_run_from_fresh_settings(constants, tmp_path):
    from support.sample import small_data

    info = small_data(tmp_path)
    constants.DATES = list(info["dates"])
    constants.DUMP_TIME_INTERVAL = info["dump_interval"]
    session = {"DATES": list(info["dates"]), "DUMP_TIME_INTERVAL": info["dump_interval"],
               "ROLLING_WINDOW_NAN_LIMIT": 0.5}

    def init():
        from parvane._ext import tools

        tools.set_constants(session)

    params = {
        "data": dict(info["data_params"], look_back_days=0, look_ahead_days=0),
        "feature": {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
        "return": dict(RETURN_PARAMS),
        "sampler": {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                    "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
    }
    first = run(params, n_jobs=2, initializer=init)
    kept = worker_processes()
    del session["ROLLING_WINDOW_NAN_LIMIT"]
    second = run(params, n_jobs=2, initializer=init)
    assert {second[4][d]["pid"] for d in info["dates"]} <= kept
    fresh = run(params)
    pd.testing.assert_frame_equal(second[0], fresh[0])
    assert not first[0].equals(fresh[0])


RUN_NUMBERS = itertools.count(-1, -1)  # run numbers no real run has


def settings_seen(cls):
    """What a run's code reads of the settings class: its own names in order and their values."""
    # a list as it is now (a copy): a later change in place must not change what was seen
    return [(k, list(v) if isinstance(v, list) else v if isinstance(v, (str, int, float)) else type(v).__name__)
            for k, v in vars(cls).items() if not k.startswith("__")]


# What a run's initializer may leave in a worker: the next run there (a task of another process's run, as a
# kept worker sees it) starts from the settings class as the module made it, the same class object.
@pytest.mark.parametrize("leave", [
    lambda c: setattr(c, "ROLLING_WINDOW_NAN_LIMIT", 0.5),
    lambda c: c.set({"NEW_SETTING": 1}),
    lambda c: c.set({"get_basic_features": 5}),
    lambda c: c.RAW_INDEX_FEATURES.append("mark_price"),
    lambda c: delattr(c, "PRICE_SOURCE"),
], ids=["a value", "a name added", "an operation replaced", "a list changed in place", "a setting removed"])
def test_a_worker_resets_the_settings_before_the_next_runs_initializer(constants, leave):
    import warnings

    from parvane._ext import _parallel_run_task, tools

    fresh = settings_seen(constants)
    index_features = constants.RAW_INDEX_FEATURES
    other = os.getppid()  # the owner of the runs: not this process
    seen = []

    def first():
        leave(tools.Constants)
        seen.append(settings_seen(tools.Constants))

    handler = signal.getsignal(signal.SIGINT)  # a worker leaves a Ctrl-C to its owner: this process is none
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _parallel_run_task((other, next(RUN_NUMBERS)), first, lambda: None, ())
            _parallel_run_task((other, next(RUN_NUMBERS)), lambda: seen.append(settings_seen(tools.Constants)),
                               lambda: None, ())
    finally:
        signal.signal(signal.SIGINT, handler)
    assert tools.Constants is constants
    assert seen[0] != fresh and seen[1] == fresh
    assert constants.get_basic_features() == ["price", "move", "funding_rate", "funding_time"]
    assert constants.RAW_INDEX_FEATURES == ["index_price"] and constants.RAW_INDEX_FEATURES is not index_features


# the date that a worker's settings lack, when the initializer sets no dates: the error says where a worker's
# settings come from and how to send them
def test_a_worker_without_the_date_says_how_to_send_the_settings(run_constants, fake_stages, params):
    with pytest.raises(KeyError) as err:
        run(params, n_jobs=2, initializer=workers.initializer({}, fake_stages=True))
    text = str(err.value)
    assert "is not in Constants.DATES of the worker: does the initializer call set_constants?" in text
    assert "travels by reference" in text and "functools.partial(tools.set_constants" in text


# Threads run in this process while the run starts its helpers (the reader's, a caller's): neither the
# shared-state service nor a worker is a fork of it.
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_run_forks_no_threaded_process(run_constants, params, n_jobs):
    import warnings

    stop = threading.Event()
    thread = threading.Thread(target=stop.wait)
    thread.start()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run(params, issue_results, n_jobs=n_jobs,
                initializer=workers.initializer({"DATES": list(run_constants.DATES)}))
    finally:
        stop.set()
        thread.join()
    assert [str(w.message) for w in caught if "fork" in str(w.message)] == []


# The private task call, given what the run never gives it: a clear TypeError or ValueError naming the
# argument, never a crash.
@pytest.mark.parametrize("call, error, words", [
    (lambda f: f((os.getpid(), 1), None, len, ["ab"]), TypeError, "args must be a tuple of the per-date function's arguments, got list"),
    (lambda f: f((os.getpid(), 1), None, len, None), TypeError, "args must be a tuple"),
    (lambda f: f([os.getpid(), 1], None, len, ("ab",)), TypeError, "run must be the run's token, a tuple"),
    (lambda f: f((os.getpid(),), None, len, ("ab",)), TypeError, "run must be the run's token, a tuple"),
    (lambda f: f(("1", 1), None, len, ("ab",)), TypeError, "run[0] must be a process id (an int), got '1'"),
    (lambda f: f((True, 1), None, len, ("ab",)), TypeError, "run[0] must be a process id (an int), got True"),
    (lambda f: f((0, 1), None, len, ("ab",)), ValueError, "run[0] must be a process id above 0, got 0"),
    (lambda f: f((2**70, 1), None, len, ("ab",)), ValueError, "run[0] must be a process id above 0"),
    (lambda f: f((os.getpid(), 1), 5, len, ("ab",)), TypeError, "initializer must be a callable or None, got 5"),
    (lambda f: f((os.getpid(), 1), None, "len", ("ab",)), TypeError, "parallel_function must be a callable"),
], ids=["args list", "args None", "run list", "run short", "owner text", "owner flag", "owner 0", "owner huge",
        "initializer", "function"])
def test_the_private_task_call_names_a_wrong_argument(call, error, words):
    from parvane._ext import _parallel_run_task

    assert _parallel_run_task((os.getpid(), 1), None, len, ("ab",)) == 2
    with pytest.raises(error) as err:
        call(_parallel_run_task)
    assert words in str(err.value)


@pytest.mark.parametrize("owner, initializer, error, words", [
    ("1", None, TypeError, "owner_pid must be a process id (an int), got '1' (str)"),
    (-1, None, ValueError, "owner_pid must be a process id above 0, got -1"),
    (None, 5, TypeError, "initializer must be a callable or None, got 5"),
], ids=["owner text", "owner -1", "initializer"])
def test_the_private_helper_call_names_a_wrong_argument(owner, initializer, error, words):
    from parvane._ext import _parallel_run_helper

    owner = os.getpid() if owner is None else owner  # None: this process, named at run time (ids stay fixed)

    with pytest.raises(error) as err:
        _parallel_run_helper(owner, initializer)
    assert words in str(err.value)


def failing_initializer():
    raise Broken("initializer")


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_the_initializer_runs_in_the_workers_only(run_constants, params, n_jobs):
    # a pool of one runs its tasks here, where the caller's settings already are: the initializer is not run;
    # in a worker its failure is the run's, with its own error
    if n_jobs == 1:
        assert len(run(params, issue_results, initializer=failing_initializer)[4]) == 4
    else:
        with pytest.raises(Broken, match="initializer"):
            run(params, issue_results, n_jobs=2, initializer=failing_initializer)



# ---- the driver's own arguments and a run without rows ----

@pytest.mark.parametrize("change, error, words", [
    (dict(initializer=5), TypeError, ["initializer must be a callable", "got 5"]),
    (dict(function="prepare_daily_full_features_df"), TypeError, ["parallel_function must be a callable"]),
    (dict(n_jobs=0), ValueError, ["n_jobs must be a whole number of worker processes other than 0, got 0"]),
    (dict(n_jobs="2"), TypeError, ["n_jobs must be a whole number", "got '2'"]),
    (dict(n_jobs=2.5), ValueError, ["n_jobs must be a whole number of worker processes", "got 2.5"]),
    # the per-date function given as the initializer and an initializer as the per-date function
    (dict(initializer=parallel.prepare_daily_full_features_df, function=lambda: None), TypeError,
     ["initializer and parallel_function look swapped: initializer is <function prepare_daily_full_features_df",
      "the per-date function goes in parallel_function"]),
    (dict(sampler=[("min_time", 60)]), TypeError, ["sampler_params_dict must be a dictionary"]),
])
def test_bad_driver_arguments_start_nothing(run_constants, params, change, error, words):
    if "sampler" in change:
        params = dict(params, sampler=change.pop("sampler"))
    threads_before = threading.active_count()
    with pytest.raises(error) as err:
        run(params, **change)
    for w in words:
        assert w in str(err.value)
    assert threading.active_count() == threads_before


@pytest.mark.parametrize("interval, error", [
    (0, ValueError), (-10, ValueError), (-3600, ValueError), (7, ValueError), (86400 * 2, ValueError),
    (True, TypeError), ("600", TypeError),
    # the setting's text names the raw files' folder and columns: "600.0s" names none
    (600.0, TypeError), (np.float64(600), TypeError), (1.5, TypeError), (float("nan"), TypeError),
])
def test_a_dump_interval_that_does_not_divide_a_day_starts_nothing(run_constants, params, interval, error):
    run_constants.DUMP_TIME_INTERVAL = interval
    threads_before = threading.active_count()
    with pytest.raises(error, match="Constants.DUMP_TIME_INTERVAL must be a") as err:
        run(params, issue_results)
    if error is ValueError:
        assert f"that divides a day (86400 s), such as 10, 60 or 600, got {interval!r}" in str(err.value)
    elif isinstance(interval, float):
        assert f"a whole number of seconds given as an int, such as 10, 60 or 600, got {interval!r}" in str(err.value)
    assert err.value.__notes__ == ["checked by the dataset run before its workers started"]
    assert threading.active_count() == threads_before


@pytest.mark.parametrize("interval", [600, np.int64(600)])
def test_a_dump_interval_that_divides_a_day_runs(run_constants, params, interval):
    run_constants.DUMP_TIME_INTERVAL = interval
    assert len(run(params, issue_results)[0])


def failing_late(date, *rest):
    """Fails on its second date, after the progress line has shown the first."""
    if date == "20240102":
        time.sleep(0.5)
        raise Broken("no data for", date)
    return issue_results(date, *rest)


def test_a_failed_run_ends_its_progress_line(run_constants, params, capsys):
    with pytest.raises(Broken):
        run(params, failing_late)
    print("the next line")
    out = capsys.readouterr().out
    assert "| 1/3\r" in out  # the line was shown, and left at a carriage return
    assert out.endswith("\nthe next line\n") and not out.endswith("\rthe next line\n")


def empty_results(date, *rest):
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    ts = pd.MultiIndex.from_tuples([], names=["ts", "symbol"])
    table = pd.DataFrame({"x": []}, index=ts)
    issues = {"BTCUSDT": [[(0, 2, 0), f"MissingFileWarning: no bars on {date}"]]} if date != "20240102" else {}
    return table, table, None, {date: issues}


def test_a_run_without_rows_names_its_dates_and_issues(run_constants, params):
    with pytest.raises(ValueError) as err:
        run(params, empty_results)
    text = str(err.value)
    assert "the full features table of the dates 20240101, 20240102, 20240103 has no rows" in text
    assert "data issues (2, the first 2 below" in text
    assert "20240101 BTCUSDT: MissingFileWarning: no bars on 20240101" in text


def test_the_stages_dictionaries_are_checked_before_the_workers_start(run_constants, params):
    threads_before = threading.active_count()
    with pytest.raises(KeyError, match="look_ahead_days") as err:
        run(params)  # the system's own stages: their schemas check the dictionaries first
    assert err.value.__notes__[-1] == ("checked by the dataset run before its workers started "
                                       "(data.read_data_to_features_map reads it for every date)")
    assert threading.active_count() == threads_before


# ---- what the system's own stages read together, checked before the workers start ----

class DoorPassed(Exception):
    pass


@pytest.fixture
def door(constants, tmp_path, monkeypatch):
    """run_at_door(data=..., features=..., n_jobs=..., dates=...): the run of the small data with the real
    stages, stopped where its workers would start (DoorPassed) unless its door refuses it first."""
    import joblib
    from support.sample import small_data

    info = small_data(tmp_path)

    def no_workers(*args, **kwargs):
        raise DoorPassed

    monkeypatch.setattr(joblib, "Parallel", no_workers)

    def run_at_door(data=None, features=None, n_jobs=1, dates=None, interval=None):
        constants.DATES = dates or info["dates"]
        constants.DUMP_TIME_INTERVAL = interval or info["dump_interval"]
        params = {
            "data": {**info["data_params"], "look_back_days": 0, "look_ahead_days": 0, **(data or {})},
            "feature": {"features": features or FEATURES, "selector": {"method": "", "patterns": []},
                        "is_validating": False},
            "return": dict(RETURN_PARAMS),
            "sampler": {"recency_method": None, "recency_limit": 3, "is_invalid_skipped": True,
                        "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
        }
        threads_before = threading.active_count()
        try:
            run(params, n_jobs=n_jobs)
        finally:
            assert threading.active_count() == threads_before

    return run_at_door


@pytest.mark.parametrize("change, error, words", [
    # a window of dates past the nanosecond time stamps that index the tables
    (dict(data=dict(look_back_days=130000)), ValueError, ['data_params["look_back_days"] must be', "got 130000"]),
    (dict(data=dict(look_ahead_days=90000)), ValueError, ['data_params["look_ahead_days"] must be', "got 90000"]),
    # a trade feed whose market lacks the funding and index columns
    (dict(data=dict(feeds=[{"exchange": "Binance", "market": "Spot", "is_trade": True}])), KeyError,
     ['data_params["feeds"][0]["market"] must be "LinearSwap" in the trade feed', "Binance_Spot"]),
    # a market the feature request reads that no feed reads, as the trade market and as the reference
    (dict(features={"ohlcv": [[1, 7200, "Okex_LinearSwap"]]}), KeyError,
     ['feature_params["features"]["ohlcv"][0][2] names the market \'Okex_LinearSwap\', which no feed reads: '
      'data_params["feeds"] reads Binance_LinearSwap, Bybit_LinearSwap, Okex_Spot']),
    (dict(features={"ohlcv": [[1, 7200, "Binance_LinearSwap"], [1, 7200, "Binance_LinearSwap", "Bybit_Spot"]]}),
     KeyError, ['feature_params["features"]["ohlcv"][1][3] names the market \'Bybit_Spot\'']),
])
def test_a_run_the_dates_could_not_read_is_refused_at_its_door(door, change, error, words):
    with pytest.raises(error) as err:
        door(**change)
    text = "\n".join([err.value.args[0]] + err.value.__notes__)  # a KeyError's text without its quotes
    for w in words:
        assert w in text
    assert "checked by the dataset run before its workers started" in text


@pytest.mark.parametrize("change", [
    dict(features={"ohlcv": [[1, 7200, "Binance_LinearSwap", ""], [1, 7200, "Okex_Spot", None]]}),  # no reference
    dict(data=dict(sources=("primary", "backup"))),  # a tuple, as lists of other keys may be
    dict(n_jobs=2.0),  # a whole float is the number it holds
    # a dynamic count beyond the daily list takes all of it: the symbol map bounds the symbols a date reads
    dict(data=dict(dynamic_symbols={"rule": "top_turnover", "count": 10**6}, look_back_days=1), interval=10),
    # a symbol map that cannot be read stops the first date with its own error, not a guess at memory here
    dict(data=dict(mapping="nosuch", dynamic_symbols={"rule": "top_turnover", "count": 10**6}, look_back_days=1),
         interval=10),
])
def test_a_run_the_dates_can_read_passes_its_door(door, change):
    with pytest.raises(DoorPassed):
        door(**change)


ONE_FEED = dict(static_symbols=["BTCUSDT"], dynamic_symbols={"rule": None, "count": 0},
                feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}])
ONE_FEATURE = {"ohlcv": [[1, 7200, "Binance_LinearSwap"]]}
EIGHT_DATES = [f"202402{d:02d}" for d in range(20, 28)]


def window_days(share):
    """look_back_days whose loaded window (one symbol, its 81 keys, 10-second rows) is about `share` of the
    machine's room now: its 38 copy keys share their sources' pages, so 43 keys and the time stamps count."""
    from support.memory import machine_room

    return int(share * machine_room() / (8640 * 44 * 8))


@pytest.mark.parametrize("n_jobs, dates, refused", [
    (8, EIGHT_DATES, True),        # eight windows at once do not fit, though one does
    (1, EIGHT_DATES, False),       # one at a time
    (8, EIGHT_DATES[:1], False),   # one date: one worker reads
])
def test_the_workers_loaded_windows_are_held_together_against_the_machine(door, n_jobs, dates, refused):
    change = dict(data=dict(ONE_FEED, look_back_days=window_days(0.25)), features=ONE_FEATURE, n_jobs=n_jobs,
                  dates=dates, interval=10)
    if not refused:
        with pytest.raises(DoorPassed):
            door(**change)
        return
    with pytest.raises(MemoryError) as err:
        door(**change)
    assert str(err.value).startswith('n_jobs = 8 with data_params["look_back_days"] = ')
    assert "the 8 workers (8 reading at once, of 8 dates) take up to about " in str(err.value)
    # the most workers that fit as the check weighs them: two workers reading every date in turn take about 0.8
    # of the room, three 1.2
    assert str(err.value).endswith(": at most 2 workers (n_jobs = 2) or fewer days fit"), str(err.value)


def test_copy_keys_count_once_against_the_machine(door):
    # two windows of about 0.25 of the room each, a worker's first date taking about 1.6 times its window, fit
    # together (0.8 of the room); every copy key counted as memory of its own would make them 1.45 of it
    with pytest.raises(DoorPassed):
        door(data=dict(ONE_FEED, look_back_days=window_days(0.25)), features=ONE_FEATURE, n_jobs=2,
             dates=EIGHT_DATES[:2], interval=10)


def test_a_window_beyond_the_machine_is_refused_by_its_key_alone(door):
    with pytest.raises(MemoryError) as err:  # about 530 GiB
        door(data=dict(ONE_FEED, look_back_days=100000), features=ONE_FEATURE, n_jobs=2, interval=10)
    assert str(err.value).startswith('data_params["look_back_days"] = ') and "n_jobs" not in str(err.value)
    assert "the machine has (" in str(err.value)



def laid_out_tables(layout, rows, date):
    """A date's full and engine tables of `rows` rows, laid out as `layout` says: "plain" (the date's rows in
    order), "reversed rows" (in reverse), "shared rows" (every date has the same rows: the join holds each row
    once per date), "doubled rows" (each row twice, one after the other)."""
    symbols = np.array(["ETHUSDT", "BTCUSDT", "SOLUSDT", "XRPUSDT"])
    start = pd.Timestamp("20240101" if layout == "shared rows" else date).value
    ts = start + 10**10 * np.repeat(np.arange(-(-rows // 4)), 4)[:rows]
    names = np.resize(symbols, rows)
    if layout == "doubled rows":
        ts, names = start + 10**10 * (np.arange(rows) // 2), np.full(rows, "ETHUSDT")
    order = slice(None, None, -1 if layout == "reversed rows" else 1)
    index = pd.MultiIndex.from_arrays([ts[order], names[order]], names=["ts", "symbol"])
    seed = int(date)
    table = pd.DataFrame({"x": np.arange(rows, dtype=np.float64) + seed, "n": np.full(rows, seed, dtype=np.int64),
                          "flag": np.arange(rows) % 3 == 0, "y": np.linspace(0.0, 1.0, rows)}, index=index)
    return table, table[["x"]] * 2.0


def laid_out_day(layout, rows, date, *rest):
    """A per-date function giving laid_out_tables and counting its date."""
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    return *laid_out_tables(layout, rows, date), f"plan of {date}", {date: {}}


@pytest.mark.parametrize("layout, dates", [
    ("plain", ["20240101", "20240102", "20240103"]),
    ("plain", ["20240103", "20240101", "20240102"]),  # the dates come back out of order
    ("reversed rows", ["20240101", "20240102", "20240103"]),
    ("shared rows", ["20240101", "20240102", "20240103"]),
    ("doubled rows", ["20240101", "20240102"]),
    ("plain", ["20240102"]),
])
def test_the_join_is_the_daily_tables_concatenated_and_sorted(run_constants, params, layout, dates):
    run_constants.DATES = dates
    joined = run(params, functools.partial(laid_out_day, layout, 10))[:2]
    for got, tables in zip(joined, zip(*[laid_out_tables(layout, 10, d) for d in dates])):
        pd.testing.assert_frame_equal(got, pd.concat(tables, axis=0).sort_index(), check_exact=True)


# A run of eight dates whose tables are large beside everything else the caller holds, in a fresh process:
# the caller's traced memory at its peak over the run, against the bytes of the joined tables.
JOIN_PEAK = r"""
import contextlib, functools, io, json, os, sys, tracemalloc
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "parallel")]
from parvane._ext import parallel, tools
from support import workers
from test_driver import laid_out_day
dates, n_jobs = json.loads(sys.argv[2])
settings = {"DATES": dates, "DUMP_TIME_INTERVAL": 600}
tools.set_constants(settings)
params = [{"data_dir": "unused"}, {"features": {}}, {}, {}]
task = functools.partial(laid_out_day, "plain", 100_000)
init = workers.initializer(settings) if n_jobs > 1 else None
with contextlib.redirect_stdout(io.StringIO()):
    parallel.prepare_full_features_df(init, task, *params, n_jobs)  # the pool's workers start
    tracemalloc.start()
    full, hqe, *_ = parallel.prepare_full_features_df(init, task, *params, n_jobs)
peak = tracemalloc.get_traced_memory()[1]
size = sum(int(t.memory_usage(index=True, deep=True).sum()) for t in (full, hqe))
print(json.dumps([peak, size]))
"""


@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("dates", [[f"202401{d:02d}" for d in range(1, 9)],
                                   [f"202401{d:02d}" for d in range(8, 0, -1)]], ids=["in order", "out of order"])
def test_the_join_holds_at_most_twice_the_result(dates, n_jobs):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", JOIN_PEAK, tests, json.dumps([dates, n_jobs])],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    peak, size = json.loads(done.stdout.strip().splitlines()[-1])
    assert peak <= 2.1 * size, (peak / size, size)
