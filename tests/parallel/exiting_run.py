"""A dataset run in a process that then exits, for the tests of how the kept workers end.

    python exiting_run.py HOW BEFORE GATE

runs a small pipeline (the stand-in stages, two dates, two workers). HOW:

- "fork", "spawn" or "forkserver": the run goes in a `multiprocessing` child of that start method,
  which sends its table's row count back and then exits; the program prints, as JSON, the rows and how
  long the child took to exit once it had sent them (None when it had not within two minutes).
- "os.fork": the same in a child of a plain fork, which ends through the interpreter's own exit.
- "daemon": the run goes in a daemon thread, whose tasks write their worker's pid into the folder GATE
  and then wait there for ten minutes; the program returns once every task waits. Its exit abandons the
  run, and must not wait for its tasks.

With BEFORE "1", the program itself runs the pipeline first (so the child of a fork inherits the
program's kept workers and service, and the exit hooks are in place before the daemon's run).
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support import workers  # noqa: E402

SETTINGS = {"DATES": ["20240101", "20240102"], "DUMP_TIME_INTERVAL": 600}
PARAMS = {
    "data": {"data_dir": "unused", "look_back_days": 1},
    "feature": {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False},
    "return": {"horizons": [60, 600]},
    "sampler": {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                "is_move_shared": False, "trigger_mode": "any", "min_time": 1800, "min_move": 30.0},
}


def run(function=None):
    from parvane._ext import parallel, tools

    tools.set_constants(dict(SETTINGS))
    workers.install_fake_stages()
    full = parallel.prepare_full_features_df(
        workers.initializer(SETTINGS, fake_stages=True), function or parallel.prepare_daily_full_features_df,
        PARAMS["data"], PARAMS["feature"], PARAMS["return"], PARAMS["sampler"], 2)[0]
    return len(full)


def child(queue):
    queue.put(run())


def waiting_date(date, *rest):
    with open(os.path.join(GATE, date), "w") as f:
        f.write(str(os.getpid()))
    time.sleep(600)


def main(how, before):
    import multiprocessing

    out = {"before": run() if before else None}
    if how == "daemon":
        threading.Thread(target=run, args=(waiting_date,), daemon=True).start()
        while len(os.listdir(GATE)) < len(SETTINGS["DATES"]):
            time.sleep(0.05)
    elif how == "os.fork":
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            os.write(write, str(run()).encode())
            os.close(write)
            sys.exit(0)
        os.close(write)
        with os.fdopen(read) as f:
            out["rows"] = int(f.read())
        sent = time.monotonic()
        out["exit_seconds"] = out["exitcode"] = None
        while time.monotonic() - sent < 120:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                out["exit_seconds"] = time.monotonic() - sent
                out["exitcode"] = os.waitstatus_to_exitcode(status)
                break
            time.sleep(0.05)
    else:
        context = multiprocessing.get_context(how)
        queue = context.Queue()
        process = context.Process(target=child, args=(queue,))
        process.start()
        out["rows"] = queue.get(timeout=120)
        sent = time.monotonic()
        process.join(120)
        out["exit_seconds"] = None if process.exitcode is None else time.monotonic() - sent
        out["exitcode"] = process.exitcode
        if process.exitcode is None:
            process.kill()
    print(json.dumps(out), flush=True)


GATE = sys.argv[3] if len(sys.argv) > 3 else None

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] == "1")
