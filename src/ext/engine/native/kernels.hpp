// The engine's numeric kernels: first hitting times, weighted quantile and the
// rolling weighted quantile inside the current merged bar.
//
// Python-free: these functions run with the interpreter lock released. They take
// read-only views with element strides (any layout NumPy can hand out, negative
// strides included) and trust the sizes they are given; the glue checks every
// size before calling them. Inputs are never written.
#pragma once

#include <cstdint>
#include "native/view.hpp"

namespace pv::engine {

using pv::TableView;
using pv::VectorView;

// Weighted quantile of the first n_total entries of values/weights, NaN values
// dropped together with their weights. Entries are sorted stably by value;
// q == 0 gives the smallest kept value, q == 1 the largest; otherwise the target
// (1 - q) * w0 + q * total is read off the polyline through
// (cumulative weight, value). NaN when no value is kept (or n_total == 0).
double weighted_quantile(VectorView<double> values, VectorView<double> weights, int64_t n_total, double q);

// The same rule on values already sorted ascending (no NaN), weights aligned.
double weighted_quantile_sorted(const double* values, const double* weights, int64_t n, double q);

// For every row p and column, the time (tvalues[j]) of the first row j >= p whose
// value has moved by at least threshold in the direction of sign, found with one
// binary min-heap per column. Cells never hit hold fill (the last time).
// out is a column-major (rows x cols) int64 buffer.
void first_hitting_time(VectorView<int64_t> tvalues, TableView<double> log_pvalues, double threshold,
                        int sign, int64_t fill, int64_t* out);

// Rolling weighted quantile at the rows inside each merged bar (see the glue for
// the parameters). out is a column-major (rows x cols) float64 buffer, already
// filled with NaN; only computed cells are written.
// Requires merge_step >= 1, rolling_step >= 1, min_periods >= 1,
// 0 <= start_idx < merge_step and cdf_values at least as large as df_values.
void rolling_weighted_quantile(TableView<double> df_values, TableView<double> cdf_values, int merge_step,
                               int rolling_step, double q, int min_periods, int start_idx,
                               double* out);

}  // namespace pv::engine
