// Run dates as the glue reads them: a "%Y%m%d" text to its midnight, and the
// day's window of rows (native/calendar.hpp) in nanoseconds.
#pragma once

#include "py/api.hpp"

#include "native/calendar.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace pv::dates {

// Midnight (no time zone, read as UTC) of a "%Y%m%d" text in nanoseconds; the
// interpreter's strptime decides what a valid date is and raises otherwise.
inline std::int64_t midnight_ns(py::handle date) {
    py::object dt = py::module_::import("datetime").attr("datetime").attr("strptime")(date, "%Y%m%d");
    return pv::midnight_ns(dt.attr("year").cast<std::int64_t>(), dt.attr("month").cast<unsigned>(),
                           dt.attr("day").cast<unsigned>());
}

// A whole number of nanoseconds given as a Python int, or as a float rounded
// to the nearest nanosecond.
inline std::int64_t whole_ns(py::handle ns) {
    if (PyFloat_Check(ns.ptr())) {
        const double v = PyFloat_AS_DOUBLE(ns.ptr());
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) throw py::value_error("time interval out of range");
        return std::llround(v);
    }
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(ns.ptr()));
    if (!i) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The interval (seconds, as the settings hold it) in nanoseconds, multiplied as
// the interpreter multiplies (so an int stays exact).
inline std::int64_t interval_ns(py::handle interval) {
    py::object ns = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(interval.ptr(), py::int_(pv::kSecondNs).ptr()));
    if (!ns) throw py::error_already_set();
    return whole_ns(ns);
}

// The window of a date whose midnight is given, or ValueError when it lies
// beyond the range of int64 nanosecond stamps.
inline DayWindow day_window(std::int64_t midnight, std::int64_t interval_ns) {
    std::int64_t last;
    if (__builtin_add_overflow(midnight, interval_ns, &last) || __builtin_add_overflow(midnight, kDayNs, &last))
        throw py::value_error("the day window lies beyond the range of nanosecond time stamps");
    return pv::day_window(midnight, interval_ns);
}

// The window of a run date given as a "%Y%m%d" text.
inline DayWindow day_window(py::handle date, py::handle interval) {
    const std::int64_t midnight = midnight_ns(date);
    return day_window(midnight, interval_ns(interval));
}

// The weight of a run date among the date weights of `Constants.DATES`
// (tools.calculate_date_weight). A date the weights lack is a KeyError that
// says where a worker's dates come from.
inline py::object run_date_weight(py::handle weights, py::handle date) {
    if (PyObject* w = PyObject_GetItem(weights.ptr(), date.ptr())) return py::reinterpret_steal<py::object>(w);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    const std::string text = py::str(date).cast<std::string>();
    PyErr_SetObject(PyExc_KeyError,
                    py::str("date " + text +
                            " is not in Constants.DATES of the worker: does the initializer call set_constants?")
                        .ptr());
    throw py::error_already_set();
}

}  // namespace pv::dates
