// Which root-namespace objects the system imported rather than made: modules,
// and objects whose `__module__` names another library. The facade passes use
// this to keep the libraries out of the submodules' and the root's public names.
#pragma once

#include "_ext/function.hpp"

namespace pv::module_body {

bool is_module(py::handle obj);

// Whether obj has a true `__module__` that does not begin with "_ext".
bool has_foreign_module(py::handle obj);

}  // namespace pv::module_body
