// Glue helpers of the label stage: time-by-symbol tables to dense column-major
// buffers and back, Python operations with the interpreter's own errors, and
// the settings read at every call.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/table.hpp"

#include "label/native/paths.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pv::label_glue {

using namespace pv::ops;

using pv::table::Table;
using F64 = pv::table::Dense<double>;
using I64 = pv::table::Dense<int64_t>;
using Flags = pv::table::Dense<bool>;
using Columns = pv::table::Values<double>;

using pv::constants;
inline double dump_interval() { return as_double(constants().attr("DUMP_TIME_INTERVAL")); }

// The values of a float64 table as columns that are each contiguous, column c
// starting at data + c * cs: read in place when the table's values are such a
// view (a row slice of a column-major block is one), converted otherwise.
inline Columns columns_of(const Table& t) { return t.read<double>(pv::table::Layout::Columns); }

// The row stamps of an index as int64 nanoseconds, checked strictly increasing
// (every lookup of a target row relies on it).
inline I64 stamps(py::handle index) {
    return I64(pv::table::ascending_stamps(index, "the time index of a label table must be strictly increasing"));
}

template <typename T>
inline pv::table::Matrix<T> new_table(int64_t rows, int64_t cols) {
    return pv::table::new_matrix<T>(rows, cols);
}

inline uint8_t* bytes(py::array_t<bool, py::array::f_style>& a) { return reinterpret_cast<uint8_t*>(a.mutable_data()); }
inline const uint8_t* bytes(const Flags& a) { return reinterpret_cast<const uint8_t*>(a.data()); }

// Same rows and symbols, in the same order: required before two tables are
// combined cell by cell.
inline void require_aligned(const Table& a, const Table& b, const char* what) {
    if (pv::table::compare(a, b) != pv::table::Mismatch::None)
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

// The table library's KeyError for the target stamp at cell `bad`, which is no row.
[[noreturn]] inline void raise_missing_target(const I64& target, int64_t bad) {
    PyErr_SetObject(PyExc_KeyError, py::int_(target.data()[bad]).ptr());
    throw py::error_already_set();
}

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
    if (bad >= 0) raise_missing_target(target, bad);
    return pos;
}

// table.loc[lo:hi] (label-based, both ends inclusive; None for an open end).
inline py::object loc_slice(py::handle table, py::handle lo, py::handle hi) {
    py::object s = steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    return getitem(table.attr("loc"), s);
}

}  // namespace pv::label_glue
