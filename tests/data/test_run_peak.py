"""The dataset run's peak as its memory check weighs it, against peaks measured in memory control groups of
their own (the run's processes' anonymous and shared memory over what they held before): never below one, and
not far above."""
import subprocess

import pytest

from support.cxx import build_driver

DRIVER = r"""
#include "data/native/run_peak.hpp"
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
// peak <window> <date cells> <feature sets> <share> <dates> <workers> <threads> <file bytes>: the run's total
// share <interval> <min_time> <min_move> <any>: the sampled share of a date's rows
int main(int argc, char** argv) {
    const std::string what = argv[1];
    std::cout << std::setprecision(17);
    if (what == "peak") {
        pv::data::RunShape s;
        s.window = std::stod(argv[2]);
        s.date_cells = std::stod(argv[3]);
        s.feature_entries = std::stod(argv[4]);
        s.sample_share = std::stod(argv[5]);
        s.dates = std::stoul(argv[6]);
        s.workers = std::stoul(argv[7]);
        s.threads = std::stoul(argv[8]);
        s.file_bytes = std::stod(argv[9]);
        std::cout << pv::data::run_peak(s).total << "\n";
    } else {
        std::cout << pv::data::sample_share(std::stod(argv[2]), std::stod(argv[3]), std::stod(argv[4]),
                                            std::string(argv[5]) == "1") << "\n";
    }
}
"""

MiB = 1 << 20
ROWS = 8640  # a day of 10-second bars


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    exe = build_driver(tmp_path_factory.mktemp("driver"), DRIVER, units=["data/native/run_peak.cpp"])
    return lambda *args: float(subprocess.run([exe, *map(str, args)], capture_output=True, text=True,
                                              check=True).stdout)


@pytest.mark.parametrize("interval, min_time, min_move, any_trigger, share", [
    (10, 300, 20.0, True, 0.05),   # time rules: 1.5 rows in 30
    (10, 60, 5.0, True, 0.25),
    (10, 60, 1.0, True, 1.0),      # small moves trigger on most bars
    (10, 300, 2.5, True, 0.1),     # ... in proportion
    (10, 300, 0.0, True, 1.0),     # any move at all: every bar
    (10, 300, 0.0, False, 0.05),   # both triggers needed: the time bounds it
    (10, 10, 50.0, True, 1.0),     # a sample may be taken on every bar
    (60, 30, 50.0, False, 1.0),
])
def test_the_sampled_share_of_a_date(driver, interval, min_time, min_move, any_trigger, share):
    assert driver("share", interval, min_time, min_move, int(any_trigger)) == pytest.approx(share)


# Shapes measured by bench/bench_cgroup_memory.py in fresh processes on 8 cores (a date read by 8 threads in a
# one-job run, 4 in each of two workers, 2 in each of four): the loaded window (MiB), the trade symbols, the
# feature parameter sets, the sampler (min_time, min_move), the bar (seconds), then (workers, dates, the largest
# peak of three runs, MiB). The bars' files hold 37 raw columns and their index.
SHAPES = {
    "8 symbols, 1+1 days": (139.3, 8, 4, (300, 20.0), 10, [(1, 4, 287), (2, 4, 646), (4, 4, 1112)]),
    "8 symbols, 1+0 days": (93.3, 8, 4, (300, 20.0), 10, [(1, 4, 224), (2, 4, 519), (4, 4, 900)]),
    "8 symbols, 28 dates": (139.3, 8, 4, (300, 20.0), 10, [(1, 28, 301), (2, 28, 665)]),
    "8 symbols, one-minute bars": (23.4, 8, 4, (300, 20.0), 60, [(1, 4, 94), (2, 4, 306), (4, 4, 539)]),
    "10 symbols, 1+1 days": (170.1, 10, 4, (300, 20.0), 10, [(1, 4, 334), (2, 4, 745), (4, 4, 1301)]),
    "every bar sampled": (170.1, 10, 4, (10, 0.0), 10, [(1, 4, 402), (2, 4, 824), (4, 4, 1372)]),
    "one date": (170.1, 10, 4, (300, 20.0), 10, [(1, 1, 298), (2, 1, 482), (4, 1, 666)]),
    "20 symbols, 2+0 days": (322.0, 20, 4, (300, 20.0), 10, [(1, 4, 576), (2, 4, 1244), (4, 4, 2113)]),
    "three feeds, every family": (259.1, 11, 28, (60, 5.0), 10, [(1, 3, 544), (2, 3, 1108), (4, 3, 1712)]),
    "three feeds, 4 sets": (259.1, 11, 4, (60, 5.0), 10, [(1, 3, 468), (2, 3, 940), (4, 3, 1446)]),
}


def estimate(driver, window, symbols, sets, share, dates, workers, threads=None, interval=10):
    rows = 86400 // interval
    threads = threads or min(8, 8 // workers)
    return driver("peak", window * MiB, rows * symbols, sets, share, dates, workers, threads, rows * 38 * 8) / MiB


@pytest.mark.parametrize("name", SHAPES)
def test_the_estimate_covers_measured_runs_closely(driver, name):
    window, symbols, sets, (min_time, min_move), interval, runs = SHAPES[name]
    share = driver("share", interval, min_time, min_move, 1)
    for workers, dates, peak in runs:
        got = estimate(driver, window, symbols, sets, share, dates, workers, interval=interval)
        # above the largest peak measured by the run-to-run spread (a process's peaks, in a pool the workers'
        # peaks falling together or not), so that no run the check admits meets the out-of-memory killer; within
        # a quarter of it, so that a run that fits with that much room is admitted
        assert 1.05 * peak <= got <= 1.25 * peak, (workers, dates, peak, got)


def test_the_estimate_grows_with_what_the_run_holds(driver):
    base = dict(window=200 * MiB, cells=ROWS * 10, sets=4, share=0.05, dates=4, workers=2, threads=4,
                file=ROWS * 38 * 8)

    def peak(**change):
        s = dict(base, **change)
        return driver("peak", s["window"], s["cells"], s["sets"], s["share"], s["dates"], s["workers"],
                      s["threads"], s["file"])

    assert peak(window=400 * MiB) > peak()
    assert peak(sets=28) > peak()
    assert peak(share=1.0) > peak()
    assert peak(workers=4) > peak()
    # each reading thread holds the file it reads: more threads, or larger files, take more
    assert peak(threads=8) > peak() > peak(threads=1)
    assert peak(file=2 * ROWS * 38 * 8) > peak()
    # a worker that reads a later date holds what it keeps for the next one: dates past the workers cost more
    assert peak(dates=2) < peak(dates=3) < peak(dates=4)
    # a long one-job run of large results: its join, twice the results, rules
    many = peak(workers=1, dates=200, share=1.0)
    assert many >= 2 * 200 * (ROWS * 10) * (105 + 26 * 4)
    assert many > peak(workers=1, dates=100, share=1.0) > peak(workers=1, dates=4, share=1.0)
    # workers past the dates only start and wait
    idle = peak(workers=4, dates=2) - peak(workers=3, dates=2)
    assert peak(workers=8) - peak(workers=4) == pytest.approx(4 * idle)
