// The declaration of every function, method and class of the system, in the
// order in which the module body binds them. The tables drive the whole public
// face: names, parameter lists, defaults and docstrings all come from here, and
// bodies are attached by qualified name (PV_BODY).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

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
    Internal,     // text: "_name(params)": bound in the root namespace only, for pickling by reference
                  // (a worker process's entry); in no submodule and no public listing
};

struct Entry {
    Step kind;
    const char* group;
    const char* text;
    const char* extra;
};

// One table per submodule (src/ext/_ext/signatures/<submodule>.cpp).
namespace signatures {
std::span<const Entry> engine();
std::span<const Entry> tools();
std::span<const Entry> data();
std::span<const Entry> feature();
std::span<const Entry> label();
std::span<const Entry> loss();
std::span<const Entry> model();
std::span<const Entry> parallel();
std::span<const Entry> sampler();
std::span<const Entry> scaler();
std::span<const Entry> weight();
}  // namespace signatures

// Every declaration in binding order: the submodules' tables one after another.
const std::vector<Entry>& all_entries();

}  // namespace pv
