"""A date in the memory it reads: the features map's and the whole date's memory beside the decompressed
bytes of the bar files read, and the kernel's share of a warm date's time.

Data: the bench profile's dates with a trade feed (Binance LinearSwap) and one reference feed (Okex Spot),
20 and 80 symbols (the profile's universe is extended with generated names past its own), one day of
look-back and look-ahead: 3 x 2 x N files. Each measurement runs in a fresh process acting as a dataset
worker (the run's per-date task through the worker's task wrapper, so freed table memory is kept for its
next date as in a pool worker):

- map: the proportional set size (PSS: a page mapped twice counts once) that the features map adds, over
  the decompressed bytes (target <= 1.25);
- a run's warm date: the PSS a process running two consecutive dates of a run holds while its second date's
  features map lives (the map and the day blocks kept for the next date), over the decompressed bytes of that
  date's window (target <= 1.25); measured in the caller of a one-job run, which keeps for its next date what a
  pool worker keeps;
- date: the peak PSS of a whole date (read, features, labels, sample, long table), sampled every few
  milliseconds, over the same bytes (target <= 1.5); with the memory files kept from an earlier date
  (unmapped, so PSS does not see them) counted too;
- time per date, the kernel's share and the minor page faults of the first date and of a warm date (the
  process's second), in three roles, each in fresh processes: a pool worker's task (target: kernel <= 5 %),
  the caller running the date's stage on its own, and the caller running a one-job run's tasks (target: a
  warm date faults at most 50,000 pages at 20 symbols).

With --baseline PKG (the package directory of another build, such as a copy of build/dev/pkg made before a
change) the same is measured for that build, the two builds taking turns within each role and round, and
their best and median times per date (target: no slower) and tables (the features map of the read and the
long table of the whole date) are compared.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_date_memory.py [--symbols 20 80] [--baseline PKG]
        [--rounds 5] [--roles [time caller run]]
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from common import BENCH_DIR, RETURN_PARAMS  # noqa: E402

FEEDS = [("Binance", "LinearSwap", True), ("Okex", "Spot", False)]
FEATURES = {"ohlcv": [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Okex_Spot"]],
            "volume": [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Okex_Spot"]]}
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                  "is_move_shared": False, "trigger_mode": "any", "min_time": 300, "min_move": 20.0}


def profile_data(n_symbols, n_dates=None, dump_interval=10):
    """The raw data directory of `n_symbols` symbols on the two feeds (written once) and its description: the
    bench profile's dates, or `n_dates` days from its first; bars of `dump_interval` seconds."""
    import datetime as dt

    from support.sample import generator

    bench = generator.PROFILES["bench"]
    name, dates = f"date{n_symbols}", list(bench["dates"])
    if n_dates:
        name += f"x{n_dates}"
        first = dt.datetime.strptime(dates[0], "%Y%m%d")
        dates = [(first + dt.timedelta(days=k)).strftime("%Y%m%d") for k in range(n_dates)]
    if dump_interval != 10:
        name += f"i{dump_interval}"
    generator.PROFILES[name] = dict(bench, n_symbols=n_symbols, feeds=list(FEEDS), dates=dates)
    have = len(generator._UNIVERSE)
    generator._UNIVERSE.extend((f"GEN{i:03d}USDT", 1.0 + (i % 17) * 0.37) for i in range(max(0, n_symbols - have)))
    out = os.path.join(BENCH_DIR, name)
    stamp = os.path.join(out, "data_params.json")
    if not os.path.exists(stamp):
        print(f"writing {n_symbols} symbols' raw data into {out} (once)")
        info = generator.make_sample_data(out, profile=name, seed=0, dump_interval=dump_interval)
        with open(stamp, "w") as fh:
            json.dump({"dates": info["dates"], "data_params": info["data_params"]}, fh)
    with open(stamp) as fh:
        return json.load(fh)


def decompressed_bytes(params, date):
    """The bytes of CSV text that the date's reading decompresses."""
    import datetime as dt

    import zstandard

    day = dt.datetime.strptime(date, "%Y%m%d")
    dates = {(day + dt.timedelta(days=k)).strftime("%Y%m%d")
             for k in range(-params["look_back_days"], params["look_ahead_days"] + 1)}
    total = files = 0
    for root, _, names in os.walk(params["data_dir"]):
        if os.path.basename(root) not in dates:
            continue
        for n in names:
            if n.endswith(".csv.zst"):
                with open(os.path.join(root, n), "rb") as fh:
                    total += len(zstandard.ZstdDecompressor().stream_reader(fh, read_across_frames=True).read())
                files += 1
    return total, files


