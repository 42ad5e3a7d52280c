// The module body: everything that happens when `parvane._ext` is imported.
// The order of every step is part of the public face (what the root namespace
// holds and in which order, what each submodule holds, what the restricted
// root shows), so this file reads top to bottom in that order.
#include <Python.h>

#include <string>
#include <vector>

#include "_ext/function.hpp"
#include "_ext/import_checks.hpp"
#include "_ext/registry.hpp"
#include "_ext/outline.hpp"
#include "tools/settings.hpp"

// Exported by the interpreter (used for the "init <module>" traceback entry).
extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);

namespace pv {
namespace {

PyObject* g_root = nullptr;           // the root module while it is (being) initialised
int g_failed_line = 0;                // where the body stopped, for the traceback entry
int64_t g_interp_id = -1;             // the first interpreter that asked for the module

const char* const kModuleName = "parvane._ext";
const char* const kGroups[] = {"data",     "engine",  "feature", "label",  "loss",  "model",
                               "parallel", "sampler", "scaler",  "tools", "weight"};

py::dict ns() { return py::reinterpret_borrow<py::dict>(g_root_dict); }

py::object sys_modules() { return py::module_::import("sys").attr("modules"); }

// The object the module table holds under the root module's own name.
py::object root_in_table() { return sys_modules()[ns()["__name__"]]; }

bool starts_with(py::handle value, const char* prefix) {
    if (PyUnicode_CheckExact(value.ptr())) {
        const int r = PyUnicode_Tailmatch(value.ptr(), pv::name(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    // anything else answers through its own startswith, as the interpreter would call it
    return py::bool_(value.attr("startswith")(prefix));
}

// ---- signature parsing ----

py::object parse_literal(const std::string& t) {
    if (t == "None") return py::none();
    if (t == "True") return py::bool_(true);
    if (t == "False") return py::bool_(false);
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return py::str(t.substr(1, t.size() - 2));
    if (t.find_first_of(".eE") != std::string::npos) return py::float_(std::stod(t));
    return py::int_(std::stoll(t));
}

struct Signature {
    std::string qualname, name;
    py::tuple params;
    py::object defaults;  // tuple or None
};

Signature parse_signature(const std::string& text) {
    Signature s;
    const size_t open = text.find('('), close = text.rfind(')');
    s.qualname = text.substr(0, open);
    const size_t dot = s.qualname.rfind('.');
    s.name = dot == std::string::npos ? s.qualname : s.qualname.substr(dot + 1);
    std::vector<std::string> names;
    std::vector<py::object> dflts;
    std::string body = text.substr(open + 1, close - open - 1);
    size_t pos = 0;
    while (pos < body.size()) {
        size_t comma = body.find(", ", pos);
        std::string p = body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? body.size() : comma + 2;
        const size_t eq = p.find('=');
        if (eq == std::string::npos) {
            names.push_back(p);
        } else {
            names.push_back(p.substr(0, eq));
            dflts.push_back(parse_literal(p.substr(eq + 1)));
        }
    }
    s.params = py::tuple(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* n = PyUnicode_InternFromString(names[i].c_str());
        s.params[i] = py::reinterpret_steal<py::object>(n);
    }
    if (dflts.empty()) {
        s.defaults = py::none();
    } else {
        py::tuple d(dflts.size());
        for (size_t i = 0; i < dflts.size(); ++i) d[i] = dflts[i];
        s.defaults = d;
    }
    return s;
}

// Creates the function object of a declaration. The docstring is the
// signature line unless the declaration gives its own (the kernels document
// their C types); `path` is where pickling finds the function again, relative
// to the package root.
py::object make_fn(const Declaration& d, const std::string& path) {
    Signature s = parse_signature(d.signature);
    py::str name(s.name), qualname(s.qualname), module(kModuleName);
    py::str docstr(d.doc ? std::string(d.doc) : d.signature);
    py::str reduce_path(path.empty() ? s.qualname : path + "." + s.qualname);
    PyObject* f = make_function(name.ptr(), qualname.ptr(), module.ptr(), docstr.ptr(), s.params.ptr(),
                                s.defaults.is_none() ? nullptr : s.defaults.ptr(), reduce_path.ptr(),
                                d.body, d.data);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// The module's own machinery (the listing functions, the restricted root's
// methods): functions made here, never declared nor placed in an outline.
py::object make_fn(const std::string& signature, const std::string& path, Body body, const void* data = nullptr) {
    return make_fn(Declaration{Kind::Function, signature, signature.substr(0, signature.find('(')), body, data, nullptr},
                   path);
}

// The declaration an outline step names; the import check has made sure it exists.
const Declaration& declared(const char* qualname) { return *find_declaration(qualname); }

// ---- loading checks ----

void check_numpy() {
    py::object mod;
    PyObject* m = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!m && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        m = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    auto fail = [](const char* why) {
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "numpy.core.multiarray failed to import%s", why);
        throw py::error_already_set();
    };
    if (!m) fail("");
    mod = py::reinterpret_steal<py::object>(m);
    PyObject* cap = PyObject_GetAttrString(m, "_ARRAY_API");
    if (!cap) fail(": _ARRAY_API not found");
    py::object capsule = py::reinterpret_steal<py::object>(cap);
    if (!PyCapsule_CheckExact(cap)) fail(": _ARRAY_API is not a capsule");
    void** api = static_cast<void**>(PyCapsule_GetPointer(cap, nullptr));
    if (!api) fail(": _ARRAY_API is NULL");
    using UIntFn = unsigned int (*)();
    using IntFn = int (*)();
    const unsigned int abi = reinterpret_cast<UIntFn>(api[0])();
    if (abi > 0x2000000u) fail(": module compiled against an older ABI version of numpy");
    const unsigned int feature = reinterpret_cast<UIntFn>(api[211])();
    if (feature < 0x11u) fail(": module compiled against a newer numpy C-API version");
    const int endian = reinterpret_cast<IntFn>(api[210])();
    if (endian != 1) fail(": module compiled as little endian, but detected a different endianness");
}

void load_numpy_types() {
    py::module_ np = py::module_::import("numpy");
    for (const char* t : {"dtype", "flatiter", "broadcast", "ndarray", "generic", "number", "integer",
                          "signedinteger", "unsignedinteger", "inexact", "floating", "complexfloating",
                          "flexible", "character", "ufunc"}) {
        py::object o = np.attr(t);
        if (!PyType_Check(o.ptr())) {
            PyErr_Format(PyExc_TypeError, "numpy.%s is not a type object", t);
            throw py::error_already_set();
        }
    }
}

// ---- definition blocks ----

void do_import(const Entry& e) {
    py::dict g = ns();
    std::string module = e.text;
    if (e.kind == Step::Import) {
        PyObject* top = PyImport_ImportModuleLevel(module.c_str(), g.ptr(), nullptr, nullptr, 0);
        if (!top) throw py::error_already_set();
        py::object obj = py::reinterpret_steal<py::object>(top);
        // `import a.b as c` binds the submodule, reached attribute by attribute
        size_t pos = module.find('.');
        std::string path = module.substr(0, pos);
        while (pos != std::string::npos) {
            size_t next = module.find('.', pos + 1);
            std::string part = module.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            path += "." + part;
            if (py::hasattr(obj, part.c_str())) obj = obj.attr(part.c_str());
            else obj = sys_modules()[py::str(path)];
            pos = next;
        }
        g[e.extra] = obj;
    } else {
        py::tuple fromlist = py::make_tuple(py::str(e.extra));
        PyObject* m = PyImport_ImportModuleLevel(module.c_str(), g.ptr(), nullptr, fromlist.ptr(), 0);
        if (!m) throw py::error_already_set();
        py::object mod = py::reinterpret_steal<py::object>(m);
        if (py::hasattr(mod, e.extra)) {
            g[e.extra] = mod.attr(e.extra);
        } else {
            py::object table = sys_modules();
            py::str key(module + "." + e.extra);
            if (!table.contains(key)) throw py::import_error(std::string("cannot import name ") + e.extra);
            g[e.extra] = table[key];
        }
    }
}

void do_alias(const char* group) {
    py::dict g = ns();
    std::string dotted = std::string("_ext.") + group;
    PyObject* top = PyImport_ImportModuleLevel(dotted.c_str(), g.ptr(), nullptr, nullptr, 0);
    if (!top) throw py::error_already_set();
    py::object root = py::reinterpret_steal<py::object>(top);
    py::object sub;
    if (py::hasattr(root, group)) {
        sub = root.attr(group);
    } else {
        py::object table = sys_modules();
        std::string root_name = py::str(g["__name__"]);
        py::str key(root_name + "." + group);
        if (!table.contains(key)) throw py::import_error(std::string("cannot import name ") + group);
        sub = table[key];
    }
    g[py::str(std::string("_") + group)] = sub;
}

py::object make_class(const std::string& name, const char* base, const py::dict& cns) {
    py::dict g = ns();
    py::tuple bases = base ? py::make_tuple(g[base]) : py::tuple();
    PyObject* cls = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                 py::str(name).ptr(), bases.ptr(), cns.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
}

void run_blocks() {
    py::dict g = ns();
    std::string cls_name;
    const char* cls_base = nullptr;
    py::dict cns;
    std::vector<py::object> members;
    for (const Placed& p : all_entries()) {
        const Entry& e = p.e;
        switch (e.kind) {
            case Step::Import:
            case Step::ImportFrom: do_import(e); break;
            case Step::Alias: do_alias(e.text); break;
            case Step::Kernel:
            case Step::Function: {
                py::object f = make_fn(declared(e.text), p.group);
                g[f.attr("__name__")] = f;
                break;
            }
            case Step::Private: {
                py::object f = make_fn(declared(e.text), "");
                g[f.attr("__name__")] = f;
                break;
            }
            case Step::Class:
                cls_name = e.text;
                cls_base = e.extra;
                cns = py::dict();
                cns["__module__"] = py::str(kModuleName);
                cns["__qualname__"] = py::str(cls_name);
                members.clear();
                break;
            case Step::Settings: pv::tools::add_settings(cns); break;
            case Step::Member: {
                const Declaration& d = declared(e.text);
                py::object f = make_fn(d, p.group);
                members.push_back(f);
                py::object member = f;
                if (d.kind == Kind::Static) {
                    member = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
                } else if (d.kind == Kind::ClassMethod) {
                    member = py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
                }
                if (!member) throw py::error_already_set();
                cns[f.attr("__name__")] = member;
                break;
            }
            case Step::EndClass: {
                py::object cls = make_class(cls_name, cls_base, cns);
                // the defining class is what a parameterless parent call uses
                for (auto& f : members) set_defining_class(f.ptr(), cls.ptr());
                g[py::str(cls_name)] = cls;
                break;
            }
        }
    }
}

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

// ---- public facade: registry, listing functions ----

py::object listing_body(const Call& c) {
    const char* group = static_cast<const char*>(c.data());
    py::object mod = sys_modules()[py::str(std::string("_ext.") + group)];
    PyObject* all = PyObject_GetAttrString(mod.ptr(), "__all__");
    if (all) {
        py::object a = py::reinterpret_steal<py::object>(all);
        py::list out(py::reinterpret_steal<py::object>(PySequence_List(py::iter(a).ptr())));
        if (!out) throw py::error_already_set();
        for (const char* s : {"__all__", "__name__", "__doc__", "__package__", "__loader__", "__spec__"})
            out.append(py::str(s));
        return out;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::list out;
    py::dict d = py::reinterpret_borrow<py::dict>(PyObject_GenericGetDict(mod.ptr(), nullptr));
    for (auto item : d) {
        if (!starts_with(item.first, "_")) out.append(item.first);
    }
    return out;
}

// Public names of each submodule, in the order of its `__all__`: functions
// (and kernels) as the blocks define them, then classes.
std::vector<std::pair<std::string, std::string>> registered_names() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* group : kGroups) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const Placed& p : all_entries()) {
                if (std::string(p.group) != group) continue;
                const bool fn = p.e.kind == Step::Function || p.e.kind == Step::Kernel;
                if ((pass == 0 && fn) || (pass == 1 && p.e.kind == Step::Class)) out.emplace_back(p.e.text, group);
            }
        }
    }
    return out;
}

bool has_foreign_module(py::handle obj) {
    // true when obj has a true __module__ that does not begin with "_ext"
    PyObject* m = PyObject_GetAttrString(obj.ptr(), "__module__");
    if (!m) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object mod = py::reinterpret_steal<py::object>(m);
    int truth = PyObject_IsTrue(m);
    if (truth < 0) throw py::error_already_set();
    return truth && !starts_with(mod, "_ext");
}

bool is_module(py::handle obj) {
    py::object types = ns()["types"];
    int r = PyObject_IsInstance(obj.ptr(), types.attr("ModuleType").ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

void public_registry() {
    py::dict g = ns();
    py::object table = sys_modules();
    g["sys"] = py::module_::import("sys");
    g["types"] = py::module_::import("types");
    table["_ext"] = root_in_table();

    py::dict all_attrs;
    py::dict root_vars = py::reinterpret_borrow<py::dict>(PyModule_GetDict(root_in_table().ptr()));
    for (auto item : root_vars) {
        if (!starts_with(item.first, "_")) all_attrs[item.first] = item.second;
    }
    g["_all_attrs"] = all_attrs;

    py::dict name_to_module;
    for (auto& [name, group] : registered_names()) name_to_module[py::str(name)] = py::str(group);
    g["_name_to_module"] = name_to_module;

    auto install_listing = [&](const char* group, py::object& sub) {
        std::string fname = std::string("_") + group + "_dir";
        py::object f = make_fn(fname + "()", "", listing_body, group);
        g[py::str(fname)] = f;
        sub.attr("__dir__") = f;
    };

    for (const char* group : kGroups) {
        py::object sub = g[py::str(std::string("_") + group + "_module")];
        if (std::string(group) == "tools") {
            for (auto item : all_attrs) {
                g["_name"] = item.first;
                g["_obj"] = item.second;
                if (is_module(item.second)) continue;
                const bool registered = name_to_module.contains(item.first);
                if (!registered && has_foreign_module(item.second)) continue;
                if (!registered || py::str(name_to_module[item.first]).cast<std::string>() == "tools")
                    py::setattr(sub, item.first, item.second);
            }
            py::list all;
            sub.attr("__all__") = all;
            for (auto item : name_to_module) {
                g["_name"] = item.first;
                if (py::str(item.second).cast<std::string>() == "tools") all.append(item.first);
            }
            for (auto item : all_attrs) {
                g["_name"] = item.first;
                g["_obj"] = item.second;
                if (name_to_module.contains(item.first) || is_module(item.second) ||
                    has_foreign_module(item.second))
                    continue;
                if (!all.contains(item.first)) all.append(item.first);
            }
            install_listing(group, sub);
            continue;
        }
        py::list all;
        for (auto item : name_to_module) {
            if (py::str(item.second).cast<std::string>() != group) continue;
            all.append(item.first);
            if (all_attrs.contains(item.first)) py::setattr(sub, item.first, all_attrs[item.first]);
        }
        sub.attr("__all__") = all;
        install_listing(group, sub);
    }
}

// ---- public facade: re-export of imported names and clean-up ----

void reexport_and_cleanup() {
    py::dict g = ns();
    struct R { const char* name; std::vector<const char*> groups; };
    const R table[] = {
        {"GridSpec", {"model"}},
        {"Manager", {"parallel"}},
        {"Parallel", {"parallel"}},
        {"Thread", {"parallel"}},
        {"copy", {"feature"}},
        {"datetime", {"tools"}},
        {"delayed", {"parallel"}},
        {"deque", {"feature", "label"}},
        {"find_spec", {"feature"}},
        {"json", {"data", "model", "tools"}},
        {"lgb", {"loss", "model"}},
        {"minimize", {"loss"}},
        {"np", {"data", "feature", "label", "loss", "model", "sampler", "scaler", "tools", "weight"}},
        {"os", {"model", "parallel", "tools"}},
        {"pd", {"data", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"}},
        {"shutil", {"tools"}},
        {"time", {"tools"}},
    };
    py::dict imported_to_modules;
    for (const R& r : table) {
        py::list l;
        for (const char* s : r.groups) l.append(py::str(s));
        imported_to_modules[r.name] = l;
    }
    g["_imported_to_modules"] = imported_to_modules;

    py::dict imported_items;
    g["_imported_items"] = imported_items;
    py::dict all_attrs = g["_all_attrs"];
    py::dict name_to_module = g["_name_to_module"];
    for (auto item : all_attrs) {
        g["_name"] = item.first;
        g["_obj"] = item.second;
        if (is_module(item.second)) {
            imported_items[item.first] = item.second;
        } else if (name_to_module.contains(item.first)) {
            continue;
        } else if (has_foreign_module(item.second)) {
            imported_items[item.first] = item.second;
        }
    }
    for (auto item : imported_items) {
        g["_import_name"] = item.first;
        g["_import_obj"] = item.second;
        if (!imported_to_modules.contains(item.first)) continue;
        for (auto target : py::list(imported_to_modules[item.first])) {
            g["_target_module"] = target;
            py::object submod = root_in_table().attr(target);
            g["_submod"] = submod;
            py::setattr(submod, item.first, item.second);
        }
    }
    for (const char* n : {"_imported_items", "_imported_to_modules", "_import_name", "_import_obj",
                          "_target_module", "_submod"})
        PyDict_DelItemString(g.ptr(), n);

    for (const char* group : kGroups) {
        const std::string items_name = std::string("_") + group + "_imported_items";
        const std::string mod_name = std::string("_") + group + "_mod";
        py::dict items;
        g[py::str(items_name)] = items;
        py::object mod = root_in_table().attr(group);
        g[py::str(mod_name)] = mod;
        py::dict mod_dict(py::reinterpret_borrow<py::dict>(PyModule_GetDict(mod.ptr())));
        py::dict copy = py::dict(mod_dict);
        g["_mod_dict"] = copy;
        for (auto key : py::list(copy.attr("keys")())) {
            g["_key"] = key;
            py::object all = mod.attr("__all__");
            if (all.contains(key) || starts_with(key, "__")) continue;
            items[key] = copy[key];
            if (PyObject_DelAttr(mod.ptr(), key.ptr()) < 0) throw py::error_already_set();
        }
        py::setattr(mod, py::str(items_name), items);
        for (const std::string& n : {items_name, mod_name, std::string("_mod_dict"), std::string("_key")})
            if (PyDict_DelItemString(g.ptr(), n.c_str()) < 0) throw py::error_already_set();
    }
}

// ---- restricted root ----

bool is_hidden(py::handle obj) { return is_module(obj) || has_foreign_module(obj); }

py::object module_getattr(py::handle self, py::handle name) {
    PyObject* r = PyModule_Type.tp_getattro(self.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object restricted_init(const Call& c) {
    const auto [self, name, doc] = c.bind<3>();
    py::object init = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyModule_Type)).attr("__init__");
    init(self, name, doc);
    py::set allowed;
    for (const char* g : kGroups) allowed.add(py::str(g));
    py::setattr(self, "_allowed_names", allowed);
    return py::none();
}

py::object restricted_getattribute(const Call& c) {
    const auto [self, name] = c.bind<2>();
    if (starts_with(name, "_")) return module_getattr(self, name);
    py::object allowed = module_getattr(self, pv::name("_allowed_names"));
    if (allowed.contains(name)) return module_getattr(self, name);
    py::object d = module_getattr(self, pv::name("__dict__"));
    if (d.contains(name)) {
        py::object obj = d[name];
        if (is_hidden(obj)) {
            std::string mod = py::str(self.attr(pv::name("__name__")));
            std::string attr = py::str(name);
            throw py::attribute_error("module '" + mod + "' has no attribute '" + attr + "'");
        }
    }
    return module_getattr(self, name);
}

py::object restricted_dir(const Call& c) {
    const auto [self] = c.bind<1>();
    py::object allowed = module_getattr(self, py::str("_allowed_names"));
    py::dict d = module_getattr(self, py::str("__dict__"));
    py::list result;
    for (auto n : allowed)
        if (d.contains(n)) result.append(n);
    for (const char* n : {"__name__", "__doc__", "__file__", "__package__", "__loader__", "__spec__",
                          "__dict__", "__module__"})
        if (d.contains(n)) result.append(py::str(n));
    for (auto item : d) {
        if (starts_with(item.first, "_") || allowed.contains(item.first)) continue;
        if (is_hidden(item.second)) continue;
        if (!result.contains(item.first)) result.append(item.first);
    }
    py::list sorted(py::reinterpret_steal<py::object>(PySequence_List(result.ptr())));
    if (sorted.attr("sort")().ptr() == nullptr) throw py::error_already_set();
    return sorted;
}

void restricted_root() {
    py::dict g = ns();
    py::dict name_to_module = g["_name_to_module"];
    py::dict root_attrs(py::reinterpret_borrow<py::dict>(PyModule_GetDict(root_in_table().ptr())));
    py::dict final_attrs = py::dict(root_attrs);
    g["_root_attrs_final"] = final_attrs;
    std::vector<std::string> groups(std::begin(kGroups), std::end(kGroups));
    auto is_group = [&](const std::string& s) {
        for (auto& x : groups) if (x == s) return true;
        return false;
    };
    for (auto item : final_attrs) {
        g["_root_name_final"] = item.first;
        g["_root_obj_final"] = item.second;
        if (starts_with(item.first, "_")) continue;
        const std::string name = py::str(item.first);
        if (is_module(item.second) && is_group(name)) continue;
        if (name_to_module.contains(item.first)) {
            py::object target = name_to_module[item.first];
            g["_target_module_final"] = target;
            if (is_group(py::str(target)))
                if (PyObject_DelAttr(root_in_table().ptr(), item.first.ptr()) < 0) throw py::error_already_set();
        }
    }
    for (const char* n : {"_root_attrs_final", "_root_name_final", "_root_obj_final", "_target_module_final"})
        if (PyDict_DelItemString(g.ptr(), n) < 0) throw py::error_already_set();

    py::dict cns;
    cns["__module__"] = py::str(kModuleName);
    cns["__qualname__"] = py::str("_RestrictedModule");
    py::object init = make_fn("_RestrictedModule.__init__(self, name, doc=None)", "", restricted_init);
    py::object getattribute = make_fn("_RestrictedModule.__getattribute__(self, name)", "",
                                      restricted_getattribute);
    py::object dir = make_fn("_RestrictedModule.__dir__(self)", "", restricted_dir);
    cns["__init__"] = init;
    cns["__getattribute__"] = getattribute;
    cns["__dir__"] = dir;
    py::tuple bases = py::make_tuple(g["types"].attr("ModuleType"));
    PyObject* cls = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                 py::str("_RestrictedModule").ptr(), bases.ptr(), cns.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    py::object restricted_cls = py::reinterpret_steal<py::object>(cls);
    for (auto* f : {&init, &getattribute, &dir}) set_defining_class(f->ptr(), cls);
    g["_RestrictedModule"] = restricted_cls;

    py::object original = root_in_table();
    g["_original_module"] = original;
    py::object restricted = restricted_cls(g["__name__"], original.attr("__doc__"));
    g["_restricted_module"] = restricted;
    py::dict rdict(py::reinterpret_borrow<py::dict>(PyModule_GetDict(restricted.ptr())));
    rdict.attr("update")(py::reinterpret_borrow<py::dict>(PyModule_GetDict(original.ptr())));
    sys_modules()[g["__name__"]] = restricted;
    for (const char* n : {"_original_module", "_restricted_module", "_RestrictedModule", "_all_attrs",
                          "_name_to_module", "_data_module", "_engine_module", "_feature_module",
                          "_label_module", "_loss_module", "_model_module", "_parallel_module",
                          "_sampler_module", "_scaler_module", "_tools_module", "_weight_module", "_name",
                          "_obj"})
        if (PyDict_DelItemString(g.ptr(), n) < 0) throw py::error_already_set();
}

// ---- the body ----

void run_body(PyObject* module) {
    g_root_dict = PyModule_GetDict(module);
    py::dict g = ns();
    g["__builtins__"] = py::module_::import("builtins");

    if (PY_MAJOR_VERSION != Py_Version >> 24 || PY_MINOR_VERSION != ((Py_Version >> 16) & 0xff)) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match",
                             (int)(Py_Version >> 24), (int)((Py_Version >> 16) & 0xff)) < 0)
            throw py::error_already_set();
    }
    check_numpy();
    g_failed_line = __LINE__ + 1;
    py::object table = sys_modules();
    if (!table.contains(kModuleName)) table[kModuleName] = py::handle(module);
    load_numpy_types();

    // module head
    g["np"] = py::module_::import("numpy");
    g["sys"] = py::module_::import("sys");
    g["types"] = py::module_::import("types");

    table["_ext"] = root_in_table();
    py::object module_type = g["types"].attr("ModuleType");
    for (const char* group : kGroups) {
        py::object sub = module_type(group);
        g[py::str(std::string("_") + group + "_module")] = sub;
        py::setattr(root_in_table(), group, sub);
        table[py::str(std::string("_ext.") + group)] = sub;
    }

    g_failed_line = __LINE__ + 1;
    run_import_checks(ImportPhase::BeforeBlocks);
    g_failed_line = __LINE__ + 1;
    run_blocks();
    g_failed_line = __LINE__ + 1;
    run_import_checks(ImportPhase::AfterBlocks);
    g_failed_line = __LINE__ + 1;
    public_registry();
    g_failed_line = __LINE__ + 1;
    reexport_and_cleanup();
    g_failed_line = __LINE__ + 1;
    restricted_root();
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interp_id == -1) {
        g_interp_id = id;
    } else if (id != g_interp_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (g_root) return Py_NewRef(g_root);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* d = PyModule_GetDict(module);
    struct { const char* from; const char* to; bool allow_none; } copies[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    for (auto& cp : copies) {
        PyObject* v = PyObject_GetAttrString(spec, cp.from);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) { Py_DECREF(module); return nullptr; }
            PyErr_Clear();
            continue;
        }
        if (cp.allow_none || v != Py_None) {
            if (PyDict_SetItemString(d, cp.to, v) < 0) { Py_DECREF(v); Py_DECREF(module); return nullptr; }
        }
        Py_DECREF(v);
    }
    return module;
}

int exec(PyObject* module) {
    if (g_root) {
        if (g_root == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_ext' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (ready_function_type() < 0) return -1;
    g_root = Py_NewRef(module);
    g_failed_line = 0;
    try {
        run_body(module);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // Past the loading checks, the traceback names the step of the body that failed.
    if (g_failed_line) _PyTraceback_Add("init parvane._ext", __FILE__, g_failed_line);
    // A failed body lets a later import start again from a new root module.
    Py_CLEAR(g_root);
    g_root_dict = nullptr;
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_ext", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace pv

extern "C" PYBIND11_EXPORT PyObject* PyInit__ext() { return PyModuleDef_Init(&pv::module_def); }
