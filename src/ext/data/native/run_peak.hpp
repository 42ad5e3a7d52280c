// What a dataset run takes at its peak, from the shape of its dates: the
// loaded window, the features requested, the rows the sampler keeps, the
// dates and the processes that run them. Measured, not derived: each factor
// is the peak of runs of that kind (bench/bench_cgroup_memory.py) with a few
// per cent to spare, so that a run is refused only where it cannot fit and
// never admitted where it cannot.
//
// Python-free (a test compiles it alone).
#pragma once

#include <cstddef>

namespace pv::data {

struct RunShape {
    double window = 0;          // the loaded window's bytes (estimate_window)
    double date_cells = 0;      // a date's rows x its trade symbols: the cells of one day's table
    double feature_entries = 0; // the parameter sets of the feature request, over every family
    double sample_share = 1;    // at most this share of a date's rows is sampled (sample_share())
    std::size_t dates = 0;      // the run's dates
    std::size_t workers = 1;    // the pool's worker processes; 1: the dates run in the caller
    std::size_t threads = 1;    // the threads that read a date in the process that runs it
    double file_bytes = 0;      // one raw file's day (a symbol of the widest feed): what each such thread holds
};

struct RunPeak {
    double date = 0;     // one date in the process that reads it, its own result included
    double process = 0;  // a worker process beside its date (the interpreter and its libraries)
    double result = 0;   // one date's sampled tables
    double caller = 0;   // what the run adds beside the dates: its service, the results held and their join
    double total = 0;    // every process together
};

// The peak of a run of that shape. A pool worker that gets a second date
// keeps the day blocks and table memory its next date shares, so a worker
// reading one date of the run (dates <= workers) weighs less than one that
// reads several; either way it holds one date's result at a time.
RunPeak run_peak(const RunShape& s);

// The share of a date's rows the sampler can keep: a sample waits at least
// `min_time` seconds unless the price moves `min_move` basis points first
// ("any" trigger), and moves of a few basis points come often on short bars.
double sample_share(double interval_seconds, double min_time, double min_move, bool any_trigger);

}  // namespace pv::data
