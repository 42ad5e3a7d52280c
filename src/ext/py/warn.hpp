// Warnings the system issues from its own C++ code, reported at a place of the
// package rather than at whatever Python frame happens to be running.
//
// A warning issued from C++ with PyErr_WarnEx is reported at the nearest
// Python frame: for a stage run by the dataset run that is joblib's loop that
// calls it, so `module="parvane"` filters never matched such a warning, and its
// place said nothing of where it came from. These are issued with
// warnings.warn_explicit at the C++ source they come from, named within the
// package ("parvane/_ext/data/grid.cpp", line), as issued by a module of the
// package ("parvane._ext.data"), against that module's registry of what was
// shown (`warning_registry`): the caller's filters, "once per place" ones
// included, act on them as on any warning of a Python module.
#pragma once

#include "py/api.hpp"

#include <string>

namespace pv {

// The registry of "what was shown where" that warnings issued as `module` go
// against in this process: the module's own globals' "__warningregistry__" as
// the machinery keeps it, when this process holds a module of that name; else
// one kept per module name (or per file, `module` None) for the process.
py::object warning_registry(py::handle module, py::handle filename);

// Issues `text` as a warning of `category` at line `line` of the C++ source
// `file` (as __FILE__ names it), as issued by `module`. A filter that turns it
// into an error raises it here (py::error_already_set).
void warn_at(PyObject* category, const std::string& text, const char* module, const char* file, int line);

}  // namespace pv

// A warning of the package's own module `module` at this line of this source.
#define PV_WARN_HERE(category, text, module) ::pv::warn_at((category), (text), (module), __FILE__, __LINE__)
