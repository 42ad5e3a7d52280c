// Imported-name re-export and submodule clean-up: each library the blocks
// imported is handed to the submodules whose functions use it, and then every
// submodule keeps only its `__all__` (and dunder names); what else it held is
// kept in its "_" + group + "_imported_items" dictionary.
#include <string>
#include <vector>

#include "_ext/import_state.hpp"
#include "_ext/import_steps.hpp"
#include "_ext/imported_objects.hpp"

namespace pv::module_body {
namespace {

// Which submodules each imported name goes to, bound as `_imported_to_modules`.
py::dict imported_to_modules_table() {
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
    return imported_to_modules;
}

// The imported objects among the public names (modules, and objects of
// another library that no submodule registers), bound as `_imported_items`.
py::dict collect_imported_items(py::dict& g) {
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
    return imported_items;
}

void reexport_imported_items(py::dict& g, const py::dict& imported_items, const py::dict& imported_to_modules) {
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
}

// Moves every name of the submodule outside its `__all__` (dunder names stay)
// into its imported-items dictionary.
void clean_up_submodule(py::dict& g, const char* group) {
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

}  // namespace

void reexport_and_cleanup() {
    py::dict g = ns();
    const py::dict imported_to_modules = imported_to_modules_table();
    g["_imported_to_modules"] = imported_to_modules;
    const py::dict imported_items = collect_imported_items(g);
    reexport_imported_items(g, imported_items, imported_to_modules);
    for (const char* n : {"_imported_items", "_imported_to_modules", "_import_name", "_import_obj",
                          "_target_module", "_submod"}) {
        // the loop's working names are unbound when it had nothing to do; no error may stay pending
        if (PyDict_DelItemString(g.ptr(), n) == 0) continue;
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }

    for (const char* group : kGroups) clean_up_submodule(g, group);
}

}  // namespace pv::module_body
