"""What the benchmarks share: the `bench` profile's raw data (generated once and reused), the date they
measure, and peak-memory readings of this process."""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

BENCH_DIR = os.path.join(tempfile.gettempdir(), "parvane_bench_data")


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


def reset_peak():
    """Resets the process's peak resident size (VmHWM); False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False
