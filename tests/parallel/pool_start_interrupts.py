"""Ctrl-Cs landing at every step of a pool's start, one run each, for the test that checks that a caught
interrupt leaves nothing behind wherever it lands and that the session runs again.

    python pool_start_interrupts.py STRIDE WHERE

For k = 0, STRIDE, 2 STRIDE, ...: a run of two dates with two workers in which a SIGINT reaches this process at
the k-th line run by the functions WHERE names, the run's KeyboardInterrupt caught (any other error ends the
program):

- "semaphores": the constructors of loky's semaphores and queues (a semaphore is made first and only then given
  to its clean-up);
- "executor": the making of the pool's executor and the start of its workers and of its manager thread (joblib's
  backend, loky's reusable executor, the executor's first submit and the steps it takes to start what it lacks,
  until its manager thread runs);
- "manager": the executor's manager thread as it is made and started (the thread's own start included).

Stops at the first run that ends before its k-th such line, then runs once more. Prints "interrupted N",
"rows R" and "services S", then exits.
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


def watched_functions(where):
    """(file, function name, name of the caller or None) of the functions whose lines the interrupts land in."""
    import threading

    import joblib._parallel_backends

    loky = os.path.dirname(sys.modules["joblib.externals.loky"].__file__)
    executor = os.path.join(loky, "process_executor.py")
    if where == "semaphores":
        return {(os.path.join(loky, "backend", name), "__init__", None) for name in ("synchronize.py", "queues.py")}
    if where == "executor":
        return {(joblib._parallel_backends.__file__, "configure", None),
                (os.path.join(loky, "reusable_executor.py"), "get_reusable_executor", None),
                (os.path.join(loky, "reusable_executor.py"), "__init__", None)} | {
            (executor, name, None) for name in ("__init__", "submit", "_ensure_executor_running",
                                                "_adjust_process_count", "_start_executor_manager_thread")}
    assert where == "manager", where
    # the thread's own making (called from the executor's step that starts it) and its start
    return {(executor, "_start_executor_manager_thread", None),
            (executor, "__init__", "_start_executor_manager_thread"),
            (threading.__file__, "start", "_start_executor_manager_thread")}


def started(frame):
    """Whether `frame` is a step of an executor that is whole (its manager thread runs): its later steps (the
    next tasks' submits, the end of the step that started the thread) are the run's, past the pool's start. An
    interrupt raised from a tracer lands at a line's start, where a real signal never does (one comes at a call's
    return): at the end of a `with` block of a lock, it would leave the lock held, and the pool with it."""
    manager = getattr(frame.f_locals.get("self"), "_executor_manager_thread", None)
    return manager is not None and manager.ident is not None


def interrupting_at(k, where):
    """A tracer that sends SIGINT to this process at the k-th line run by the functions `where` names."""
    watched = watched_functions(where)
    seen = [0]

    def line(frame, event, arg):
        if started(frame):
            return None
        if event == "line":
            if seen[0] == k:
                signal.raise_signal(signal.SIGINT)
            seen[0] += 1
        return line

    def call(frame, event, arg):
        code = frame.f_code
        for path, name, caller in watched:
            if code.co_name == name and code.co_filename == path:
                if caller is None or (frame.f_back is not None and frame.f_back.f_code.co_name == caller):
                    return None if started(frame) else line
        return None

    return call


def main(stride, where):
    import multiprocessing

    import joblib.externals.loky  # noqa: F401 - the tracer looks for its files

    from parvane._ext import parallel, tools

    signal.signal(signal.SIGINT, signal.default_int_handler)
    tools.set_constants({"DATES": ["20240101", "20240102"], "DUMP_TIME_INTERVAL": 600})

    def run():
        return parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 2)

    interrupted = 0
    while True:
        sys.settrace(interrupting_at(interrupted * stride, where))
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

    pool_start_interrupts.main(int(sys.argv[1]), sys.argv[2])
