// The import-time rule that holds the declarations to the outlines: every
// function declared once, and bound by an outline. A fault fails the import
// with this text, so a misspelt or duplicated declaration, or one its
// submodule's outline forgot, cannot leave a function silently missing (or
// bound to the wrong body).
//
// Python-free, so the rule is testable on its own.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace pv::registry {

// The first fault of the declarations (qualified names, in declaration order)
// against the qualified names the outlines bind (in binding order), or "" when
// there is none.
inline std::string fault(const std::vector<std::string>& declared, const std::vector<std::string>& bound) {
    const std::unordered_set<std::string> known(bound.begin(), bound.end());
    std::unordered_set<std::string> seen;
    for (const std::string& name : declared) {
        if (!seen.insert(name).second) return "'" + name + "' is declared twice";
        if (!known.count(name)) return "'" + name + "' is declared, but no outline binds it";
    }
    std::unordered_set<std::string> placed;
    for (const std::string& name : bound) {
        if (!placed.insert(name).second) return "'" + name + "' is bound twice";
    }
    return "";
}

}  // namespace pv::registry
