"""The dataset run's fixed cost: what `prepare_full_features_df` costs beyond
its dates' own work, and the shared-state service's start behind it.

1. Service start (start, one dictionary, lock and event, shut down): a fork of
   this process (`multiprocessing.Manager()`, the start the project once had),
   the loky start (fork and exec of a fresh interpreter) with a first step that
   imports `parvane._ext` (the start the run had before), and with the
   standard-library first step the run has now; then the cost a run pays on the
   service kept for the session: one dictionary, lock and event.
2. Runs of the sample data with the real stages (the small profile, three
   dates): with one job (the tasks run in this process) and with two workers,
   a first run and then repeats in the same session. Fixed cost = wall time -
   the dates' own work (one job: the sum of the dates' task totals; two
   workers: the busier worker's sum). Targets: a one-job run's fixed cost at
   most 0.5 s after the first run; a two-worker run within 10 % of the same
   run with a fork-started service (its wall time with the kept service's
   per-run cost replaced by the fork start's).

Run: PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_run_start.py
"""

import contextlib
import functools
import io
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "parallel"))

from parvane._ext import parallel, tools  # noqa: E402

REPEATS = 5


def service_cycle(start):
    t0 = time.perf_counter()
    manager = start()
    manager.dict(), manager.Lock(), manager.Event()
    manager.shutdown()
    return time.perf_counter() - t0


def fork_start():
    import multiprocessing

    return multiprocessing.get_context("fork").Manager()


def loky_start(first_step):
    import multiprocessing.managers

    from joblib.externals.loky.backend.context import get_context

    manager = multiprocessing.managers.SyncManager(ctx=get_context("loky"))
    manager.start(first_step)
    return manager


def median_of(fn, n=REPEATS):
    return statistics.median(fn() for _ in range(n))


def service_figures():
    import warnings

    import parvane._ext as ext

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a fork of a threaded process warns; this one is the figure
        fork = median_of(lambda: service_cycle(fork_start))
    module = median_of(lambda: service_cycle(
        lambda: loky_start(functools.partial(ext._parallel_run_helper, os.getpid(), None))), 3)
    stdlib = median_of(lambda: service_cycle(lambda: loky_start(functools.partial(exec, "import os, threading"))))
    kept = loky_start(functools.partial(exec, "import os"))

    def per_run():
        t0 = time.perf_counter()
        d, lock, event = kept.dict(), kept.Lock(), kept.Event()
        del d, lock, event
        return time.perf_counter() - t0

    kept_cost = median_of(per_run, 20)
    kept.shutdown()
    print("1. Service start (median, start + dict/Lock/Event + shutdown)")
    print(f"   fork of this process           {fork * 1e3:8.1f} ms")
    print(f"   loky start, imports the module {module * 1e3:8.1f} ms")
    print(f"   loky start, standard library   {stdlib * 1e3:8.1f} ms")
    print(f"   kept service, per run          {kept_cost * 1e3:8.1f} ms")
    return fork, kept_cost


def sample_run(out_dir):
    from support import workers
    from support.sample import small_data
    from test_driver import FEATURES, RETURN_PARAMS

    info = small_data(out_dir)
    settings = {"DATES": list(info["dates"]), "DUMP_TIME_INTERVAL": info["dump_interval"]}
    tools.set_constants(settings)
    params = [dict(info["data_params"], look_back_days=0, look_ahead_days=0),
              {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
              dict(RETURN_PARAMS),
              {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
               "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0}]
    init = workers.initializer(settings)

    def run(n_jobs):
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):  # the progress line
            task_runs = parallel.prepare_full_features_df(init, parallel.prepare_daily_full_features_df, *params,
                                                          n_jobs)[4]
        wall = time.perf_counter() - t0
        per_worker = {}
        for date in settings["DATES"]:
            per_worker[task_runs[date]["pid"]] = per_worker.get(task_runs[date]["pid"], 0.0) + task_runs[date]["total"]
        return wall, max(per_worker.values())

    return run


def main():
    fork, kept_cost = service_figures()
    with tempfile.TemporaryDirectory() as out:
        run = sample_run(out)
        print("2. Runs of the sample data (3 dates): wall, the dates' own work, fixed cost")
        for n_jobs in (1, 2):
            first = run(n_jobs)
            later = [run(n_jobs) for _ in range(REPEATS)]
            wall = statistics.median(w for w, _ in later)
            work = statistics.median(d for _, d in later)
            fixed = statistics.median(w - d for w, d in later)
            print(f"   n_jobs={n_jobs} first run   wall {first[0]:6.2f} s  work {first[1]:6.2f} s  "
                  f"fixed {first[0] - first[1]:6.2f} s")
            print(f"   n_jobs={n_jobs} later runs  wall {wall:6.2f} s  work {work:6.2f} s  fixed {fixed:6.2f} s"
                  + ("   (target: fixed <= 0.50 s)" if n_jobs == 1 else ""))
            if n_jobs == 2:
                forked = wall - kept_cost + fork
                print(f"   with a fork-started service instead: wall {forked:6.2f} s, this run "
                      f"{100 * (wall / forked - 1):+.1f} % (target: within 10 %)")


if __name__ == "__main__":
    main()
