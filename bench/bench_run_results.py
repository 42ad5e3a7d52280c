"""The way a date's result comes back from a pool worker: a dataset run of four dates with two workers whose
per-date function returns a table of SIZE MB (float columns on a (ts, symbol) index), after a first run that
starts the workers. Prints the median wall time of the later runs and this process's peak resident memory.
Compare builds by alternating them (A B A B ...):

    for i in 1 2 3; do for pkg in /path/to/previous/pkg build/dev/pkg; do
        PYTHONPATH=$pkg .venv/bin/python bench/bench_run_results.py 200; done; done

Run: PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_run_results.py [SIZE_MB] [REPEATS]
"""
import os
import resource
import statistics
import sys
import time

COLUMNS = 8


def day(date, *rest):
    import numpy as np
    import pandas as pd

    from parvane._ext import parallel

    rows = max(1, int(os.environ["BENCH_RESULT_MB"]) * (1 << 20) // (8 * COLUMNS))  # 0: one row, a short message
    task_runs, lock, event = rest[-3:]
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    index = pd.MultiIndex.from_arrays([np.full(rows, int(date)), np.arange(rows)], names=["ts", "symbol"])
    table = pd.DataFrame(np.random.default_rng(0).random((rows, COLUMNS)), index=index)
    return table, table.iloc[:0], None, {date: {}}


def main(size_mb, repeats):
    import contextlib
    import io

    from parvane._ext import parallel, tools

    os.environ["BENCH_RESULT_MB"] = str(size_mb)
    tools.set_constants({"DATES": ["20240101", "20240102", "20240103", "20240104"], "DUMP_TIME_INTERVAL": 600})

    def run():
        began = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, 2)
        return time.perf_counter() - began

    run()  # the workers start
    walls = [run() for _ in range(repeats)]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{size_mb} MB a date, 4 dates, 2 workers: run {statistics.median(walls):.3f} s (median of {repeats}), "
          f"peak resident memory of the caller {peak:.0f} MiB")


if __name__ == "__main__":
    # imported under its own name, so that the workers find the per-date function
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_run_results

    bench_run_results.main(int(sys.argv[1]) if len(sys.argv) > 1 else 100,
                           int(sys.argv[2]) if len(sys.argv) > 2 else 5)
