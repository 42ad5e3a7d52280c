// The reducer and the restore of a loaded ModelInfo (pickling.hpp).
#include "model/store/pickling.hpp"

#include "_ext/function.hpp"

namespace {

PyObject* g_model_info = nullptr;  // the system's own class, held for the process

// An empty instance of the class the reducer was registered for (not of
// whatever the model submodule holds now), which pickle or the copy module
// then fills with the reduced attributes.
py::object restore(const pv::Args<0>& c) {
    (void)c;
    if (!g_model_info) throw py::type_error("_model_info_restore(): the ModelInfo class is not registered");
    py::handle cls(g_model_info);
    return cls.attr("__new__")(cls);
}
PV_PRIVATE("_model_info_restore()", restore);

}  // namespace

namespace pv::model {

void register_model_info_reducer(py::handle cls) {
    g_model_info = py::reinterpret_borrow<py::object>(cls).release().ptr();
    py::cpp_function reducer([](py::handle self) -> py::object {
        PyObject* f = PyDict_GetItemString(pv::g_root_dict, "_model_info_restore");
        if (!f) throw py::import_error("parvane._ext has no _model_info_restore");
        return py::make_tuple(py::handle(f), py::tuple(), self.attr("__getstate__")());
    });
    py::module_::import("copyreg").attr("pickle")(cls, reducer);
}

}  // namespace pv::model
