// Glue helpers of the label stage: time-by-symbol tables to dense column-major
// buffers and back, Python operations with the interpreter's own errors, and
// the settings read at every call.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"

#include "label/native/paths.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pv::label_glue {

using namespace pv::ops;

using F64 = py::array_t<double, py::array::f_style | py::array::forcecast>;
using I64 = py::array_t<int64_t, py::array::f_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::f_style | py::array::forcecast>;

inline double as_double(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The settings class, read afresh at every use.
inline py::object constants() { return pv::sub("tools").attr("Constants"); }
inline double dump_interval() { return as_double(constants().attr("DUMP_TIME_INTERVAL")); }

// A time-by-symbol table as dense buffers. The values are a view of the
// table's block when it is already a column-major array of the right type, a
// converted copy otherwise; the table itself is never written.
struct Table {
    py::object frame, index, columns;
    int64_t rows = 0, cols = 0;

    explicit Table(py::handle df) : frame(py::reinterpret_borrow<py::object>(df)) {
        index = frame.attr("index");
        columns = frame.attr("columns");
        rows = py::len(index);
        cols = py::len(columns);
    }
    py::object values() const { return frame.attr("to_numpy")(); }
    F64 f64() const { return checked(F64::ensure(values())); }
    I64 i64() const { return checked(I64::ensure(values())); }
    Flags flags() const { return checked(Flags::ensure(values())); }

    template <typename A>
    A checked(A a) const {
        if (!a) throw py::error_already_set();
        if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols)
            throw py::value_error("a time-by-symbol table must be two-dimensional");
        return a;
    }
};

// The values of a float64 table as columns that are each contiguous, column c
// starting at data + c * ld: read in place when the table's values are such a
// view (a row slice of a column-major block is one), converted otherwise.
struct Columns {
    py::object keep;
    const double* data = nullptr;
    int64_t ld = 0;
};

inline Columns columns_of(const Table& t) {
    Columns c;
    py::object v = t.values();
    if (py::isinstance<py::array>(v)) {
        py::array a = py::reinterpret_borrow<py::array>(v);
        const bool aligned = (reinterpret_cast<uintptr_t>(a.data()) % alignof(double)) == 0;
        if (a.dtype().equal(py::dtype::of<double>()) && a.ndim() == 2 && a.shape(0) == t.rows &&
            a.shape(1) == t.cols && aligned && t.rows > 0 && a.strides(0) == sizeof(double) &&
            (t.cols <= 1 || (a.strides(1) % static_cast<py::ssize_t>(sizeof(double)) == 0 &&
                             a.strides(1) >= static_cast<py::ssize_t>(sizeof(double)) * t.rows))) {
            c.keep = v;
            c.data = static_cast<const double*>(a.data());
            c.ld = t.cols <= 1 ? t.rows : a.strides(1) / static_cast<py::ssize_t>(sizeof(double));
            return c;
        }
    }
    F64 f = t.checked(F64::ensure(v));
    c.data = f.data();
    c.ld = t.rows;
    c.keep = std::move(f);
    return c;
}

// The row stamps of an index as int64 nanoseconds, checked strictly increasing
// (every lookup of a target row relies on it).
inline I64 stamps(py::handle index) {
    I64 ts = I64::ensure(np().attr("asarray")(index, "int64"));
    if (!ts) throw py::error_already_set();
    const int64_t* t = ts.data();
    for (int64_t i = 1; i < ts.shape(0); ++i)
        if (t[i] <= t[i - 1]) throw py::value_error("the time index of a label table must be strictly increasing");
    return ts;
}

template <typename T>
inline py::array_t<T, py::array::f_style> new_table(int64_t rows, int64_t cols) {
    return py::array_t<T, py::array::f_style>({rows, cols});
}

inline uint8_t* bytes(py::array_t<bool, py::array::f_style>& a) { return reinterpret_cast<uint8_t*>(a.mutable_data()); }
inline const uint8_t* bytes(const Flags& a) { return reinterpret_cast<const uint8_t*>(a.data()); }

// Same rows and symbols, in the same order: required before two tables are
// combined cell by cell.
inline void require_aligned(const Table& a, const Table& b, const char* what) {
    if (a.rows != b.rows || a.cols != b.cols || !truth(a.index.attr("equals")(b.index)) ||
        !truth(a.columns.attr("equals")(b.columns)))
        throw py::value_error(std::string(what) + " must have the rows and symbols of the target-time table");
}

// Row positions of a table's cells, left uninitialised until located (the
// locating threads then touch the fresh pages themselves).
class Positions {
public:
    explicit Positions(int64_t count) : pos_(new int64_t[static_cast<size_t>(count)]) {}
    int64_t* data() { return pos_.get(); }
    const int64_t* data() const { return pos_.get(); }

private:
    std::unique_ptr<int64_t[]> pos_;
};

// Row positions of every target stamp; a stamp that is no row raises the
// table library's KeyError naming it.
inline Positions target_rows(const pv::label::RowLocator& rows, const I64& target) {
    const int64_t count = target.size();
    Positions pos(count);
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = pv::label::locate(rows, target.data(), count, pos.data());
    }
    if (bad >= 0) {
        PyErr_SetObject(PyExc_KeyError, py::int_(target.data()[bad]).ptr());
        throw py::error_already_set();
    }
    return pos;
}

// table.loc[lo:hi] (label-based, both ends inclusive; None for an open end).
inline py::object loc_slice(py::handle table, py::handle lo, py::handle hi) {
    py::object s = steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    return getitem(table.attr("loc"), s);
}

}  // namespace pv::label_glue
