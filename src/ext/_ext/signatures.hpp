// The declaration of every function, method and class of the system, in the
// order in which the module body binds them. One table drives the whole public
// face: names, parameter lists, defaults and docstrings all come from here, and
// bodies are attached by qualified name (PV_BODY).
#pragma once

#include <cstddef>

namespace pv {

enum class Step {
    Import,       // text: module; extra: name bound in the root namespace
    ImportFrom,   // text: module; extra: attribute taken and bound under its own name
    Alias,        // text: group; binds "_" + group to the submodule
    Kernel,       // text: signature for binding; extra: docstring
    Class,        // text: class name; extra: base class name or nullptr
    Settings,     // the thirteen settings of Constants (inside its class)
    Method,       // text: "Class.name(params)"
    Static,       // the same, wrapped in staticmethod
    ClassMethod,  // the same, wrapped in classmethod
    EndClass,     // creates the class with type(name, bases, namespace)
    Function,     // text: "name(params)"
};

struct Entry {
    Step kind;
    const char* group;
    const char* text;
    const char* extra;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace pv
