// Python numbers as the interpreter computes them (its own power, true division
// and int conversion, with its own errors), for the label calculator's settings
// that arrive as any number a caller passes.
#pragma once

#include "py/ops.hpp"

#include <cstdint>

namespace pv::label_glue {

using namespace pv::ops;

inline py::object pow_(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object div_(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

inline int64_t as_int64(py::handle o) {
    const long long v = PyLong_AsLongLong(py::int_(py::reinterpret_borrow<py::object>(o)).ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace pv::label_glue
