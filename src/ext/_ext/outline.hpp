// How each submodule binds: its imports and facade aliases, then its classes
// (with their members) and functions by name, in binding order. The order is
// part of the public face (a submodule's `__all__`, a class's namespace), so
// each submodule states it once, in its own folder (src/ext/<area>/outline.cpp);
// what a function is (its kind, parameters, defaults, body) is declared beside
// its body (py/api.hpp). The import check holds the two together: every
// declaration has exactly one place in an outline, and every place names a
// declaration.
#pragma once

#include "py/api.hpp"

#include <span>
#include <vector>

namespace pv {

enum class Step {
    Import,      // text: module; extra: name bound in the root namespace
    ImportFrom,  // text: module; extra: attribute taken and bound under its own name
    Alias,       // text: group; binds "_" + group to the submodule
    Class,       // text: class name; extra: base class name or nullptr
    Settings,    // fill: adds the open class's settings to its namespace (Constants': tools/settings.cpp)
    Member,      // text: "Class.name", a method, static or class method of the open class
    EndClass,    // creates the open class with type(name, bases, namespace); made: runs with the new class
    Function,    // text: name of a function of the submodule
    Kernel,      // text: name of a numeric kernel of the submodule
    Private,     // text: "_name", a helper of the system's own bound in the root namespace only
};

struct Entry {
    Step kind;
    const char* text = nullptr;
    const char* extra = nullptr;
    // A Settings step's own code, handed in by the submodule that owns the
    // settings, so the import sequence needs no header of the areas above it.
    void (*fill)(py::dict& cns) = nullptr;
    // An EndClass step's own code, run with the class once it is made, handed
    // in by the area that owns the class (ModelInfo's pickling route: the
    // model store registers it with the interpreter's copy registry).
    void (*made)(py::handle cls) = nullptr;
};

// One outline per submodule.
namespace outline {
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
}  // namespace outline

// An outline's step with the submodule it belongs to.
struct Placed {
    const char* group;
    Entry e;
};

// Every step in binding order: the submodules' outlines one after another.
const std::vector<Placed>& all_entries();

}  // namespace pv
