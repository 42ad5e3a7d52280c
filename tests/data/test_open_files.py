"""The reading under a low open-files limit: a date's tables hold no descriptor each, so a date reads whole
under 64; and a read that the limit stops is an error naming the limit, never a data issue of a good file."""
import json
import os
import subprocess
import sys

import pytest

from support.sample import data_params
from support.sanitizers import without_vptr_check

# Reads the date with the open-files limit lowered (as a stage on its own and twice in a dataset worker, whose
# kept memory then stays between its dates), and prints its issues and a digest of every table.
LIMITED = r"""
import gc, hashlib, json, os, resource, sys
from parvane._ext import _parallel_run_task, data, tools
params, interval, limit = json.loads(sys.argv[1])
tools.Constants.DUMP_TIME_INTERVAL = interval

def digest(fm):
    h = hashlib.sha256()
    for key, t in fm.items():
        h.update(key.encode()); h.update(t.to_numpy().tobytes())
    return h.hexdigest()

def read():
    fm, issues = data.read_data_to_features_map(params)
    out = [digest(fm), {k: [str(e) for e in v] for k, v in issues.items()}]
    del fm; gc.collect()
    return out

if limit:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
out = [read()]
out += [_parallel_run_task((os.getppid(), 1), None, read, ()) for _ in range(2)]
print(json.dumps(out))
"""


def run_limited(info, limit, **overrides):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", LIMITED, json.dumps([data_params(info, **overrides),
                                                                     info["dump_interval"], limit])],
                         capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


# the sample's three dates, and seven (four of them without files: their days are all missing)
@pytest.mark.parametrize("overrides", [{}, {"look_back_days": 3, "look_ahead_days": 3}], ids=["3 dates", "7 dates"])
def test_a_date_reads_whole_under_64_open_files(small_dir_10s, overrides):
    free = run_limited(small_dir_10s, 0, **overrides)
    limited = run_limited(small_dir_10s, 64, **overrides)
    assert limited == free
    assert (free[0][1] == {}) == (overrides == {})


# Reads one symbol's bar files with no descriptor left to open them (the limit at the descriptors open).
EXHAUSTED = r"""
import json, os, resource, sys
from parvane._ext import data, tools
data_dir, interval, date = json.loads(sys.argv[1])
tools.Constants.DUMP_TIME_INTERVAL = interval
issues = {}
open_now = len(os.listdir("/proc/self/fd")) - 1
resource.setrlimit(resource.RLIMIT_NOFILE, (open_now, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    data.read_raw_features(data_dir, ["primary", "backup"], False, "Binance", "LinearSwap", "BTCUSDT", [date], issues)
    out = ["read", issues]
except OSError as e:
    out = [type(e).__name__, e.errno, str(e), e.filename, issues]
print(json.dumps(out))
"""


def test_a_read_stopped_by_the_open_files_limit_is_an_error_naming_it(small_dir_10s):
    # the process has no free descriptor for the pipe of UBSan's vptr check: that check is off
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **without_vptr_check())
    args = [small_dir_10s["data_dir"], small_dir_10s["dump_interval"], small_dir_10s["run_date"]]
    run = subprocess.run([sys.executable, "-c", EXHAUSTED, json.dumps(args)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    kind, errno, text, filename, issues = json.loads(run.stdout.strip().splitlines()[-1])
    assert (kind, errno, issues) == ("OSError", 24, {})  # the file is not recorded as unreadable
    # the errno said once, the file as the error's own filename, which the text ends with
    assert text.startswith("[Errno 24] Too many open files under ") and text.count("Errno") == 1
    assert "BTCUSDT" in filename and filename.endswith(".csv.zst") and text.endswith(f": {filename!r}")
    assert "open-files limit (RLIMIT_NOFILE = " in text and "raise it (ulimit -n)" in text
