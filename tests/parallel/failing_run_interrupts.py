"""Ctrl-Cs landing at every step of a failing one-job run's clean-up, one run each, for the test that checks that
the stop reaches the caller wherever it lands, chained to the run's error, and that the session runs again.

    python failing_run_interrupts.py STRIDE

For k = 0, STRIDE, 2 STRIDE, ...: a one-job run of two dates whose first date fails, in which a SIGINT reaches
this process at the k-th line run on this thread once the date has failed (the run's clean-up: its progress
thread's stop, the return of its shared objects, its service's release). Stops at the first run that ends before
its k-th such line, then runs once more with a date that does not fail. Prints "interrupted N", one line
"raised <error> context <its context>" per kind seen, and "rows R", then exits.
"""
import signal
import sys


class DayFailed(Exception):
    pass


failed = [False]


def day(date, *rest):
    import pandas as pd

    from parvane._ext import parallel

    if date == "20240101":
        failed[0] = True
        raise DayFailed(date)
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


def interrupting_at(k, seen):
    """A tracer that sends SIGINT to this process at the k-th line run once the date has failed."""

    def line(frame, event, arg):
        if event == "line" and failed[0]:
            seen[0] += 1
            if seen[0] - 1 == k:
                signal.raise_signal(signal.SIGINT)
        return line

    return lambda frame, event, arg: line


def main(stride):
    from parvane._ext import parallel, tools

    signal.signal(signal.SIGINT, signal.default_int_handler)
    tools.set_constants({"DATES": ["20240101", "20240102"], "DUMP_TIME_INTERVAL": 600})
    interrupted, kinds = 0, set()
    while True:
        failed[0] = False
        seen = [0]
        sys.settrace(interrupting_at(interrupted * stride, seen))
        try:
            parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 1)
        except BaseException as e:  # noqa: BLE001 - what the run raised is what is printed
            sys.settrace(None)
            if seen[0] <= interrupted * stride:
                break  # the run ended before the k-th line: no interrupt came
            kinds.add(f"raised {type(e).__name__} context {type(e.__context__).__name__}")
            interrupted += 1
            continue
        finally:
            sys.settrace(None)
    print("interrupted", interrupted, flush=True)
    for kind in sorted(kinds):
        print(kind, flush=True)
    tools.Constants.DATES = ["20240102"]
    print("rows", len(parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 1)[0]), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]))
