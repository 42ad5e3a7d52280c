// What the import's steps share: the root namespace the module body runs in,
// the module table, and the names of the submodules in their order. The root
// namespace is the root module's own dict (`g_root_dict`), set by the module
// body before its first step and kept for the life of the process.
#pragma once

#include "_ext/function.hpp"
#include "py/ops.hpp"

namespace pv::module_body {

inline constexpr const char* kModuleName = "parvane._ext";
inline constexpr const char* kGroups[] = {"data",     "engine",  "feature", "label",  "loss",  "model",
                                          "parallel", "sampler", "scaler",  "tools", "weight"};

// The root namespace.
py::dict ns();

// The interpreter's module table.
py::object sys_modules();

// The object the module table holds under the root module's own name.
py::object root_in_table();

using pv::ops::starts_with;

}  // namespace pv::module_body
