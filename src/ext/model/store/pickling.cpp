// The reducer and the restore of a loaded ModelInfo (pickling.hpp).
#include "model/store/pickling.hpp"

#include "_ext/function.hpp"
#include "model/store/run_record.hpp"

namespace {

PyObject* g_model_info = nullptr;  // the system's own class, held for the process
PyObject* g_reducer = nullptr;     // the reducer registered for it and its derived classes

// An empty instance, which pickle or the copy module then fills with the
// reduced attributes, of `cls`: a class derived from ModelInfo, or None for
// the system's own class (not whatever the model submodule holds now); `held`,
// the record the original was opened with, is held for it (None for one never
// opened, or pickled before records were held).
py::object restore(const pv::Args<2>& c) {
    const auto [held, cls] = c.bind();
    if (!g_model_info) throw py::type_error("_model_info_restore(): the ModelInfo class is not registered");
    py::handle own(g_model_info);
    py::handle made = cls.is_none() ? own : cls;
    if (!PyType_Check(made.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(made.ptr()),
                                                       reinterpret_cast<PyTypeObject*>(own.ptr()))) {
        PyErr_Format(PyExc_TypeError, "_model_info_restore(): cls must be ModelInfo or a class derived from it, got %R",
                     made.ptr());
        throw py::error_already_set();
    }
    py::object out = made.attr("__new__")(made);
    if (PyTuple_Check(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 2) pv::model::hold_opened_record(out, held);
    return out;
}
PV_PRIVATE("_model_info_restore(held=None, cls=None)", restore);

// What an instance reduces to: (_model_info_restore, args, its __getstate__()),
// as the interpreter's own reduction would with the class in place of the
// helper, so deep and shallow copies come out as they did without it; the
// args carry the record it was opened with and, for a derived class, the
// class (pickled by reference).
py::object reduce(py::handle self) {
    PyObject* found = PyDict_GetItemString(pv::g_root_dict, "_model_info_restore");
    if (!found) throw py::import_error("parvane._ext has no _model_info_restore");
    const py::object f = py::reinterpret_borrow<py::object>(found);  // held: the state is asked for below
    py::object held = pv::model::held_opened_record(self);
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    py::tuple args = cls.ptr() != g_model_info ? py::make_tuple(held, cls)
                     : held.is_none()          ? py::tuple()
                                               : py::make_tuple(held);
    return py::make_tuple(f, args, self.attr("__getstate__")());
}

// Whether a class between `cls` and ModelInfo reduces its instances its own
// way: then its reduction stands, as the interpreter's order would have it.
bool reduces_its_own_way(py::handle cls) {
    py::tuple mro = cls.attr("__mro__");
    for (py::handle base : mro) {
        if (base.ptr() == g_model_info) break;
        PyObject* d = reinterpret_cast<PyTypeObject*>(base.ptr())->tp_dict;
        if (d && (PyDict_GetItemString(d, "__reduce__") || PyDict_GetItemString(d, "__reduce_ex__"))) return true;
    }
    return false;
}

}  // namespace

namespace pv::model {

void register_model_info_class(py::handle cls) {
    g_model_info = py::reinterpret_borrow<py::object>(cls).release().ptr();
    g_reducer = py::cpp_function(&reduce).release().ptr();
    py::module_::import("copyreg").attr("pickle")(cls, py::handle(g_reducer));
}

void carry_record_with_class(py::handle cls) {
    if (!g_reducer || cls.ptr() == g_model_info) return;
    py::dict table = py::module_::import("copyreg").attr("dispatch_table");
    if (table.contains(cls) || reduces_its_own_way(cls)) return;
    py::module_::import("copyreg").attr("pickle")(cls, py::handle(g_reducer));
}

}  // namespace pv::model
