// Failures that native code may take as an answer, and the ones it never may.
//
// A probe, a fallback or an optional lookup may read an ordinary error (an
// `Exception`) as "no" or "not known". A KeyboardInterrupt, SystemExit or
// GeneratorExit is no answer: it is the user's or the interpreter's order to
// stop, delivered wherever Python code happened to run when it came, and it
// must reach the caller. Every place that swallows an error goes through these,
// so none can lose a Ctrl-C.
#pragma once

#include "native/forks.hpp"
#include "py/api.hpp"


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

// The same for a name given as a Python text, used whole (a C string would end
// it at its first NUL).
inline bool has_attr(py::handle o, py::handle name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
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

// An order to stop (a Ctrl-C, say) that came while a clean-up ran, kept for
// the caller. A clean-up that may not throw (a destructor, a step while the
// run's own failure is on its way) cannot raise it where it came, and the
// caller must still get it: it is kept here, per thread, and raised when the
// system's function whose clean-up took it returns to its caller (`Call`),
// with the error that function raises as its context. A signal is never sent
// again: the interpreter would raise it at whatever point next looks at its
// signals (a weakref callback, where it is reported and lost), and a signal
// the process ignores would be dropped. A stop is its process's: a forked
// child (which starts inside its parent's calls) drops one its parent kept.
namespace detail {
struct Kept {
    PyObject* error = nullptr;  // the first order to stop set aside, owned
    int depth = 0;              // the depth of the call that set it aside
    std::uint64_t generation = 0;  // the fork generation of the process that set it aside

    // The stop kept by this process, if any; one a parent kept before the fork is dropped.
    PyObject* own() noexcept {
        if (error && generation != pv::forks::generation()) {
            Py_DECREF(error);
            error = nullptr;
        }
        return error;
    }
};
inline thread_local Kept kept;
inline thread_local int depth = 0;  // how many of the system's functions this thread is in
}  // namespace detail

// One call of a system's function, from its start to its return: the native
// function type holds one around every body and, once the body has returned or
// failed, hands the result through `deliver`.
class Call {
public:
    Call() noexcept { ++detail::depth; }
    ~Call() { --detail::depth; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The body's result (null: its error is pending), unless an order to stop
    // was set aside during this call: that is raised instead, with the
    // pending error as its context (a result is dropped, as a `finally` that
    // raises drops a `return`).
    PyObject* deliver(PyObject* result) noexcept {
        detail::Kept& k = detail::kept;
        if (!k.own() || k.depth < detail::depth) return result;
        PyObject* stop = k.error;
        k.error = nullptr;
        if (result) {
            Py_DECREF(result);
        } else if (PyErr_Occurred()) {
            try {
                py::error_already_set pending;  // fetched, normalized, with its traceback
                PyObject* value = pending.value().ptr();
                if (value && value != stop) PyException_SetContext(stop, Py_NewRef(value));
            } catch (...) {
                PyErr_Clear();
            }
        }
        // restored, not set: setting would chain it to whatever the caller handles
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(stop))), stop, PyException_GetTraceback(stop));
        return nullptr;
    }
};

// For a clean-up that may not throw: an ordinary error is reported as
// unraisable, as the interpreter reports one in a __del__, and the clean-up
// goes on; an order to stop is kept and reaches the caller once the clean-up
// is done (see `Call`; a second one while the first is kept adds nothing).
// Only outside every call of the system's functions (the interpreter's exit,
// a forked child's hooks), where no caller is left to receive it, is an order
// to stop reported as unraisable.
inline void set_aside(py::error_already_set& e, const char* what) noexcept {
    try {
        if (ordinary(e) || detail::depth == 0) {
            e.discard_as_unraisable(what);
            return;
        }
        detail::Kept& k = detail::kept;
        if (k.own()) return;
        k.error = e.value().inc_ref().ptr();
        k.depth = detail::depth;
        k.generation = pv::forks::generation();
        if (PyObject* tb = e.trace().ptr()) PyException_SetTraceback(k.error, tb);
    } catch (...) {
    }
}

}  // namespace pv::errors
