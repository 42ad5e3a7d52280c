// Run dates as the glue reads them. A stage's public function takes its date
// as a "%Y%m%d" text; it reads that text once into a RunDay (the date, its
// midnight, the day's window of rows, the dates around it) and hands that value
// down natively. One parser serves every stage: a plain text of eight digits
// naming a real date is read natively, and anything else goes to the reader the
// stage has always used (the interpreter's strptime or the table library's
// to_datetime), which decides what else it accepts and raises its own errors;
// what it reads but names no day by eight digits is refused by name
// (checked_day).
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/schema.hpp"

#include "native/calendar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pv::dates {

// The reader a stage has always given its date text to. All agree on a plain
// "%Y%m%d" text of a real date; they differ in what else they accept and in
// the texts of their errors.
enum class Reader {
    strptime,       // datetime.strptime(date, "%Y%m%d")
    pandas_format,  // pandas.to_datetime(date, format="%Y%m%d")
};

// Years every reader gives the same midnight for (the table library's stamps
// end in 2262) and every text formats the same way.
inline constexpr std::int64_t kFirstPlainYear = 1900, kLastPlainYear = 2200;

// The first and last days whose rows int64 nanosecond stamps hold: a day's rows
// run from its midnight through the next midnight, so the first day is the one
// whose midnight is the first stamp's or later (1677-09-22) and the last the
// one whose next midnight is the last stamp's or earlier (2262-04-10). A window
// of dates read outside them fails in the reader, whatever its calendar says.
inline constexpr std::int64_t kFirstStampDay = -(INT64_MAX / kDayNs);
inline constexpr std::int64_t kLastStampDay = INT64_MAX / kDayNs - 1;

// The day number (days since 1970-01-01) of `date` when it is exactly a str of
// eight ASCII digits naming a real date of a plain year; false otherwise.
inline bool plain_day(py::handle date, std::int64_t& day) {
    PyObject* o = date.ptr();
    if (!PyUnicode_CheckExact(o) || PyUnicode_GET_LENGTH(o) != 8 || PyUnicode_KIND(o) != PyUnicode_1BYTE_KIND)
        return false;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(o);
    unsigned v[8];
    for (int i = 0; i < 8; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v[i] = s[i] - '0';
    }
    const std::int64_t y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    const unsigned m = v[4] * 10 + v[5], d = v[6] * 10 + v[7];
    if (y < kFirstPlainYear || y > kLastPlainYear || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m))
        return false;
    day = days_from_civil(y, m, d);
    return true;
}

// The day number of `date` as the stage's reader gives it; for the table
// library's reader also the stamp it reads (`stamp`, nanoseconds), which
// `has_stamp` flags.
inline std::int64_t read_day(py::handle date, Reader reader, std::int64_t& stamp, bool& has_stamp) {
    has_stamp = false;
    std::int64_t day = 0;
    if (plain_day(date, day)) return day;
    if (reader == Reader::strptime) {
        py::object dt = py::module_::import("datetime").attr("datetime").attr("strptime")(date, "%Y%m%d");
        return days_from_civil(dt.attr("year").cast<std::int64_t>(), dt.attr("month").cast<unsigned>(),
                               dt.attr("day").cast<unsigned>());
    }
    py::module_ pd = py::module_::import("pandas");
    const std::int64_t ns =
        pd.attr("to_datetime")(date, py::arg("format") = "%Y%m%d").attr("value").cast<std::int64_t>();
    stamp = ns;
    has_stamp = true;
    return ns >= 0 ? ns / kDayNs : -((-(ns + 1)) / kDayNs) - 1;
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

// The dump interval (Constants.DUMP_TIME_INTERVAL, seconds) must be a whole
// number of seconds above 0 that divides a day: the rows of a day are the
// intervals after its midnight through the next midnight, so 0 divides by
// zero, a negative one walks backwards and 7 leaves the grid off the next
// midnight. A whole float (10.0) and a NumPy number are taken as the number
// they hold; anything but a number is a TypeError, a text before all (a text
// times 10**9 would be a text that long). Checked wherever a run first reads it.
inline void check_dump_interval(py::handle interval) {
    PyObject* o = interval.ptr();
    using pv::ops::raise;
    if (!PyNumber_Check(o) || PySequence_Check(o) || PyBool_Check(o))
        raise(PyExc_TypeError, std::string("Constants.DUMP_TIME_INTERVAL must be a number of seconds, not '") +
                                   Py_TYPE(o)->tp_name + "'");
    double seconds = PyFloat_AsDouble(o);
    if (seconds == -1.0 && PyErr_Occurred()) {
        pv::errors::clear_ordinary();
        seconds = std::nan("");
    }
    const bool whole = std::isfinite(seconds) && seconds == std::floor(seconds) && seconds >= 1 && seconds <= 86400;
    if (!whole || std::fmod(86400.0, seconds) != 0)
        raise(PyExc_ValueError, "Constants.DUMP_TIME_INTERVAL must be a whole number of seconds above 0 that "
                                "divides a day (86400 s), such as 10, 60 or 600, got " +
                                    py::repr(interval).cast<std::string>());
}

// The interval (seconds, as the settings hold it) in nanoseconds, multiplied as
// the interpreter multiplies (so an int stays exact), once it is checked.
inline std::int64_t interval_ns(py::handle interval) {
    check_dump_interval(interval);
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

// The "%Y%m%d" text of a day number: always eight digits, the year padded
// with zeros (the C library's strftime writes year 107 as "107", which no
// reader takes back as that date); beyond the years datetime holds, its own
// OverflowError.
inline py::str day_text(std::int64_t day) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(day, y, m, d);
    if (y >= 1 && y <= 9999) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(y), m, d);
        return py::str(buf);
    }
    py::module_ dt = py::module_::import("datetime");
    py::object epoch = dt.attr("date")(1970, 1, 1);
    py::object then = py::reinterpret_steal<py::object>(
        PyNumber_Add(epoch.ptr(), dt.attr("timedelta")(py::arg("days") = day).ptr()));
    if (!then) throw py::error_already_set();
    return then.attr("strftime")("%Y%m%d");
}

