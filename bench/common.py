"""What the benchmarks share: the `bench` profile's raw data (generated once and reused), the date they
measure and its features map, peak-memory readings of this process, and the steps of the stage benchmarks
(best-of timing, traced memory of one call, the feature stage as the pandas transcriptions compute it and
the agreement of two feature maps)."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

BENCH_DIR = os.path.join(tempfile.gettempdir(), "parvane_bench_data")


# The labels the whole-run benchmarks ask for: two horizons with a decay label, each averaged over three
# sub-horizons on the 10-second bars.
RETURN_PARAMS = {
    "pred_horizons": [60, 300], "decay_multipliers": [0.5], "return_type": "time", "is_inner_move": False,
    "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
    "n_multi": 3, "multi_limits": [2 / 3, 4 / 3], "half_life": 0, "duration_handling_method": None,
    "duration_vlimits": None, "duration_qlimits": [0.05, 0.95], "is_duration_qlimits_shared": False,
    "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
    "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
    "is_neutral": False, "is_discrete": False,
}


def bench_data(profile="bench"):
    """The profile's raw data directory description (dates, data_params, dump_interval), written once."""
    from support.sample import make_sample_data

    from support.sample import generator

    out = os.path.join(BENCH_DIR, profile)
    stamp = os.path.join(out, "data_params.json")
    if os.path.exists(stamp):  # written for another version of the profile: write it anew
        with open(stamp) as fh:
            if json.load(fh)["dates"] != generator.PROFILES[profile]["dates"]:
                import shutil
                shutil.rmtree(out)
                shutil.rmtree(out.rstrip("/") + "_gaps", ignore_errors=True)
    if not os.path.exists(stamp):
        print(f"writing the {profile} profile's raw data into {out} (once)")
        info = make_sample_data(out, profile=profile, seed=0)
        with open(stamp, "w") as fh:
            json.dump({"dates": info["dates"], "data_params": info["data_params"],
                       "dump_interval": info["dump_interval"]}, fh)
    with open(stamp) as fh:
        return json.load(fh)


def day_params(profile="bench"):
    """Data parameters of the profile's middle date, with one day of look-back and look-ahead."""
    info = bench_data(profile)
    return dict(info["data_params"], look_back_days=1, look_ahead_days=1, date=info["dates"][1])


def rss_kib(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def table_file_bytes(pid="self"):
    """The bytes of the table memory files (parvane-table) that process `pid` holds open, each file once: what
    they keep alive, mapped or not."""
    total, seen = 0, set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if "parvane-table" in os.readlink(f"/proc/{pid}/fd/{fd}"):
                st = os.stat(f"/proc/{pid}/fd/{fd}")
                if st.st_ino not in seen:
                    seen.add(st.st_ino)
                    total += st.st_blocks * 512
        except OSError:  # closed meanwhile, or the listing's own descriptor
            pass
    return total


def reset_peak():
    """Resets the process's peak resident size (VmHWM); False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


# ---------------------------------------------------------------- the stage benchmarks' shared steps


def sample_map(profile="bench"):
    """The features map of the profile's middle date as the reader gives it, and that date."""
    from parvane._ext import data

    params = day_params(profile)
    fm, _ = data.read_data_to_features_map(params)
    return fm, params["date"]


def day_bounds(date, interval):
    """The stamps (ns) of the date's first row, one dump interval after midnight, and of its last, midnight."""
    import pandas as pd

    midnight = pd.Timestamp(date).value
    return midnight + interval * 10**9, midnight + 86400 * 10**9


def best_of(fn, repeat):
    """The shortest of `repeat` timed calls of fn and the last result (the previous result is freed first)."""
    import gc
    import time

    best, result = None, None
    for _ in range(repeat):
        result = None
        gc.collect()
        t = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, result


def table_bytes(tables):
    """Bytes of the distinct buffers behind the tables (views counted once)."""
    import numpy as np

    seen, total = set(), 0
    for t in tables:
        base = t.to_numpy()
        while base.base is not None and isinstance(base.base, np.ndarray):
            base = base.base
        if id(base) not in seen:
            seen.add(id(base))
            total += base.nbytes
    return total


def stage_memory(fn, inputs):
    """One traced call of fn: (bytes of the inputs, bytes it leaves behind, its peak allocation), the
    last two as tracemalloc counts them from the call's start."""
    import gc
    import tracemalloc

    input_bytes = table_bytes(inputs)
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    result = fn()
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return input_bytes, max(current - base, 0), peak - base


def memory_text(input_bytes, output_bytes, peak_extra, targets=True):
    """The peak-memory line: the stage's peak over its outputs, both counted with the inputs the caller
    holds anyway."""
    ratio = (input_bytes + peak_extra) / (input_bytes + output_bytes)
    text = (f"peak memory: inputs {input_bytes / 2**20:.0f} MiB, outputs {output_bytes / 2**20:.0f} MiB, "
            f"stage peak {peak_extra / 2**20:.0f} MiB; (inputs + peak) / (inputs + outputs) = {ratio:.2f}")
    if targets:
        text += f" (target <= 1.5); peak / outputs = {peak_extra / max(output_bytes, 1):.2f}"
    return text


def features_agree(table_map, expected):
    """The feature keys of the expected map, and whether the native map has exactly those, in order,
    with values equal to 1e-12 relative (missing values where expected)."""
    import numpy as np

    keys = [k for k in expected if "|" in k]
    agree = [k for k in table_map if "|" in k] == keys and all(
        np.allclose(table_map[k].to_numpy(), expected[k].to_numpy(), rtol=1e-12, atol=1e-15, equal_nan=True)
        for k in keys)
    return keys, agree


def transcription(family):
    """The family's pandas transcription (tests/support/reference), or None."""
    import importlib

    from support.reference import feature as ref

    if family in ref.FAMILIES:
        return ref.FAMILIES[family]
    try:
        return importlib.import_module(f"support.reference.{family}").features
    except (ImportError, AttributeError):
        return None


def pandas_stage(fmap, request, start, end, interval, limit):
    """The table form of the feature stage as the transcriptions compute it (no selection)."""
    from parvane._ext import tools
    from support.reference import feature as ref

    basic = {k: v for k, v in fmap.items() if k in ("price", "move", "funding_rate", "funding_time")}
    steps = sorted({seq[0] for fam, seqs in request.items() if fam not in ("time", "funding_time")
                    for seq in seqs if seq[0] != 1})
    cut = ref._MergedInputs({k: v.loc[:end] for k, v in fmap.items()}, steps,
                            tools.Constants.get_interval_features, interval)
    out = {}
    for family, seqs in request.items():
        fn = transcription(family)
        for seq in seqs:
            out.update(fn(cut, *seq, interval=interval, limit=limit))
    out = {k: v.loc[start:] for k, v in out.items()}
    out.update(basic)
    return out


def measure_in_child(child, pkg, job, *args):
    """Runs the script text `child` in a fresh interpreter that imports the build under `pkg`, with the JSON of
    `job` (and `args`) as its arguments, and returns the JSON of its last line."""
    path = os.pathsep.join([os.path.abspath(pkg)] + [p for p in sys.path if "pkg" not in p])
    done = subprocess.run([sys.executable, "-c", child, json.dumps(job), *args], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=path))
    if done.returncode:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])
