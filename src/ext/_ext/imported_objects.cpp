/*
 * Tells imported objects from the system's own by type and by `__module__`.
 */
#include "_ext/imported_objects.hpp"

#include "_ext/import_state.hpp"

namespace pv::module_body {

// Reads "types" from the root namespace, so module_head must have bound it first.
bool is_module(py::handle obj) {
    py::object types = ns()["types"];
    int r = PyObject_IsInstance(obj.ptr(), types.attr("ModuleType").ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

// A missing, None or empty `__module__` counts as not foreign; errors other than AttributeError
// propagate.
bool has_foreign_module(py::handle obj) {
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

}  // namespace pv::module_body
