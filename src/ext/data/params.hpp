// The data parameters of a date's reading, bound by name through their schema.
#pragma once

#include "py/schema.hpp"

#include <optional>
#include <string>

namespace pv::data_params {

struct DataParams {
    py::object data_dir, look_back_days, look_ahead_days, static_symbols, dynamic_symbols, feeds, sources,
        is_sources_combined, mapping, date;
};

// Reads the ten keys in order (the dictionary's own KeyError for the first
// missing one) and checks them, the feeds and the dynamic symbol rule included,
// before any file is read.
DataParams bind(py::handle params);

// What keeps `data_dir` from being read as the data directory, if anything: the
// exception type and a text that names data_params["data_dir"] (a path holding
// a NUL, no folder there, a file or another non-folder, a folder this process
// cannot search or read). The dataset doors raise it, or add it as a note to
// the error of the first read.
struct DataDirProblem {
    PyObject* type;
    std::string text;
};
std::optional<DataDirProblem> data_dir_problem(py::handle data_dir);

}  // namespace pv::data_params
