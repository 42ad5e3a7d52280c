// The import check that holds the declarations to the outlines, run before
// the definition blocks bind anything: a declaration bound as the wrong kind,
// in the wrong class, or not at all fails the import with a text naming it.
#include <string>
#include <vector>

#include "_ext/import_checks.hpp"
#include "_ext/outline.hpp"
#include "_ext/registry.hpp"
#include "py/api.hpp"

namespace pv {
namespace {

// What an outline step binds, and what a declaration makes, in words.
const char* step_text(Step step) {
    switch (step) {
        case Step::Member: return "a member";
        case Step::Function: return "a function";
        case Step::Kernel: return "a kernel";
        case Step::Private: return "a private helper";
        default: return "no function";
    }
}

const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::Method:
        case Kind::Static:
        case Kind::ClassMethod: return step_text(Step::Member);
        case Kind::Function: return step_text(Step::Function);
        case Kind::Kernel: return step_text(Step::Kernel);
        case Kind::Private: return step_text(Step::Private);
    }
    return "";
}

// Every declaration has exactly one place in an outline, of its kind and (for
// a member) in its own class, and every place names a declaration.
void check_declarations() {
    std::vector<std::string> made, placed;
    for (const Declaration& d : declarations()) made.push_back(d.qualname);
    std::string cls;
    for (const Placed& p : all_entries()) {
        const Entry& e = p.e;
        if (e.kind == Step::Class) cls = e.text;
        const bool binds = e.kind == Step::Member || e.kind == Step::Function || e.kind == Step::Kernel ||
                           e.kind == Step::Private;
        if (!binds) continue;
        placed.push_back(e.text);
        const std::string where = std::string("the outline of '") + p.group + "' binds '" + e.text + "'";
        const Declaration* d = find_declaration(e.text);
        if (!d) throw py::import_error(where + ", but no function of that name is declared");
        if (std::string(step_text(e.kind)) != kind_text(d->kind)) {
            throw py::import_error(where + " as " + step_text(e.kind) + ", but it is declared as " + kind_text(d->kind));
        }
        if (e.kind == Step::Member && std::string(e.text).compare(0, cls.size() + 1, cls + ".") != 0) {
            throw py::import_error(where + " inside class '" + cls + "'");
        }
    }
    const std::string fault = registry::fault(made, placed);
    if (!fault.empty()) throw py::import_error(fault);
}
const ImportCheck kDeclarations("function declarations", check_declarations, ImportPhase::BeforeBlocks);

}  // namespace
}  // namespace pv
