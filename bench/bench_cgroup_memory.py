"""The dataset run's memory check against what runs really take: for each shape of data and each way of
running (one job, the dates in the caller; a pool, the workers reading and the caller joining), the estimate
the check holds against the room, the run's measured peak, and their ratio (target: from 1.0 to 1.15).

Each run is a fresh process inside a private memory control group (made under this process's own; the
benchmark stops where none can be made), so the group holds the caller, its shared-state service and its
workers. The estimate is found at the run's door, before any worker starts: the least room (the group's
limit less its working set) that the check lets through, by bisection to 1 MiB. The peak is the group's
anonymous and shared memory (memory.stat: total_rss + total_shmem on cgroup v1, anon + shmem on v2, the
memory the out-of-memory killer cannot reclaim; the table memory files and the pool folder on /dev/shm are
shared memory), sampled every few milliseconds by this process over the run, less what the group held before
it (the run's shared-state service, started by the run, is the run's). A figure the check does not give
(another build's check) is printed as "-".

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_cgroup_memory.py [--shapes NAME ...] [--jobs 1 2]
        [--baseline PKG] [--tight [--tight-only] [--repeat N] [--over MiB ...] [--rooms MiB ...]]

With --tight each shape is run again, --repeat times, with just the room its estimate asks for (the group's
limit set to what it holds at the door plus the least room the check admits, and --over MiB more), each in a
fresh process (as a first run is: the estimate's search leaves the run's service running in its process, room a
first run does not have); first a run with 8 and with 4 MiB less room, which the check must refuse. Each run's
end is printed (a run the check admits must complete: no process killed out of memory), then the count. With
--rooms the runs are given those rooms instead, set once the run has passed its door (which would refuse them):
where does a run meet the out-of-memory killer? --tight-only skips the peak runs.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from bench_date_memory import FEATURES, SAMPLER_PARAMS, profile_data  # noqa: E402
from common import RETURN_PARAMS, bench_data  # noqa: E402
from support.cgroups import private_memory_group  # noqa: E402

CHILD = r'''
import contextlib, gc, io, json, os, sys
job = json.loads(sys.argv[1])
g, v2 = job["group"], job["v2"]
sys.path.insert(0, job["tests"])

def read(name):
    with open(os.path.join(g, name)) as fh:
        return fh.read()

def held():
    stat = dict(line.split() for line in read("memory.stat").splitlines())
    return sum(int(stat[k]) for k in (("anon", "shmem") if v2 else ("total_rss", "total_shmem")))

def working():
    # what the group holds as the check counts it: the usage less the file cache of both lists (which the raw
    # files read by earlier runs in this group leave); shared memory is held
    usage = int(read("memory.current" if v2 else "memory.usage_in_bytes"))
    stat = dict(line.split() for line in read("memory.stat").splitlines())
    p = "" if v2 else "total_"
    cache = min(int(stat[p + "active_file"]) + int(stat[p + "inactive_file"]),
                int(stat["file" if v2 else "total_cache"]) - int(stat[p + "shmem"]))
    return usage - cache

def set_room(room):
    # the room as the check counts it: the limit less the working set
    with open(os.path.join(g, "memory.max" if v2 else "memory.limit_in_bytes"), "w") as fh:
        fh.write(("max" if v2 else "-1") if room is None else str(working() + room))

import joblib
from parvane._ext import parallel, tools
from support import workers
settings = {"DATES": job["run_dates"], "DUMP_TIME_INTERVAL": job["interval"]}
tools.set_constants(settings)
n_jobs = job["n_jobs"]
args = (workers.initializer(settings) if n_jobs > 1 else None, parallel.prepare_daily_full_features_df,
        job["data_params"], job["feature_params"], job["return_params"], job["sampler_params"], n_jobs)

class Passed(Exception):
    pass

def no_workers(*a, **k):
    raise Passed

def admitted(room):
    set_room(room)
    try:
        parallel.prepare_full_features_df(*args)
    except MemoryError:
        return False
    except Passed:
        return True
    finally:
        set_room(None)
    raise RuntimeError("the run passed its door without starting its dates")

gc.collect()
door = held()  # the run's own service and everything else it starts are the run's
real = joblib.Parallel
limit = estimate = None
if job.get("room") is not None:
    # a fresh process with a room of its own (not found by bisection here, whose door calls leave the run's
    # service running, so that a run after them would find it started): the limit is this process's working
    # set and the room, set now, for the check to weigh ("checked"), or once the run has passed its door, as
    # its pool is made, for a room the check is not asked about
    limit = working() + job["room"]
    if job["checked"]:
        set_room(job["room"])
    else:
        def limited(*a, **k):
            with open(os.path.join(g, "memory.max" if v2 else "memory.limit_in_bytes"), "w") as fh:
                fh.write(str(limit))
            return real(*a, **k)
        joblib.Parallel = limited
else:
    joblib.Parallel = no_workers
    lo, hi = 1 << 20, 64 << 30
    if admitted(lo) or not admitted(hi):
        estimate = None  # no check, or one that refuses every room
    else:
        while hi - lo > (1 << 20):
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if admitted(mid) else (mid, hi)
        estimate = hi
    joblib.Parallel = real
    if job.get("estimate_only"):
        print(json.dumps({"door": door, "estimate": estimate, "limit": None}), flush=True)
        sys.exit(0)
print(json.dumps({"door": door, "estimate": estimate, "limit": limit}), flush=True)
try:
    with contextlib.redirect_stdout(io.StringIO()):
        full, hqe, *_ = parallel.prepare_full_features_df(*args)
except MemoryError as e:
    if job.get("room") is None or not job["checked"]:
        raise
    print(json.dumps({"refused": str(e)}), flush=True)
    sys.exit(0)
result = sum(int(t.memory_usage(index=True, deep=True).sum()) for t in (full, hqe))
print(json.dumps({"result": result, "rows": len(full)}), flush=True)
'''


def held(group):
    with open(os.path.join(group.path, "memory.stat")) as fh:
        stat = dict(line.split() for line in fh.read().splitlines())
    return sum(int(stat[k]) for k in (("anon", "shmem") if group.v2 else ("total_rss", "total_shmem")))


def oom_kills(group):
    """The group's count of processes the out-of-memory killer ended."""
    try:
        with open(os.path.join(group.path, "memory.events" if group.v2 else "memory.oom_control")) as fh:
            rows = dict(line.split()[:2] for line in fh if line.strip())
        return int(rows.get("oom_kill", 0))
    except (OSError, ValueError):
        return 0


