// The words of the system's keys, spelled once. Labels, their records and the
// model directory's files are found by these texts, so a key built in one
// area must read back in another exactly:
//
//   label column        "ret-<h>"                   (a horizon <h>)
//   decay label         "ret_decay-<h>,<m>"         (a horizon and a multiplier)
//   iteration count     "ni<k>", a raw model's "raw_ni<k>"
//   signal              "s<i>"
//   prediction column   "y_pred_<label>_ni<k>_s<i>"
//
// Every part is the text an f-string gives its value (`text`), except that a
// horizon holding a whole number is spelled as that number: 60 and 60.0 name
// the one label "ret-60" and the one decay label "ret_decay-60,<m>" (a horizon
// of 12.5 keeps "12.5"; a multiplier keeps its own text, 0.5 or 1.0).
#pragma once

#include "py/ops.hpp"

#include <cmath>
#include <initializer_list>

namespace pv::keys {

inline constexpr const char* kLabelPrefix = "ret-";
inline constexpr const char* kDecayLabelPrefix = "ret_decay-";
inline constexpr const char* kIterationPrefix = "ni";
inline constexpr const char* kRawIterationPrefix = "raw_ni";
inline constexpr const char* kSignalPrefix = "s";
inline constexpr const char* kPredictionPrefix = "y_pred_";

namespace detail {
inline py::str joined(std::initializer_list<py::handle> parts) {
    py::object out = py::str("");
    for (py::handle p : parts) out = pv::ops::steal(PyUnicode_Concat(out.ptr(), p.ptr()));
    return py::reinterpret_borrow<py::str>(out);
}
}  // namespace detail

// The text of a horizon in a key: an int as it is, a number of another type
// that holds a whole value (1200.0, np.float64(1200.0)) as the int it holds,
// anything else as its f-string text (12.5, 60.5).
inline py::str horizon_text(py::handle horizon) {
    PyObject* o = horizon.ptr();
    if (!PyLong_Check(o) && PyNumber_Check(o) && PyObject_HasAttrString(o, "is_integer")) {
        PyObject* whole = PyObject_CallMethod(o, "is_integer", nullptr);
        const int yes = whole ? PyObject_IsTrue(whole) : -1;
        Py_XDECREF(whole);
        if (yes < 0) PyErr_Clear();  // a value that cannot say: its text as given
        if (yes == 1) return pv::ops::text(pv::ops::steal(PyNumber_Long(o)));
    }
    return pv::ops::text(horizon);
}

// A horizon's text read back from a key (the piece after the prefix, before any
// ","), spelled as horizon_text spells the number it reads: "1200.0", written
// by tables made before whole horizons were spelled as whole numbers, reads as
// "1200"; an int's text, and any text that is no whole number, stays as it is.
inline py::str horizon_of_text(py::handle piece) {
    py::str kept = py::reinterpret_borrow<py::str>(piece);
    if (!PyUnicode_Check(piece.ptr())) return kept;
    if (PyObject* i = PyLong_FromUnicodeObject(piece.ptr(), 10)) {
        Py_DECREF(i);
        return kept;
    }
    PyErr_Clear();
    PyObject* f = PyFloat_FromString(piece.ptr());
    if (!f) {
        PyErr_Clear();
        return kept;
    }
    py::object value = pv::ops::steal(f);
    const double v = PyFloat_AS_DOUBLE(value.ptr());
    if (!std::isfinite(v) || v != std::floor(v)) return kept;
    return horizon_text(value);
}

inline py::str label(py::handle horizon) { return detail::joined({py::str(kLabelPrefix), horizon_text(horizon)}); }

inline py::str decay_label(py::handle horizon, py::handle multiplier) {
    return detail::joined({py::str(kDecayLabelPrefix), horizon_text(horizon), py::str(","), pv::ops::text(multiplier)});
}

inline py::str iteration(py::handle count) { return detail::joined({py::str(kIterationPrefix), pv::ops::text(count)}); }

inline py::str raw_iteration(py::handle count) {
    return detail::joined({py::str(kRawIterationPrefix), pv::ops::text(count)});
}

inline py::str signal(py::handle index) { return detail::joined({py::str(kSignalPrefix), pv::ops::text(index)}); }

// "y_pred_<label>_ni<k>_s<i>": the column of the caller's table that holds a signal's predictions.
inline py::str prediction_column(py::handle label_column, py::handle count, py::handle index) {
    return detail::joined({py::str(kPredictionPrefix), pv::ops::text(label_column), py::str("_"), iteration(count),
                           py::str("_"), signal(index)});
}

// Whether a key names a label column (a text starting with "ret-").
inline bool is_label(py::handle key) { return PyUnicode_Check(key.ptr()) && pv::ops::starts_with(key, kLabelPrefix); }

}  // namespace pv::keys
