// What the files of the family mechanism share (family.cpp: binding, the recipe
// cache and the import-time check; family_builder.cpp: the recipe builder;
// family_table.cpp, family_expr.cpp, family_look_back.cpp: the three forms).
// Private to them: the declarations under families/ include family.hpp alone.
#pragma once

#include "feature/family.hpp"
#include "feature/frame.hpp"

#include <memory>
#include <string>
#include <vector>

namespace pv::feature::family {

using pv::ops::steal;
using recipe::Engulfing;
using recipe::Node;
using recipe::Op;
using recipe::Source;

// The interpreter's a // b, a * b, a + b and a - b; max(a, b) as Python's:
// a unless b is greater.
using pv::ops::floordiv;
py::object pmul(py::handle a, py::handle b);
py::object padd(py::handle a, py::handle b);
py::object psub(py::handle a, py::handle b);
py::object pmax(py::handle a, py::handle b);

// Position of a parameter by name, or of the first of a kind; -1 when absent.
int param_index(const Family& f, const std::string& name);
int kind_index(const Family& f, Kind k);

// Unwinds the recipe function after a list item failed (the error is kept).
struct Truncated {};

// The arguments of a family method by name. Its signature is made from the
// family's declaration (self, the form's map, then the family's parameters in
// their declared order), so they are read by the declaration, here only.
struct FamilyArgs {
    const Family& family;
    py::handle self, map;
    std::vector<py::handle> params;  // one per declared parameter, in order
};
FamilyArgs family_args(const pv::Call& c);

// The bound parameters of one call, read in the order every form reads them:
// the dump interval, the short name of the (trade) market, of a required
// reference market, then the window in merged bars.
struct Bound {
    std::vector<py::object> values;
    py::object map, interval, m, ss;
    std::string tail;       // the scalar parameters, each as text, joined by "-"
    std::string t, r;       // short names
    std::string trade, ref; // full exchange-market names
    int ref_index = -1;
    bool gated = false;
};

Bound bind(const Family& f, py::handle self, py::handle map, const std::vector<py::handle>& params);
// Opens the reference market's stage: its short name r and full name em.
void open_reference(const Bound& b, py::handle self, std::string& r, std::string& em);
// The feature key of an output node (r: the reference short name).
std::string key_of(const Family& f, const recipe::Node& n, const Bound& b, const std::string& r);
// The recipe of the bound parameter set, built once per set and cached.
std::shared_ptr<BuiltRecipe> recipe_for(const Family& f, const Bound& b);
// Raises the error a list item met while its recipe was built.
[[noreturn]] void raise_failure(const BuiltRecipe& rc);
bool dict_has(py::handle map, const std::string& key);
// The map key of an input node read from exchange-market em.
std::string input_key_of(const recipe::Node& n, const std::string& em, const std::string& bar_secs);
bool stage_has_work(const recipe::Recipe& rc, int stage);

namespace lb {
// Names a rule refers to that the family lacks (checked at import).
void missing_names(const Family& f, const Rule& r, std::vector<std::string>& out);
}  // namespace lb

}  // namespace pv::feature::family
