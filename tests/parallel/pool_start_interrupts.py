"""Ctrl-Cs landing at every step of the making of the pool's semaphores, one run each, for the test that checks
that a caught interrupt leaves nothing behind wherever it lands.

    python pool_start_interrupts.py STRIDE

For k = 0, STRIDE, 2 STRIDE, ...: a run of two dates with two workers in which a SIGINT reaches this process at
the k-th line that the constructors of loky's semaphores and queues run (a semaphore is made first and only then
given to its clean-up), the run's KeyboardInterrupt caught. Stops at the first run that ends before its k-th
such line, then runs once more. Prints "interrupted N", "rows R" and "services S", then exits.
"""
import os
import signal
import sys


def day(date, *rest):
    import pandas as pd

    from parvane._ext import parallel

    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


def interrupting_at(k):
    """A tracer that sends SIGINT to this process at the k-th line run by a constructor of loky's synchronization
    module or queues."""
    loky = os.path.dirname(sys.modules["joblib.externals.loky"].__file__)
    watched = {os.path.join(loky, "backend", name) for name in ("synchronize.py", "queues.py")}
    seen = [0]

    def line(frame, event, arg):
        if event == "line":
            if seen[0] == k:
                signal.raise_signal(signal.SIGINT)
            seen[0] += 1
        return line

    def call(frame, event, arg):
        if frame.f_code.co_name == "__init__" and frame.f_code.co_filename in watched:
            return line
        return None

    return call


def main(stride):
    import multiprocessing

    import joblib.externals.loky  # noqa: F401 - the tracer looks for its files

    from parvane._ext import parallel, tools

    signal.signal(signal.SIGINT, signal.default_int_handler)
    tools.set_constants({"DATES": ["20240101", "20240102"], "DUMP_TIME_INTERVAL": 600})

    def run():
        return parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 2)

    interrupted = 0
    while True:
        sys.settrace(interrupting_at(interrupted * stride))
        try:
            run()
        except KeyboardInterrupt:
            interrupted += 1
            continue
        finally:
            sys.settrace(None)
        break
    print("interrupted", interrupted, flush=True)
    print("rows", len(run()[0]), flush=True)
    print("services", len([p for p in multiprocessing.active_children() if "Manager" in p.name]), flush=True)


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that the workers find `day`
    import pool_start_interrupts

    pool_start_interrupts.main(int(sys.argv[1]))
