// Stand-ins for the libraries loaded at their first use (deferred_imports.hpp).
// A module's stand-in is a module named after the library; an object's stand-in
// (a function or class taken from a library) answers its name and module.
// Anything else asked of either loads the library and is answered by it; the
// library then replaces the stand-in in the root namespace, the restricted
// root and the submodules' imported items, so later lookups find it directly.
#include "_ext/deferred_imports.hpp"

#include <string>

#include "_ext/import_state.hpp"

namespace pv::module_body {
namespace {

PyTypeObject DeferredModuleType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject DeferredObjectType = {PyVarObject_HEAD_INIT(nullptr, 0)};

struct DeferredObject {
    PyObject_HEAD
    PyObject* module;  // the library's module path ("scipy.optimize")
    PyObject* name;    // the object's name in it ("minimize")
};

bool named(PyObject* name, const char* text) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// Puts `real` where `standin` is held as a value of `dict`.
void replace_in(PyObject* dict, PyObject* standin, PyObject* real) {
    if (!dict || !PyDict_Check(dict)) return;
    py::list keys;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (value == standin) keys.append(key);
    for (auto k : keys)
        if (PyDict_SetItem(dict, k.ptr(), real) < 0) throw py::error_already_set();
}

void replace_held(PyObject* standin, PyObject* real) {
    PyObject* root = g_root_dict;
    if (!root) return;  // the module's body failed: nothing of it holds stand-ins
    replace_in(root, standin, real);
    // the restricted root holds a copy of the root namespace
    py::object table = sys_modules();
    py::object name = ns()["__name__"];
    if (table.contains(name)) {
        py::object restricted = table[name];
        if (PyModule_Check(restricted.ptr())) replace_in(PyModule_GetDict(restricted.ptr()), standin, real);
    }
    for (const char* group : kGroups) {
        PyObject* sub = PyDict_GetItemString(root, group);
        if (!sub || !PyModule_Check(sub)) continue;
        const std::string items = std::string("_") + group + "_imported_items";
        replace_in(PyDict_GetItemString(PyModule_GetDict(sub), items.c_str()), standin, real);
    }
}

// The library object a stand-in stands for, imported now if it was not yet;
// the stand-in leaves the namespaces. New reference, or nullptr with the error set.
PyObject* load(PyObject* self) {
    PyObject* real = nullptr;
    if (Py_IS_TYPE(self, &DeferredModuleType)) {
        PyObject* name = PyModule_GetNameObject(self);
        if (!name) return nullptr;
        real = PyImport_Import(name);
        Py_DECREF(name);
    } else {
        auto* d = reinterpret_cast<DeferredObject*>(self);
        PyObject* mod = PyImport_Import(d->module);
        if (!mod) return nullptr;
        real = PyObject_GetAttr(mod, d->name);
        Py_DECREF(mod);
    }
    if (!real) return nullptr;
    try {
        replace_held(self, real);
    } catch (py::error_already_set& e) {
        e.restore();
        Py_DECREF(real);
        return nullptr;
    }
    return real;
}

PyObject* forward_getattr(PyObject* self, PyObject* name) {
    PyObject* real = load(self);
    if (!real) return nullptr;
    PyObject* r = PyObject_GetAttr(real, name);
    Py_DECREF(real);
    return r;
}

int forward_setattr(PyObject* self, PyObject* name, PyObject* value) {
    PyObject* real = load(self);
    if (!real) return -1;
    int r = PyObject_SetAttr(real, name, value);
    Py_DECREF(real);
    return r;
}

// ---- a library module ----

PyObject* module_getattro(PyObject* self, PyObject* name) {
    // the type answers isinstance without the library
    if (named(name, "__class__")) return PyObject_GenericGetAttr(self, name);
    return forward_getattr(self, name);
}

PyObject* module_repr(PyObject* self) {
    PyObject* name = PyModule_GetNameObject(self);
    if (!name) return nullptr;
    PyObject* r = PyUnicode_FromFormat("<module %R, loaded at its first use>", name);
    Py_DECREF(name);
    return r;
}

// ---- an object of a library ----

PyObject* object_getattro(PyObject* self, PyObject* name) {
    auto* d = reinterpret_cast<DeferredObject*>(self);
    // what the import sequence and the restricted root read stays without the library
    if (named(name, "__module__")) return Py_NewRef(d->module);
    if (named(name, "__name__") || named(name, "__qualname__")) return Py_NewRef(d->name);
    if (named(name, "__class__") || named(name, "__mro_entries__") || named(name, "__reduce__") ||
        named(name, "__reduce_ex__"))
        return PyObject_GenericGetAttr(self, name);
    return forward_getattr(self, name);
}

PyObject* object_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* real = load(self);
    if (!real) return nullptr;
    PyObject* r = PyObject_Call(real, args, kwargs);
    Py_DECREF(real);
    return r;
}

PyObject* object_repr(PyObject* self) {
    auto* d = reinterpret_cast<DeferredObject*>(self);
    return PyUnicode_FromFormat("<%U from %U, loaded at its first use>", d->name, d->module);
}

void object_dealloc(PyObject* self) {
    auto* d = reinterpret_cast<DeferredObject*>(self);
    Py_XDECREF(d->module);
    Py_XDECREF(d->name);
    Py_TYPE(self)->tp_free(self);
}

// isinstance and issubclass against the library's class: `check(other, class)`
template <int (*check)(PyObject*, PyObject*)>
PyObject* object_check(PyObject* self, PyObject* other) {
    PyObject* real = load(self);
    if (!real) return nullptr;
    int r = check(other, real);
    Py_DECREF(real);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// `class C(GridSpec)` derives from the library's class
PyObject* object_mro_entries(PyObject* self, PyObject*) {
    PyObject* real = load(self);
    if (!real) return nullptr;
    PyObject* r = PyTuple_Pack(1, real);
    Py_DECREF(real);
    return r;
}

// pickles (and copies) as the library's object, found by its module and name
PyObject* object_reduce(PyObject* self, PyObject*) {
    auto* d = reinterpret_cast<DeferredObject*>(self);
    PyObject* pkgutil = PyImport_ImportModule("pkgutil");
    if (!pkgutil) return nullptr;
    PyObject* resolve = PyObject_GetAttrString(pkgutil, "resolve_name");
    Py_DECREF(pkgutil);
    if (!resolve) return nullptr;
    PyObject* r = Py_BuildValue("(N(N))", resolve, PyUnicode_FromFormat("%U:%U", d->module, d->name));
    return r;
}

PyMethodDef object_methods[] = {
    {"__reduce__", object_reduce, METH_NOARGS, nullptr},
    {"__instancecheck__", object_check<PyObject_IsInstance>, METH_O, nullptr},
    {"__subclasscheck__", object_check<PyObject_IsSubclass>, METH_O, nullptr},
    {"__mro_entries__", object_mro_entries, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void ready_types() {
    static bool ready = false;
    if (ready) return;
    DeferredModuleType.tp_name = "parvane._ext.deferred_module";
    DeferredModuleType.tp_base = &PyModule_Type;
    DeferredModuleType.tp_flags = Py_TPFLAGS_DEFAULT;
    DeferredModuleType.tp_getattro = module_getattro;
    DeferredModuleType.tp_setattro = forward_setattr;
    DeferredModuleType.tp_repr = module_repr;
    if (PyType_Ready(&DeferredModuleType) < 0) throw py::error_already_set();

    DeferredObjectType.tp_name = "parvane._ext.deferred_object";
    DeferredObjectType.tp_basicsize = sizeof(DeferredObject);
    DeferredObjectType.tp_flags = Py_TPFLAGS_DEFAULT;
    DeferredObjectType.tp_dealloc = object_dealloc;
    DeferredObjectType.tp_getattro = object_getattro;
    DeferredObjectType.tp_setattro = forward_setattr;
    DeferredObjectType.tp_call = object_call;
    DeferredObjectType.tp_repr = object_repr;
    DeferredObjectType.tp_methods = object_methods;
    if (PyType_Ready(&DeferredObjectType) < 0) throw py::error_already_set();
    ready = true;
}

// The library's top package must be found now, as an import would require; its
// submodules are looked for at first use (finding them would run the package).
void require_findable(const std::string& module) {
    const std::string top = module.substr(0, module.find('.'));
    py::object spec = py::module_::import("importlib.util").attr("find_spec")(top);
    if (!spec.is_none()) return;
    py::str message("No module named '" + top + "'");
    py::str name(top);
    PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.ptr(), name.ptr(), nullptr);
    throw py::error_already_set();
}

py::object deferred_module(const std::string& module) {
    PyObject* m = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&DeferredModuleType), py::str(module).ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object deferred_object(const std::string& module, const char* name) {
    auto* d = PyObject_New(DeferredObject, &DeferredObjectType);
    if (!d) throw py::error_already_set();
    d->module = py::str(module).release().ptr();
    d->name = py::str(name).release().ptr();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d));
}

}  // namespace

void bind_deferred(const Entry& e) {
    ready_types();
    py::dict g = ns();
    const std::string module = e.text;
    const bool whole = e.kind == Step::DeferredImport;
    py::object table = sys_modules();
    if (table.contains(py::str(module))) {
        // already paid for: bound as itself
        py::object mod = table[py::str(module)];
        g[e.extra] = whole ? mod : py::object(mod.attr(e.extra));
        return;
    }
    require_findable(module);
    if (g.contains(e.extra)) {
        // a second submodule binding the same library shares the first one's stand-in
        py::object held = g[e.extra];
        if (whole && Py_IS_TYPE(held.ptr(), &DeferredModuleType) &&
            py::str(py::reinterpret_steal<py::object>(PyModule_GetNameObject(held.ptr()))).cast<std::string>() == module)
            return;
    }
    g[e.extra] = whole ? deferred_module(module) : deferred_object(module, e.extra);
}

}  // namespace pv::module_body
