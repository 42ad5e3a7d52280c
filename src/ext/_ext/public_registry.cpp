// The public name registry and submodule attachment: which submodule each
// public name of the root namespace belongs to, each submodule given its names
// and `__all__`, and each submodule's listing function (its `__dir__`).
#include <string>
#include <utility>
#include <vector>

#include "_ext/function_making.hpp"
#include "_ext/import_state.hpp"
#include "_ext/import_steps.hpp"
#include "_ext/imported_objects.hpp"
#include "_ext/outline.hpp"

namespace pv::module_body {
namespace {

// A submodule's `dir()`: its `__all__` with six standard names, or, without
// an `__all__`, its names that do not start with "_".
py::object listing_body(const Args<0>& c) {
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

// The public names of the root namespace as the blocks left them, bound as `_all_attrs`.
py::dict snapshot_public_names(py::dict& g) {
    py::dict all_attrs;
    py::dict root_vars = py::reinterpret_borrow<py::dict>(PyModule_GetDict(root_in_table().ptr()));
    for (auto item : root_vars) {
        if (!starts_with(item.first, "_")) all_attrs[item.first] = item.second;
    }
    g["_all_attrs"] = all_attrs;
    return all_attrs;
}

// Each registered name with its submodule, bound as `_name_to_module`.
py::dict name_registry(py::dict& g) {
    py::dict name_to_module;
    for (auto& [name, group] : registered_names()) name_to_module[py::str(name)] = py::str(group);
    g["_name_to_module"] = name_to_module;
    return name_to_module;
}

bool registered_in(const py::dict& name_to_module, py::handle name, const char* group) {
    return py::str(name_to_module[name]).cast<std::string>() == group;
}

// The settings submodule takes its registered names and every other public
// name of the system's own (not a module, not another library's object); its
// `__all__` lists the registered names first, then those others.
void attach_tools(py::dict& g, py::object& sub, const py::dict& all_attrs, const py::dict& name_to_module) {
    for (auto item : all_attrs) {
        g["_name"] = item.first;
        g["_obj"] = item.second;
        if (is_module(item.second)) continue;
        const bool registered = name_to_module.contains(item.first);
        if (!registered && has_foreign_module(item.second)) continue;
        if (!registered || registered_in(name_to_module, item.first, "tools")) py::setattr(sub, item.first, item.second);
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
        if (name_to_module.contains(item.first) || is_module(item.second) || has_foreign_module(item.second))
            continue;
        if (!all.contains(item.first)) all.append(item.first);
    }
}

// Any other submodule takes exactly its registered names, which are its `__all__`.
void attach_registered(const char* group, py::object& sub, const py::dict& all_attrs, const py::dict& name_to_module) {
    py::list all;
    for (auto item : name_to_module) {
        if (py::str(item.second).cast<std::string>() != group) continue;
        all.append(item.first);
        if (all_attrs.contains(item.first)) py::setattr(sub, item.first, all_attrs[item.first]);
    }
    sub.attr("__all__") = all;
}

void install_listing(py::dict& g, const char* group, py::object& sub) {
    std::string fname = std::string("_") + group + "_dir";
    py::object f = make_fn(fname + "()", "", typed<&listing_body>(), group);
    g[py::str(fname)] = f;
    sub.attr("__dir__") = f;
}

}  // namespace

void public_registry() {
    py::dict g = ns();
    py::object table = sys_modules();
    g["sys"] = py::module_::import("sys");
    g["types"] = py::module_::import("types");
    table["_ext"] = root_in_table();

    const py::dict all_attrs = snapshot_public_names(g);
    const py::dict name_to_module = name_registry(g);
    for (const char* group : kGroups) {
        py::object sub = g[py::str(std::string("_") + group + "_module")];
        if (std::string(group) == "tools") attach_tools(g, sub, all_attrs, name_to_module);
        else attach_registered(group, sub, all_attrs, name_to_module);
        install_listing(g, group, sub);
    }
}

}  // namespace pv::module_body
