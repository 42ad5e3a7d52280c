// Python numbers as the interpreter computes them (its own power, true division
// and int conversion, with its own errors), for the label calculator's settings
// that arrive as any number a caller passes.
#pragma once

#include "py/ops.hpp"
#include "py/whole.hpp"

#include <cstdint>

namespace pv::label_glue {

using namespace pv::ops;

inline py::object pow_(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object div_(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

using pv::whole_numbers::int64_call;

}  // namespace pv::label_glue
