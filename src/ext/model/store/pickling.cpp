// The reducer and the restore of a loaded ModelInfo (pickling.hpp).
#include "model/store/pickling.hpp"

#include "_ext/function.hpp"
#include "model/store/run_record.hpp"

namespace {

PyObject* g_model_info = nullptr;  // the system's own class, held for the process

// An empty instance of the class the reducer was registered for (not of
// whatever the model submodule holds now), which pickle or the copy module
// then fills with the reduced attributes; `held`, the record the original
// was opened with, is held for it (None for one never opened, or pickled
// before records were held).
py::object restore(const pv::Args<1>& c) {
    const auto [held] = c.bind();
    if (!g_model_info) throw py::type_error("_model_info_restore(): the ModelInfo class is not registered");
    py::handle cls(g_model_info);
    py::object out = cls.attr("__new__")(cls);
    if (PyTuple_Check(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 2) pv::model::hold_opened_record(out, held);
    return out;
}
PV_PRIVATE("_model_info_restore(held=None)", restore);

}  // namespace

namespace pv::model {

void register_model_info_reducer(py::handle cls) {
    g_model_info = py::reinterpret_borrow<py::object>(cls).release().ptr();
    py::cpp_function reducer([](py::handle self) -> py::object {
        PyObject* f = PyDict_GetItemString(pv::g_root_dict, "_model_info_restore");
        if (!f) throw py::import_error("parvane._ext has no _model_info_restore");
        py::object held = pv::model::held_opened_record(self);
        py::tuple args = held.is_none() ? py::tuple() : py::make_tuple(held);
        return py::make_tuple(py::handle(f), args, self.attr("__getstate__")());
    });
    py::module_::import("copyreg").attr("pickle")(cls, reducer);
}

}  // namespace pv::model
