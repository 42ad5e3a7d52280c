// The restricted root: what importing the package yields. The registered
// public names leave the root (each lives in its submodule), and the module
// table's entry becomes an instance of `_RestrictedModule`, a module type
// whose attribute access and `dir()` show the submodules and hide the
// libraries the blocks imported. The unrestricted root stays in the module
// table under "_ext" and remains every function's global namespace.
#include <iterator>
#include <string>
#include <vector>

#include "_ext/function_making.hpp"
#include "_ext/import_state.hpp"
#include "_ext/import_steps.hpp"
#include "_ext/imported_objects.hpp"

namespace pv::module_body {
namespace {

// Tells what the restricted root hides. The submodules are modules themselves and would match too,
// so a caller has to let the allowed names through before it asks.
bool is_hidden(py::handle obj) { return is_module(obj) || has_foreign_module(obj); }

// Looks the name up through the module type's own slot, bypassing the subclass's
// `__getattribute__`. restricted_getattribute needs this for the name it was asked for: a plain
// lookup on self would call it again without end.
py::object module_getattr(py::handle self, py::handle name) {
    PyObject* r = PyModule_Type.tp_getattro(self.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The module type's own initialiser runs first and sets up the instance as an ordinary module;
// only then are the submodule names stored on it. Both restricted_getattribute and restricted_dir
// read `_allowed_names`, so an instance that skipped this step could not resolve a public name.
py::object restricted_init(const Args<3>& c) {
    const auto [self, name, doc] = c.bind();
    py::object init = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyModule_Type)).attr("__init__");
    init(self, name, doc);
    py::set allowed;
    for (const char* g : kGroups) allowed.add(py::str(g));
    py::setattr(self, "_allowed_names", allowed);
    return py::none();
}

py::object restricted_getattribute(const Args<2>& c) {
    const auto [self, name] = c.bind();
    // Names with a leading underscore skip the check, so dunder names and `_allowed_names` itself
    // stay readable.
    if (starts_with(name, "_")) return module_getattr(self, name);
    py::object allowed = module_getattr(self, pv::name("_allowed_names"));
    // The submodules must be let through before the hidden test. For example, `data` is returned
    // here although it is a module, while `np` bound to numpy goes on to the test below and raises
    // AttributeError.
    if (allowed.contains(name)) return module_getattr(self, name);
    py::object d = module_getattr(self, pv::name("__dict__"));
    // Only a name held in the module's namespace can be hidden. One that is absent goes on to the
    // ordinary lookup at the end, which reports a missing attribute in the usual way.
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

// Builds the listing from three sources: the submodules present in the namespace, the standard
// names present there, and the remaining public names that are not hidden. It applies the same
// hidden test as attribute access, so a library such as `np` is neither listed nor readable.
py::object restricted_dir(const Args<1>& c) {
    const auto [self] = c.bind();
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
    // The submodule names come out of a set, which has no fixed order, so the sort is what makes
    // the listing the same from run to run.
    py::list sorted(py::reinterpret_steal<py::object>(PySequence_List(result.ptr())));
    if (sorted.attr("sort")().ptr() == nullptr) throw py::error_already_set();
    return sorted;
}

// Deletes from the root module every public name registered to a submodule.
void drop_registered_names(py::dict& g) {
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
        // A submodule stays in the root even if a registered name is spelled the same. The object
        // has to be a module as well: a function that happened to be called `label` would still go
        // through the registry test below.
        if (is_module(item.second) && is_group(name)) continue;
        if (name_to_module.contains(item.first)) {
            py::object target = name_to_module[item.first];
            g["_target_module_final"] = target;
            if (is_group(py::str(target)))
                if (PyObject_DelAttr(root_in_table().ptr(), item.first.ptr()) < 0) throw py::error_already_set();
        }
    }
    // Each of these names must be bound by now or the import fails with KeyError.
    // `_target_module_final` is set only inside the registry branch, so the loop has to have met
    // at least one registered name.
    for (const char* n : {"_root_attrs_final", "_root_name_final", "_root_obj_final", "_target_module_final"})
        if (PyDict_DelItemString(g.ptr(), n) < 0) throw py::error_already_set();
}

// The `_RestrictedModule` class, bound under that name.
py::object make_restricted_class(py::dict& g) {
    // Fills the namespace a class statement would have produced, then calls `type` with the name,
    // bases and namespace. The base comes from `types`, which public_registry binds in the root
    // namespace.
    py::dict cns;
    cns["__module__"] = py::str(kModuleName);
    cns["__qualname__"] = py::str("_RestrictedModule");
    py::object init = make_fn("_RestrictedModule.__init__(self, name, doc=None)", "", typed<&restricted_init>());
    py::object getattribute = make_fn("_RestrictedModule.__getattribute__(self, name)", "",
                                      typed<&restricted_getattribute>());
    py::object dir = make_fn("_RestrictedModule.__dir__(self)", "", typed<&restricted_dir>());
    cns["__init__"] = init;
    cns["__getattribute__"] = getattribute;
    cns["__dir__"] = dir;
    py::tuple bases = py::make_tuple(g["types"].attr("ModuleType"));
    PyObject* cls = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                 py::str("_RestrictedModule").ptr(), bases.ptr(), cns.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    py::object restricted_cls = py::reinterpret_steal<py::object>(cls);
    // The functions are made before the class exists, since its namespace has to contain them, so
    // their defining class can only be set once the call to `type` has succeeded.
    for (auto* f : {&init, &getattribute, &dir}) set_defining_class(f->ptr(), cls);
    g["_RestrictedModule"] = restricted_cls;
    return restricted_cls;
}

// A restricted module holding what the root holds takes the root's place in
// the module table; the import's working names leave the root namespace.
void install_restricted_root(py::dict& g, const py::object& restricted_cls) {
    py::object original = root_in_table();
    g["_original_module"] = original;
    py::object restricted = restricted_cls(g["__name__"], original.attr("__doc__"));
    g["_restricted_module"] = restricted;
    py::dict rdict(py::reinterpret_borrow<py::dict>(PyModule_GetDict(restricted.ptr())));
    // Copies the bindings, not the objects, so both modules share the same submodules. It is a
    // single copy: a name bound in the root afterwards does not show up in the restricted module.
    // The root's own `__name__`, `__doc__` and other dunder entries replace those set by the
    // initialiser.
    rdict.attr("update")(py::reinterpret_borrow<py::dict>(PyModule_GetDict(original.ptr())));
    sys_modules()[g["__name__"]] = restricted;
    // Once these are gone, no later step can read `_all_attrs`, `_name_to_module` or the submodule
    // aliases from the root namespace. A name that was not bound raises KeyError and stops the
    // import.
    for (const char* n : {"_original_module", "_restricted_module", "_RestrictedModule", "_all_attrs",
                          "_name_to_module", "_data_module", "_engine_module", "_feature_module",
                          "_label_module", "_loss_module", "_model_module", "_parallel_module",
                          "_sampler_module", "_scaler_module", "_tools_module", "_weight_module", "_name",
                          "_obj"})
        if (PyDict_DelItemString(g.ptr(), n) < 0) throw py::error_already_set();
}

}  // namespace

// Runs after public_registry, which binds `types` and the name registry, and after
// reexport_and_cleanup, which still reads `_all_attrs`. The registered names are dropped before
// the restricted module copies the root, so they are not carried over into it.
void restricted_root() {
    py::dict g = ns();
    drop_registered_names(g);
    install_restricted_root(g, make_restricted_class(g));
}

}  // namespace pv::module_body
