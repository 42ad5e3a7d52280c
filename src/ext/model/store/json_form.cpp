// Values and keys in the form a record's JSON holds them (json_form.hpp).
#include "model/store/json_form.hpp"

namespace pv::model {

py::object as_json_value(py::handle value) {
    py::module_ json = py::module_::import("json");
    py::cpp_function fallback([](py::handle o) -> py::object {
        if (py::hasattr(o, "item") && py::hasattr(o, "dtype")) return o.attr("item")();
        return py::str(o);
    });
    return json.attr("loads")(json.attr("dumps")(value, py::arg("default") = fallback));
}

std::string key_text(py::handle key) {
    return "[" + py::module_::import("json").attr("dumps")(key).cast<std::string>() + "]";
}

}  // namespace pv::model
