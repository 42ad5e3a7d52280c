// Values and keys in the form a record's JSON holds them, so that what a run
// hands a writer compares equal to what a reader gets back from the file.
#pragma once

#include "py/api.hpp"

#include <string>

namespace pv::model {

// A JSON object, as read back.
inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
// A JSON array, as read back.
inline bool is_list(py::handle o) { return PyList_Check(o.ptr()); }

// A value as JSON would give it back: tuples become lists, NumPy numbers plain
// numbers, anything else JSON cannot hold its text; so what a run attaches
// compares equal to what a record read back holds.
py::object as_json_value(py::handle value);

// ["key"] (a text key in double quotes, as JSON writes it).
std::string key_text(py::handle key);

}  // namespace pv::model
