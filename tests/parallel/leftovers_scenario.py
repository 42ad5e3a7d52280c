"""Dataset runs for the leftovers tests, run inside a private mount namespace (private_mounts.py).

    python leftovers_scenario.py WHAT [ARG]

WHAT:
- "run N": one run (the stand-in stages, two dates) with N workers; prints {"rows", "tag"} as JSON.
- "planted-links": user nobody first puts links at the names of this process's record (and at the name of
  its older draft), all pointing at /tmp/victim; then a two-worker run; prints {"rows", "tag", "links"}.
- "forkserver": the session starts a forkserver process, a forkserver child makes a dataset run with N=ARG
  workers and ends, then the session runs again and starts one more forkserver process; prints what the
  session's multiprocessing folder and forkserver look like then.
- "os.fork": two runs with two workers (the second keeps the first's workers), a multiprocessing child,
  then a child of a plain fork that ends through the interpreter's exit; prints the entries of /dev/shm and
  /tmp before and after the child's end.
- "gated DIR": a two-worker run whose tasks wait until the file DIR/go exists (they write DIR/<date> once
  they wait); prints {"tag", "pid"} before the run and {"rows", "tag", "pid"} after it.
- "killed-as-worker-starts K": a two-worker run whose process group (this process's, its helpers' and the
  resource trackers') is killed at once as the pool's K-th worker process has started, before the first task
  is sent (K = 0: as the pool, its executor made, is about to start its workers).
"""
import json
import multiprocessing
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import exiting_run  # noqa: E402

NOBODY = 65534


def own_tag():
    from parvane import _ext

    return _ext._parallel_owner(os.getpid())[0]


def as_nobody(step):
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            step()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)


def gated_date(date, *rest):
    gate = os.environ["LEFTOVERS_GATE"]
    with open(os.path.join(gate, date), "w") as f:
        f.write(str(os.getpid()))
    while not os.path.exists(os.path.join(gate, "go")):
        time.sleep(0.05)
    from parvane._ext import parallel

    return parallel.prepare_daily_full_features_df(date, *rest)


def forkserver_child(n_jobs, queue):
    queue.put(run(n_jobs))


def run(n_jobs, function=None):
    from parvane._ext import parallel, tools

    tools.set_constants(dict(exiting_run.SETTINGS))
    exiting_run.workers.install_fake_stages()
    p = exiting_run.PARAMS
    full = parallel.prepare_full_features_df(
        exiting_run.workers.initializer(exiting_run.SETTINGS, fake_stages=True),
        function or parallel.prepare_daily_full_features_df, p["data"], p["feature"], p["return"], p["sampler"],
        n_jobs)[0]
    return len(full)


def entries():
    return sorted(os.path.join(folder, name) for folder in ("/dev/shm", "/tmp") for name in os.listdir(folder))


def main(what, arg=None):
    out = {"tag": own_tag(), "pid": os.getpid()}
    if what == "run":
        out["rows"] = run(int(arg))
    elif what == "planted-links":
        names = [f"/dev/shm/parvane-run-{out['tag']}", f"/dev/shm/parvane-run-{out['tag']}.new"]
        as_nobody(lambda: [os.symlink("/tmp/victim", name) for name in names])
        out["rows"] = run(2)
        out["links"] = {name: os.readlink(name) if os.path.islink(name) else None for name in names}
    elif what == "forkserver":
        from multiprocessing import util

        context = multiprocessing.get_context("forkserver")
        first = context.Process(target=time.sleep, args=(0,))
        first.start()
        first.join()
        folder = util.get_temp_dir()
        queue = context.Queue()
        child = context.Process(target=forkserver_child, args=(int(arg), queue))
        child.start()
        out["child_rows"] = queue.get(timeout=120)
        child.join(60)
        out["child_exitcode"] = child.exitcode
        out["rows"] = run(int(arg))
        out["folder_kept"] = os.path.isdir(folder)
        out["folder"] = sorted(os.listdir(folder)) if out["folder_kept"] else None
        last = context.Process(target=time.sleep, args=(0,))
        last.start()
        last.join(60)
        out["last_exitcode"] = last.exitcode
    elif what == "os.fork":
        run(2)
        out["rows"] = run(2)
        context = multiprocessing.get_context("fork")
        child = context.Process(target=time.sleep, args=(0,))
        child.start()
        child.join()
        out["before"] = entries()
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        out["child_exitcode"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        time.sleep(0.5)
        out["after"] = entries()
    elif what == "killed-as-worker-starts":
        from joblib.externals.loky.backend.process import LokyProcess

        started, real_start = [], LokyProcess.start

        def start(process):
            # the pool's workers only: the shared-state service starts the same way
            worker = getattr(getattr(process, "_target", None), "__name__", "") == "_process_worker"
            real_start(process)
            if worker:
                started.append(process.pid)
                if len(started) == int(arg):
                    os.killpg(0, signal.SIGKILL)

        LokyProcess.start = start
        if int(arg) == 0:
            from joblib.externals.loky.process_executor import ProcessPoolExecutor

            def adjust(executor):
                os.killpg(0, signal.SIGKILL)

            ProcessPoolExecutor._adjust_process_count = adjust
        run(2)
    elif what == "gated":
        os.environ["LEFTOVERS_GATE"] = arg
        print(json.dumps(out), flush=True)
        out["rows"] = run(2, gated_date)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that the workers find its functions
    import leftovers_scenario

    leftovers_scenario.main(*sys.argv[1:])
