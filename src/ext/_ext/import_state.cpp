/*
 * Looks up the root namespace and the module table afresh on each call, caching neither.
 */
#include "_ext/import_state.hpp"

namespace pv::module_body {

py::dict ns() { return py::reinterpret_borrow<py::dict>(g_root_dict); }

py::object sys_modules() { return py::module_::import("sys").attr("modules"); }

py::object root_in_table() { return sys_modules()[ns()["__name__"]]; }

}  // namespace pv::module_body
