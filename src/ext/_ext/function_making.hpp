// Function objects made from signature lines: the parameter names and default
// values a declaration's signature line states, and the native function
// object made from them.
#pragma once

#include <string>

#include "_ext/function.hpp"

namespace pv::module_body {

struct Signature {
    std::string qualname, name;
    py::tuple params;
    py::object defaults;  // tuple or None
};

// Reads "qualname(a, b=1, c='x')": parameters are separated by ", " and
// defaults are literals (None, True, False, a quoted text, a number).
Signature parse_signature(const std::string& text);

// Creates the function object of a declaration. The docstring is the
// signature line unless the declaration gives its own (the kernels document
// their C types); `path` is where pickling finds the function again, relative
// to the package root.
py::object make_fn(const Declaration& d, const std::string& path);

// The module's own machinery (the listing functions, the restricted root's
// methods): functions made here, never declared nor placed in an outline.
py::object make_fn(const std::string& signature, const std::string& path, TypedBody body, const void* data = nullptr);

// The declaration an outline step names; the import check has made sure it exists.
const Declaration& declared(const char* qualname);

}  // namespace pv::module_body
