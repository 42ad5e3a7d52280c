"""The features map's table memory: a current input key at merge step 1 (and a basic feature copied from its
input) shares its pages with the merged input table until one of them is written, yet each is a separate,
writable table; small tables are ordinary memory; the memory goes with the last table that maps it, a dataset
worker keeps it for its next date, and a forked child never sees its tables change."""
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from parvane._ext import data
from support.sample import data_params

FILE_NAME = "parvane-table"
MIN_BYTES = 64 << 10  # tables below this are ordinary memory

# (merged input key or source, key whose table holds a copy of its values), the suffix the dump interval's
COPIES = [
    ("Binance_LinearSwap.close_{s}", "Binance_LinearSwap.cclose_{s}"),
    ("Binance_LinearSwap.bq_{s}", "Binance_LinearSwap.cbq_{s}"),  # rescaled before it is copied
    ("Okex_Spot.mclose_{s}", "Okex_Spot.cmclose_{s}"),
    ("Binance_LinearSwap.mclose_{s}", "price"),
    ("Binance_LinearSwap.funding_rate_{s}", "funding_rate"),
]


def table_mappings():
    """The private mappings of table memory files (a table's, or a few adjacent tables' the kernel merged)."""
    with open("/proc/self/maps") as fh:
        return sum(FILE_NAME in line and line.split()[1].endswith("p") for line in fh)


def script_result(script, *args, timeout=300):
    """What a Python script run in a fresh process with these arguments printed last (JSON), once it exited
    normally."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, env=env,
                         timeout=timeout)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def eventually(check, seconds=20.0):
    """Whether `check()` holds within `seconds`: the unmapping runs on a background thread."""
    end = time.monotonic() + seconds
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture(params=["hourly", "10-second"])
def sample(request, small_dir, small_dir_10s, constants):
    """The small profile at one-hour rows (tables of a few KiB: ordinary memory) and at 10-second rows (tables
    of hundreds of KiB: memory files), with the constants set to its interval."""
    info = small_dir if request.param == "hourly" else small_dir_10s
    constants.DUMP_TIME_INTERVAL = info["dump_interval"]
    return info


@pytest.fixture(params=["native", "pair by pair"])
def fmap(request, sample, monkeypatch):
    """The date's map as the native reading builds it, and as the public functions do one pair at a time (a
    replaced function sends the date there)."""
    if request.param == "pair by pair":
        original = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    fm, issues = data.read_data_to_features_map(data_params(sample))
    assert issues == {}
    fm = Map(fm)
    fm.suffix = f"{sample['dump_interval']}s"
    return fm


class Map(dict):
    """A features map that remembers its keys' interval suffix."""


def copies(fm):
    return [(a.format(s=fm.suffix), b.format(s=fm.suffix)) for a, b in COPIES]


@pytest.mark.parametrize("pair", range(len(COPIES)))
@pytest.mark.parametrize("written", ["copy", "source"])
def test_a_write_never_shows_in_the_other_table(fmap, pair, written):
    source, copy = copies(fmap)[pair]
    a, b = fmap[source], fmap[copy]
    before = a.to_numpy().copy()
    np.testing.assert_array_equal(b.to_numpy(), before)
    for t in (a, b):
        values = t.to_numpy()
        assert values.dtype == np.float64 and values.flags.f_contiguous and values.flags.writeable
    target, other = (b, a) if written == "copy" else (a, b)
    # whole columns and single cells, through the table and through its block
    target.iloc[0, 0] = -123.0
    target.to_numpy()[:, -1] = 7.5
    np.testing.assert_array_equal(other.to_numpy(), before)
    assert target.iloc[0, 0] == -123.0 and (target.to_numpy()[:, -1] == 7.5).all()
    # the table's block is the array it was built on: pandas made no copy of it
    assert np.shares_memory(target.to_numpy(), target._mgr.blocks[0].values)


def file_of(table):
    """The memory file (its inode) whose mapping holds the table's values, None for ordinary memory."""
    address = table.to_numpy().__array_interface__["data"][0]
    with open("/proc/self/maps") as fh:
        for line in fh:
            lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
            if lo <= address < hi:
                return line.split()[4] if FILE_NAME in line else None
    return None


def test_copies_share_their_pages_until_written(fmap):
    # a copy maps its source's memory: the same file and offset, whichever reading made the map
    def range_of(table):
        address = table.to_numpy().__array_interface__["data"][0]
        with open("/proc/self/maps") as fh:
            for line in fh:
                lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
                if lo <= address < hi and FILE_NAME in line:
                    return line.split()[4], int(line.split()[2], 16) + address - lo
        return None

    small = fmap["price"].to_numpy().nbytes < MIN_BYTES
    for source, copy in copies(fmap):
        if small:  # ordinary memory: a copy is a copy
            assert file_of(fmap[source]) is None and file_of(fmap[copy]) is None
            continue
        assert range_of(fmap[source]) is not None
        assert range_of(fmap[source]) == range_of(fmap[copy]), (source, copy)


