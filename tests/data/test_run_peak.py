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
// peak <window> <date cells> <feature sets> <share> <dates> <workers>: the run's total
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


# Shapes measured by bench/bench_cgroup_memory.py: the loaded window (MiB), the trade symbols, the feature
# parameter sets, the sampler (min_time, min_move), then (workers, dates, the largest peak measured, MiB).
SHAPES = {
    "10 symbols, 1+1 days": (170, 10, 4, (300, 20.0), [(1, 4, 332), (2, 4, 748), (4, 4, 1349)]),
    "every bar sampled": (170, 10, 4, (10, 0.0), [(1, 4, 403), (2, 4, 832), (4, 4, 1357)]),
    "one date": (170, 10, 4, (300, 20.0), [(1, 1, 298), (2, 1, 482), (4, 1, 666)]),
    "20 symbols, 2+0 days": (324.5, 20, 4, (300, 20.0), [(1, 4, 579), (2, 4, 1226), (4, 4, 2229)]),
    "three feeds, every family": (259.1, 11, 28, (60, 5.0), [(1, 3, 549), (2, 3, 1158), (4, 3, 1632)]),
    "three feeds, 4 sets": (259.1, 11, 4, (60, 5.0), [(1, 3, 466), (2, 3, 931), (4, 3, 1428)]),
}


@pytest.mark.parametrize("name", SHAPES)
def test_the_estimate_covers_measured_runs_closely(driver, name):
    window, symbols, sets, (min_time, min_move), runs = SHAPES[name]
    share = driver("share", 10, min_time, min_move, 1)
    for workers, dates, peak in runs:
        estimate = driver("peak", window * MiB, ROWS * symbols, sets, share, dates, workers) / MiB
        # above what the run took, so that no run the check admits meets the out-of-memory killer; close to it,
        # so that a run that fits is not refused
        assert peak <= estimate <= 1.25 * peak, (workers, dates, peak, estimate)


def test_the_estimate_grows_with_what_the_run_holds(driver):
    base = dict(window=200 * MiB, cells=ROWS * 10, sets=4, share=0.05, dates=4, workers=2)

    def peak(**change):
        s = dict(base, **change)
        return driver("peak", s["window"], s["cells"], s["sets"], s["share"], s["dates"], s["workers"])

    assert peak(window=400 * MiB) > peak()
    assert peak(sets=28) > peak()
    assert peak(share=1.0) > peak()
    assert peak(workers=4) > peak()
    # a worker that reads a later date holds what it keeps for the next one: dates past the workers cost more
    assert peak(dates=2) < peak(dates=3) < peak(dates=4)
    # a long one-job run of large results: its join, twice the results, rules
    many = peak(workers=1, dates=200, share=1.0)
    assert many >= 2 * 200 * (ROWS * 10) * (105 + 26 * 4)
    assert many > peak(workers=1, dates=100, share=1.0) > peak(workers=1, dates=4, share=1.0)
    # workers past the dates only start and wait
    idle = peak(workers=4, dates=2) - peak(workers=3, dates=2)
    assert peak(workers=8) - peak(workers=4) == pytest.approx(4 * idle)
