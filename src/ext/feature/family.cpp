// The family mechanism's core: the parameters bound for one call, the recipe
// cache, the feature keys, and the import-time check of every declaration
// against the signature lines of its three methods.

#include "feature/family_forms.hpp"

#include "_ext/function.hpp"
#include "_ext/import_checks.hpp"
#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace pv::feature::family {

py::object pmul(py::handle a, py::handle b) { return pv::ops::mul(a, b); }
py::object padd(py::handle a, py::handle b) { return pv::ops::add(a, b); }
py::object psub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
// Ties and unordered pairs such as NaN keep a, because only a strictly greater b replaces it:
// pmax(3, 3.0) returns the int 3. A comparison that raises in Python is passed on.
py::object pmax(py::handle a, py::handle b) {
    const int gt = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(gt ? b : a);
}

// The result also indexes Bound::values, which bind fills in declaration order; -1 means the
// family has no such parameter.
int param_index(const Family& f, const std::string& name) {
    for (size_t i = 0; i < f.params.size(); ++i) {
        if (name == f.params[i].name) return static_cast<int>(i);
    }
    return -1;
}

// Finds the first parameter of the kind, so a second one of the same kind is reachable only by
// name.
int kind_index(const Family& f, Kind k) {
    for (size_t i = 0; i < f.params.size(); ++i) {
        if (f.params[i].kind == k) return static_cast<int>(i);
    }
    return -1;
}

// ---------------------------------------------------------------- binding and the recipe cache

namespace {

std::string short_name(py::handle self, py::handle em) {
    return pv::ops::str_text(self.attr("get_exchange_market_short_name")(em));
}

// Cache key of a parameter set: only plain values (numbers, texts, lists of
// them) are cached, keyed by type and repr, with the dump interval.
bool cache_text(py::handle v, std::string& out) {
    // The exact type checks keep out subclasses, whose repr could hide state that matters. [1,
    // 2.5] becomes "[int:1,float:2.5,]". After a false return, out holds a partial text and must
    // not serve as a key.
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        out += PyList_CheckExact(o) ? "[" : "(";
        for (py::handle item : v) {
            if (!cache_text(item, out)) return false;
            out += ",";
        }
        out += PyList_CheckExact(o) ? "]" : ")";
        return true;
    }
    if (!(PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyBool_Check(o) || o == Py_None)) {
        return false;
    }
    out += Py_TYPE(o)->tp_name;
    out += ":";
    out += py::repr(v).cast<std::string>();
    return true;
}

using RecipeCache = std::unordered_map<std::string, std::shared_ptr<BuiltRecipe>>;
// One cache per family, keyed by the declaration's address and created empty on first use. The
// reference stays valid when other families are added, since std::map does not move its elements.
RecipeCache& cache_of(const Family& f) {
    // Never destroyed: recipes hold interpreter objects, which must not be
    // released after the interpreter has finished.
    static auto* caches = new std::map<const Family*, RecipeCache>();
    return (*caches)[&f];
}

}  // namespace

// Arguments 0 and 1 are self and the map, and the parameters follow from 2, matching the
// params.size() + 2 that FamilyRegistrar declares. The call's data is the Family pointer given
// there.
FamilyArgs family_args(const pv::Call& c) {
    const Family& f = *static_cast<const Family*>(c.data());
    FamilyArgs a{f, c[0], c[1], {}};
    for (size_t i = 0; i < f.params.size(); ++i) a.params.push_back(c[static_cast<Py_ssize_t>(i) + 2]);
    return a;
}

// Resolves what the forms share: the merge step, the window in merged bars, the market names and
// the scalar part of the keys. It expects params in declaration order, one for each declared
// parameter.
Bound bind(const Family& f, py::handle self, py::handle map, const std::vector<py::handle>& params) {
    Bound b;
    b.map = py::reinterpret_borrow<py::object>(map);
    for (py::handle p : params) b.values.push_back(py::reinterpret_borrow<py::object>(p));
    b.interval = dump_interval_obj();
    const int mi = kind_index(f, Kind::MergeStep);
    // Set before the loop below, so the window division can use it wherever the merge step stands
    // in the declaration.
    b.m = mi >= 0 ? b.values[mi] : py::object(py::int_(1));
    const int ti = kind_index(f, Kind::Market);
    if (ti >= 0) {
        b.trade = pv::ops::str_text(b.values[ti]);
        b.t = short_name(self, b.values[ti]);
    }
    b.ref_index = kind_index(f, Kind::RefMarket);
    if (b.ref_index >= 0) {
        b.gated = f.params[b.ref_index].gated;
        // A gated reference is only flagged here; its text and short name are left to
        // open_reference, so a bad one does not fail before its stage opens.
        if (!b.gated) {
            b.ref = pv::ops::str_text(b.values[b.ref_index]);
            b.r = short_name(self, b.values[b.ref_index]);
        }
    }
    for (size_t i = 0; i < f.params.size(); ++i) {
        const Kind k = f.params[i].kind;
        if (k == Kind::Seconds && !b.ss) {
            // Floor division drops a partial bar: 60 seconds with interval 5 and merge step 3 give
            // 60 // 15 = 4 merged bars. The first window found wins.
            b.ss = floordiv(b.values[i], pmul(b.interval, b.m));
        } else if (k == Kind::Bars && !b.ss && std::string(f.params[i].name) == "signal_step") {
            b.ss = b.values[i];
        }
        // The tail joins the values as passed, not the derived window: merge step 3 and 60 seconds
        // give "3-60". Lists are left out because their items enter the feature names.
        if (k == Kind::MergeStep || k == Kind::Seconds || k == Kind::Bars) {
            if (!b.tail.empty()) b.tail += "-";
            b.tail += pv::ops::str_text(b.values[i]);
        }
    }
    // A family without a seconds window or a signal_step gets None rather than a null object,
    // which could not be handed to Python.
    if (!b.ss) b.ss = py::none();
    return b;
}