def test_small_tables_take_no_mapping_and_large_ones_one_each(sample):
    gc.collect()
    before = table_mappings()
    fm, _ = data.read_data_to_features_map(data_params(sample))
    sizes = [t.to_numpy().nbytes for t in fm.values()]
    files = {file_of(t) for t in fm.values()}
    if max(sizes) < MIN_BYTES:
        # held maps of many dates never come near the kernel's limit on mappings
        assert table_mappings() == before and files == {None}
    else:
        assert min(sizes) >= MIN_BYTES and None not in files
        assert before < table_mappings() <= before + len(fm)
        assert len(files) <= 3  # a few large files, not one per table
    del fm


def test_tables_keep_their_values_after_the_others_are_dropped(sample):
    s = f"{sample['dump_interval']}s"
    fm, _ = data.read_data_to_features_map(data_params(sample))
    expected = fm[f"Okex_Spot.bid_q_{s}"].to_numpy().copy()
    copy = fm[f"Okex_Spot.cbid_q_{s}"]
    del fm
    gc.collect()
    # the dropped tables' memory is taken by the next date's tables meanwhile
    again, _ = data.read_data_to_features_map(data_params(sample))
    for t in again.values():
        t.to_numpy()[:] = -1.0
    np.testing.assert_array_equal(copy.to_numpy(), expected)
    copy.iloc[:, 0] = 1.0  # still writable once it is its memory's last table
    assert (copy.to_numpy()[:, 0] == 1.0).all()


def test_dropped_map_leaves_no_mapping(small_dir_10s, constants):
    constants.DUMP_TIME_INTERVAL = small_dir_10s["dump_interval"]
    gc.collect()
    time.sleep(0.5)  # what earlier tests dropped is unmapped meanwhile
    before = table_mappings()
    fm, _ = data.read_data_to_features_map(data_params(small_dir_10s))
    one = fm["Binance_LinearSwap.cclose_10s"]
    del fm
    gc.collect()
    assert eventually(lambda: table_mappings() == before + 1)  # the table still held keeps its own
    del one
    gc.collect()
    assert eventually(lambda: table_mappings() == before)


# In a fresh process, so that what it keeps is its own: read a date twice (as a stage called on its own, or
# in a dataset worker through the worker's task wrapper, whose run is owned by another process), drop each
# map, and report the table memory files the process maps and holds open after each drop, and after a wait
# longer than the grace a stage's memory is kept for and than a worker's wait for its next task.
WORKER = r"""
import gc, json, os, sys, time
from parvane._ext import _parallel_run_task, data, tools
params, interval, as_worker = json.loads(sys.argv[1])
tools.Constants.DUMP_TIME_INTERVAL = interval

def files():
    with open("/proc/self/maps") as fh:
        mapped = sum("parvane-table" in line and line.split()[1].endswith("p") for line in fh)
    opened = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if "parvane-table" in os.readlink(f"/proc/self/fd/{fd}"):
                opened.append(os.fstat(int(fd)))
        except OSError:  # the listing's own descriptor
            pass
    return {"mapped": mapped, "open": len(opened), "bytes": sum(s.st_blocks * 512 for s in opened),
            "inodes": sorted(s.st_ino for s in opened)}

def read():
    fm, _ = data.read_data_to_features_map(params)
    size = sum(t.to_numpy().nbytes for t in fm.values())
    tables = len(fm)
    del fm; gc.collect()
    return size, tables

out = []
for _ in range(2):
    size, tables = _parallel_run_task((os.getppid(), 1), None, read, ()) if as_worker else read()
    time.sleep(0.3)  # the unmapping, on the background thread
    out.append(dict(files(), tables=size, count=tables))
time.sleep(3)  # past the grace
out.append(files())
print(json.dumps(out))
"""


@pytest.mark.parametrize("as_worker", [False, True])
def test_freed_memory_is_kept_for_the_next_date_then_given_back(small_dir_10s, as_worker):
    params = data_params(small_dir_10s)
    first, second, later = script_result(WORKER, json.dumps([params, small_dir_10s["dump_interval"], as_worker]))
    assert first["mapped"] == second["mapped"] == 0
    # kept for the next date, never more than the tables held at once, and reused rather than added to; a
    # few descriptors whatever the number of tables
    assert 0 < first["bytes"] <= first["tables"]
    assert second["inodes"] == first["inodes"] and second["bytes"] <= first["tables"]
    assert 0 < first["open"] <= 3 < first["count"]
    # a stage on its own keeps it for a moment, a worker until it has had no task for a moment (its run ended)
    assert later == {"mapped": 0, "open": 0, "bytes": 0, "inodes": []}


