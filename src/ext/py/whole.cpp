// The rules of whole numbers (py/whole.hpp).
#include "py/whole.hpp"

#include "py/ops.hpp"

#include <cmath>
#include <limits>

namespace pv::whole_numbers {

namespace {

// Returns a borrowed pointer: the temporary reference is gone on return, so the type lives on only
// through the reference the numpy module holds.
PyObject* numpy_attr(const char* a) { return py::module_::import("numpy").attr(a).ptr(); }

bool instance_of(py::handle v, PyObject* type) {
    const int r = PyObject_IsInstance(v.ptr(), type);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

bool is_bool(py::handle v) {
    if (PyBool_Check(v.ptr())) return true;
    // Looked up once and released on purpose, so no destructor drops the reference after the
    // interpreter has shut down.
    static PyObject* np_bool = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();
    return instance_of(v, np_bool);
}

bool real(py::handle v) {
    // Must come before the int test, because Python's bool is a subclass of int and True would
    // pass as 1.
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    static PyObject* np_number =
        py::make_tuple(py::handle(numpy_attr("integer")), py::handle(numpy_attr("floating"))).release().ptr();
    return instance_of(v, np_number);
}

bool is_array(py::handle v) {
    static PyObject* ndarray = py::object(py::module_::import("numpy").attr("ndarray")).release().ptr();
    return instance_of(v, ndarray);
}

py::object python_int(py::handle v) {
    if (!real(v)) return py::object();
    // an integer of any kind (int, NumPy integer) answers __index__; a float does not
    if (!PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) return pv::ops::steal(PyNumber_Index(v.ptr()));
    const double x = pv::ops::as_double(v);
    // Infinity equals its own floor, so it needs the separate finite test; without it
    // PyLong_FromDouble would raise instead of a null object coming back. 3.0 gives 3, 3.5 gives
    // null.
    if (!std::isfinite(x) || x != std::floor(x)) return py::object();
    return pv::ops::steal(PyLong_FromDouble(x));
}

bool fits(py::handle i, Width w) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) return false;
    // A value beyond 64 bits has already returned false through the overflow flag, without an
    // exception. -1 is both a valid result and the error marker, so only a pending exception tells
    // them apart.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return w == Width::Int64 || (x >= -2147483648LL && x <= 2147483647LL);
}

// The order decides the fault, since python_int() returns null for a non-number and a fraction
// alike. True gives NotNumber, 3.5 NotWhole, and 2147483648 TooLarge for Int32 but None for Int64.
Checked checked(py::handle v, Width w) {
    if (!real(v)) return {Fault::NotNumber, {}};
    py::object i = python_int(v);
    if (!i) return {Fault::NotWhole, {}};
    if (!fits(i, w)) return {Fault::TooLarge, {}};
    return {Fault::None, i};
}

py::object int_call(py::handle v) { return pv::ops::steal(PyNumber_Long(v.ptr())); }

namespace {

std::int64_t to_int64(py::handle i) {
    const long long x = PyLong_AsLongLong(i.ptr());
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

}  // namespace

// Truncates toward zero before the range check, so 2.9 becomes 2 and -2.9 becomes -2.
std::int64_t int64_call(py::handle v) { return to_int64(int_call(v)); }

std::int64_t index64(py::handle v) { return to_int64(pv::ops::steal(PyNumber_Index(v.ptr()))); }

int index32(py::handle v) {
    py::object i = pv::ops::steal(PyNumber_Index(v.ptr()));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Beyond 64 bits x is -1 with no exception set, so the overflow flag must be tested beside the
    // int limits.
    if (overflow != 0 || x > std::numeric_limits<int>::max() || x < std::numeric_limits<int>::min()) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw py::error_already_set();
    }
    return static_cast<int>(x);
}

}  // namespace pv::whole_numbers
