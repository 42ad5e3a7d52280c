// Python faces of the engine's three kernels: argument conversion with the
// interpreter's own errors, buffer and size checks, then the native loop with
// the interpreter lock released. Results are new NumPy arrays (column-major, the
// layout of a time-by-symbol table's block).
#include "py/api.hpp"
#include "py/schema.hpp"
#include "py/table.hpp"
#include "py/whole.hpp"

#include "engine/hitting.hpp"
#include "engine/native/kernels.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace {

using pv::ops::as_double;
using pv::table::Buffer;

// A C int parameter: integers only (the interpreter's TypeError otherwise), and
// OverflowError beyond the signed 32-bit range.
using pv::whole_numbers::index32;

// A C double parameter: any real number (the interpreter's TypeError otherwise).
std::string str(int64_t v) { return std::to_string(v); }

// NaN values leave together with their weights before the sort, and q then picks a point along the
// cumulative weight. With values 10 and 20, weights 1 and 3 and q = 0.5, the target is 0.5 * 1 +
// 0.5 * 4 = 2.5; the second entry spans the weights 1 to 4, so the result is 10 + 10 * 1.5 / 3 =
// 15.
py::object calculate_weighted_quantile(const pv::Args<4>& c) {
    const auto [values, weights, n_total, q] = c.bind();
    Buffer value_buf(values, "values", Buffer::Kind::Float64, 1);
    Buffer weight_buf(weights, "weights", Buffer::Kind::Float64, 1);
    const int total = index32(n_total);
    const double quantile = as_double(q);
    // NumPy's error for a scratch array of negative size, with the argument named
    if (total < 0)
        pv::schema::fail_noted(PyExc_ValueError, "negative dimensions are not allowed",
                               "n_total = " + str(total) + " (the count of leading entries to read, 0 or more)");
    // The kernel indexes both arrays up to n_total without a bound check, so this must come first.
    // Entries past n_total are ignored, and the two arrays may differ in length.
    if (total > value_buf.shape(0) || total > weight_buf.shape(0)) {
        throw py::value_error("n_total is " + str(total) + " but values has " + str(value_buf.shape(0)) +
                              " and weights " + str(weight_buf.shape(0)) + " entries");
    }
    double result;
    {
        // No Python object may be created or touched in this scope. The two Buffers outlive it,
        // and the float is built after the lock is taken back.
        py::gil_scoped_release release;
        result = pv::engine::weighted_quantile(value_buf.vector<double>(), weight_buf.vector<double>(), total,
                                               quantile);
    }
    return py::float_(result);
}
PV_KERNEL("calculate_weighted_quantile(values, weights, n_total, q)", calculate_weighted_quantile,
          "calculate_weighted_quantile(double[:] values, double[:] weights, int n_total, double q) -> double");

// Bars end at the rows start_idx + k * merge_step, and the rows strictly between two ends get a
// value. With 7 rows, merge_step 3, start_idx 0 and rolling_step and min_periods both 2, the ends
// are rows 0, 3 and 6. Rows 4 and 5 can be filled, having two completed bars behind them; the
// others stay NaN.
py::object calculate_rolling_weighted_quantile(const pv::Args<7>& c) {
    const auto [df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx] = c.bind();
    Buffer df(df_values, "df_values", Buffer::Kind::Float64, 2);
    Buffer cdf(cdf_values, "cdf_values", Buffer::Kind::Float64, 2);
    const int merge = index32(merge_step);
    const int rolling = index32(rolling_step);
    const double quantile = as_double(q);
    const int minp = index32(min_periods);
    const int start = index32(start_idx);

    // Zero is kept apart from the negative steps so that it raises the error of Python's own
    // integer division. It also has to precede the start_idx test, whose range would be empty.
    if (merge == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    if (merge < 0) throw py::value_error("merge_step must be at least 1, got " + str(merge));
    if (rolling < 1) throw py::value_error("rolling_step must be at least 1, got " + str(rolling));
    if (minp < 1) throw py::value_error("min_periods must be at least 1, got " + str(minp));
    // The kernel reads row start_idx as its first bar end, so a negative one would fall before the
    // table. Staying below merge_step keeps the numerator of its bar count from going negative
    // when the table has few rows or none.
    if (start < 0 || start >= merge) {
        throw py::value_error("start_idx must lie in [0, merge_step) = [0, " + str(merge) + "), got " +
                              str(start));
    }
    const int64_t rows = df.shape(0), cols = df.shape(1);
    // A larger cdf_values is accepted: the kernel walks the shape of df_values and leaves the
    // surplus rows and columns unread.
    if (cdf.shape(0) < rows || cdf.shape(1) < cols) {
        throw py::value_error("cdf_values has shape (" + str(cdf.shape(0)) + ", " + str(cdf.shape(1)) +
                              "), smaller than the shape (" + str(rows) + ", " + str(cols) +
                              ") of df_values");
    }

    py::array_t<double, py::array::f_style> result({rows, cols});
    double* out = result.mutable_data();
    {
        py::gil_scoped_release release;
        // The kernel skips the cells it cannot compute and returns at once for merge_step 1, so
        // the fresh memory must hold NaN before the call.
        std::fill(out, out + rows * cols, std::numeric_limits<double>::quiet_NaN());
        pv::engine::rolling_weighted_quantile(df.matrix<double>(), cdf.matrix<double>(), merge,
                                              rolling, quantile, minp, start, out);
    }
    return std::move(result);
}
PV_KERNEL("calculate_rolling_weighted_quantile(df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx)", calculate_rolling_weighted_quantile,
          "calculate_rolling_weighted_quantile(double[:, :] df_values, double[:, :] cdf_values, int merge_step, int rolling_step, double q, int min_periods, int start_idx) -> double[:, :]");

// The sign multiplies the move: 1 waits for a rise of threshold, -1 for a fall. With stamps 10,
// 20, 30, 40, log prices 0, 0.02, 0.05, 0.05, threshold 0.04 and sign 1, row 0 is hit at 30; row 1
// has moved by 0.03 at most and gets the last stamp, 40.
py::object find_first_hitting_time(const pv::Args<4>& c) {
    const auto [tvalues, log_pvalues, threshold, sign] = c.bind();
    const pv::engine::HittingArgs a(tvalues, log_pvalues, threshold);
    const int direction = index32(sign);
    // Must run before last_time(), which reads the final stamp and needs one to exist. Surplus
    // stamps are allowed, and the fill is then the last of them, not the stamp of the last row.
    a.check_times();

    py::array_t<int64_t, py::array::f_style> result({a.rows(), a.cols()});
    int64_t* out = result.mutable_data();
    {
        py::gil_scoped_release release;
        pv::engine::first_hitting_time(a.tvalues.vector<int64_t>(), a.log_p.matrix<double>(), a.threshold, direction,
                                       a.last_time(), out);
    }
    return std::move(result);
}
PV_KERNEL("find_first_hitting_time(tvalues, log_pvalues, threshold, sign)", find_first_hitting_time,
          "find_first_hitting_time(long[:] tvalues, double[:, :] log_pvalues, double threshold, int sign) -> long[:, :]");

}  // namespace
