#include "_ext/import_state.hpp"

namespace pv::module_body {

py::dict ns() { return py::reinterpret_borrow<py::dict>(g_root_dict); }

py::object sys_modules() { return py::module_::import("sys").attr("modules"); }

py::object root_in_table() { return sys_modules()[ns()["__name__"]]; }

bool starts_with(py::handle value, const char* prefix) {
    if (PyUnicode_CheckExact(value.ptr())) {
        const int r = PyUnicode_Tailmatch(value.ptr(), pv::name(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    // anything else answers through its own startswith, as the interpreter would call it
    return py::bool_(value.attr("startswith")(prefix));
}

}  // namespace pv::module_body
