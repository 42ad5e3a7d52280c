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
// written 60.0 names "ret-60.0", as the caller wrote it.
#pragma once

#include "py/ops.hpp"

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

}  // namespace pv::keys