// One run date, read once from the text a stage was given.
struct RunDay {
    py::object text;                 // the date as the caller gave it
    std::int64_t day = 0;            // days since 1970-01-01
    std::int64_t stamp = 0;          // the stamp the table library's reader gave, when it read the text
    bool has_stamp = false;

    // The date's midnight (for the table library's reader: the time its text
    // names) in nanoseconds since the epoch, no time zone; ValueError for a
    // date beyond the years of int64 nanosecond stamps (1677 to 2262).
    std::int64_t midnight() const {
        if (has_stamp) return stamp;
        std::int64_t ns;
        if (__builtin_mul_overflow(day, kDayNs, &ns))
            throw py::value_error("the date " + pv::ops::str_text(text) +
                                  " lies beyond the range of nanosecond time stamps");
        return ns;
    }

    // The day's rows for the dump interval (seconds, as the settings hold it):
    // one interval after midnight through the next midnight.
    DayWindow window(py::handle interval) const {
        const std::int64_t m = midnight();
        return day_window(m, interval_ns(interval));
    }

    // The "%Y%m%d" text of the date `offset` days from this one.
    py::str shifted(std::int64_t offset) const { return day_text(day + offset); }

    // The dates from `back` days before through `ahead` days after, ascending,
    // as "%Y%m%d" texts. Counts other than plain ints of at most a few thousand
    // years step through datetime as ever (its own errors for huge ones).
    py::list around(py::handle back, py::handle ahead) const {
        py::list out;
        long long b = 0, a = 0;
        if (PyLong_Check(back.ptr()) && PyLong_Check(ahead.ptr())) {
            int ob = 0, oa = 0;
            b = PyLong_AsLongLongAndOverflow(back.ptr(), &ob);
            a = PyLong_AsLongLongAndOverflow(ahead.ptr(), &oa);
            // both ends inside the years datetime holds (else it raises below)
            if (!ob && !oa && b >= 0 && a >= 0 && b <= kDaysLimit && a <= kDaysLimit &&
                day - b >= days_from_civil(1, 1, 1) && day + a <= days_from_civil(9999, 12, 31)) {
                for (long long k = -b; k <= a; ++k) out.append(shifted(k));
                return out;
            }
        }
        py::module_ dt = py::module_::import("datetime");
        py::object timedelta = dt.attr("timedelta");
        py::object d0 = dt.attr("datetime")(1970, 1, 1) + timedelta(py::arg("days") = day);
        py::object start = d0 - timedelta(py::arg("days") = back);
        py::object end = d0 + timedelta(py::arg("days") = ahead);
        py::object one_day = timedelta(py::arg("days") = 1);
        for (py::object d = start;; d = d + one_day) {
            const int le = PyObject_RichCompareBool(d.ptr(), end.ptr(), Py_LE);
            if (le < 0) throw py::error_already_set();
            if (!le) break;
            out.append(day_text(days_from_civil(d.attr("year").cast<std::int64_t>(), d.attr("month").cast<unsigned>(),
                                                d.attr("day").cast<unsigned>())));
        }
        return out;
    }

    static constexpr long long kDaysLimit = 3000000;  // beyond any calendar datetime holds
};

