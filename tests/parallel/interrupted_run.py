"""A dataset run in a process of its own, for the tests that interrupt it.

    python interrupted_run.py raised|caught

prints "run" just before it starts a run of four dates with two workers, each
date taking a moment. "raised": the run's KeyboardInterrupt ends the program.
"caught": the program catches it, prints the shared-state services still
running, runs again and prints the rows it got, then exits.
"""
import sys
import time


def day(date, *rest):
    import pandas as pd

    from parvane._ext import parallel

    time.sleep(1.0)  # each worker's two dates outlast the longest delay of the tests' interrupts
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


def run():
    from parvane._ext import parallel

    return parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 2)


def main(mode):
    import multiprocessing
    import signal

    from parvane._ext import tools

    # started from a background job or under nohup, this process inherits SIGINT ignored: the run is
    # what is under test, not the shell that started it
    signal.signal(signal.SIGINT, signal.default_int_handler)

    tools.set_constants({"DATES": ["20240101", "20240102", "20240103", "20240104"], "DUMP_TIME_INTERVAL": 600})
    print("run", flush=True)
    if mode == "raised":
        run()
        return
    try:
        run()
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("services", [p.name for p in multiprocessing.active_children() if "Manager" in p.name], flush=True)
    print("rows", len(run()[0]), flush=True)


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that
    # the workers find the per-date function
    import interrupted_run

    interrupted_run.main(sys.argv[1])
