"""Day blocks kept from one date for the next: a run that reads its dates one after another (a worker's
consecutive dates, or a one-job run's in the caller) reads each file once while its day stays in the window,
and every date's tables, data issues and warnings are exactly those of a date read on its own. A file that
changed between two dates is read again."""
import contextlib
import functools
import io
import json
import os

import pytest

from parvane._ext import parallel, tools
from support import workers
from support.sample import generator, small_data

SIX_DAYS = ["20240226", "20240227", "20240228", "20240229", "20240301", "20240302"]
generator.PROFILES.setdefault("six_days", dict(generator.PROFILES["small"], dates=SIX_DAYS))
generator.PROFILES.setdefault("six_days_one_source", dict(generator.PROFILES["small"], dates=SIX_DAYS,
                                                          sources=["primary"]))
RUN_DATES = SIX_DAYS[1:5]  # the four dates whose windows of one day back and ahead cover the six days


@pytest.fixture(autouse=True)
def workers_end_with_the_test():
    """The pool's workers, kept for the session's next run, end with each test: later suites count this
    process's pool workers."""
    yield
    from joblib.externals.loky import reusable_executor

    if reusable_executor._executor is not None:
        reusable_executor._executor.shutdown(wait=True, kill_workers=True)
        reusable_executor._executor = None  # nor is the executor itself left alive for them

# Damaged files on days that one, two or three of the run's windows hold, on every feed and both sources.
FAULTS = [
    {"kind": "corrupt", "date": "20240227"},
    {"kind": "non_numeric", "date": "20240226", "market": "Spot", "exchange": "Okex"},
    {"kind": "truncated", "date": "20240228", "exchange": "Bybit", "market": "LinearSwap"},
    {"kind": "impossible_values", "date": "20240229"},
    {"kind": "off_grid", "date": "20240229", "source": "backup"},
    {"kind": "repeated_rows", "date": "20240301", "symbol": "*"},
    {"kind": "gaps", "date": "20240228", "symbol": "*"},
    {"kind": "short", "date": "20240301", "exchange": "Okex", "market": "Spot"},
    {"kind": "missing", "date": "20240302"},
    {"kind": "out_of_order", "date": "20240227", "symbol": "ETHUSDT"},
    {"kind": "foreign_labels", "date": "20240228", "symbol": "ETHUSDT"},
]


def run(folder, data_params, n_jobs, dates, function=None):
    """The records of a run of `dates` (the caller's `constants` fixture puts the settings back)."""
    tools.Constants.DATES = list(dates)
    constants = {"DATES": list(dates), "DUMP_TIME_INTERVAL": tools.Constants.DUMP_TIME_INTERVAL}
    with contextlib.redirect_stdout(io.StringIO()):
        parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, constants) if n_jobs > 1 else None,
            function or functools.partial(workers.read_and_record, str(folder)), data_params, {}, {}, {}, n_jobs)
    return records(folder, dates)


def records(folder, dates):
    out = {}
    for d in dates:
        with open(os.path.join(folder, f"{d}.json")) as fh:
            out[d] = json.load(fh)
    return out


def on_its_own(folder, data_params, dates):
    """Each date read as a stage called on its own: nothing kept from one date to the next."""
    for d in dates:
        workers.read_and_record(str(folder), d, data_params)
    return records(folder, dates)


def what_a_date_gives(record):
    return {k: record[k] for k in ("digest", "issues", "warnings")}


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    return small_data(tmp_path_factory.mktemp("damaged"), faults=FAULTS, profile="six_days")


@pytest.mark.parametrize("combined", [False, True], ids=["fallback", "combined"])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_run_gives_what_each_date_gives_on_its_own(damaged, constants, tmp_path, n_jobs, combined):
    constants.DUMP_TIME_INTERVAL = damaged["dump_interval"]
    # the profile's own window (three days back, two ahead) reaches past the files: missing days on every date
    params = dict(damaged["data_params"], is_sources_combined=combined)
    (tmp_path / "alone").mkdir()
    (tmp_path / "run").mkdir()
    alone = on_its_own(tmp_path / "alone", params, RUN_DATES)
    got = run(tmp_path / "run", params, n_jobs, RUN_DATES)
    assert all(alone[d]["issues"] for d in RUN_DATES)  # the damage shows on every date
    for d in RUN_DATES:
        assert what_a_date_gives(got[d]) == what_a_date_gives(alone[d]), d
    # and the days were kept: each worker's dates after its first read less than on their own
    assert sum(r["bytes"] for r in got.values()) < 0.75 * sum(r["bytes"] for r in alone.values())
    if n_jobs > 1:
        assert os.getpid() not in {r["pid"] for r in got.values()}