// The run date `date` read by the stage's reader (its errors raised as they
// always were).
inline RunDay run_day(py::handle date, Reader reader) {
    RunDay r;
    r.day = read_day(date, reader, r.stamp, r.has_stamp);
    r.text = py::reinterpret_borrow<py::object>(date);
    return r;
}

// A run date found at `at` (a parameter dictionary's "date", a function's
// date argument, an item of its list of dates), read by the one rule every
// stage shares. A plain "%Y%m%d" text of a real date is read natively;
// anything else goes to the stage's reader, which decides what else it takes
// (the table library's parser: the same digits as an int, a Timestamp); what
// it refuses ("2024-03-12", None) keeps its own error, with a note naming the
// place and the value. A date is always a calendar day at midnight, no time
// zone, and a text names it by its eight digits alone: what the reader reads
// but names no such day is refused by name too. It would otherwise set the
// day's window far off the data, and the stage would run on without a word:
// both readers read "2024022" as 2024-02-02; the table library's reads ""
// (and "nan", "NaT") as NaT, "today" and "now" as the clock's time, a
// Timestamp that may carry a time of day or a zone, and None as None.
inline RunDay checked_day(py::handle date, const pv::schema::Path& at, Reader reader) {
    RunDay r;
    r.text = py::reinterpret_borrow<py::object>(date);
    if (plain_day(date, r.day)) return r;
    const char* must = "a \"%Y%m%d\" text of a real day, such as \"20240229\"";
    // a text names its day by its eight digits alone (not "2024022", "today")
    bool digits = true;
    if (PyUnicode_Check(date.ptr())) {
        std::string s;
        // a text without a UTF-8 form names no day (the readers would fail on it naming no key)
        if (!pv::ops::utf8_form(date, s)) pv::schema::fail(PyExc_ValueError, at, must, date);
        digits = s.size() == 8 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    }
    if (reader == Reader::strptime) {
        try {
            r.day = read_day(date, reader, r.stamp, r.has_stamp);
        } catch (py::error_already_set& e) {
            pv::schema::add_note(e, at.text() + " = " + pv::schema::shown(date) +
                                        " (a \"%Y%m%d\" text such as \"20240229\")");
            throw;
        }
        if (!digits) pv::schema::fail(PyExc_ValueError, at, must, date);
        return r;
    }
    py::module_ pd = py::module_::import("pandas");
    py::object read;
    try {
        read = pd.attr("to_datetime")(date, py::arg("format") = "%Y%m%d");
    } catch (py::error_already_set& e) {
        pv::schema::add_note(e, at.text() + " = " + pv::schema::shown(date) +
                                    " (a \"%Y%m%d\" text such as \"20240229\")");
        throw;
    }
    if (read.is_none()) pv::schema::fail(PyExc_TypeError, at, must, date);
    if (read.is(pd.attr("NaT")) || !digits) pv::schema::fail(PyExc_ValueError, at, must, date);
    if (!py::isinstance(read, pd.attr("Timestamp"))) pv::schema::fail(PyExc_TypeError, at, must, date);
    const std::int64_t ns = read.attr("value").cast<std::int64_t>();
    if (!read.attr("tz").is_none() || ns % kDayNs != 0) pv::schema::fail(PyExc_ValueError, at, must, date);
    r.stamp = ns;
    r.has_stamp = true;
    r.day = ns / kDayNs;
    return r;
}

// A date found at `at` whose rows a table can hold: its day lies within the
// range of nanosecond time stamps (1677-09-22 to 2262-04-10), else the
// ValueError names the place, since the reading would otherwise stop on the
// first stamp with a text that names only the value.
inline void check_stamp_day(const RunDay& r, const pv::schema::Path& at) {
    if (r.has_stamp || (r.day >= kFirstStampDay && r.day <= kLastStampDay)) return;
    pv::schema::fail(PyExc_ValueError, at,
                     "a day from 1677-09-22 to 2262-04-10, the days whose rows nanosecond time stamps hold", r.text);
}

// A stage's run date: the "date" of its parameter dictionary (`params` names
// it: "data_params"), read by the shared rule with the table library's parser.
inline RunDay params_day(py::handle date, const std::string& params) {
    return checked_day(date, pv::schema::Path(params).key("date"), Reader::pandas_format);
}

// A list of run dates given to a function (`name` names the argument): a list
// or tuple of dates, each read by the shared rule with the stage's reader. A
// text in its place would be read letter by letter, and None is no list.
inline std::vector<RunDay> checked_days(py::handle dates, const char* name, Reader reader) {
    const pv::schema::Path at(name);
    if (!PyList_Check(dates.ptr()) && !PyTuple_Check(dates.ptr()))
        pv::schema::fail(PyExc_TypeError, at, "a list of \"%Y%m%d\" texts, such as [\"20240229\"]", dates);
    std::vector<RunDay> days;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(dates);
    const std::size_t n = py::len(seq);
    for (std::size_t i = 0; i < n; ++i) {
        days.push_back(checked_day(seq[i], at.index(i), reader));
        check_stamp_day(days.back(), at.index(i));
    }
    return days;
}

