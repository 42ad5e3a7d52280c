// The settings of `tools.Constants` as the class is created: the index name,
// the raw column tables of every feed, the source columns of the basic
// features, the dump interval and the missing-value limits. Everything after
// creation reads them from the class, so `Constants.set` and `set_constants`
// change them for every later call.
#pragma once

#include "py/api.hpp"

#include <string>
#include <vector>

namespace pv::tools {

// Adds the settings to the namespace of the class being built, in their order.
void add_settings(py::dict& cns);

// The names of the settings, in their order (those add_settings gives).
const std::vector<std::string>& setting_names();

}  // namespace pv::tools
