// Warnings issued at a place of the package: see warn.hpp.
#include "py/warn.hpp"

#include "py/errors.hpp"

#include <string_view>

namespace pv {

namespace {

// "parvane/_ext/" and the source's path from src/ext/ on: the place names the
// file of the package's sources the warning comes from, whatever folder the
// module was built in. No such file is installed, so the machinery shows no
// source line beside it.
std::string package_file(const char* file) {
    const std::string_view path(file ? file : "");
    const std::string_view mark = "src/ext/";
    const std::size_t at = path.rfind(mark);
    std::string_view tail = path;
    if (at != std::string_view::npos) {
        tail = path.substr(at + mark.size());
    } else if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
        tail = path.substr(slash + 1);
    }
    return "parvane/_ext/" + std::string(tail);
}

}  // namespace

py::object warning_registry(py::handle module, py::handle filename) {
    if (PyUnicode_Check(module.ptr())) {
        PyObject* modules = PySys_GetObject("modules");  // borrowed
        PyObject* found = modules && PyDict_Check(modules) ? PyDict_GetItemWithError(modules, module.ptr()) : nullptr;
        if (!found) pv::errors::clear_ordinary();
        if (found && PyModule_Check(found)) {
            PyObject* registry =
                PyDict_SetDefault(PyModule_GetDict(found), py::str("__warningregistry__").ptr(), py::dict().ptr());
            if (!registry) throw py::error_already_set();
            if (PyDict_Check(registry)) return py::reinterpret_borrow<py::object>(registry);
        }
    }
    static PyObject* own = py::dict().release().ptr();  // never destroyed
    py::handle key = module.is_none() ? filename : module;
    PyObject* registry = PyDict_SetDefault(own, key.ptr(), py::dict().ptr());
    if (!registry) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(registry);
}

void warn_at(PyObject* category, const std::string& text, const char* module, const char* file, int line) {
    py::object message = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(category, py::str(text).ptr()));
    if (!message) throw py::error_already_set();
    py::str name(module), place(package_file(file));
    py::module_::import("warnings")
        .attr("warn_explicit")(message, py::handle(category), place, py::int_(line), name,
                               warning_registry(name, place));
}

}  // namespace pv
