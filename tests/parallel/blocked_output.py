"""A run whose standard output blocks: a pipe its reader leaves full for a while.

    python -u blocked_output.py N_JOBS

Fills its standard output (a pipe) until a write would block, says "run" on standard error, runs three dates
with N_JOBS jobs (each progress line then waits for the reader), and prints "rows R" once the run has returned.
"""
import os
import sys


def main(n_jobs):
    from parvane._ext import parallel, tools

    from pool_start_interrupts import day

    tools.set_constants({"DATES": ["20240101", "20240102", "20240103"], "DUMP_TIME_INTERVAL": 600})
    os.set_blocking(1, False)
    try:
        while True:
            os.write(1, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(1, True)
    print("run", file=sys.stderr, flush=True)
    table = parallel.prepare_full_features_df(None, day, {}, {}, {}, {}, n_jobs)[0]
    print("rows", len(table), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]))