def measure(pkg, group, job):
    group.set_limit(None)
    # nothing of an earlier run is left in the group (its service ends a moment after its owner), or the room a
    # run is given would count it
    gone = time.monotonic() + 60
    while group.pids() and time.monotonic() < gone:
        time.sleep(0.05)
    # nor the file pages its runs read: charged to the group and dropped by the kernel as it needs room (the check
    # counts them as room), they are dropped first, so that every run starts from the same group
    try:
        with open(os.path.join(group.path, "memory.reclaim" if group.v2 else "memory.force_empty"), "w") as fh:
            fh.write(str(1 << 40) if group.v2 else "0")
    except OSError:
        pass
    kills = oom_kills(group)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(pkg)] +
                                                        [p for p in sys.path if "pkg" not in p]))
    spec = json.dumps(dict(job, group=group.path, v2=group.v2, tests=os.path.join(HERE, "..", "tests")))
    child = subprocess.Popen([sys.executable, "-c", CHILD, spec], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env, preexec_fn=group.enter)
    peak, running, each = [0], [True], {}

    def sample():
        n = 0
        while running[0]:
            try:
                peak[0] = max(peak[0], held(group))
            except OSError:
                pass
            n += 1
            if n % 4 == 0:  # each process's own, less often: smaps_rollup walks its mappings
                for pid in group.pids():
                    each[pid] = max(each.get(pid, 0), process_held(pid))
            time.sleep(0.003)

    door = json.loads(child.stdout.readline() or "null")
    peak[0] = 0
    sampler = threading.Thread(target=sample)
    sampler.start()
    rest, err = child.communicate()
    running[0] = False
    sampler.join()
    if job.get("room") is not None:
        # a process the out-of-memory killer ended: the run's process itself (-9), or a worker (the run's error)
        last = json.loads(rest.strip().splitlines()[-1]) if child.returncode == 0 and rest.strip() else {}
        return {"code": child.returncode, "error": err.strip().splitlines()[-1] if child.returncode and err.strip()
                else "", "limit": door and door["limit"], "refused": last.get("refused"),
                "peak": peak[0] - (door["door"] if door else 0), "kills": oom_kills(group) - kills}
    if child.returncode or door is None:
        raise RuntimeError(err[-3000:])
    if job.get("estimate_only"):
        return door
    out = json.loads(rest.strip().splitlines()[-1])
    return dict(out, estimate=door["estimate"], peak=peak[0] - door["door"],
                each=sorted((v for k, v in each.items() if k != child.pid), reverse=True),
                caller=each.get(child.pid, 0))