# The measuring process: acts as a worker of a run owned by its parent, reads and runs two dates.
CHILD = r'''
import gc, hashlib, json, os, resource, sys, threading, time
import numpy as np
import pandas as pd
from parvane._ext import _parallel_run_task, data, parallel, tools
from common import table_file_bytes

job = json.loads(sys.argv[1])
tools.set_constants({"DATES": job["dates"], "DUMP_TIME_INTERVAL": 10})
owner = os.getppid()  # a worker of its parent's run: freed table memory is kept for its next date

def usage():
    """The process's memory as PSS counts it (a page mapped twice counts once), except that the table memory
    files' pages are counted once each whether mapped or not: a file kept for the next date is not mapped,
    and a mapped page that nothing has touched yet is not in PSS. A table's own pages (written after it was
    made) are the anonymous pages of its mapping."""
    total, table = 0, False
    with open("/proc/self/smaps") as fh:
        for line in fh:
            head = line.split(None, 1)[0]
            if not head.endswith(":"):
                table = "parvane-table" in line
            elif head == ("Anonymous:" if table else "Pss:"):
                total += int(line.split()[1]) * 1024
    return total + table_file_bytes()

def kept():
    """Bytes of the table memory files that no table maps: kept for the next date, which reuses them."""
    mapped = set()
    with open("/proc/self/maps") as fh:
        for line in fh:
            if "parvane-table" in line and line.split()[1].endswith("p"):  # a table's (private) mapping
                mapped.add(int(line.split()[4]))
    total, seen = 0, set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if "parvane-table" in os.readlink(f"/proc/self/fd/{fd}"):
                st = os.fstat(int(fd))
                if st.st_ino not in mapped and st.st_ino not in seen:
                    seen.add(st.st_ino)
                    total += st.st_blocks * 512
        except OSError:
            pass
    return total

def unmapped():
    """Waits (a few seconds at most) until no table maps its memory: the unmapping of dropped tables runs on a
    background thread, and kept() counts only files that no table maps."""
    end = time.monotonic() + 5
    while time.monotonic() < end:
        with open("/proc/self/maps") as fh:
            if not any("parvane-table" in line and line.split()[1].endswith("p") for line in fh):
                return
        time.sleep(0.01)

class Peak:
    def __init__(self):
        self.peak, self.stop = 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, usage())
            time.sleep(0.005)
    def __enter__(self):
        self.thread.start(); return self
    def __exit__(self, *a):
        self.stop.set(); self.thread.join(); self.peak = max(self.peak, usage())

def digest(tables):
    h = hashlib.sha256()
    for key, t in tables.items():
        a = t.to_numpy()
        h.update(repr((key, str(a.dtype), a.shape, a.flags.f_contiguous, list(t.columns), list(t.index.names),
                       str(t.index.dtype))).encode())
        h.update(pd.util.hash_pandas_object(t.index.to_frame(), index=False).to_numpy().tobytes())
        h.update(np.asfortranarray(a).tobytes())
    return h.hexdigest()[:16]

def whole_date(date):
    return parallel.prepare_daily_full_features_df_impl(
        dict(job["data_params"], date=date), dict(job["feature_params"], date=date),
        dict(job["return_params"], date=date), dict(job["sampler_params"], date=date))

out = {}
dates = job["run_dates"]
if job["mode"] == "held":
    # a run of two dates in this process (one job: its dates run here, keeping for the next date what a pool
    # worker keeps): what the second (warm) date's features map and the day blocks kept for the next date hold
    # together while the map lives
    import contextlib, io
    tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 10})
    class Measured(Exception):
        pass
    gc.collect(); base = usage()
    def read(date, data_params, *rest):
        # each date only reads its features map, as before a date's stages; the run ends once the warm date's
        # map is measured (nothing is joined)
        fm, _ = data.read_data_to_features_map(dict(data_params, date=date))
        if date != dates[0]:
            gc.collect(); out["held"] = usage() - base
            out["held_digest"] = digest(fm)
            raise Measured
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            parallel.prepare_full_features_df(None, read, job["data_params"], job["feature_params"],
                                              job["return_params"], job["sampler_params"], 1)
    except Measured:
        pass
    print(json.dumps(out))
    sys.exit(0)
if job["mode"] == "memory":
    # the map: what the read adds, held
    gc.collect(); base = usage()
    fm, _ = _parallel_run_task((owner, 1), None, data.read_data_to_features_map,
                               (dict(job["data_params"], date=dates[0]),))
    gc.collect(); out["map"] = usage() - base
    out["map_digest"] = digest(fm)
    del fm; gc.collect()
def timed(i, call):
    gc.collect()
    r0 = resource.getrusage(resource.RUSAGE_SELF); t0 = time.perf_counter()
    result = call()
    t1 = time.perf_counter(); r1 = resource.getrusage(resource.RUSAGE_SELF)
    out[f"date{i}"] = dict(peak=0, wall=t1 - t0, user=r1.ru_utime - r0.ru_utime, system=r1.ru_stime - r0.ru_stime,
                           faults=r1.ru_minflt - r0.ru_minflt, rows=len(result[0]))
    return result

if job["mode"] == "run":
    # the caller running a one-job run's tasks itself; each date timed by the per-date function
    import contextlib, io
    tools.set_constants({"DATES": dates, "DUMP_TIME_INTERVAL": 10})
    done = iter(range(len(dates)))
    def task(*args):
        return timed(next(done), lambda: parallel.prepare_daily_full_features_df(*args))
    with contextlib.redirect_stdout(io.StringIO()):
        parallel.prepare_full_features_df(None, task, job["data_params"], job["feature_params"],
                                          job["return_params"], job["sampler_params"], 1)
    print(json.dumps(out))
    sys.exit(0)
for i, date in enumerate(dates):
    if job["mode"] == "caller":  # a stage called on its own, one date after another
        timed(i, lambda: whole_date(date))
        continue
    if job["mode"] == "time":  # a pool worker's task
        timed(i, lambda: _parallel_run_task((owner, 1), None, whole_date, (date,)))
        continue
    # what the process holds before the date, less the files kept for it (the date's tables reuse them)
    gc.collect(); unmapped(); base = usage() - kept()
    r0 = resource.getrusage(resource.RUSAGE_SELF); t0 = time.perf_counter()
    with Peak() as p:  # the peak of what the date adds to what the process holds before it
        result = _parallel_run_task((owner, 1), None, whole_date, (date,))
    peak = p.peak - base
    t1 = time.perf_counter(); r1 = resource.getrusage(resource.RUSAGE_SELF)
    out[f"date{i}"] = dict(peak=peak, wall=t1 - t0, user=r1.ru_utime - r0.ru_utime, system=r1.ru_stime - r0.ru_stime,
                           faults=r1.ru_minflt - r0.ru_minflt, rows=len(result[0]),
                           digest=digest({"full": result[0]}) if len(result[0]) else "")
    del result; gc.collect()
print(json.dumps(out))
'''


