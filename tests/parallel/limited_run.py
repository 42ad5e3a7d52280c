"""A dataset run with worker processes in a process under an address-space limit (RLIMIT_AS), for the tests
that leave this process too little room for its own threads.

    python limited_run.py ROOM_MIB [THREAD]

runs a small run in this process alone first (which starts the shared-state service without a limit), then
limits this process to what it maps plus ROOM_MIB MiB and runs the four dates with four workers. With THREAD,
starting the thread of that name fails as it does when the limit leaves no room for its stack. Prints, as
JSON, the run's outcome: the rows, or the error's type, text and notes.
"""
import json
import os
import resource
import sys
import threading

import pandas as pd


def day(date, *rest):
    from parvane._ext import parallel

    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


def failing_start(name):
    real_start = threading.Thread.start

    def start(self):
        if self.name == name:
            raise RuntimeError("can't start new thread")
        real_start(self)

    threading.Thread.start = start


def mapped():
    with open("/proc/self/status") as f:
        return int(f.read().split("VmSize:")[1].split()[0]) * 1024


def main(room_mib, thread=None):
    from parvane._ext import parallel, tools

    tools.Constants.DATES = ["20240101", "20240102", "20240103", "20240104"]
    tools.Constants.DUMP_TIME_INTERVAL = 600
    parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 1)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (room_mib << 20), resource.RLIM_INFINITY))
    if thread:
        failing_start(thread)
    try:
        out = {"rows": len(parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 4)[0])}
    except Exception as e:
        out = {"type": type(e).__name__, "text": str(e), "notes": getattr(e, "__notes__", [])}
    print(json.dumps(out), flush=True)
    os._exit(0)  # the kept workers' and service's clean-up is not what is tested


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that the workers find `day`
    import limited_run

    limited_run.main(int(sys.argv[1]), *sys.argv[2:])
