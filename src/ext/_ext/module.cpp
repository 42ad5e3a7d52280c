// The module body: everything that happens when `parvane._ext` is imported.
// The order of every step is part of the public face (what the root namespace
// holds and in which order, what each submodule holds, what the restricted
// root shows), so `run_body` reads top to bottom in that order; each step
// lives in the file named in import_steps.hpp.
#include <Python.h>

#include <string>

#include "_ext/function.hpp"
#include "_ext/import_checks.hpp"
#include "_ext/import_state.hpp"
#include "_ext/import_steps.hpp"

// Exported by the interpreter (used for the "init <module>" traceback entry).
extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);

namespace pv::module_body {
namespace {

PyObject* g_root = nullptr;           // the root module while it is (being) initialised
int g_failed_line = 0;                // where the body stopped, for the traceback entry
int64_t g_interp_id = -1;             // the first interpreter that asked for the module

// The module table holds the root under its own name from the first step on.
void enter_module_table(PyObject* module) {
    py::object table = sys_modules();
    if (!table.contains(kModuleName)) table[kModuleName] = py::handle(module);
}

// The libraries the body itself uses, the unrestricted root under "_ext", and
// one empty submodule object per group: an attribute of the root, in the
// module table under "_ext." + group, and bound as "_" + group + "_module"
// while the body runs.
void module_head() {
    py::dict g = ns();
    py::object table = sys_modules();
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
}

void run_body(PyObject* module) {
    g_root_dict = PyModule_GetDict(module);
    ns()["__builtins__"] = py::module_::import("builtins");

    warn_on_python_version_mismatch();
    check_numpy();
    g_failed_line = __LINE__ + 1;
    enter_module_table(module);
    load_numpy_types();
    module_head();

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

// The module's attributes that the import system's spec gives: loader, file,
// package and (for a package) search path. Returns false with the error set.
bool copy_spec_attributes(PyObject* spec, PyObject* module) {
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
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            continue;
        }
        if (cp.allow_none || v != Py_None) {
            if (PyDict_SetItemString(d, cp.to, v) < 0) { Py_DECREF(v); return false; }
        }
        Py_DECREF(v);
    }
    return true;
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
    if (!copy_spec_attributes(spec, module)) {
        Py_DECREF(module);
        return nullptr;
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
}  // namespace pv::module_body

extern "C" PYBIND11_EXPORT PyObject* PyInit__ext() { return PyModuleDef_Init(&pv::module_body::module_def); }
