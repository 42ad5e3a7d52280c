// The raw model's type that keeps the run's guards through copies and
// pickling (run_booster.hpp).
#include "model/driver/run_booster.hpp"

#include "_ext/function.hpp"
#include "model/store_text.hpp"

namespace {

constexpr const char* kGuards[] = {"parvane_parameters", "parvane_source"};

py::object root_function(const char* name) {
    PyObject* f = PyDict_GetItemString(pv::g_root_dict, name);
    if (!f) throw py::import_error(std::string("parvane._ext has no ") + name);
    return py::reinterpret_borrow<py::object>(f);
}

// The subclass of lightgbm.Booster, made once; its two methods are the
// private functions below, bound as methods by functools.partialmethod.
py::object booster_type() {
    static PyObject* type = nullptr;
    if (type) return py::reinterpret_borrow<py::object>(type);
    py::object base = py::module_::import("lightgbm").attr("Booster");
    py::object partialmethod = py::module_::import("functools").attr("partialmethod");
    py::dict ns;
    ns["__module__"] = "parvane._ext.model";
    ns["__qualname__"] = "Booster";
    ns["__doc__"] = "A LightGBM booster that keeps the run's parameters and source through copies and pickling.";
    ns["__slots__"] = py::tuple();
    ns["__deepcopy__"] = partialmethod(root_function("_model_booster_copy"));
    ns["__reduce_ex__"] = partialmethod(root_function("_model_booster_reduce"));
    py::object made = py::module_::import("builtins").attr("type")("Booster", py::make_tuple(base), ns);
    type = made.release().ptr();  // held for the process
    return py::reinterpret_borrow<py::object>(type);
}

// LightGBM's copy of the model, given this type and the guards (the
// parameters copied deeply, as everything else of a deep copy is).
py::object booster_copy(const pv::Args<2>& c) {
    const auto [self, memo] = c.bind();
    py::object base = py::module_::import("lightgbm").attr("Booster");
    py::object copied = base.attr("__deepcopy__")(self, memo);
    copied.attr("__class__") = py::type::of(self);
    py::object deepcopy = py::module_::import("copy").attr("deepcopy");
    for (const char* name : kGuards) {
        if (!pv::errors::has_attr(self, name)) continue;
        py::object value = self.attr(name);
        copied.attr(name) = memo.is_none() ? deepcopy(value) : deepcopy(value, memo);
    }
    return copied;
}
PV_PRIVATE("_model_booster_copy(self, memo)", booster_copy);

// Pickled as this type's empty instance and LightGBM's own state (the model
// text and the attributes, guards included).
py::object booster_reduce(const pv::Args<2>& c) {
    const auto [self, protocol] = c.bind();
    (void)protocol;
    return py::make_tuple(root_function("_model_booster_restore"), py::tuple(), self.attr("__getstate__")());
}
PV_PRIVATE("_model_booster_reduce(self, protocol)", booster_reduce);

py::object booster_restore(const pv::Args<0>& c) {
    (void)c;
    py::object type = booster_type();
    return type.attr("__new__")(type);
}
PV_PRIVATE("_model_booster_restore()", booster_restore);

}  // namespace

namespace pv::model {

void keep_run_guards(py::handle raw_model, py::handle parameters, py::handle source) {
    try {
        raw_model.attr("parvane_parameters") = parameters;
        raw_model.attr("parvane_source") = source;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
        return;
    }
    py::object base = py::module_::import("lightgbm").attr("Booster");
    if (py::type::of(raw_model).is(base)) raw_model.attr("__class__") = booster_type();
}

}  // namespace pv::model
