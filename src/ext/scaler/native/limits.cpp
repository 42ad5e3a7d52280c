/*
 * Limits are fitted as order statistics and applied to column-major tables. group_rows turns a
 * code per row into a list of row positions per group; quantile_limits walks those lists to pick
 * two values per column and group. The resulting tables come back in through Limits, and transform
 * and expand find each data row's entry through its limit row. Fitting divides the columns among
 * threads and applying divides the rows, so no two ranges write the same output element. Nothing
 * is kept between calls, and the caller provides the output buffers of the fitting and applying
 * functions at full size.
 */
#include "scaler/native/limits.hpp"

#include "native/order.hpp"
#include "native/parallel.hpp"
#include "native/vector.hpp"
#include "native/vmath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pv::scaler {

namespace {

// The threshold is 32768 rows: a table of 32767 rows stays on the calling thread whatever its
// number of columns.
int rows_threads(int64_t rows) {
    return rows >= (int64_t{1} << 15) ? static_cast<int>(default_threads()) : 1;
}

}  // namespace

// A counting sort in two passes. Codes {1, 0, -1, 1} with 2 groups count to offsets {0, 1, 2}, sum
// to {0, 1, 3}, and fill rows with {1, 0, 3}: group 0 holds row 1, group 1 holds rows 0 and 3.
Groups group_rows(const int64_t* codes, int64_t n, int64_t groups) {
    Groups g;
    g.offsets.assign(static_cast<size_t>(groups) + 1, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && codes[i] < groups) ++g.offsets[codes[i] + 1];
    for (int64_t k = 0; k < groups; ++k) g.offsets[k + 1] += g.offsets[k];
    g.rows.resize(static_cast<size_t>(g.offsets[groups]));
    // One write cursor per group, copied from the group starts because offsets itself is returned
    // and must not move. The fill loop has to skip the same codes as the counting loop, or a
    // cursor would run past its group.
    std::vector<int64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && codes[i] < groups) g.rows[next[codes[i]]++] = i;
    return g;
}

void quantile_limits(const double* x, int64_t rows, int64_t cols, int64_t ld, const Groups* groups, double lo,
                     double hi, double* lower, double* upper) {
    const int64_t G = groups ? groups->count() : 1;
    // No more threads than columns; a table without columns gives 0 here, which the next line
    // raises to 1.
    const int threads = std::min<int64_t>(cols, threads_for(static_cast<std::size_t>(rows * cols)));
    for_column_ranges(cols, std::max(threads, 1), [&](int64_t c0, int64_t c1) {
        // One buffer per column range, so threads never share it, and its capacity is reused from
        // group to group.
        std::vector<double> scratch;
        for (int64_t c = c0; c < c1; ++c) {
            const double* col = x + c * ld;
            for (int64_t g = 0; g < G; ++g) {
                scratch.clear();
                if (groups) {
                    for (int64_t k = groups->offsets[g]; k < groups->offsets[g + 1]; ++k) {
                        const double v = col[groups->rows[k]];
                        // NaN has no place in an ordering, so it is dropped before selection and
                        // does not count towards k.
                        if (!std::isnan(v)) scratch.push_back(v);
                    }
                } else {
                    for (int64_t i = 0; i < rows; ++i)
                        if (!std::isnan(col[i])) scratch.push_back(col[i]);
                }
                order_pair(scratch, lo, hi, lower[g + c * G], upper[g + c * G]);
            }
        }
    });
}

namespace {

// One column's rows [r0, r1), limits looked up by lo(i) and hi(i).
template <typename Lo, typename Hi>
inline void transform_column(Transform kind, const double* in, double* o, int64_t r0, int64_t r1, const Lo& lo,
                             const Hi& hi, double inner, double outer) {
    if (kind == Transform::Clip) {
        for (int64_t i = r0; i < r1; ++i) {
            // raised to the lower limit, then lowered to the upper one
            double v = in[i];
            // Comparisons with NaN are false, so a NaN value or limit falls through unchanged;
            // rewriting these lines with std::min and std::max would make that depend on argument
            // order.
            const double l = lo(i), h = hi(i);
            v = v < l ? l : v;
            v = v > h ? h : v;
            o[i] = v;
        }
    } else {
        // a cache-sized run of arguments at a time, their tanh over the whole
        // run (vmath), then the factor
        constexpr int64_t kRun = 1024;
        for (int64_t b = r0; b < r1; b += kRun) {
            const int64_t e = std::min(r1, b + kRun);
            // Equal limits make the divisor 0, so the quotient is infinite, or NaN for a value of
            // 0.
            for (int64_t i = b; i < e; ++i) o[i] = inner * (in[i] / (hi(i) - lo(i)));
            vmath::tanh(o + b, o + b, e - b);
            for (int64_t i = b; i < e; ++i) o[i] = outer * o[i];
        }
    }
}

// Rows [r0, r1) of every column.
void transform_rows(Transform kind, const double* x, int64_t rows, int64_t cols, int64_t ld, const Limits& lower,
                    const Limits& upper, double inner, double outer, double* out, int64_t r0, int64_t r1) {
    for (int64_t c = 0; c < cols; ++c) {
        const double* in = x + c * ld;
        double* o = out + c * rows;
        const double* lt = lower.table + c * lower.limit_rows;
        const double* ut = upper.table + c * upper.limit_rows;
        if (!lower.row_limit && !upper.row_limit) {
            // one limit row: the loop is a plain vector loop
            const double l = lt[0], h = ut[0];
            transform_column(kind, in, o, r0, r1, [l](int64_t) { return l; }, [h](int64_t) { return h; }, inner,
                             outer);
        } else {
            // Taken as soon as one side has a row map; the other side may still be a single row,
            // hence the test on each lookup.
            const auto lo = [&](int64_t i) { return lt[lower.row_limit ? lower.row_limit[i] : 0]; };
            const auto hi = [&](int64_t i) { return ut[upper.row_limit ? upper.row_limit[i] : 0]; };
            transform_column(kind, in, o, r0, r1, lo, hi, inner, outer);
        }
    }
}

}  // namespace

void transform(Transform kind, const double* x, int64_t rows, int64_t cols, int64_t ld, const Limits& lower,
               const Limits& upper, double inner, double outer, double* out) {
    // no rows, nothing to read: the limits of data without rows may hold no row either
    if (rows == 0) return;
    // The helper is given rows here, not columns: each range covers its rows in all columns.
    for_column_ranges(rows, rows_threads(rows), [&](int64_t r0, int64_t r1) {
        const auto rows_of = [&](int64_t b, int64_t e) {
            transform_rows(kind, x, rows, cols, ld, lower, upper, inner, outer, out, b, e);
        };
        run_vectorised(rows_of, r0, r1);
    });
}

void expand(const Limits& limits, int64_t rows, int64_t cols, double* out) {
    for_column_ranges(rows, rows_threads(rows), [&](int64_t r0, int64_t r1) {
        for (int64_t c = 0; c < cols; ++c) {
            const double* t = limits.table + c * limits.limit_rows;
            double* o = out + c * rows;
            for (int64_t i = r0; i < r1; ++i) o[i] = t[limits.row_limit ? limits.row_limit[i] : 0];
        }
    });
}

}  // namespace pv::scaler
