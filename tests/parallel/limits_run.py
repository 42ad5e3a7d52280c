"""A dataset run of four dates under a limit of the machine, for the tests that name the limit a run meets.

    python limits_run.py nofile EXTRA N_JOBS     # RLIMIT_NOFILE: the descriptors open now and EXTRA more
    python limits_run.py nproc MORE N_JOBS       # as another user: RLIMIT_NPROC its tasks now and MORE (0: as set)
    python limits_run.py memory ALLOC_MIB N_JOBS # in a test's control group: the second date allocates
    python limits_run.py killed 0 N_JOBS         # the second date's worker is killed by hand (SIGKILL)
    python limits_run.py service                 # one run, then the service's environment and threads
    python limits_run.py abort 0 1               # the second date aborts the service (SIGABRT)
    python limits_run.py ended CODE N_JOBS       # the second date's worker ends itself: -CODE a signal, else an exit
    python limits_run.py chain:HOW 0 1           # the second date's error has a cause that drops it from the chain
                                                 # when asked for its text, errno or filename (HOW)
    python limits_run.py crowded FREE N_JOBS     # run by a test that set RLIMIT_NPROC (as another user): processes
                                                 # outside the run take it all but FREE before the run

Prints, as JSON, the run's outcome: the rows, or the error's type, text and notes.
"""
import errno
import json
import os
import resource
import sys

import pandas as pd


class DroppedCause(OSError):
    """A cause that, once asked for its text, errno or filename (`drops_on`), takes itself and every other link
    out of the chain of the error it hangs in: that error then holds the last reference to it no more."""

    drops_on = ""

    def drop(self, asked):
        outer = self.outer
        if asked == self.drops_on and outer is not None:
            self.outer = None
            outer.__cause__ = None
            outer.__context__ = None

    def __str__(self):
        self.drop("text")
        return "a cause that drops itself"

    @property
    def errno(self):
        self.drop("errno")
        return errno.ENOSPC

    @property
    def filename(self):
        self.drop("filename")
        return None


def dropping_error(date, how):
    error = RuntimeError(f"the date {date} failed")
    cause = DroppedCause()
    cause.drops_on = how
    cause.outer = error
    error.__cause__ = cause
    del cause  # the chain holds the only reference
    return error


def day(date, *rest):
    from parvane._ext import parallel

    task_runs, lock, event = rest[-3:]
    if date == "20240102" and os.environ.get("LIMITS_RUN_ABORT"):
        import multiprocessing
        import signal
        import time

        [service] = [p for p in multiprocessing.active_children() if "Manager" in p.name]
        os.kill(service.pid, signal.SIGABRT)
        service.join(30)
        time.sleep(0.3)  # the progress thread meets the lost connection first
    if date == "20240102" and os.environ.get("LIMITS_RUN_KILLED"):
        import signal

        os.kill(os.getpid(), signal.SIGKILL)
    if date == "20240102" and os.environ.get("LIMITS_RUN_ENDED"):
        code = int(os.environ["LIMITS_RUN_ENDED"])
        if code < 0:
            os.kill(os.getpid(), -code)
        os._exit(code)
    if date == "20240102" and os.environ.get("LIMITS_RUN_CHAIN"):
        raise dropping_error(date, os.environ["LIMITS_RUN_CHAIN"])
    if date == "20240102" and os.environ.get("LIMITS_RUN_ALLOC_MIB"):
        import numpy as np

        held = np.ones(int(os.environ["LIMITS_RUN_ALLOC_MIB"]) << 17)  # touched: 8 bytes a cell
        del held
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


def outcome(run):
    try:
        return {"rows": len(run()[0])}
    except Exception as e:
        return {"type": type(e).__name__, "text": str(e), "notes": getattr(e, "__notes__", [])}


def crowd(free):
    """Processes of this user outside the run, started until the process limit refuses one more, then all but `free`
    of them kept: each waits on a pipe whose writing end only this process holds, so they end with it."""
    import warnings

    reading, writing = os.pipe()
    kept = []
    while True:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # the child only waits, then exits
                pid = os.fork()
        except OSError:
            break
        if pid == 0:
            os.close(writing)
            os.read(reading, 1)
            os._exit(0)
        kept.append(pid)
    os.close(reading)
    for pid in kept[:free]:
        os.kill(pid, 9)
        os.waitpid(pid, 0)


def user_tasks():
    """The processes and threads of this process's user, as RLIMIT_NPROC counts them."""
    uid, n = os.getuid(), 0
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/status") as fh:
                if next(line for line in fh if line.startswith("Uid:")).split()[1] == str(uid):
                    n += len(os.listdir(f"/proc/{pid}/task"))
        except (OSError, StopIteration):
            pass
    return n


def main(kind, number=0, n_jobs=1):
    from parvane._ext import parallel, tools

    tools.Constants.DATES = ["20240101", "20240102", "20240103", "20240104"]
    tools.Constants.DUMP_TIME_INTERVAL = 600

    def run():
        return parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, n_jobs)

    if kind == "service":
        import multiprocessing

        out = outcome(run)
        [service] = [p.pid for p in multiprocessing.active_children() if "Manager" in p.name]
        with open(f"/proc/{service}/environ", "rb") as fh:
            environ = dict(item.decode().split("=", 1) for item in fh.read().split(b"\0") if b"=" in item)
        out["service"] = {k: environ.get(k) for k in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
        out["threads"] = len(os.listdir(f"/proc/{service}/task"))
        out["caller"] = {k: os.environ.get(k) for k in out["service"]}
        print(json.dumps(out), flush=True)
        return
    else:
        if kind == "nofile":
            open_now = len(os.listdir("/proc/self/fd")) - 1
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_now + number, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            limit = open_now + number
        elif kind == "nproc" and number:
            limit = user_tasks() + number
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
        elif kind == "abort":
            os.environ["LIMITS_RUN_ABORT"] = "1"
        elif kind == "memory":
            os.environ["LIMITS_RUN_ALLOC_MIB"] = str(number)
        elif kind == "killed":
            os.environ["LIMITS_RUN_KILLED"] = "1"
        elif kind == "ended":
            os.environ["LIMITS_RUN_ENDED"] = str(number)
        elif kind.startswith("chain:"):
            os.environ["LIMITS_RUN_CHAIN"] = kind.split(":", 1)[1]
        elif kind == "crowded":
            crowd(number)
        out = outcome(run)
        if kind == "nofile" or kind == "nproc" and number:
            out["limit"] = limit
    print(json.dumps(out), flush=True)
    os._exit(0)  # the kept workers' and service's clean-up is not what is tested


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that the workers find `day`
    import limits_run

    limits_run.main(sys.argv[1], *map(int, sys.argv[2:]))
