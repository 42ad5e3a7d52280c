// Merged-interval bars: the completed-bar and current-bar tables of one column.
//
// Python-free. Rows are grouped by bar number (contiguous runs: the index is
// ascending). Missing values (NaN) are skipped by every aggregate; infinities
// are ordinary values, as in pandas' grouped aggregations.
#pragma once

#include "feature/native/grid.hpp"

#include <cstdint>
#include <vector>

namespace pv::feature {

enum class Agg { First, Max, Min, Last, Sum };

// The runs of equal bar numbers of a grid, and for every row the run that holds
// its last completed bar (int(k / m) - 1), or -1 when the table has no such bar.
struct BarRuns {
    std::vector<int64_t> begin;      // first row of each run (size runs + 1, last = n)
    std::vector<int64_t> completed;  // off the regular grid only: per row, the run of
                                     // the last completed bar, or -1
};

BarRuns make_bar_runs(const Grid& g, double interval);

// Completed-bar column: row i holds the aggregate of run completed[i] (min count 1).
// run_values is scratch of at least runs entries.
void merged_completed(Agg agg, const Grid& g, const BarRuns& runs, Col x, double* out,
                      std::vector<double>& run_values);

// Current-bar column: the running aggregate of the row's own bar, then the
// completed-bar value on every bar-end row (positions si, si + m, ...).
void merged_current(Agg agg, const Grid& g, const BarRuns& runs, Col x, Col completed, double* out);

// Both columns of one input at once (current may be null: completed only);
// the values of merged_completed and merged_current, in one pass over the rows
// where the grid is regular.
void merged_both(Agg agg, const Grid& g, const BarRuns& runs, Col x, double* completed, double* current,
                 std::vector<double>& run_values);

}  // namespace pv::feature
