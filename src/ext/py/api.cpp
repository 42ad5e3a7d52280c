// The glue's shared answers about function objects (py/api.hpp).
#include "py/api.hpp"

#include "_ext/function.hpp"

namespace pv {

bool is_own(py::handle f, const std::string& qualname) {
    // A bound method wraps its function, so the function inside is compared.
    PyObject* fn = PyMethod_Check(f.ptr()) ? PyMethod_GET_FUNCTION(f.ptr()) : f.ptr();
    // This exact type match makes the cast below valid.
    if (Py_TYPE(fn) != &FunctionType) return false;
    const Declaration* e = find_declaration(qualname);
    // An undeclared qualname gives false.
    return e && reinterpret_cast<FunctionObject*>(fn)->body == e->body;
}

bool is_own(py::handle owner, const char* attr, const std::string& qualname) {
    PyObject* raw = PyObject_GetAttrString(owner.ptr(), attr);
    if (!raw) {
        // Any lookup error, not just AttributeError, is dropped, leaving no exception pending
        // behind the false.
        PyErr_Clear();
        return false;
    }
    py::object found = py::reinterpret_steal<py::object>(raw);
    return is_own(found, qualname);
}

}  // namespace pv
