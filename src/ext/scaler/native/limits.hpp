// Lower and upper limits of the limit-based scalers, and the clip and tanh
// transforms that apply them. Python-free; runs with the interpreter lock
// released.
//
// Tables are column-major: a data table of rows x cols has column c at
// x + c * ld; a limit table of G limit rows x cols has column c at t + c * G.
// Every data row looks its limits up through its limit row (`row_limit`, or
// limit row 0 for all rows when it is null), so no rows x cols array of limits
// is ever built.
#pragma once

#include <cstdint>
#include <vector>

namespace pv::scaler {

// Row positions grouped by group code (codes in [0, groups); a negative code
// belongs to no group): group g holds rows[offsets[g] .. offsets[g + 1]), in
// row order.
struct Groups {
    std::vector<int64_t> offsets, rows;
    int64_t count() const { return static_cast<int64_t>(offsets.size()) - 1; }
};
Groups group_rows(const int64_t* codes, int64_t n, int64_t groups);

// Order-statistic limits of every column, over all rows (groups == nullptr,
// one limit row) or per group: with the k non-NaN values of the column (in the
// group) sorted ascending, lower = the value at floor(lo * (k - 1)) and upper =
// the value at ceil(hi * (k - 1)); NaN when k = 0. Found by selection, without
// sorting. Columns run on several threads.
void quantile_limits(const double* x, int64_t rows, int64_t cols, int64_t ld, const Groups* groups, double lo,
                     double hi, double* lower, double* upper);

enum class Transform { Clip, Tanh };

struct Limits {
    const double* table;       // G x cols, column-major
    int64_t limit_rows;        // G
    const int64_t* row_limit;  // per data row, or nullptr: limit row 0
};

// Clip: min(max(x, lower), upper), a NaN limit leaving its side open and a
// NaN value staying NaN. Tanh: outer * tanh(inner * (x / (upper - lower))).
// out is a column-major rows x cols array.
void transform(Transform kind, const double* x, int64_t rows, int64_t cols, int64_t ld, const Limits& lower,
               const Limits& upper, double inner, double outer, double* out);

// The public lookup: the limits of every data row as a full rows x cols array.
void expand(const Limits& limits, int64_t rows, int64_t cols, double* out);

}  // namespace pv::scaler
