"""Dataset runs whose workers end at the worst moments, in a process of its own (its own session: the tests may
signal its whole group).

    python ending_run.py worker GATE
    python ending_run.py group INT|TERM TRIALS
    python ending_run.py room

"worker": a run of three dates with two workers, each date's result a table of a few MB. The first date's task
writes GATE/ready (its process id) and waits for GATE/go before it returns; with GATE/slow there, its result
writes GATE/writing (its process id) half-way through being pickled and then waits there. The first worker's
run of dates is the first two; the last date, the other worker's, waits for a minute, so that the run is still at
work when the test kills the first date's worker. The program prints what the run raised and its notes, or
"completed".

"group": TRIALS runs of four dates with four workers; the worker that completes the run's last date sends the
signal (SIGINT, or SIGTERM with SIGINT ignored and SIGTERM raising KeyboardInterrupt, as a batch scheduler stops a
job) to the whole process group 0 to 15 ms after its date's function returns, while its result is on its way.
Each trial prints how it ended and how long after the signal's arrival.

"room": a run of four dates with two workers, each date's result a table of a few MB, for a test that leaves its
folders little room. The program prints "completed <rows>" or what the run raised, its message and its notes, then
"left" and the names in the temporary folder that the run's folders would have.
"""
import os
import random
import signal
import sys
import threading
import time

ROWS = 100_000


def table(date):
    import numpy as np
    import pandas as pd

    index = pd.MultiIndex.from_arrays([np.full(ROWS, int(date)), np.arange(ROWS).astype(str)], names=["ts", "symbol"])
    return pd.DataFrame({"x": np.arange(ROWS, dtype=float), "y": np.ones(ROWS)}, index=index)


class Halfway:
    """Pickled after the date's table: tells the test that the result is half written, then waits."""

    def __init__(self, gate):
        self.gate = gate

    def __reduce__(self):
        with open(os.path.join(self.gate, "writing"), "w") as f:
            f.write(str(os.getpid()))
        time.sleep(60)
        return Halfway, (self.gate,)


def wait_for(path, seconds=60):
    began = time.monotonic()
    while not os.path.exists(path) and time.monotonic() - began < seconds:
        time.sleep(0.01)


def worker_day(date, *rest):
    from parvane._ext import parallel

    gate = os.environ["ENDING_RUN_GATE"]
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    plan = None
    if date == "20240101":
        with open(os.path.join(gate, "ready"), "w") as f:
            f.write(str(os.getpid()))
        wait_for(os.path.join(gate, "go"))
        if os.path.exists(os.path.join(gate, "slow")):
            plan = Halfway(gate)
    elif date == "20240103":  # the other worker's run of dates
        time.sleep(60)
    return table(date), table(date).iloc[:0], plan, {date: {}}


def group_day(date, *rest):
    from parvane._ext import parallel

    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    out = table(date), table(date).iloc[:0], None, {date: {}}
    overall = task_runs["overall"]
    if overall["n_completed"] == overall["N"]:
        sig = getattr(signal, "SIG" + os.environ["ENDING_RUN_SIGNAL"])
        threading.Timer(random.uniform(0, 0.015), os.killpg, (0, sig)).start()
    return out


def run(function, n_jobs, dates):
    from parvane._ext import parallel, tools

    tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 600})
    return parallel.prepare_full_features_df(None, function, {}, {}, {}, {}, n_jobs)


def worker(gate):
    os.environ["ENDING_RUN_GATE"] = gate
    try:
        run(worker_day, 2, ["20240101", "20240102", "20240103"])
        print("completed", flush=True)
    except Exception as e:
        print("raised", type(e).__name__, flush=True)
        for note in getattr(e, "__notes__", []):
            print("note", note, flush=True)


def plain_day(date, *rest):
    from parvane._ext import parallel

    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    return table(date), table(date).iloc[:0], None, {date: {}}


def room():
    import tempfile

    try:
        out = run(plain_day, 2, ["20240101", "20240102", "20240103", "20240104"])
        print("completed", len(out[0]), flush=True)
    except Exception as e:
        print("raised", type(e).__name__, e, flush=True)
        for note in getattr(e, "__notes__", []):
            print("note", note, flush=True)
    folder = tempfile.gettempdir()
    print("left", sorted(n for n in os.listdir(folder) if n.startswith(("parvane-pool-", "parvane-results-"))),
          flush=True)


def group(name, trials):
    os.environ["ENDING_RUN_SIGNAL"] = name
    arrived = []

    def interrupt(signum, frame):
        arrived.append(time.monotonic())
        raise KeyboardInterrupt

    if name == "TERM":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, interrupt)
    else:
        signal.signal(signal.SIGINT, interrupt)
    dates = ["20240101", "20240102", "20240103", "20240104"]
    for trial in range(trials):
        arrived.clear()
        try:
            try:
                run(group_day, 4, dates)
                # a stop that came before the run returned, and did not end it, was lost on the way
                outcome = "lost" if arrived else "returned"
            except KeyboardInterrupt:
                outcome = "interrupted"
            # the signal may land just after the run has returned: it is the program's, not the run's
            began = time.monotonic()
            while not arrived and time.monotonic() - began < 10:
                time.sleep(0.01)
        except KeyboardInterrupt:
            outcome = "interrupted after"
        took = f"{time.monotonic() - arrived[0]:.2f}" if arrived else "no signal"
        print("trial", trial, outcome, took, flush=True)


def main():
    if sys.argv[1] == "worker":
        worker(sys.argv[2])
    elif sys.argv[1] == "room":
        room()
    else:
        group(sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that the workers find the
    # per-date functions
    import ending_run

    ending_run.main()