def test_a_file_rewritten_between_two_dates_is_read_again(tmp_path, constants):
    info = small_data(tmp_path / "data", profile="six_days")
    constants.DUMP_TIME_INTERVAL = info["dump_interval"]
    params = dict(info["data_params"], look_back_days=1, look_ahead_days=1)
    # a file of the day both dates' windows hold, rewritten in place at its size and with its modification time
    path = generator.bar_file_path(info["data_dir"], "primary", "Binance", "LinearSwap", info["symbols"][0],
                                   RUN_DATES[1], info["dump_interval"])
    first, second = RUN_DATES[0], RUN_DATES[1]
    (tmp_path / "run").mkdir()

    def rewriting(date, *args):
        result = workers.read_and_record(str(tmp_path / "run"), date, *args)
        if date == first:
            st = os.stat(path)
            with open(path, "r+b") as fh:
                fh.seek(st.st_size // 2)
                byte = fh.read(1)
                fh.seek(st.st_size // 2)
                fh.write(bytes([byte[0] ^ 0xFF]))
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        return result

    got = run(tmp_path / "run", params, 1, [first, second], rewriting)
    (tmp_path / "alone").mkdir()
    alone = on_its_own(tmp_path / "alone", params, [second])
    assert what_a_date_gives(got[second]) == what_a_date_gives(alone[second])
    # the day read clean for the first date; the rewritten file is unreadable for the second
    assert not got[first]["issues"] and "BTCUSDT" in got[second]["issues"]


def test_a_one_job_run_reads_each_file_about_once(tmp_path, constants):
    info = small_data(tmp_path / "data", profile="six_days_one_source", dump_interval=10)
    constants.DUMP_TIME_INTERVAL = info["dump_interval"]
    # every symbol of the map that has files, one day back and one ahead: the four dates read the six days' files
    traded = [s for s in info["symbols"]]
    params = dict(info["data_params"], look_back_days=1, look_ahead_days=1, static_symbols=traded,
                  dynamic_symbols={"rule": None, "count": 0})
    files = [f for f in info["files"] if any(f"_{info['symbol_map'][s]}_" in f or f"_{s}_" in f for s in traded)]
    assert {os.path.basename(os.path.dirname(f)) for f in files} == set(SIX_DAYS)
    size = sum(os.path.getsize(f) for f in files)
    (tmp_path / "warm").mkdir()
    run(tmp_path / "warm", params, 1, RUN_DATES[:1])  # what the first run imports is not the reading's
    (tmp_path / "run").mkdir()
    before = workers.bytes_read()
    got = run(tmp_path / "run", params, 1, RUN_DATES)
    read = workers.bytes_read() - before
    assert all(not r["issues"] for r in got.values())
    assert read <= 1.15 * size, read / size


def test_a_replaced_reader_is_called_for_every_date_as_given(tmp_path, constants, monkeypatch):
    from parvane._ext import data

    info = small_data(tmp_path / "data", profile="six_days")
    constants.DUMP_TIME_INTERVAL = info["dump_interval"]
    params = dict(info["data_params"], look_back_days=1, look_ahead_days=1)
    own = data.read_raw_features
    calls = []

    def counting(*args):
        calls.append(args[3:])  # the feed and symbol, and the dates it reads
        return own(*args)

    monkeypatch.setattr(data, "read_raw_features", counting)
    (tmp_path / "alone").mkdir()
    alone = on_its_own(tmp_path / "alone", params, RUN_DATES)
    expected, calls[:] = list(calls), []
    (tmp_path / "run").mkdir()
    got = run(tmp_path / "run", params, 1, RUN_DATES)
    assert calls == expected and len(calls) >= 4 * len(RUN_DATES)
    for d in RUN_DATES:
        assert what_a_date_gives(got[d]) == what_a_date_gives(alone[d]), d
