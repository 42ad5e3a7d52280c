// The steps of the import that the module body (module.cpp) calls in order,
// each in the file named after it. Every step runs in the root namespace
// (import_state.hpp) and raises a Python error to fail the import.
#pragma once

namespace pv::module_body {

// loading_checks.cpp: the interpreter version the module was built for, and
// the numpy it runs with.
void warn_on_python_version_mismatch();
void check_numpy();
void load_numpy_types();

// definition_blocks.cpp: every submodule's outline, bound in the root namespace.
void run_blocks();

// public_registry.cpp: each submodule's public names and `__all__`, and its listing function.
void public_registry();

// reexport_and_cleanup.cpp: the imported libraries handed to the submodules
// that use them, and each submodule left with its `__all__` only.
void reexport_and_cleanup();

// restricted_root.cpp: the root that importing the package yields, which
// shows the submodules and hides the libraries.
void restricted_root();

}  // namespace pv::module_body
