// The data parameters of a date's reading, bound by name through their schema.
#pragma once

#include "py/schema.hpp"

namespace pv::data_params {

struct DataParams {
    py::object data_dir, look_back_days, look_ahead_days, static_symbols, dynamic_symbols, feeds, sources,
        is_sources_combined, mapping, date;
};

// Reads the ten keys in order (the dictionary's own KeyError for the first
// missing one) and checks them, the feeds and the dynamic symbol rule included,
// before any file is read.
DataParams bind(py::handle params);

}  // namespace pv::data_params
