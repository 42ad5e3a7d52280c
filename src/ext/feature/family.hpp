// One declaration per feature family; its three forms are generated from it.
//
// A family file (src/ext/feature/families/<family>.cpp) declares the family's
// parameters, its recipe (inputs in the order they are read, the computation,
// the outputs with their key tails) and its look-back rule, then registers the
// three forms with PV_FAMILY. The forms are the same three bodies for every
// family:
//   - table form  (PYFeatureCalculator.add_<family>_features): reads the inputs
//     from the map in declaration order and evaluates the recipe natively,
//     column by column;
//   - expression form (HQEFeatureCalculator.add_<family>_exprs): walks the same
//     recipe building engine expressions;
//   - look-back form (LookBackCalculator.add_<family>_look_back): stores the
//     look-back rule's value under the same keys.
// So the keys, their order and the reference-market gate agree by construction.
#pragma once

#include "py/api.hpp"

#include "feature/native/recipe.hpp"

#include <string>
#include <utility>
#include <vector>

namespace pv::feature::family {

enum class Param {
    MergeStep,    // merged bar length in dump intervals (first parameter)
    SignalTime,   // window in seconds: signal step = signal_time // (I * merge_step)
    SignalStep,   // window in merged bars, given directly
    TradeMarket,  // the market read before the reference gate (also a single-market family's market)
    RefMarket,    // the reference market (the gate tests its truth value)
};

// What a look-back rule can ask for: C(s) and N(a, b) of the look-back
// calculator (seconds before the day's first row), the window's signal step.
class LookBackContext {
public:
    LookBackContext(py::handle self, py::object merge_step, py::object signal_step);
    py::object signal_step() const { return ss_; }
    // start - calculate_start_time(start, m, s, True)
    py::object C(py::handle s);
    // start - calculate_start_time(calculate_start_time(start, m, a, False), m, b, True)
    py::object N(py::handle a, py::handle b);

private:
    py::object self_, start_, m_, ss_;
    std::vector<std::pair<py::object, py::object>> memo_c_;
};

using LookBackRule = py::object (*)(LookBackContext&);

// The rule of a window over the signal step: C(ss).
py::object window_look_back(LookBackContext& c);

struct Family {
    const char* name;
    std::vector<Param> params;
    recipe::Recipe recipe;
    LookBackRule look_back = window_look_back;
    // Per-feature rules where they differ from look_back.
    std::vector<std::pair<std::string, LookBackRule>> look_back_by_feature;

    Family(const char* n, std::vector<Param> p) : name(n), params(std::move(p)) {}
    LookBackRule rule_for(const std::string& feature) const;
};

py::object table_form(const pv::Call& c);
py::object expr_form(const pv::Call& c);
py::object look_back_form(const pv::Call& c);

}  // namespace pv::feature::family

// Registers the three forms of a family declared as `decl` (a static Family).
#define PV_FAMILY(fam, decl)                                                                       \
    static ::pv::BodyRegistrar PV_CAT(pv_family_table_, __COUNTER__)(                              \
        "PYFeatureCalculator.add_" fam "_features", ::pv::feature::family::table_form, &decl);     \
    static ::pv::BodyRegistrar PV_CAT(pv_family_expr_, __COUNTER__)(                               \
        "HQEFeatureCalculator.add_" fam "_exprs", ::pv::feature::family::expr_form, &decl);        \
    static ::pv::BodyRegistrar PV_CAT(pv_family_look_back_, __COUNTER__)(                          \
        "LookBackCalculator.add_" fam "_look_back", ::pv::feature::family::look_back_form, &decl)
