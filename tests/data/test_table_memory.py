"""The features map's table memory: a current input key at merge step 1 (and a basic feature copied from its
input) shares its pages with the merged input table until one of them is written, yet each is a separate,
writable table; the memory goes with the last table that maps it, and a dataset worker keeps it for its
next date."""
import gc
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from parvane._ext import data
from support.sample import data_params

FILE_NAME = "parvane-table"

# (merged input key or source, key whose table holds a copy of its values)
COPIES = [
    ("Binance_LinearSwap.close_3600s", "Binance_LinearSwap.cclose_3600s"),
    ("Binance_LinearSwap.bq_3600s", "Binance_LinearSwap.cbq_3600s"),  # rescaled before it is copied
    ("Okex_Spot.mclose_3600s", "Okex_Spot.cmclose_3600s"),
    ("Binance_LinearSwap.mclose_3600s", "price"),
    ("Binance_LinearSwap.funding_rate_3600s", "funding_rate"),
]


def table_mappings():
    """The private mappings of table memory files: one per table (a process that keeps freed files for its
    next tables also keeps their shared filling mappings)."""
    with open("/proc/self/maps") as fh:
        return sum(FILE_NAME in line and line.split()[1].endswith("p") for line in fh)


@pytest.fixture(params=["native", "pair by pair"])
def fmap(request, small_dir, hourly, monkeypatch):
    """The date's map as the native reading builds it, and as the public functions do one pair at a time (a
    replaced function sends the date there)."""
    if request.param == "pair by pair":
        original = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    fm, issues = data.read_data_to_features_map(data_params(small_dir))
    assert issues == {}
    return fm


@pytest.mark.parametrize("source, copy", COPIES)
@pytest.mark.parametrize("written", ["copy", "source"])
def test_a_write_never_shows_in_the_other_table(fmap, source, copy, written):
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


def test_copies_share_their_pages_until_written(fmap):
    # a copy maps its source's memory file: one file per pair, whichever reading made the map
    def file_of(table):
        address = table.to_numpy().__array_interface__["data"][0]
        with open("/proc/self/maps") as fh:
            for line in fh:
                lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
                if lo <= address < hi:
                    return line.split()[4] if FILE_NAME in line else None
        return None

    for source, copy in COPIES:
        assert file_of(fmap[source]) is not None
        assert file_of(fmap[source]) == file_of(fmap[copy]), (source, copy)


def test_tables_keep_their_values_after_the_others_are_dropped(small_dir, hourly):
    fm, _ = data.read_data_to_features_map(data_params(small_dir))
    expected = fm["Okex_Spot.bid_q_3600s"].to_numpy().copy()
    copy = fm["Okex_Spot.cbid_q_3600s"]
    del fm
    gc.collect()
    np.testing.assert_array_equal(copy.to_numpy(), expected)
    copy.iloc[:, 0] = 1.0  # still writable once it is the file's last table
    assert (copy.to_numpy()[:, 0] == 1.0).all()


def test_dropped_map_leaves_no_mapping(small_dir, hourly):
    gc.collect()
    before = table_mappings()
    fm, _ = data.read_data_to_features_map(data_params(small_dir))
    assert table_mappings() >= before + len(fm)  # each table maps its file
    one = fm["Binance_LinearSwap.cclose_3600s"]
    del fm
    gc.collect()
    assert table_mappings() == before + 1  # the table still held keeps its own
    del one
    gc.collect()
    assert table_mappings() == before


# In a fresh process, so that what it keeps is its own: read a date twice (in a dataset worker, through the
# worker's task wrapper, whose run is owned by another process), drop each map, and report the table memory
# files the process maps and holds open after each drop.
WORKER = r"""
import gc, json, os, sys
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
    return {"mapped": mapped, "open": len(opened), "bytes": sum(s.st_size for s in opened),
            "inodes": sorted(s.st_ino for s in opened)}

def read():
    fm, _ = data.read_data_to_features_map(params)
    size = sum(t.to_numpy().nbytes for t in fm.values())
    del fm; gc.collect()
    return size

out = []
for _ in range(2):
    size = _parallel_run_task((os.getppid(), 1), None, read, ()) if as_worker else read()
    out.append(dict(files(), tables=size))
print(json.dumps(out))
"""


@pytest.mark.parametrize("as_worker", [False, True])
def test_freed_memory_is_given_back_or_kept_for_the_next_date(small_dir, as_worker):
    params = data_params(small_dir)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", WORKER, json.dumps([params, small_dir["dump_interval"], as_worker])],
                         capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    first, second = json.loads(run.stdout.strip().splitlines()[-1])
    assert first["mapped"] == second["mapped"] == 0
    if not as_worker:
        assert first["open"] == second["open"] == 0
    else:
        # kept for the next date, never more than the tables held at once, and reused rather than added to
        assert 0 < first["bytes"] <= first["tables"]
        assert second["inodes"] == first["inodes"]