# A dataset worker forks a child (user code in a per-date function) while it holds a date's map, then reads on
# (a smaller date, then a larger one, writing every table), or the child reads dates itself. The child's
# inherited tables and the worker's keep their values, and neither dies (a shrunk file would kill a reader of
# a page past its end with SIGBUS).
FORK = r"""
import gc, hashlib, json, os, sys, time
from parvane._ext import _parallel_run_task, data, tools
large, small, interval, who = json.loads(sys.argv[1])
tools.Constants.DUMP_TIME_INTERVAL = interval
run = (os.getppid(), 1)

def digest(fm):
    h = hashlib.sha256()
    for key, t in fm.items():
        h.update(key.encode()); h.update(t.to_numpy().tobytes())
    return h.hexdigest()

def read_on(dates):
    for params in dates:
        fm = _parallel_run_task(run, None, lambda p: data.read_data_to_features_map(p)[0], (params,))
        for t in fm.values():
            t.to_numpy()[:] = 7.0
        del fm; gc.collect()
    time.sleep(0.3)

statuses = []
for _ in range(2):
    fm = _parallel_run_task(run, None, lambda p: data.read_data_to_features_map(p)[0], (large,))
    expected = digest(fm)
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(go_w)
        if who == "child":
            read_on([small, large, small])
        os.read(go_r, 1)
        os._exit(0 if digest(fm) == expected else 3)
    os.close(go_r)
    if who == "parent":
        del fm; gc.collect()
        read_on([small, large, small])
    os.write(go_w, b"x"); os.close(go_w)
    statuses.append(os.waitpid(pid, 0)[1])
    if who == "child":
        statuses.append(0 if digest(fm) == expected else 3)
    fm = None; gc.collect()
print(json.dumps(statuses))
"""


@pytest.mark.parametrize("who", ["parent", "child"])
def test_a_forked_child_never_sees_its_tables_change(small_dir_10s, who):
    large = data_params(small_dir_10s)
    small = data_params(small_dir_10s, look_back_days=0, dynamic_symbols={"rule": None, "count": 0})
    statuses = script_result(FORK, json.dumps([large, small, small_dir_10s["dump_interval"], who]))
    # 0: exited normally with its tables as they were (3: changed; a signal such as SIGBUS: its number)
    assert statuses == [0] * (2 if who == "parent" else 4)


# A one-job run of the sample's three dates in a fresh process, its tasks run in the caller: the minor page
# faults of each date's reading (the task reads the date's map first, then runs the date), then the table
# memory files the process holds once the run has ended.
ONE_JOB = r"""
import contextlib, io, json, os, resource, sys, time
tests = sys.argv[2]
sys.path[:0] = [tests, os.path.join(tests, "parallel")]
import gc
from parvane._ext import data, parallel, tools
from test_driver import FEATURES, RETURN_PARAMS
info = json.loads(sys.argv[1])
tools.set_constants({"DATES": info["dates"], "DUMP_TIME_INTERVAL": info["dump_interval"]})
faults = []
def task(*args):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    fm = data.read_data_to_features_map(dict(args[1], date=args[0]))
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    del fm; gc.collect()
    return parallel.prepare_daily_full_features_df(*args)
params = [info["data_params"], {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
          RETURN_PARAMS, {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                          "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0}]
with contextlib.redirect_stdout(io.StringIO()):
    parallel.prepare_full_features_df(None, task, *params, 1)
def files():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += "parvane-table" in os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass
    return n
time.sleep(0.3)  # the closing, on the background thread
print(json.dumps([faults, files()]))
"""


def test_a_one_job_run_keeps_table_memory_for_its_next_date_and_gives_it_back_at_its_end(small_dir_10s):
    info = {k: small_dir_10s[k] for k in ("dates", "dump_interval", "data_params")}
    faults, files = script_result(ONE_JOB, json.dumps(info), TESTS)
    assert files == 0 and len(faults) == 3
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return  # the sanitizer's own shadow memory faults in its pages at every date
    # the next dates write their tables into the pages the first left (fresh memory faults each page again)
    assert max(faults[1:]) <= faults[0] / 2, faults


