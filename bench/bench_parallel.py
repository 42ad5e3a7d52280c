"""The dataset pipeline: worker scaling, stage times, worker memory, and the
sampler (plus the long-table transform) against their pandas transcriptions.

1. Sampler: one date's map of 8,640 ten-second rows x 50 symbols (four basic
   features over the day and an hour either side, 20 feature tables, two labels
   and a decay label), sampled label by label and in one scan; native
   `sample_data` vs tests/support/reference/sampler.py (a per-cell Python scan
   on pandas paths). Target: >= 10x.
2. Long-table transform: `data.transform_features_map_to_full_features_df` on the
   sampled map vs a pandas transcription (stack, join, drop rows without a
   feature), when the data stage is built.
3. Pipeline: `prepare_full_features_df` on the bench profile's dates (raw data
   written once into the temporary directory) with two workers vs one, the
   per-stage seconds from the task runs record and the peak resident memory of
   each worker; the ohlcv and volume families are requested once they are built.
   Without the real stages it runs the stand-ins of tests/support/workers.py
   (50 symbols, ten-second rows). Two workers can at best halve a run of an even
   number of dates, and gain 1.5x on three. With four dates it also runs four
   workers, each given a quarter of the cores through OMP_NUM_THREADS, against
   one worker on all of them: splitting the machine over dates must lose
   nothing (target >= 0.95x).

Run: PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_parallel.py
"""

import contextlib
import functools
import io
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from parvane._ext import data, feature, label, parallel, sampler, tools  # noqa: E402
from support import workers  # noqa: E402
from support.reference import sampler as ref  # noqa: E402
from common import RETURN_PARAMS, bench_data  # noqa: E402

ROWS, SYMBOLS, FEATURES = 8640, 50, 20
DATE, DATES = "20240411", ["20240410", "20240411", "20240412"]
STEP = 10 * 10**9


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def day_map(seed=0):
    rng = np.random.default_rng(seed)
    midnight = int(pd.Timestamp(DATE, tz="UTC").value)
    index = pd.Index(midnight + STEP * np.arange(1 - 360, ROWS + 361), name="ts")
    columns = pd.Index([f"S{i:02d}USDT" for i in range(SYMBOLS)], name="symbol")
    price = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, (len(index), SYMBOLS)), axis=0))
    price[rng.random(price.shape) < 0.02] = np.nan
    fmap = {"price": pd.DataFrame(np.asfortranarray(price), index=index, columns=columns, copy=False)}
    for key in ("move", "funding_rate", "funding_time"):
        fmap[key] = pd.DataFrame(np.asfortranarray(rng.normal(size=price.shape)), index=index, columns=columns)
    day = fmap["price"].index[360:360 + ROWS]
    for i in range(FEATURES):
        fmap[f"ohlcv|f{i}|1-60-Bi_Sw"] = pd.DataFrame(
            np.asfortranarray(rng.normal(size=(ROWS, SYMBOLS))), index=day, columns=columns)
    for key in ("ret-60", "ret-300", "ret_decay-60,0.5"):
        values = rng.normal(size=(ROWS, SYMBOLS))
        values[rng.random(values.shape) < 0.1] = np.nan
        fmap[key] = pd.DataFrame(np.asfortranarray(values), index=day, columns=columns)
    return fmap


REAL_TRANSFORM = data.transform_features_map_to_full_features_df

SAMPLER_PARAMS = dict(recency_method="linear", recency_limit=2, is_move_shared=False, trigger_mode="any",
                      min_time=300, min_move=20.0, date=DATE)


def bench_sampler():
    tools.Constants.DATES = list(DATES)
    tools.Constants.DUMP_TIME_INTERVAL = 10
    print(f"sampler: {ROWS} rows x {SYMBOLS} symbols, {FEATURES} features, 2 labels + 1 decay label")
    ratios = []
    for skipped in (True, False):
        params = dict(SAMPLER_PARAMS, is_invalid_skipped=skipped)
        native = float("inf")
        for _ in range(3):
            fmap = day_map()  # a fresh map each time: the sampler cuts the one it is given
            t0 = time.perf_counter()
            result = sampler.sample_data(fmap, params)
            native = min(native, time.perf_counter() - t0)
        fmap = day_map()
        t0 = time.perf_counter()
        expected, _ = ref.sample_data(fmap, params, DATES)
        pandas_time = time.perf_counter() - t0
        for key in expected:
            pd.testing.assert_frame_equal(result[key], expected[key], check_freq=False)
        ratios.append(pandas_time / native)
        mode = "label by label" if skipped else "one scan"
        print(f"  {mode:15s} native {native * 1e3:8.1f} ms   transcription {pandas_time * 1e3:9.1f} ms   "
              f"ratio {pandas_time / native:6.1f}x (target >= 10x)")
    return result


def pandas_transform(features_map):
    keys = list(features_map)
    features = sorted(k for k in keys if "|" in k)
    labels = ref.label_keys(keys)
    decays = sorted((k for k in keys if k.startswith("ret_decay-")),
                    key=lambda k: [float(x) for x in k.split("-")[1].split(",")])
    columns = ["price", "move", "funding_rate", "funding_time"] + features + labels + decays
    table = pd.concat({k: features_map[k].stack(future_stack=True).dropna() for k in columns}, axis=1)
    table.index = table.index.set_names(["ts", "symbol"])
    return table.dropna(subset=features, how="all")


def bench_transform(sampled):
    try:
        REAL_TRANSFORM({})
    except NotImplementedError:
        print("transform: data.transform_features_map_to_full_features_df is not built yet; skipped")
        return
    except Exception:
        pass
    native = best_of(3, lambda: REAL_TRANSFORM(sampled))
    reference = best_of(3, lambda: pandas_transform(sampled))
    print(f"transform: native {native * 1e3:8.1f} ms   pandas {reference * 1e3:8.1f} ms   "
          f"ratio {reference / native:6.1f}x")