def measure(pkg, job, mode):
    path = os.pathsep.join([os.path.abspath(pkg)] + [p for p in sys.path if "pkg" not in p])
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(dict(job, mode=mode))], capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=path))
    if out.returncode:
        raise RuntimeError(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


ROLES = {"time": "worker", "caller": "caller, a stage on its own", "run": "caller, a one-job run"}


def report(label, mem, read_bytes, warm_bytes):
    mib = 2**20
    cold, warm = mem["date0"], mem["date1"]
    print(f"  {label}: features map {mem['map'] / mib:.0f} MiB = {mem['map'] / read_bytes:.2f}x the decompressed "
          f"bytes (target <= 1.25); a run's warm date, its map and the day blocks kept for the next date "
          f"(median) {mem['held'] / mib:.0f} MiB = {mem['held'] / warm_bytes:.2f}x its window's (target <= 1.25); "
          f"whole date's peak {cold['peak'] / mib:.0f} MiB = "
          f"{cold['peak'] / read_bytes:.2f}x for the first date, {warm['peak'] / mib:.0f} MiB = "
          f"{warm['peak'] / read_bytes:.2f}x for the next (target <= 1.5)")


def report_times(label, role, times):
    """Best and median over the turns, of the warm date (the process's second) and the first."""
    import statistics

    warm = [t["date1"] for t in times]
    cold = [t["date0"] for t in times]
    fastest = min(warm, key=lambda t: t["wall"])  # the turn least disturbed by the machine's load
    share = fastest["system"] / max(fastest["user"] + fastest["system"], 1e-9)
    print(f"  {label}, {ROLES[role]}: warm date best {fastest['wall']:.3f} s, median "
          f"{statistics.median(t['wall'] for t in warm):.3f} s (kernel {share:.1%}, "
          f"{statistics.median(t['faults'] for t in warm):.0f} minor faults, median); first date best "
          f"{min(t['wall'] for t in cold):.3f} s, median {statistics.median(t['wall'] for t in cold):.3f} s, "
          f"{statistics.median(t['faults'] for t in cold):.0f} faults")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, nargs="+", default=[20, 80])
    ap.add_argument("--baseline", default=None, help="package directory of a build to compare with")
    ap.add_argument("--rounds", type=int, default=5, help="timed turns of each build and role")
    ap.add_argument("--roles", nargs="*", default=list(ROLES), choices=list(ROLES),
                    help="time: a pool worker's task; caller: the date's stage called on its own; run: a one-job "
                         "run's tasks in the caller")
    args = ap.parse_args()
    import parvane

    ours = os.path.dirname(os.path.dirname(os.path.abspath(parvane.__file__)))
    for n in args.symbols:
        info = profile_data(n)
        dates = info["dates"]
        params = dict(info["data_params"], look_back_days=1, look_ahead_days=1)
        job = dict(dates=dates, run_dates=dates[1:3], data_params=params,
                    feature_params={"features": FEATURES, "selector": {"method": "", "patterns": []},
                                    "is_validating": False},
                    return_params=RETURN_PARAMS, sampler_params=SAMPLER_PARAMS)
        read_bytes, files = decompressed_bytes(params, dates[1])
        warm_bytes, _ = decompressed_bytes(params, dates[2])
        print(f"{n} symbols, {len(FEEDS)} feeds, {files} files, {read_bytes / 1e6:.0f} MB decompressed CSV per date:")
        builds = [("this build", ours)] + ([("baseline", args.baseline)] if args.baseline else [])
        mem = {label: measure(pkg, job, "memory") for label, pkg in builds}
        times = {(label, role): [] for label, _ in builds for role in args.roles}
        held = {label: [] for label, _ in builds}
        for _ in range(args.rounds):
            for label, pkg in builds:
                held[label].append(measure(pkg, job, "held"))
            for role in args.roles:
                for label, pkg in builds:  # taking turns, so that both see the same load
                    times[label, role].append(measure(pkg, job, role))
        for label, _ in builds:
            import statistics

            mem[label]["held"] = statistics.median(h["held"] for h in held[label])
            mem[label]["held_digest"] = {h["held_digest"] for h in held[label]}
            report(label, mem[label], read_bytes, warm_bytes)
        for role in args.roles:
            for label, _ in builds:
                report_times(label, role, times[label, role])
            if args.baseline:
                import statistics

                for which, name in (("date0", "first"), ("date1", "warm")):
                    a = [t[which]["wall"] for t in times["this build", role]]
                    b = [t[which]["wall"] for t in times["baseline", role]]
                    print(f"    {ROLES[role]}, {name} date: best {min(a):.3f} s vs the baseline's {min(b):.3f} s "
                          f"({min(a) / min(b):.2f}x), median {statistics.median(a):.3f} vs "
                          f"{statistics.median(b):.3f} s ({statistics.median(a) / statistics.median(b):.2f}x; "
                          f"target <= 1.0x)")
        if args.baseline:
            ours_m, base_m = mem["this build"], mem["baseline"]
            same = ours_m["map_digest"] == base_m["map_digest"] and ours_m["held_digest"] == base_m["held_digest"] and all(
                ours_m[d]["digest"] == base_m[d]["digest"] for d in ("date0", "date1"))
            print(f"  tables identical to the baseline's (the features map, the long tables): {same}")


if __name__ == "__main__":
    main()
