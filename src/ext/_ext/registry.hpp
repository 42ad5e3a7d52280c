// The import-time check of the body registry: every body registered once, and
// under the qualified name of a declared function. A fault fails the import
// with this text, so a misspelt or duplicated registration cannot leave a
// function silently without its body (or with the wrong one).
//
// Python-free, so the rule is testable on its own.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace pv::registry {

// The first fault of the registrations (qualified names, in registration
// order) against the declared qualified names, or "" when there is none.
inline std::string fault(const std::vector<std::string>& registered, const std::vector<std::string>& declared) {
    const std::unordered_set<std::string> known(declared.begin(), declared.end());
    std::unordered_set<std::string> seen;
    for (const std::string& name : registered) {
        if (!seen.insert(name).second) return "two bodies are registered for '" + name + "'";
        if (!known.count(name))
            return "a body is registered for '" + name + "', but no function of that name is declared";
    }
    return "";
}

}  // namespace pv::registry
