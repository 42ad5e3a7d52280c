// The import-time rule that holds every feature family's declaration to the
// signature lines of its three methods: the same parameter names in the same
// order, the same defaults, a method for every form, a look-back rule that
// names only declared parameters, and a declaration for every family method
// of the look-back calculator. A fault fails the import with this text, so a
// family cannot bind its arguments to the wrong parameters at the first call.
//
// Python-free, so the rule is testable on its own; the glue collects what the
// module declares and raises.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pv::feature::family_check {

// Which forms give a parameter the default '' (the empty text: no reference market).
enum class Default { None, Empty, EmptyInLookBack };

// A family as it is declared: its name, its parameters in order, and the names
// its look-back rule uses that are no parameter of it.
struct Declaration {
    std::string name;
    std::vector<std::pair<std::string, Default>> params;
    std::vector<std::string> unknown_look_back_names;
};

// A method's parameters as its signature line gives them: every name, and the
// defaults of the trailing ones (as their repr).
struct Signature {
    std::vector<std::string> names, defaults;
};

// The three forms of a family: the class, the method's suffix and the name of
// the map the method takes after self.
struct Form {
    const char* cls;
    const char* suffix;
    const char* map;
    bool look_back;
};
inline constexpr Form kForms[] = {{"PYFeatureCalculator", "features", "features_map", false},
                                  {"HQEFeatureCalculator", "exprs", "exprs_map", false},
                                  {"LookBackCalculator", "look_back", "look_back_map", true}};

// "PYFeatureCalculator.add_ohlcv_features"
inline std::string method_name(const Form& form, const std::string& family) {
    return std::string(form.cls) + ".add_" + family + "_" + form.suffix;
}

// The signature line of a family's method in one form, from its declaration:
// "PYFeatureCalculator.add_ohlcv_features(self, features_map, merge_step, ...,
// ref_exchange_market='')".
inline std::string signature(const Form& form, const std::string& family,
                             const std::vector<std::pair<std::string, Default>>& params) {
    std::string s = method_name(form, family) + "(self, " + form.map;
    for (const auto& [name, dflt] : params) {
        s += ", " + name;
        if (dflt == Default::Empty || (dflt == Default::EmptyInLookBack && form.look_back)) s += "=''";
    }
    return s + ")";
}

namespace detail {
inline std::string join(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}
}  // namespace detail

// Every fault of the declarations against the methods the module defines
// (qualified name -> signature; a form without a method is absent) and the
// attribute names of the look-back calculator's class, as one message, or ""
// when they agree.
inline std::string fault(const std::vector<Declaration>& families, const std::map<std::string, Signature>& methods,
                         const std::vector<std::string>& look_back_attrs) {
    using detail::join;
    std::vector<std::string> problems;
    for (const Declaration& f : families) {
        std::vector<std::string> want{"self", ""};
        for (const auto& p : f.params) want.push_back(p.first);
        for (const Form& form : kForms) {
            want[1] = form.map;
            std::vector<std::string> want_defaults;
            for (const auto& p : f.params) {
                if (p.second == Default::Empty || (p.second == Default::EmptyInLookBack && form.look_back)) {
                    want_defaults.push_back("''");
                }
            }
            const std::string method = method_name(form, f.name);
            const auto it = methods.find(method);
            if (it == methods.end()) {
                problems.push_back("family " + f.name + ": no method " + method);
                continue;
            }
            const Signature& s = it->second;
            if (s.names != want || s.defaults != want_defaults) {
                problems.push_back("family " + f.name + " declares (" + join(want) + ") with defaults (" +
                                   join(want_defaults) + "), but " + method + " has (" + join(s.names) +
                                   ") with defaults (" + join(s.defaults) + ")");
            }
        }
        if (!f.unknown_look_back_names.empty()) {
            problems.push_back("family " + f.name + ": its look-back rule names unknown parameters (" +
                               join(f.unknown_look_back_names) + ")");
        }
    }
    // Every family method of the look-back calculator has a declaration.
    const std::string head = "add_", tail = "_look_back";
    for (const std::string& k : look_back_attrs) {
        if (k.size() <= head.size() + tail.size() || k.compare(0, head.size(), head) != 0 ||
            k.compare(k.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        const std::string name = k.substr(head.size(), k.size() - head.size() - tail.size());
        bool found = false;
        for (const Declaration& f : families) found = found || name == f.name;
        if (!found) problems.push_back("family " + name + " is not declared on the family mechanism");
    }
    if (problems.empty()) return "";
    std::string msg = "feature families do not match their signature lines:";
    for (const auto& p : problems) msg += "\n  " + p;
    return msg;
}

}  // namespace pv::feature::family_check
