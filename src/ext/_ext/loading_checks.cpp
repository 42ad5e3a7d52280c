// Checks made before the module body binds anything: an interpreter or a numpy
// the module was not built for fails the import (or warns) here, with the
// texts the interpreter's own extension modules give, instead of crashing at
// the first array.
#include <Python.h>

#include "_ext/import_state.hpp"
#include "_ext/import_steps.hpp"

namespace pv::module_body {

void warn_on_python_version_mismatch() {
    // Py_Version packs the major version in the top byte and the minor in the next: 0x030C01F0
    // gives 3 and 12. Micro releases are not compared.
    if (PY_MAJOR_VERSION != Py_Version >> 24 || PY_MINOR_VERSION != ((Py_Version >> 16) & 0xff)) {
        // The result is negative only when the warning became an exception, for instance through a
        // filter that turns warnings into errors; the import then fails.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match",
                             (int)(Py_Version >> 24), (int)((Py_Version >> 16) & 0xff)) < 0)
            throw py::error_already_set();
    }
}

// Numpy 2 keeps the module under numpy._core and numpy 1 under numpy.core, so the second name is
// tried only when the first does not exist. Any other import error goes straight to fail.
void check_numpy() {
    py::object mod;
    PyObject* m = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!m && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        m = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    // Always throws, so the code after each test can rely on the value just checked. The pending
    // error is dropped first, so that the ImportError takes its place.
    auto fail = [](const char* why) {
        if (PyErr_Occurred()) pv::errors::clear_ordinary();
        PyErr_Format(PyExc_ImportError, "numpy.core.multiarray failed to import%s", why);
        throw py::error_already_set();
    };
    if (!m) fail("");
    mod = py::reinterpret_steal<py::object>(m);
    PyObject* cap = PyObject_GetAttrString(m, "_ARRAY_API");
    if (!cap) fail(": _ARRAY_API not found");
    py::object capsule = py::reinterpret_steal<py::object>(cap);
    if (!PyCapsule_CheckExact(cap)) fail(": _ARRAY_API is not a capsule");
    // A null name matches only a capsule that was created without a name.
    void** api = static_cast<void**>(PyCapsule_GetPointer(cap, nullptr));
    if (!api) fail(": _ARRAY_API is NULL");
    using UIntFn = unsigned int (*)();
    using IntFn = int (*)();
    // The API table holds untyped pointers, so each cast must match the real signature of the
    // function at that index.
    const unsigned int abi = reinterpret_cast<UIntFn>(api[0])();
    if (abi > 0x2000000u) fail(": module compiled against an older ABI version of numpy");
    const unsigned int feature = reinterpret_cast<UIntFn>(api[211])();
    // The running numpy must offer at least feature level 0x11: 0x10 is refused, 0x11 and above
    // pass.
    if (feature < 0x11u) fail(": module compiled against a newer numpy C-API version");
    const int endian = reinterpret_cast<IntFn>(api[210])();
    if (endian != 1) fail(": module compiled as little endian, but detected a different endianness");
}

// Only checks that each name exists and is a type; no reference is kept. A missing name raises
// AttributeError from the lookup.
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

}  // namespace pv::module_body
