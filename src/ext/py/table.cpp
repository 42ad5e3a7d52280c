#include "py/table.hpp"

namespace pv::table {

using ops::np;
using ops::pd;

py::array_t<int64_t> stamps(py::handle index) {
    py::object arr = np().attr("asarray")(index, py::arg("dtype") = "int64");
    auto ts = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!ts) throw py::error_already_set();
    return ts;
}

py::array_t<int64_t> integer_stamps(py::handle index, const std::string& error) {
    py::array a = py::reinterpret_borrow<py::array>(np().attr("asarray")(index));
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') throw py::type_error(error + py::str(a.dtype()).cast<std::string>());
    auto ts = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!ts) throw py::error_already_set();
    return ts;
}

void require_ascending(const int64_t* ts, int64_t n, const char* error) {
    for (int64_t i = 1; i < n; ++i)
        if (ts[i] <= ts[i - 1]) throw py::value_error(error);
}

namespace {

// Whether two plain int64 indexes view one buffer, so they agree label for
// label without a comparison of the labels.
bool same_int64_buffer(py::handle ia, py::handle ib) {
    if (Py_TYPE(ia.ptr()) != Py_TYPE(ib.ptr())) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(ia.ptr())) != pd().attr("Index").ptr()) return false;
    py::object a = np().attr("asarray")(ia), b = np().attr("asarray")(ib);
    if (!py::isinstance<py::array_t<int64_t>>(a) || !py::isinstance<py::array_t<int64_t>>(b)) return false;
    const py::array x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
    return x.ndim() == 1 && y.ndim() == 1 && x.shape(0) == y.shape(0) && x.strides(0) == y.strides(0) &&
           x.data() == y.data();
}

}  // namespace

bool same_axis(py::handle a, py::handle b) {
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
    if (!py::hasattr(s, "index") || !py::hasattr(s, "to_numpy"))
        throw py::type_error(std::string(what) + " must be a pandas Series, not '" + Py_TYPE(s.ptr())->tp_name + "'");
    py::object arr = s.attr("to_numpy")(py::arg("dtype") = np().attr("float64"));
    auto v = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!v) throw py::error_already_set();
    return v;
}

}  // namespace pv::table
