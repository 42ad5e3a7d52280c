"""A dataset run interrupted during its own end, in a process of its own.

    python interrupted_end.py progress
    python interrupted_end.py shutdown INT|TERM TRIALS
    python interrupted_end.py finalize

"progress": a run of four dates with two workers whose progress thread outlives its last line, so that the
run's end waits for it; the process sends itself SIGINT while the run's end waits. The interrupt is caught;
the program prints what it caught, then a failing run, and the shared-state services running after each.

"shutdown": TRIALS failing runs of one job; each time the failing run shuts its shared-state service down, the
process sends itself the signal (SIGINT, or SIGTERM with SIGINT ignored and SIGTERM raising KeyboardInterrupt,
as a program under nohup that stops on SIGTERM). For each trial but the last the program prints what it
caught and the services still running; the last trial's interrupt is not caught and ends the program.

"finalize": runs of one job and of two that complete, each sending the process SIGINT as it gives back the first,
second or third of the run's shared objects (its dictionary, lock and event) to the service; the program prints
whether each run was interrupted.
"""
import multiprocessing
import os
import signal
import sys
import threading
import time

DATES = ["20240101", "20240102", "20240103", "20240104"]


class Broken(Exception):
    pass


def day(date, *rest):
    import pandas as pd

    from parvane._ext import parallel

    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    table = pd.DataFrame({"x": [1.0]}, index=pd.MultiIndex.from_tuples([(int(date), "A")], names=["ts", "symbol"]))
    return table, table.iloc[:0], None, {date: {}}


def failing_day(date, *rest):
    raise Broken(date)


def run(function, n_jobs):
    from parvane._ext import parallel

    return parallel.prepare_full_features_df(None, function, {}, {}, {}, {}, n_jobs)


def services():
    return [p.name for p in multiprocessing.active_children() if "Manager" in p.name]


def shown(error):
    context = error.__context__
    return f"{type(error).__name__} context {type(context).__name__ if context else None}"


def progress():
    from parvane._ext import parallel

    real_progress = parallel.update_progress_bar

    def update_progress_bar(task_runs, event):
        real_progress(task_runs, event)
        time.sleep(30)  # outlives the run's first wait for it: the run's end then stops it

    real_join = threading.Thread.join
    waits = []

    def join(self, timeout=None):
        if threading.current_thread() is threading.main_thread() and "update_progress_bar" in self.name:
            waits.append(timeout)
            if len(waits) == 2:
                os.kill(os.getpid(), signal.SIGINT)  # the Ctrl-C comes while the run's end waits for the thread
        return real_join(self, timeout)

    parallel.update_progress_bar = update_progress_bar
    threading.Thread.join = join
    try:
        run(day, 2)
        print("not interrupted", flush=True)
    except KeyboardInterrupt as e:
        print("caught", shown(e), flush=True)
    finally:
        parallel.update_progress_bar = real_progress
        threading.Thread.join = real_join
    print("waits", len(waits), "services", len(services()), flush=True)
    try:
        run(failing_day, 1)
    except Broken:
        print("failed", flush=True)
    print("services", services(), flush=True)


def shutdown(name, trials):
    from multiprocessing.managers import SyncManager

    sig = getattr(signal, "SIG" + name)
    real_finalize = SyncManager._finalize_manager
    stops = []

    def finalize(*args, **kwargs):
        stops.append(1)
        os.kill(os.getpid(), sig)  # the stop comes as the failing run ends its service
        return real_finalize(*args, **kwargs)

    # the manager's finalizer is taken at the service's start
    SyncManager._finalize_manager = staticmethod(finalize)
    for trial in range(trials):
        if trial == trials - 1:
            print("last", flush=True)
            run(failing_day, 1)
        try:
            run(failing_day, 1)
            print("not interrupted", flush=True)
        except KeyboardInterrupt as e:
            print("caught", shown(e), "services", services(), "stops", len(stops), flush=True)
        except Broken:
            print("only the run's error", flush=True)


def finalize():
    from multiprocessing import managers

    real_decref = managers.BaseProxy._decref
    for n_jobs in (1, 2):
        for nth in (1, 2, 3):
            drops = []

            def decref(*args, **kwargs):
                if threading.current_thread() is threading.main_thread():
                    drops.append(1)
                    if len(drops) == nth:
                        os.kill(os.getpid(), signal.SIGINT)  # the Ctrl-C comes as the nth object goes
                return real_decref(*args, **kwargs)

            # a proxy takes its finalizer as it is made
            managers.BaseProxy._decref = staticmethod(decref)
            try:
                run(day, n_jobs)
                print("not interrupted", n_jobs, nth, flush=True)
            except KeyboardInterrupt as e:
                print("caught", n_jobs, nth, shown(e), flush=True)
            finally:
                managers.BaseProxy._decref = staticmethod(real_decref)


def main():
    from parvane._ext import tools

    if sys.argv[1] == "shutdown" and sys.argv[2] == "TERM":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.default_int_handler)
    else:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    tools.set_constants({"DATES": DATES, "DUMP_TIME_INTERVAL": 600})
    if sys.argv[1] == "progress":
        progress()
    elif sys.argv[1] == "finalize":
        finalize()
    else:
        shutdown(sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that the workers find the
    # per-date functions
    import interrupted_end

    interrupted_end.main()