// The weight of a run date among the date weights of `Constants.DATES`
// (tools.calculate_date_weight). A date the weights lack is a KeyError that
// says where a worker's dates come from.
inline py::object run_date_weight(py::handle weights, py::handle date) {
    if (PyObject* w = PyObject_GetItem(weights.ptr(), date.ptr())) return py::reinterpret_steal<py::object>(w);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    const std::string text = pv::ops::str_text(date);
    // A worker starts every run with the settings of a fresh import and has only
    // what the initializer sets. An initializer defined in an imported module
    // is sent by reference: the worker imports that module afresh and reads its
    // values as written there, not as the caller's session changed them.
    PyErr_SetObject(PyExc_KeyError,
                    py::str("date " + text +
                            " is not in Constants.DATES of the worker: does the initializer call set_constants? "
                            "Each run's workers start from the module's own settings and get only what the "
                            "initializer sets; an initializer defined in an imported module travels by reference, "
                            "so a worker sees that module as it was imported, not as this session changed it: "
                            "pass the settings as arguments instead, e.g. "
                            "functools.partial(tools.set_constants, {\"DATES\": dates})")
                        .ptr());
    throw py::error_already_set();
}

// The recency weights of n dates before they are divided by their mean, as
// tools.calculate_date_weight builds them: rising linearly from 1 to `limit`,
// or exponentially (evenly spaced in log) from 1 to `limit`.
inline py::object recency_values(bool linear, py::handle limit, Py_ssize_t n) {
    py::module_ np = py::module_::import("numpy");
    return linear ? np.attr("linspace")(1, limit, n) : np.attr("exp")(np.attr("linspace")(0, np.attr("log")(limit), n));
}

// tools.calculate_date_weight(method, limit)[date]: the sampler's weight of its
// run date among the recency weights of `Constants.DATES`. While that function
// is the system's own, DATES a list of two or more distinct texts holding the
// date and the settings valid, the weights are worked out with the same array
// steps but without the Series over every date and the lookup in it; anything
// else calls the submodule's function and looks the date up in what it returns
// (its errors, and run_date_weight's KeyError for a date it lacks).
inline py::object run_date_weight(py::handle method, py::handle limit, py::handle date) {
    py::object tools = sub("tools");
    py::object weights_of = tools.attr("calculate_date_weight");
    py::object dates = tools.attr(name("Constants")).attr("DATES");
    const int wanted = PyObject_IsTrue(method.ptr());
    if (wanted < 0) throw py::error_already_set();
    std::string m;
    const bool named = wanted && PyUnicode_Check(method.ptr()) && pv::ops::utf8_form(method, m);
    const bool linear = named && m == "linear";
    const bool exponential = named && m == "exponential";
    const double lim = PyFloat_Check(limit.ptr()) || PyLong_Check(limit.ptr()) ? PyFloat_AsDouble(limit.ptr()) : 0.0;
    if (PyErr_Occurred()) pv::errors::clear_ordinary();
    Py_ssize_t at = -1;
    if (is_own(weights_of, "calculate_date_weight") && PyUnicode_CheckExact(date.ptr()) &&
        PyList_CheckExact(dates.ptr()) && PyList_GET_SIZE(dates.ptr()) >= 2 && (!wanted || linear || exponential) &&
        (!wanted || (std::isfinite(lim) && lim > 0.0))) {
        py::list list = py::reinterpret_borrow<py::list>(dates);
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            PyObject* d = PyList_GET_ITEM(list.ptr(), i);
            plain = PyUnicode_CheckExact(d);
            if (plain && PyUnicode_Compare(d, date.ptr()) == 0) at = at < 0 ? i : -2;
        }
        if (plain && at >= 0 && PySet_GET_SIZE(py::set(list).ptr()) == n) {
            py::module_ np = py::module_::import("numpy");
            if (!wanted) return np.attr("float64")(1.0);
            py::object values = recency_values(linear, limit, n);
            py::object result = values.attr("__truediv__")(values.attr("mean")());
            // weights that are not all finite and positive: the function's own error
            if (PyObject_IsTrue(np.attr("isfinite")(result).attr("all")().ptr()) == 1 &&
                PyObject_IsTrue(result.attr("__gt__")(0).attr("all")().ptr()) == 1)
                return result[py::int_(at)];
        }
    }
    return run_date_weight(weights_of(method, limit), date);
}

}  // namespace pv::dates
