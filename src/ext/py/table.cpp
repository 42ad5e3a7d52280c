/*
 * Reads pandas axes, Series and buffer arguments into typed arrays, and checks that two tables
 * line up. Axes are compared from the cheapest proof to the dearest: same object, same int64
 * memory, then a label comparison by pandas. A Buffer is validated when constructed; its views are
 * made later by items(), which returns the caller's memory when whole 8-byte steps can reach it
 * and otherwise a copy kept in the Buffer. Such a view must therefore not outlive the Buffer.
 */
#include "py/table.hpp"

#include <cstring>

namespace pv::table {

using ops::np;
using ops::pd;

py::array_t<int64_t> stamps(py::handle index) {
    return contiguous<int64_t>(np().attr("asarray")(index, py::arg("dtype") = "int64"));
}

py::array_t<int64_t> integer_stamps(py::handle index, const std::string& error) {
    // Asked for without a dtype, so that the kind tested is the index's own: the cast in stamps()
    // would already have turned a float index into int64.
    py::array a = py::reinterpret_borrow<py::array>(np().attr("asarray")(index));
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') throw py::type_error(error + py::str(a.dtype()).cast<std::string>());
    return contiguous<int64_t>(a);
}

void require_ascending(const int64_t* ts, int64_t n, const char* error) {
    // Starts at 1, so zero or one stamp passes. Equal neighbours fail too: 5, 5 raises just as 5,
    // 4 does.
    for (int64_t i = 1; i < n; ++i)
        if (ts[i] <= ts[i - 1]) throw py::value_error(error);
}

namespace {

// Whether two plain int64 indexes view one buffer, so they agree label for
// label without a comparison of the labels.
bool same_int64_buffer(py::handle ia, py::handle ib) {
    if (Py_TYPE(ia.ptr()) != Py_TYPE(ib.ptr())) return false;
    // Only the exact Index type qualifies; a subclass such as DatetimeIndex is left to equals().
    if (reinterpret_cast<PyObject*>(Py_TYPE(ia.ptr())) != pd().attr("Index").ptr()) return false;
    py::object a = np().attr("asarray")(ia), b = np().attr("asarray")(ib);
    if (!py::isinstance<py::array_t<int64_t>>(a) || !py::isinstance<py::array_t<int64_t>>(b)) return false;
    const py::array x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
    // Start and length are not enough: over 0, 1, 2, 3, 4 the slices [0:3] and [0:5:2] share both
    // but read 0, 1, 2 and 0, 2, 4, so the strides must match as well.
    return x.ndim() == 1 && y.ndim() == 1 && x.shape(0) == y.shape(0) && x.strides(0) == y.strides(0) &&
           x.data() == y.data();
}

}  // namespace

bool same_axis(py::handle a, py::handle b) {
    // A false from the buffer test does not prove a difference; it only passes the question on to
    // equals().
    return a.is(b) || same_int64_buffer(a, b) || ops::truth(a.attr("equals")(b));
}

Mismatch compare(int64_t rows_a, int64_t cols_a, py::handle index_a, py::handle columns_a, int64_t rows_b,
                 int64_t cols_b, py::handle index_b, py::handle columns_b) {
    if (rows_a != rows_b || cols_a != cols_b) return Mismatch::Shape;
    if (!same_axis(index_a, index_b)) return Mismatch::Index;
    if (!columns_a.is(columns_b) && !ops::truth(columns_a.attr("equals")(columns_b))) return Mismatch::Columns;
    return Mismatch::None;
}

std::string shape_text(int64_t rows, int64_t cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

py::array_t<double> series_values(py::handle s, const char* what) {
    if (!pv::errors::has_attr(s, "index") || !pv::errors::has_attr(s, "to_numpy"))
        throw py::type_error(std::string(what) + " must be a pandas Series, not '" + Py_TYPE(s.ptr())->tp_name + "'");
    return contiguous<double>(s.attr("to_numpy")(py::arg("dtype") = np().attr("float64")));
}

namespace {

const char* expected(Buffer::Kind kind) { return kind == Buffer::Kind::Float64 ? "float64 ('double')" : "int64 ('long')"; }

}  // namespace

Buffer::Buffer(py::handle obj, const char* name, Kind kind, int ndim) : held_(obj) {
    if (!held_.ok())
        throw py::type_error(std::string(name) + " must be an object supporting the buffer protocol (" +
                             expected(kind) + "), not '" + Py_TYPE(obj.ptr())->tp_name + "'");
    const Py_buffer& v = held_.view();
    if (v.ndim != ndim) {
        throw py::value_error(std::string(name) + " must be a " + std::to_string(ndim) +
                              "-dimensional buffer, got " + std::to_string(v.ndim) + " dimensions");
    }
    // native or little-endian byte order only (the machines are little-endian)
    if (held_.kind() != (kind == Kind::Float64 ? 'd' : 'q')) {
        // The buffer protocol reads a null format as unsigned bytes, hence the "B".
        throw py::value_error(std::string(name) + " must be a buffer of " + expected(kind) + ", got format '" +
                              (v.format ? v.format : "B") + "' with item size " + std::to_string(v.itemsize));
    }
}

Buffer::Items Buffer::items() const {
    const Py_buffer& v = held_.view();
    constexpr int64_t item = 8;
    const int nd = v.ndim;
    int64_t bytes[2] = {item, item};
    // Null strides mean a C-ordered buffer: with shape (3, 4) the row step is 8 * 4 = 32 bytes and
    // the column step 8, which become 4 and 1 in items.
    for (int d = 0; d < nd; ++d) bytes[d] = v.strides ? v.strides[d] : (d == 0 && nd == 2 ? item * v.shape[1] : item);
    bool in_place = reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) == 0;
    for (int d = 0; d < nd; ++d) in_place = in_place && bytes[d] % item == 0;
    if (in_place) return {v.buf, {bytes[0] / item, nd == 2 ? bytes[1] / item : 1}};
    // column-major copy of the items, read byte-wise
    const int64_t rows = v.shape[0], cols = nd == 2 ? v.shape[1] : 1;
    // Filled once and reused by later calls, so pointers already handed out stay valid. With 3
    // rows, cell (1, 2) lands at item 2 * 3 + 1 = 7.
    if (copy_.empty()) {
        copy_.resize(static_cast<size_t>(rows * cols * item));
        const auto* base = static_cast<const unsigned char*>(v.buf);
        for (int64_t j = 0; j < cols; ++j)
            for (int64_t i = 0; i < rows; ++i)
                std::memcpy(copy_.data() + (j * rows + i) * item, base + i * bytes[0] + (nd == 2 ? j * bytes[1] : 0),
                            item);
    }
    return {copy_.data(), {1, rows}};
}

}  // namespace pv::table
