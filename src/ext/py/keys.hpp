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
// Every part is the text an f-string gives its value (`text`), so a horizon
// written 60.0 names "ret-60.0", as the caller wrote it. The label stage only
// ever names a label by an int (int(h x m)), so a whole float horizon still has
// its label "ret-60", but its decay labels keep the text it was given:
// "ret_decay-60.0,<m>" (see whole_float_text).
#pragma once

#include "py/ops.hpp"

#include <cmath>
#include <initializer_list>
#include <string>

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

// The text of `horizon` when it holds a whole number but is spelled otherwise
// than that int (60.0, np.float64(60.0)): its decay labels then name a
// horizon no label names. Empty for an int, a horizon that is not whole, or
// one that is not a finite number.
inline std::string whole_float_text(py::handle horizon) {
    PyObject* o = horizon.ptr();
    if (PyLong_Check(o) || PyBool_Check(o) || !PyNumber_Check(o)) return {};
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        pv::errors::clear_ordinary();
        return {};
    }
    if (!std::isfinite(v) || v != std::floor(v)) return {};
    py::object whole = pv::ops::steal(PyNumber_Long(o));
    py::str given = pv::ops::text(horizon);
    if (PyObject_RichCompareBool(given.ptr(), pv::ops::text(whole).ptr(), Py_EQ) == 1) return {};
    return given.cast<std::string>();
}

inline py::str label(py::handle horizon) { return detail::joined({py::str(kLabelPrefix), pv::ops::text(horizon)}); }

inline py::str decay_label(py::handle horizon, py::handle multiplier) {
    return detail::joined({py::str(kDecayLabelPrefix), pv::ops::text(horizon), py::str(","), pv::ops::text(multiplier)});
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

// The table of a basic feature ("price", "move", ...) of a date's features map.
// A map without it raises the map's own KeyError, with a note on where a
// date's basic features come from: an empty map is what the data stage reads
// for a date whose static and dynamic symbols give no trade symbol.
inline py::object basic_feature(py::handle features_map, const char* key) {
    if (PyObject* v = PyObject_GetItem(features_map.ptr(), py::str(key).ptr())) return pv::ops::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    py::error_already_set e;
    const Py_ssize_t n = PyObject_Length(features_map.ptr());
    if (n < 0) pv::errors::clear_ordinary();
    const std::string note =
        n == 0 ? std::string("the date's features map is empty: no trade symbol was read (the static and dynamic "
                             "symbols of the data parameters are empty or delisted)")
               : std::string("the features map has no basic feature '") + key +
                     "': a date's map holds the basic features of the trade feed as data.read_data_to_features_map "
                     "reads them";
    if (pv::errors::has_attr(e.value(), "add_note")) e.value().attr("add_note")(note);
    throw e;
}

}  // namespace pv::keys
