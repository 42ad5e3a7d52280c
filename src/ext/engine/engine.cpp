// Python faces of the engine's three kernels: argument conversion with the
// interpreter's own errors, buffer and size checks, then the native loop with
// the interpreter lock released. Results are new NumPy arrays (column-major, the
// layout of a time-by-symbol table's block).
#include "py/api.hpp"
#include "py/table.hpp"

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
int as_int(py::handle obj) {
    PyObject* index = PyNumber_Index(obj.ptr());
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw py::error_already_set();
    }
    return static_cast<int>(v);
}

// A C double parameter: any real number (the interpreter's TypeError otherwise).
std::string str(int64_t v) { return std::to_string(v); }

// calculate_weighted_quantile(values, weights, n_total, q) -> float
py::object calculate_weighted_quantile(const pv::Call& c) {
    Buffer values(c[0], "values", Buffer::Kind::Float64, 1);
    Buffer weights(c[1], "weights", Buffer::Kind::Float64, 1);
    const int n_total = as_int(c[2]);
    const double q = as_double(c[3]);
    if (n_total < 0) throw py::value_error("negative dimensions are not allowed");
    if (n_total > values.shape(0) || n_total > weights.shape(0)) {
        throw py::value_error("n_total is " + str(n_total) + " but values has " + str(values.shape(0)) +
                              " and weights " + str(weights.shape(0)) + " entries");
    }
    double result;
    {
        py::gil_scoped_release release;
        result = pv::engine::weighted_quantile(values.vector<double>(), weights.vector<double>(), n_total, q);
    }
    return py::float_(result);
}
PV_KERNEL("calculate_weighted_quantile(values, weights, n_total, q)", calculate_weighted_quantile,
          "calculate_weighted_quantile(double[:] values, double[:] weights, int n_total, double q) -> double");

// calculate_rolling_weighted_quantile(df_values, cdf_values, merge_step,
//     rolling_step, q, min_periods, start_idx) -> float64 array (rows x columns)
py::object calculate_rolling_weighted_quantile(const pv::Call& c) {
    Buffer df(c[0], "df_values", Buffer::Kind::Float64, 2);
    Buffer cdf(c[1], "cdf_values", Buffer::Kind::Float64, 2);
    const int merge_step = as_int(c[2]);
    const int rolling_step = as_int(c[3]);
    const double q = as_double(c[4]);
    const int min_periods = as_int(c[5]);
    const int start_idx = as_int(c[6]);

    if (merge_step == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    if (merge_step < 0) throw py::value_error("merge_step must be at least 1, got " + str(merge_step));
    if (rolling_step < 1) throw py::value_error("rolling_step must be at least 1, got " + str(rolling_step));
    if (min_periods < 1) throw py::value_error("min_periods must be at least 1, got " + str(min_periods));
    if (start_idx < 0 || start_idx >= merge_step) {
        throw py::value_error("start_idx must lie in [0, merge_step) = [0, " + str(merge_step) + "), got " +
                              str(start_idx));
    }
    const int64_t rows = df.shape(0), cols = df.shape(1);
    if (cdf.shape(0) < rows || cdf.shape(1) < cols) {
        throw py::value_error("cdf_values has shape (" + str(cdf.shape(0)) + ", " + str(cdf.shape(1)) +
                              "), smaller than the shape (" + str(rows) + ", " + str(cols) +
                              ") of df_values");
    }

    py::array_t<double, py::array::f_style> result({rows, cols});
    double* out = result.mutable_data();
    {
        py::gil_scoped_release release;
        std::fill(out, out + rows * cols, std::numeric_limits<double>::quiet_NaN());
        pv::engine::rolling_weighted_quantile(df.matrix<double>(), cdf.matrix<double>(), merge_step,
                                              rolling_step, q, min_periods, start_idx, out);
    }
    return std::move(result);
}
PV_KERNEL("calculate_rolling_weighted_quantile(df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx)", calculate_rolling_weighted_quantile,
          "calculate_rolling_weighted_quantile(double[:, :] df_values, double[:, :] cdf_values, int merge_step, int rolling_step, double q, int min_periods, int start_idx) -> double[:, :]");

// find_first_hitting_time(tvalues, log_pvalues, threshold, sign) -> int64 array
py::object find_first_hitting_time(const pv::Call& c) {
    const pv::engine::HittingArgs a(c[0], c[1], c[2]);
    const int sign = as_int(c[3]);
    a.check_times();

    py::array_t<int64_t, py::array::f_style> result({a.rows(), a.cols()});
    int64_t* out = result.mutable_data();
    {
        py::gil_scoped_release release;
        pv::engine::first_hitting_time(a.tvalues.vector<int64_t>(), a.log_p.matrix<double>(), a.threshold, sign,
                                       a.last_time(), out);
    }
    return std::move(result);
}
PV_KERNEL("find_first_hitting_time(tvalues, log_pvalues, threshold, sign)", find_first_hitting_time,
          "find_first_hitting_time(long[:] tvalues, double[:, :] log_pvalues, double threshold, int sign) -> long[:, :]");

}  // namespace
