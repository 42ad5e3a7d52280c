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

// Adds the settings to the namespace of the class being built, in their order,
// and keeps that namespace: the class's operations are added to it next, so
// once the class is made it holds the class as a fresh import has it.
void add_settings(py::dict& cns);

// The names of the settings, in their order (those add_settings gives).
const std::vector<std::string>& setting_names();

// Puts the settings class the module built back as a freshly imported module
// has it: every setting at its first value (new objects, so a list changed in
// place is new again), every operation the module's own, and every other name
// `Constants.set` added gone. The class object itself stays (also when
// `tools.Constants` now names another).
void reset_settings();

}  // namespace pv::tools