def process_held(pid):
    """A process's proportional share of anonymous and shared memory (0 once it has ended)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as fh:
            rows = dict(line.split()[:2] for line in fh if line.startswith(("Pss_Anon:", "Pss_Shmem:")))
    except (OSError, ValueError):
        return 0
    return sum(int(v) for v in rows.values()) * 1024


def shapes():
    """Name -> (title, job): the data, families, days and sampling of each shape."""
    every_bar = dict(SAMPLER_PARAMS, min_time=10, min_move=0.0)
    two = {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False}
    out = {}

    def date_shape(name, title, n, back, ahead, sampler, n_dates=4, days=8, interval=10):
        def job():
            info = profile_data(n, days, interval)
            # horizons whose sub-horizons fall on the bars
            returns = RETURN_PARAMS if interval == 10 else dict(RETURN_PARAMS, pred_horizons=[6 * interval,
                                                                                             12 * interval])
            return dict(run_dates=info["dates"][back:back + n_dates], interval=interval,
                        data_params=dict(info["data_params"], look_back_days=back, look_ahead_days=ahead),
                        feature_params=two, return_params=returns, sampler_params=sampler)
        out[name] = (title, job)

    date_shape("s10", "10 symbols, two feeds, 4 family entries, 1+1 days, a sample each 5 min", 10, 1, 1,
               SAMPLER_PARAMS)
    date_shape("s10bar", "10 symbols, two feeds, 4 family entries, 1+1 days, every bar sampled", 10, 1, 1,
               every_bar)
    date_shape("s10d1", "10 symbols, two feeds, 4 family entries, 1+1 days, a sample each 5 min", 10, 1, 1,
               SAMPLER_PARAMS, n_dates=1)
    date_shape("s8", "8 symbols, two feeds, 4 family entries, 1+1 days, a sample each 5 min", 8, 1, 1,
               SAMPLER_PARAMS, days=30)
    date_shape("s8b", "8 symbols, two feeds, 4 family entries, 1+0 days, a sample each 5 min", 8, 1, 0,
               SAMPLER_PARAMS, days=30)
    date_shape("s8bar", "8 symbols, two feeds, 4 family entries, 1+1 days, every bar sampled", 8, 1, 1,
               every_bar, days=30)
    date_shape("s8m", "8 symbols, two feeds, 4 family entries, 1+1 days, one-minute bars, a sample each 5 min",
               8, 1, 1, SAMPLER_PARAMS, days=30, interval=60)
    date_shape("s8d28", "8 symbols, two feeds, 4 family entries, 1+1 days, a sample each 5 min", 8, 1, 1,
               SAMPLER_PARAMS, n_dates=28, days=30)
    date_shape("s20", "20 symbols, two feeds, 4 family entries, 2+0 days, a sample each 5 min", 20, 2, 0,
               SAMPLER_PARAMS)

    def demo_shape(name, title, every):
        def job():
            # the data first: the sample generator registers its module for its worker processes, which the
            # quickstart's own import of it would otherwise take
            info = bench_data("demo")
            sys.path.insert(0, os.path.join(HERE, "..", "examples"))
            import quickstart

            return dict(run_dates=info["dates"][1:4], interval=10,
                        data_params=dict(info["data_params"], look_back_days=1),
                        feature_params=quickstart.FEATURE_PARAMS if every else two,
                        return_params=quickstart.RETURN_PARAMS, sampler_params=quickstart.SAMPLER_PARAMS)
        out[name] = (title, job)

    demo_shape("demo", "the demo profile (three feeds), every family, 1+0 days, the quickstart's sampling", True)
    demo_shape("demo4", "the demo profile (three feeds), 4 family entries, 1+0 days, the quickstart's sampling",
               False)
    return out


def main():
    known = shapes()
    ap = argparse.ArgumentParser()
    ap.add_argument("--shapes", nargs="+", default=list(known), choices=list(known))
    ap.add_argument("--jobs", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--baseline", default=None)
    ap.add_argument("--tight", action="store_true",
                    help="also run each shape with just the room its estimate asks for: does it complete?")
    ap.add_argument("--repeat", type=int, default=1, help="the runs with just that room, each counted")
    ap.add_argument("--over", type=float, nargs="+", default=[0.0],
                    help="MiB of room given past the least the check admits, each in turn (with --tight)")
    ap.add_argument("--tight-only", action="store_true", help="only the runs with just the room (no peak run)")
    ap.add_argument("--rooms", type=float, nargs="+", default=None,
                    help="with --tight: MiB of room over the door's working set, each in turn, set once the run "
                         "has passed its door (so the check does not refuse them): where does a run meet the "
                         "out-of-memory killer?")
    args = ap.parse_args()
    group = private_memory_group("bench-run-memory")
    if group is None:
        print("no private memory control group can be made here: nothing measured")
        return
    import parvane

    ours = os.path.dirname(os.path.dirname(os.path.abspath(parvane.__file__)))
    builds = [("this build", ours)] + ([("baseline", args.baseline)] if args.baseline else [])
    mib = 2 ** 20
    try:
        for name in args.shapes:
            title, make = known[name]
            job = make()
            print(f"{name}: {title}, {len(job['run_dates'])} dates")
            for n_jobs in args.jobs:
                for label, pkg in builds:
                    if not args.tight_only:
                        got = measure(pkg, group, dict(job, n_jobs=n_jobs))
                        est = got["estimate"]
                        print(f"  n_jobs = {n_jobs}, {label}: estimate "
                              f"{'-' if est is None else f'{est / mib:.0f} MiB'}, peak {got['peak'] / mib:.0f} MiB, "
                              f"ratio {'-' if est is None else f'{est / got["peak"]:.2f}'}"
                              f"; joined tables {got['result'] / mib:.0f} MiB ({got['rows']} rows); each "
                              f"process's peak (whole, not over the door): caller {got['caller'] / mib:.0f} MiB, "
                              f"others {', '.join(f'{b / mib:.0f}' for b in got['each'])} MiB", flush=True)
                    if not args.tight:
                        continue
                    est = measure(pkg, group, dict(job, n_jobs=n_jobs, estimate_only=True))["estimate"]
                    if est is None:
                        print(f"    n_jobs = {n_jobs}, {label}: no estimate, nothing to run with its room")
                        continue
                    if args.rooms is None:
                        # the band: refused below the estimate, admitted at it (each in a fresh process, whose
                        # working set at the door may differ by a few MiB from the one the limit was set by)
                        for less in (8, 4):
                            below = measure(pkg, group, dict(job, n_jobs=n_jobs, room=est - less * mib,
                                                             checked=True))
                            print(f"    n_jobs = {n_jobs}, {label}: estimate {est / mib:.0f} MiB; with {less} MiB "
                                  f"less room (limit {below['limit'] / mib:.0f} MiB) the run is " +
                                  ("refused" if below["refused"] else "admitted"), flush=True)
                    rooms = ([(est + int(o * mib), True, f"+ {o:g} MiB") for o in args.over] if args.rooms is None
                             else [(int(r * mib), False, f"a room of {r:g} MiB (unchecked)") for r in args.rooms])
                    for room, checked, what in rooms:
                        done = killed = refused = 0
                        for _ in range(args.repeat):
                            got = measure(pkg, group, dict(job, n_jobs=n_jobs, room=room, checked=checked))
                            done += got["code"] == 0 and not got["refused"]
                            killed += got["kills"] > 0
                            refused += bool(got["refused"])
                            print(f"    n_jobs = {n_jobs}, {label}, {what} (estimate {est / mib:.0f} MiB, limit "
                                  f"{got['limit'] / mib:.0f} MiB): peak {got['peak'] / mib:.0f} MiB, " + (
                                      "refused" if got["refused"] else "completes" if got["code"] == 0 else
                                      f"ends with code {got['code']}"
                                      f"{' (out-of-memory kill)' if got['kills'] else ''}: {got['error'][:300]}"),
                                  flush=True)
                        print(f"    n_jobs = {n_jobs}, {label}, {what}: {done} of {args.repeat} complete, "
                              f"{killed} with a process killed out of memory"
                              f"{f', {refused} refused' if refused else ''}", flush=True)
    finally:
        group.remove()


if __name__ == "__main__":
    main()
