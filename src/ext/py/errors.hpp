// Failures that native code may take as an answer, and the ones it never may.
//
// A probe, a fallback or an optional lookup may read an ordinary error (an
// `Exception`) as "no" or "not known". A KeyboardInterrupt, SystemExit or
// GeneratorExit is no answer: it is the user's or the interpreter's order to
// stop, delivered wherever Python code happened to run when it came, and it
// must reach the caller. Every place that swallows an error goes through these,
// so none can lose a Ctrl-C.
#pragma once

#include "py/api.hpp"

#include <csignal>

namespace pv::errors {

// Whether a caught error is an ordinary failure rather than an order to stop.
inline bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Called first in a handler that is about to swallow `e`: throws it on unless
// it is ordinary.
inline void only_ordinary(const py::error_already_set& e) {
    if (!ordinary(e)) throw;
}

// Clears the interpreter's pending error when it is ordinary; anything else is
// thrown on. Nothing pending: nothing to do.
inline void clear_ordinary() {
    if (!PyErr_Occurred()) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

// Whether `o` has the attribute: any ordinary error while it is looked up
// (an AttributeError, or a property that fails) says "no", as pybind11's
// hasattr has it; an order to stop goes on (pybind11's would swallow it).
inline bool has_attr(py::handle o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    clear_ordinary();
    return false;
}

// The attribute, or None where looking it up fails with an ordinary error (as
// pybind11's getattr with a default); an order to stop goes on.
inline py::object attr_or_none(py::handle o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    clear_ordinary();
    return py::none();
}

// For a clean-up that may not throw (a destructor, a step while another error
// is already on its way): an ordinary error is reported as unraisable, as the
// interpreter reports one in a __del__; a Ctrl-C is delivered again, so that
// the next point where the interpreter looks at its signals raises it and it
// is not lost; any other order to stop is reported as unraisable.
inline void set_aside(py::error_already_set& e, const char* what) noexcept {
    try {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            PyErr_SetInterruptEx(SIGINT);
            return;
        }
        e.discard_as_unraisable(what);
    } catch (...) {
    }
}

}  // namespace pv::errors
