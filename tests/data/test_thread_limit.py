"""The reading's team of threads under a process-count limit: a thread that cannot start is never waited for.
The team runs on the threads that started (the caller alone when none could, with a warning naming the limit),
reads the same tables, and every later read, in the caller and in a kept dataset worker, does the same."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from support import other_user  # its user, of this test alone, whose process count the limit bounds
from support.other_user import private_config
from support.sample import data_params

# Reads the date three times (once here, twice as a kept dataset worker's task) under the limit, and prints a
# digest of every table and the issues of each read.
LIMITED = r"""
import hashlib, json, os, sys, warnings
from parvane._ext import _parallel_run_task, data, tools
params, interval = json.loads(sys.argv[1])
tools.Constants.DUMP_TIME_INTERVAL = interval
warnings.simplefilter("always")

def read():
    fm, issues = data.read_data_to_features_map(params)
    h = hashlib.sha256()
    for key, t in fm.items():
        h.update(key.encode()); h.update(t.to_numpy().tobytes())
    return [h.hexdigest(), {k: [str(e) for e in v] for k, v in issues.items()}]

with warnings.catch_warnings(record=True) as caught:
    out = [read()]
    out += [_parallel_run_task((os.getppid(), 1), None, read, ()) for _ in range(2)]
print(json.dumps([out, [str(w.message) for w in caught if w.category is RuntimeWarning]]))
"""


def limited(nproc):
    """The command prefix of a process of the other user (the test's, support.other_user) whose process-count
    limit (RLIMIT_NPROC) lets `nproc` tasks of its user run, itself included; it keeps only the right to read what
    root may."""
    uid = other_user.OTHER_USER
    return ["prlimit", f"--nproc={nproc}:{nproc}", "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
            "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]


def read_limited(info, nproc, config):
    """The reads, under `limited(nproc)` (None: as this process is); `config` is a folder the user may write."""
    prefix = [] if nproc is None else limited(nproc)
    # the numeric libraries start no threads of their own, the reading's team is the only one
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
               MPLCONFIGDIR=config)
    env.pop("OMP_NUM_THREADS", None)
    run = subprocess.run(prefix + [sys.executable, "-c", LIMITED, json.dumps([data_params(info),
                                                                              info["dump_interval"]])],
                         capture_output=True, text=True, env=env, timeout=120, cwd="/")
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def limits_available():
    if os.geteuid() != 0 or not shutil.which("prlimit") or not shutil.which("setpriv"):
        return "needs root with prlimit and setpriv (to run as a user whose process count a limit bounds)"
    probe = subprocess.run(limited(1) + [sys.executable, "-c", "import threading\ntry:\n threading.Thread(target=int)"
                                                   ".start()\nexcept RuntimeError:\n print('refused')"],
                           capture_output=True, text=True, cwd="/")
    if probe.stdout.strip() != "refused":
        return f"the process-count limit does not hold here ({probe.stderr.strip()[-300:] or probe.stdout.strip()})"
    return ""


@pytest.mark.asan
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: the reading runs no team")
@pytest.mark.parametrize("nproc", [1, 2, 3], ids=["no thread starts", "one thread starts", "two threads start"])
def test_a_read_under_a_process_count_limit_uses_the_threads_that_started(small_dir_10s, nproc):
    why = limits_available()
    if why:
        pytest.skip(why)
    with private_config() as config:
        free, no_notes = read_limited(small_dir_10s, None, config)
        limited, notes = read_limited(small_dir_10s, nproc, config)
    assert limited == free and no_notes == []
    # once the caller alone did the work, it is told why, once
    assert notes == ([] if nproc > 1 else [
        "no thread of this process's pool could start (Resource temporarily unavailable), so its work ran on the "
        "calling thread alone, under the process-count limit RLIMIT_NPROC (ulimit -u) of 1, which counts this "
        "user's threads too; a higher limit lets it use the cores again"])
