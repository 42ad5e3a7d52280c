// A public function's arguments checked by kind at its door: a dictionary, a
// list, a text, a number. A value of the wrong kind would otherwise fail deep
// inside the call in the interpreter's words about some operation ("'NoneType'
// object has no attribute 'setdefault'", "unsupported operand type(s) for +"),
// which name neither the argument nor what it should be. Each check raises the
// schema's text for its kind, "<name> must be <what>, got <repr of the value>",
// as a TypeError (the kind is wrong); the value itself is checked where it is
// used. Dates have their own rule (py/dates.hpp: checked_day).
#pragma once

#include "py/api.hpp"
#include "py/errors.hpp"
#include "py/schema.hpp"
#include "py/whole.hpp"

#include <string>

namespace pv::arguments {

using pv::schema::Path;

// A dictionary: a dict or a collections.abc.Mapping (a features map, the data
// issues, a parameter dictionary given to a step).
inline void dictionary(const Path& at, py::handle v, const std::string& must) {
    if (!pv::schema::is_mapping(v)) pv::schema::fail(PyExc_TypeError, at, must, v);
}

// The data issues a step adds its entries to: the date's dictionary from
// symbol (or "dynamic_symbols") to a list of entries.
inline void data_issues(py::handle v, const char* name = "data_issues") {
    dictionary(Path(name), v, "a dictionary of data issues (a new one is {}), as the date's reading returns it");
}

// A date's features map: the dictionary from key to time-by-symbol table the
// data stage returns (and each later stage hands on).
inline void features_map(py::handle v, const char* name = "features_map") {
    dictionary(Path(name), v,
               "a dictionary from key to time-by-symbol table, as data.read_data_to_features_map returns it");
}

// A list or a tuple (never a text, which would be read letter by letter).
inline void sequence(const Path& at, py::handle v, const std::string& must) {
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) pv::schema::fail(PyExc_TypeError, at, must, v);
}

// A collection of names (a list, a table's columns): iterable, and never a
// text, which would be read letter by letter.
inline void names(const Path& at, py::handle v, const std::string& must) {
    PyObject* o = v.ptr();
    bool ok = !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o);
    if (ok) {
        PyObject* it = PyObject_GetIter(o);
        if (it) Py_DECREF(it);
        else {
            pv::errors::clear_ordinary();
            ok = false;
        }
    }
    if (!ok) pv::schema::fail(PyExc_TypeError, at, must, v);
}

// A stage that takes (features_map, data_issues, ...) given the two the other
// way round: the data issues hold no basic feature, so the lookup of "price"
// in them is the features map's KeyError, and its note would send the caller
// to the symbols of the date. Raises that KeyError with a note that names the
// swap, when the data issues hold the price and the features map does not.
inline void not_swapped(py::handle features_map, py::handle data_issues, const std::string& call) {
    if (!pv::schema::is_mapping(features_map) || !pv::schema::is_mapping(data_issues)) return;
    py::str price("price");
    const int in_map = PySequence_Contains(features_map.ptr(), price.ptr());
    const int in_issues = in_map == 0 ? PySequence_Contains(data_issues.ptr(), price.ptr()) : 0;
    if (in_map < 0 || in_issues < 0) {
        pv::errors::clear_ordinary();
        return;
    }
    if (!in_issues) return;
    PyErr_SetObject(PyExc_KeyError, price.ptr());
    py::error_already_set e;
    pv::schema::add_note(e, call + " takes (features_map, data_issues, ...): data_issues holds the basic feature "
                                   "'price' and features_map does not; were the first two arguments swapped?");
    throw e;
}

// A text.
inline void text(const Path& at, py::handle v, const std::string& must) {
    if (!PyUnicode_Check(v.ptr())) pv::schema::fail(PyExc_TypeError, at, must, v);
}

// A real number: an int, a float, a NumPy integer or floating scalar or any
// other number but a complex one (a Decimal, a Fraction), never a bool (a
// flag) or a text that spells a number. NaN and infinities are numbers here:
// what a value may be is the caller's check.
inline void number(const Path& at, py::handle v, const std::string& must) {
    bool ok = pv::whole_numbers::real(v);
    if (!ok && !pv::whole_numbers::is_bool(v) && !PyComplex_Check(v.ptr())) {
        py::object numbers = py::module_::import("numbers");
        // numbers.Real is a Complex too; a Decimal is a Number only
        ok = py::isinstance(v, numbers.attr("Number")) &&
             (!py::isinstance(v, numbers.attr("Complex")) || py::isinstance(v, numbers.attr("Real")));
    }
    if (!ok) pv::schema::fail(PyExc_TypeError, at, must, v);
}

}  // namespace pv::arguments