// Fills in the names bind left empty for a gated reference. It needs ref_index >= 0, and if the
// short name lookup raises, r and em are unchanged.
void open_reference(const Bound& b, py::handle self, std::string& r, std::string& em) {
    py::handle ref = b.values[b.ref_index];
    r = short_name(self, ref);
    em = pv::ops::str_text(ref);
}

// With scalars "3-60" and short names A and B, volume's imbalance gets "volume|imbalance|3-60-A"
// for the trade market and its imbalance_diff "volume|imbalance_diff|3-60-A-B". The Short tails
// omit the scalars, and None ends after the name.
std::string key_of(const Family& f, const Node& n, const Bound& b, const std::string& r) {
    std::string key = std::string(f.name) + "|" + n.text;
    auto scalars = [&]() { return b.tail.empty() ? std::string() : b.tail + "-"; };
    switch (n.tail) {
        case Tail::T: return key + "|" + scalars() + b.t;
        case Tail::R: return key + "|" + scalars() + r;
        case Tail::TR: return key + "|" + scalars() + b.t + "-" + r;
        case Tail::Short: return key + "|" + b.t;
        case Tail::ShortTR: return key + "|" + b.t + "-" + r;
        case Tail::None: return key;
    }
    return key;
}

// Runs the recipe once per distinct set of interval and parameter values. A set holding anything
// but plain values is rebuilt at each call, since no reliable key can be made for it.
std::shared_ptr<BuiltRecipe> recipe_for(const Family& f, const Bound& b) {
    std::string key;
    bool cacheable = cache_text(b.interval, key);
    for (const auto& v : b.values) {
        if (!cacheable) break;
        key += "|";
        cacheable = cache_text(v, key);
    }
    RecipeCache& cache = cache_of(f);
    if (cacheable) {
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    auto built = std::make_shared<BuiltRecipe>();
    Builder builder(f, *built, b.values, b.interval, b.ss);
    try {
        // Truncated comes from Builder::for_each after it has marked a failure stage, so the graph
        // is still usable up to there. Any other exception leaves this function with nothing
        // cached.
        f.recipe(builder);
    } catch (const Truncated&) {
        cacheable = false;  // the error is raised afresh at every call
    }
    // Needed for a truncated graph too, because its earlier items are still to be stored before
    // the error is raised.
    built->graph.finish();
    if (cacheable) {
        // The whole cache is dropped once it has passed 256 entries. Callers still holding a
        // recipe keep it alive through their shared_ptr.
        if (cache.size() > 256) cache.clear();
        cache.emplace(key, built);
    }
    return built;
}

// PyErr_Restore takes over one reference to each object, so each is incremented first and the
// recipe keeps its own.
[[noreturn]] void raise_failure(const BuiltRecipe& rc) {
    PyErr_Restore(rc.error_type.inc_ref().ptr(), rc.error_value.inc_ref().ptr(), rc.error_trace.inc_ref().ptr());
    throw py::error_already_set();
}

// The map must be a dict, since PyDict_Contains looks in the dict's own table and skips any
// Python-level override.
bool dict_has(py::handle map, const std::string& key) {
    const int r = PyDict_Contains(map.ptr(), py::str(key).ptr());  // never builds a missing input
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The map key of an input node read from exchange-market em.
std::string input_key_of(const Node& n, const std::string& em, const std::string& bar_secs) {
    // A Basic input ignores em, so it names the same entry whichever market is current. Merged and
    // Current inputs share a raw name and differ only in the last flag of input_key.
    switch (n.src) {
        case Source::NonInterval: return em + "." + n.text;
        case Source::Basic: return n.text;
        case Source::Current: return input_key(em, n.text, bar_secs, true);
        case Source::Merged: break;
    }
    return input_key(em, n.text, bar_secs, false);
}

// Outputs count as work; a stage that merely reads inputs does not.
bool stage_has_work(const recipe::Recipe& rc, int stage) {
    for (const Node& n : rc.nodes) {
        if (n.stage == stage && n.op != Op::Input) return true;
    }
    return false;
}

// ---------------------------------------------------------------- the import-time check

namespace {

// A function-local static exists from its first use, so registrars in other source files can add
// to it in whatever order their static initialisers run.
std::vector<const Family*>& registry() {
    static std::vector<const Family*> families;
    return families;
}

// The signature of a family method as the module defines it, or false when the
// class or the method is missing.
bool declared(py::handle root, const family_check::Form& form, const std::string& family,
              family_check::Signature& sig) {
    // Looking in the class's own __dict__ means that an inherited method does not count as
    // declared.
    py::object cls = py::reinterpret_borrow<py::dict>(root).attr("get")(form.cls);
    if (cls.is_none()) return false;
    py::object obj = cls.attr("__dict__").attr("get")("add_" + family + "_" + form.suffix);
    PyObject* fn = obj.ptr();
    // A missing method arrives here as None and fails the same test as an object of another type.
    // The cast below is valid only after this check.
    if (Py_TYPE(fn) != &pv::FunctionType) return false;
    auto* fo = reinterpret_cast<pv::FunctionObject*>(fn);
    for (py::handle p : py::reinterpret_borrow<py::tuple>(fo->params)) sig.names.push_back(pv::ops::str_text(p));
    if (fo->defaults) {
        for (py::handle d : py::reinterpret_borrow<py::tuple>(fo->defaults)) {
            // Defaults are compared as repr text, so an empty string is recorded as two quote
            // characters.
            sig.defaults.push_back(py::repr(d).cast<std::string>());
        }
    }
    return true;
}

// Collects the declarations and what the module defines; the rule itself is
// family_check::fault.
void check_families() {
    py::handle root(pv::g_root_dict);
    std::vector<family_check::Declaration> families;
    std::map<std::string, family_check::Signature> methods;
    // A method that was not found gets no entry in methods, which is how its absence reaches
    // family_check::fault.
    for (const Family* f : registry()) {
        family_check::Declaration d{f->name, {}, {}};
        for (const Param& p : f->params) d.params.emplace_back(p.name, p.dflt);
        lb::missing_names(*f, f->look_back, d.unknown_look_back_names);
        for (const family_check::Form& form : family_check::kForms) {
            family_check::Signature sig;
            if (declared(root, form, f->name, sig)) methods[family_check::method_name(form, f->name)] = sig;
        }
        families.push_back(std::move(d));
    }
    std::vector<std::string> look_back_attrs;
    py::object cls = py::reinterpret_borrow<py::dict>(root).attr("get")("LookBackCalculator");
    if (!cls.is_none()) {
        for (py::handle key : py::object(cls.attr("__dict__"))) look_back_attrs.push_back(pv::ops::str_text(key));
    }
    // An empty text means that every declaration agrees; otherwise the text becomes the import
    // error's message.
    const std::string fault = family_check::fault(families, methods, look_back_attrs);
    if (!fault.empty()) throw py::import_error(fault);
}

const pv::ImportCheck kCheck("feature families", check_families);

}  // namespace

// The pointer is kept in the registry and as the data of all three methods, so the Family must
// live as long as the program. PV_FAMILY therefore has to follow the static Family in its file,
// which initialises it first.
FamilyRegistrar::FamilyRegistrar(const Family* f) {
    registry().push_back(f);
    std::vector<std::pair<std::string, family_check::Default>> params;
    for (const Param& p : f->params) params.emplace_back(p.name, p.dflt);
    // Each body is paired with the form at the same index of kForms, so both lists must keep the
    // same length and order: table, expression, look-back.
    const pv::Body bodies[] = {table_form, expr_form, look_back_form};
    for (std::size_t i = 0; i < std::size(family_check::kForms); ++i) {
        // every form binds self, its map and the family's parameters
        pv::declare(pv::Kind::Method, family_check::signature(family_check::kForms[i], f->name, params),
                    {bodies[i], f->params.size() + 2}, f);
    }
}

const Family* find_family(const std::string& name) {
    for (const Family* f : registry())
        if (name == f->name) return f;
    return nullptr;
}

// Names come in registration order, which across source files depends on static initialisation and
// should not be relied on.
std::vector<std::string> family_names() {
    std::vector<std::string> out;
    for (const Family* f : registry()) out.emplace_back(f->name);
    return out;
}

}  // namespace pv::feature::family