# A child forked while its parent's background thread has work: the child's own dropped tables are unmapped
# all the same (by a thread of its own, not by the parent's, which the fork did not copy).
CHILD_UNMAPS = r"""
import gc, json, os, sys, time
from parvane._ext import data, tools
params, interval = json.loads(sys.argv[1])
tools.Constants.DUMP_TIME_INTERVAL = interval

def mapped():
    with open("/proc/self/maps") as fh:
        return sum("parvane-table" in line and line.split()[1].endswith("p") for line in fh)

held = data.read_data_to_features_map(params)[0]
fm = data.read_data_to_features_map(params)[0]
del fm; gc.collect()  # the parent's thread unmaps these while the fork happens
pid = os.fork()
if pid == 0:
    before = mapped()
    fm = data.read_data_to_features_map(params)[0]
    during = mapped()
    del fm; gc.collect()
    end = time.monotonic() + 20
    while mapped() > before and time.monotonic() < end:
        time.sleep(0.02)
    os._exit(0 if during > before >= mapped() else 3)
print(json.dumps(os.waitpid(pid, 0)[1]))
"""


def test_a_forked_child_unmaps_its_own_tables(small_dir_10s):
    args = [data_params(small_dir_10s), small_dir_10s["dump_interval"]]
    assert script_result(CHILD_UNMAPS, json.dumps(args)) == 0


# A child forked after its parent freed a date's tables (or with one table still held, the parent then reading
# the next date) holds the parent's memory files open for its whole life. Once the parent's grace is over the
# files keep only the ranges the child may map: the table it inherited, none of what the parent freed.
CHILD_HOLDS = r"""
import gc, json, os, sys, time
from parvane._ext import data, tools
params, interval, held = json.loads(sys.argv[1])
tools.Constants.DUMP_TIME_INTERVAL = interval

fm = data.read_data_to_features_map(params)[0]
one = fm[held] if held else None
mapped = one.to_numpy().nbytes if held else 0
del fm; gc.collect()
time.sleep(0.3)  # the unmapping, on the background thread: the fork copies no mapping of a freed table
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(go_w)
    os.read(go_r, 1)
    os._exit(0)
os.close(go_r)
if held:
    fm = data.read_data_to_features_map(params)[0]
    del fm, one; gc.collect()
time.sleep(2.5)  # past the grace
blocks, files = 0, 0
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        if "parvane-table" in os.readlink(f"/proc/{pid}/fd/{fd}"):
            blocks += os.stat(f"/proc/{pid}/fd/{fd}").st_blocks * 512
            files += 1
    except OSError:
        pass
os.write(go_w, b"x"); os.close(go_w)
print(json.dumps([files, blocks, mapped, os.waitpid(pid, 0)[1]]))
"""


@pytest.mark.parametrize("held", [None, "Binance_LinearSwap.close_10s"])
def test_a_forked_child_holds_none_of_its_parents_freed_tables(small_dir_10s, held):
    args = [data_params(small_dir_10s), small_dir_10s["dump_interval"], held]
    files, blocks, mapped, status = script_result(CHILD_HOLDS, json.dumps(args))
    assert status == 0 and files >= 1  # the inherited descriptors are there, and hold at most the table
    assert blocks <= mapped + (1 << 20), (blocks, mapped)


# A two-job run of the sample's three dates in a fresh process, then the table memory that each process it
# started (the pool's workers, the shared-state service) holds open, until none holds more than a trace of it.
POOL_IDLE = r"""
import contextlib, io, json, os, sys, time
tests = sys.argv[2]
sys.path[:0] = [tests, os.path.join(tests, "parallel")]
from parvane._ext import parallel, tools
from support import workers
from support.processes import children_of
from test_driver import FEATURES, RETURN_PARAMS
info = json.loads(sys.argv[1])
settings = {"DATES": info["dates"], "DUMP_TIME_INTERVAL": info["dump_interval"]}
tools.set_constants(settings)
params = [info["data_params"], {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
          RETURN_PARAMS, {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                          "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0}]
with contextlib.redirect_stdout(io.StringIO()):
    parallel.prepare_full_features_df(workers.initializer(settings), parallel.prepare_daily_full_features_df,
                                      *params, 2)

def held():
    out = {}
    for pid, (parent, _) in children_of().items():
        if parent != os.getpid():
            continue
        total = 0
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if "parvane-table" in os.readlink(f"/proc/{pid}/fd/{fd}"):
                        total += os.stat(f"/proc/{pid}/fd/{fd}").st_blocks * 512
                except OSError:
                    pass
        except OSError:
            continue
        out[pid] = total
    return out

first = held()
end = time.monotonic() + 20
while max(held().values()) > (1 << 20) and time.monotonic() < end:
    time.sleep(0.1)
print(json.dumps([first, held()]))
"""


def test_idle_workers_give_back_their_dates_memory(small_dir_10s):
    info = {k: small_dir_10s[k] for k in ("dates", "dump_interval", "data_params")}
    first, later = script_result(POOL_IDLE, json.dumps(info), TESTS)
    assert len(first) >= 3  # two workers and the service
    # a worker keeps a date's memory while its run goes on, and gives it back once it has no task
    assert max(later.values()) <= 1 << 20, (first, later)