def measured_task(peak_dir, *args):
    """The per-date task, leaving the worker's peak resident memory behind."""
    result = parallel.prepare_daily_full_features_df(*args)
    # the high-water mark of this process's own memory (ru_maxrss would carry the
    # parent's peak over into a worker started from it)
    with open("/proc/self/status") as fh:
        peak_kib = next(int(line.split()[1]) for line in fh if line.startswith("VmHWM:"))
    with open(os.path.join(peak_dir, str(os.getpid())), "w") as fh:
        fh.write(str(peak_kib))
    return result


def bench_pipeline(dates, constants, params, fake_stages):
    init = workers.initializer(constants, fake_stages=fake_stages, n_symbols=SYMBOLS)
    times, runs = {}, {}
    for n_jobs in (1, 2, 4) if len(dates) >= 4 else (1, 2):
        # warm the pool first: worker start-up is not part of a run (the pool is reused)
        with tempfile.TemporaryDirectory() as warm:
            tools.Constants.DATES = list(dates[:n_jobs])
            with contextlib.redirect_stdout(io.StringIO()):
                parallel.prepare_full_features_df(init, functools.partial(measured_task, warm), *params, n_jobs)
        tools.Constants.DATES = list(dates)
        with tempfile.TemporaryDirectory() as peak_dir:
            t0 = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                result = parallel.prepare_full_features_df(init, functools.partial(measured_task, peak_dir),
                                                           *params, n_jobs)
            times[n_jobs] = time.perf_counter() - t0
            peaks = {int(p): int(open(os.path.join(peak_dir, p)).read()) for p in os.listdir(peak_dir)}
        runs[n_jobs] = result
        where = "in the calling process" if n_jobs == 1 else "per worker"
        print(f"  {n_jobs} worker(s): {times[n_jobs]:6.2f} s, {len(result[0])} rows x {result[0].shape[1]} "
              f"columns; peak memory {where}: " + ", ".join(f"{v / 1024:.0f} MiB" for v in peaks.values()))
    pd.testing.assert_frame_equal(runs[1][0], runs[2][0])
    ideal = len(dates) / -(-len(dates) // 2)
    print(f"  two workers vs one: {times[1] / times[2]:.2f}x (ideal for {len(dates)} dates: {ideal:.2f}x; "
          f"target >= 1.7x)")
    if 4 in times:
        # each of four workers gets a quarter of the cores (OMP_NUM_THREADS), one worker gets them all:
        # splitting the machine over dates must lose nothing against threads within a date
        pd.testing.assert_frame_equal(runs[1][0], runs[4][0])
        print(f"  four workers x {max(1, (os.cpu_count() or 1) // 4)} threads vs one worker x all threads: "
              f"{times[1] / times[4]:.2f}x (target >= 0.95x)")
    stages = ["data", "feature", "label", "sampler", "transform", "total"]
    for n_jobs in sorted(times):
        task_runs = runs[n_jobs][4]
        print(f"  stage seconds per date, {n_jobs} worker(s):  " + "  ".join(f"{s:>9s}" for s in stages))
        for date in dates:
            entry = task_runs[date]
            print(f"    {date} pid {entry['pid']:>7}            " + "  ".join(f"{entry[s]:9.3f}" for s in stages))


def real_stages_built():
    for call in (lambda: data.read_data_to_features_map({}), lambda: label.calculate_return({}, {}, {}),
                 lambda: feature.add_features({}, {}, {})):
        try:
            call()
        except NotImplementedError:
            return False
        except Exception:
            pass
    return True


FEATURE_REQUEST = {"ohlcv": [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Bybit_LinearSwap"]],
            "volume": [[1, 60, "Binance_LinearSwap"], [6, 600, "Binance_LinearSwap", "Bybit_LinearSwap"]]}


def family_built(name):
    try:
        getattr(feature.PYFeatureCalculator, f"add_{name}_features")(None, {}, 1, 60, "Binance_LinearSwap")
    except NotImplementedError:
        return False
    except Exception:
        pass
    return True


def main():
    sampler_params = dict(SAMPLER_PARAMS, is_invalid_skipped=True)
    del sampler_params["date"]
    if real_stages_built():
        info = bench_data()
        dates = info["dates"]
        constants = {"DATES": list(dates), "DUMP_TIME_INTERVAL": info["dump_interval"]}
        tools.set_constants(constants)
        features = {k: v for k, v in FEATURE_REQUEST.items() if family_built(k)}
        params = (dict(info["data_params"], look_back_days=0, look_ahead_days=0),
                  {"features": features, "selector": {"method": "", "patterns": []}, "is_validating": False},
                  dict(RETURN_PARAMS), sampler_params)
        print(f"pipeline (bench profile, real stages, features {sorted(features)}), {len(dates)} dates:")
        bench_pipeline(dates, constants, params, fake_stages=False)
    else:
        workers.install_fake_stages()  # the in-process runs use the stand-ins as well
        workers.set_symbol_count(SYMBOLS)
        for dates in (DATES, DATES + ["20240413"]):
            constants = {"DATES": list(dates), "DUMP_TIME_INTERVAL": 10}
            params = {"data_dir": "unused"}, {"features": {}}, {"horizons": [60, 600]}, sampler_params
            print(f"pipeline (stand-in stages, {SYMBOLS} symbols, 10-second rows), {len(dates)} dates:")
            bench_pipeline(dates, constants, params, fake_stages=True)
    # after the pipeline, so that the calling process's peak memory above is the run's own
    sampled = bench_sampler()
    bench_transform(sampled)


if __name__ == "__main__":
    main()
