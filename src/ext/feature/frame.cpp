/*
 * Turns DataFrames into float64 views that feature code computes on, compares the axes of such
 * views and moves data from one axis to another. Realignment comes in two forms: the Table
 * overloads go through the frame's own reindex and read the result back, while the raw-pointer
 * overloads look up label positions once and copy doubles into a new matrix. Both give NaN where
 * the source lacks a label. The remaining helpers read settings and check calculator arguments.
 * Python objects are touched throughout, so callers must hold the interpreter lock.
 */
#include "feature/frame.hpp"
#include "py/schema.hpp"
#include "py/settings.hpp"

#include <algorithm>
#include <limits>

namespace pv::feature {

Table read_table(py::handle df, const char* what) {
    const std::string not_2d = std::string(what) + " must be two-dimensional";
    Table t;
    // Assigns only the base part of Table, the numeric view; df is set separately, since index()
    // and columns() read the axes from it.
    static_cast<pv::table::Values<double>&>(t) =
        pv::table::read<double>(df, not_2d.c_str(), pv::table::Layout::Strided, pv::table::Convert::ByTable);
    t.df = py::reinterpret_borrow<py::object>(df);
    return t;
}

py::array_t<int64_t> ascending_stamps(const Table& t) {
    return pv::table::ascending_stamps(t.index(), "the time index must be strictly ascending");
}

namespace {
// The error of a mismatch between two tables of one call (None returns).
void raise_mismatch(pv::table::Mismatch m, const Table& a, const Table& b, const char* what) {
    switch (m) {
        case pv::table::Mismatch::None:
            return;
        case pv::table::Mismatch::Shape:
            throw py::value_error(std::string(what) + ": tables must share one shape, got " +
                                  pv::table::shape_text(a.rows, a.cols) + " and " +
                                  pv::table::shape_text(b.rows, b.cols));
        case pv::table::Mismatch::Index:
            throw py::value_error(std::string(what) + ": tables must share one index");
        case pv::table::Mismatch::Columns:
            throw py::value_error(std::string(what) + ": tables must share one set of columns");
    }
}
}  // namespace

void check_same_layout(const Table& a, const Table& b, const char* what) {
    raise_mismatch(
        pv::table::compare(a.rows, a.cols, a.index(), a.columns(), b.rows, b.cols, b.index(), b.columns()), a, b,
        what);
}

bool columns_differ(const Table& a, const Table& b) {
    // The counts are compared first, so tables of different width are told apart without fetching
    // their column objects.
    return a.cols != b.cols || !same_columns(a.columns(), b.columns());
}

bool rows_differ(const Table& t, py::handle index) {
    return t.rows != static_cast<int64_t>(py::len(index)) || !pv::table::same_axis(t.index(), index);
}

bool same_columns(py::handle a, py::handle b) { return pv::table::same_axis(a, b); }

py::object union_columns(py::handle a, py::handle b) {
    // Equal columns keep a's own order: [B, A] on both sides stays [B, A], where a sorted union
    // would give [A, B].
    if (same_columns(a, b)) return py::reinterpret_borrow<py::object>(a);
    return a.attr("union")(b);
}

Table widen(const Table& t, py::handle columns) {
    return read_table(t.df.attr("reindex")(py::arg("columns") = columns), "input");
}

namespace {
// Gives for each label of `to` its position in `from`, or -1 if absent: from [A, B, C] and to [C,
// D] give [2, -1]. pandas raises when `from` holds duplicate labels; `to` may repeat them.
py::array_t<int64_t> positions(py::handle from, py::handle to) {
    return py::array_t<int64_t>(py::reinterpret_borrow<py::object>(from).attr("get_indexer")(to));
}
}  // namespace

pv::table::Matrix<double> widen(const double* src, int64_t n, py::handle from, py::handle to) {
    const py::array_t<int64_t> at = positions(from, to);  // per column of `to`: its column in src, or -1
    const int64_t k = static_cast<int64_t>(at.size());
    pv::table::Matrix<double> out = pv::table::new_matrix<double>(n, k);
    double* dst = out.mutable_data();
    const int64_t* pos = at.data();
    for (int64_t j = 0; j < k; ++j) {
        if (pos[j] >= 0) {
            // Column c of src is the n doubles from src + c * n, so a column is copied as one run:
            // with n = 3 and pos[j] = 2, elements 6 to 8.
            std::copy(src + pos[j] * n, src + (pos[j] + 1) * n, dst + j * n);
        } else {
            std::fill(dst + j * n, dst + (j + 1) * n, std::numeric_limits<double>::quiet_NaN());
        }
    }
    return out;
}

std::vector<int64_t> stamps_lacking(py::handle from, py::handle to) {
    const py::array_t<int64_t> at = positions(from, to);
    const py::array_t<int64_t> ts = pv::table::stamps(to);
    std::vector<int64_t> out;
    for (py::ssize_t i = 0; i < at.size(); ++i) {
        // `at` and `ts` both run along `to`, so i serves both and the result keeps the order of
        // `to`: from [10, 30] and to [10, 20, 30] give [20].
        if (at.data()[i] < 0) out.push_back(ts.data()[i]);
    }
    return out;
}

Table reindex_rows(const Table& t, py::handle index) {
    return read_table(t.df.attr("reindex")(py::arg("index") = index), "input");
}

pv::table::Matrix<double> reindex_rows(const double* src, int64_t k, py::handle from, py::handle to) {
    const py::array_t<int64_t> at = positions(from, to);  // per row of `to`: its row in src, or -1
    const int64_t n = static_cast<int64_t>(py::len(from)), rows = static_cast<int64_t>(at.size());
    pv::table::Matrix<double> out = pv::table::new_matrix<double>(rows, k);
    double* dst = out.mutable_data();
    const int64_t* pos = at.data();
    for (int64_t j = 0; j < k; ++j) {
        for (int64_t i = 0; i < rows; ++i) {
            // The two blocks have different column lengths, n in src and rows in dst. With n = 3,
            // rows = 2 and pos = [2, -1], column 1 takes src[5] into dst[2] and NaN into dst[3].
            dst[j * rows + i] = pos[i] >= 0 ? src[j * n + pos[i]] : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return out;
}

py::object select_columns(py::handle values, py::handle from, py::handle to) {
    // Needs every label of `to` to be in `from`: unlike the copies above, take reads position -1
    // as the last column, not as a gap.
    py::object taken =
        py::reinterpret_borrow<py::object>(values).attr("take")(positions(from, to), py::arg("axis") = 1);
    return pv::ops::np().attr("asfortranarray")(taken);
}

py::object dump_interval_obj() { return constants().attr("DUMP_TIME_INTERVAL"); }

double dump_interval() { return py::float_(dump_interval_obj()); }

double nan_limit() { return pv::settings::rolling_window_nan_limit(); }

void raise_quantile_level(double q) {
    // Python's repr gives the text pandas users expect: a level of 2 prints as 2.0, where
    // std::to_string would print 2.000000.
    throw py::value_error("quantile value " + pv::ops::str_text(py::repr(py::float_(q))) + " not in [0, 1]");
}

void check_merge_step(int64_t m) {
    if (m < 1) throw py::value_error("merge_step must be at least 1, got " + std::to_string(m));
}

int64_t int64_field(py::handle self, const char* name) {
    // Fetched outside the try, so an error from the attribute itself passes on without a note; the
    // same object then serves both the conversion and the error text.
    py::object v = self.attr(name);
    try {
        return int64_call(v);
    } catch (py::error_already_set& e) {
        // Only an overflow gets the note. Other conversion errors, such as a TypeError, leave
        // unchanged through the rethrow.
        if (e.matches(PyExc_OverflowError))
            pv::schema::add_note(e, std::string(name) + " = " + pv::schema::shown(v) +
                                        ": the calculator takes a whole number that fits a 64-bit integer "
                                        "(-2**63 to 2**63 - 1)");
        throw;
    }
}

// The aggregation named by an agg_type text (tested in this order); any other
// text sums, as the merged-bar builder defines it.
Agg agg_named(py::handle agg_type) {
    // Paired with aggs by position: a new name needs its value at the same place there and a
    // larger loop bound.
    static const char* const names[] = {"first", "max", "min", "last"};
    static const Agg aggs[] = {Agg::First, Agg::Max, Agg::Min, Agg::Last};
    for (int i = 0; i < 4; ++i) {
        if (pv::ops::equals(agg_type, names[i])) return aggs[i];
    }
    return Agg::Sum;
}

}  // namespace pv::feature
