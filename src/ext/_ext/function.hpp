// The project's own function type: every function and method of the system is
// one of these. It behaves like an interpreter function from outside (name,
// qualified name, module, signature docstring, defaults, inspect.signature,
// the interpreter's own argument errors, method binding through __get__) but
// runs a native body. Calls go through vectorcall; the arguments are bound to
// the parameter list before the body sees them.
#pragma once

#include <Python.h>

#include "py/api.hpp"

namespace pv {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;            // str
    PyObject* qualname;        // str
    PyObject* module;          // str, "parvane._ext"
    PyObject* doc;             // str or None
    PyObject* params;          // tuple of str
    PyObject* defaults;        // tuple or nullptr
    PyObject* dict;            // __dict__, created on demand
    PyObject* defining_class;  // class for parameterless parent calls, or nullptr
    PyObject* reduce_path;     // dotted path from the package root, for pickling by reference
    PyObject* weakreflist;
    Body body;
    const void* data;
};

extern PyTypeObject FunctionType;

// Creates a function object. `params` are the parameter names in order;
// `defaults` (may be nullptr) covers the trailing parameters.
PyObject* make_function(PyObject* name, PyObject* qualname, PyObject* module, PyObject* doc,
                        PyObject* params, PyObject* defaults, PyObject* reduce_path, Body body,
                        const void* data);

void set_defining_class(PyObject* fn, PyObject* cls);

// The root namespace (the root module's dict) while the module is alive.
extern PyObject* g_root_dict;

int ready_function_type();

}  // namespace pv
