// The table calculator's working map: a dict whose merged and current input
// keys of the request's merge steps are built on first read.
//
// Every interval raw column of every feed gets a completed-bar and a
// current-bar table per merge step, but a request reads only a few of them;
// building them all would hold hundreds of full tables for a date. Within the
// table calculator the map is private (it is dropped when the call returns), so
// its merged inputs are made when a family first reads them, from the same
// dump-interval table, with the same MergedIntervalFeatureCalculator, and then
// kept in the map. Keys that are not such inputs raise the dict's KeyError.
#include "feature/merged_inputs.hpp"

#include "feature/frame.hpp"

#include <string>

namespace pv::feature {

namespace {

PyObject* g_type = nullptr;

// Builds both tables of one (exchange-market, raw column, merge step) when key
// names one of them; returns the requested table or nullptr (not such a key).
py::object build(py::handle self, const std::string& key) {
    const size_t dot = key.find('.');
    if (dot == std::string::npos) return py::object();
    const std::string em = key.substr(0, dot);
    const std::string rest = key.substr(dot + 1);
    py::object steps = self.attr("__dict__").attr("get")("_merge_steps");
    if (steps.is_none()) return py::object();
    // Only the feeds of the map: those with an em + ".price" key.
    py::object dict_contains = py::module_::import("builtins").attr("dict").attr("__contains__");
    if (!truthy(dict_contains(self, py::str(em + ".price")))) return py::object();
    const size_t us = em.find('_');
    if (us == std::string::npos) return py::object();
    py::object cls = constants();
    py::object interval = cls.attr("DUMP_TIME_INTERVAL");
    const std::string i_text = text(interval);
    py::object raws = cls.attr("get_interval_features")(em.substr(us + 1));
    for (py::handle m : steps) {
        const std::string secs = text(interval * py::reinterpret_borrow<py::object>(m));
        if (secs == i_text) continue;  // step-1 inputs are the map's own tables
        for (py::handle raw : raws) {
            const std::string r = text(raw);
            const std::string merged = em + "." + r + "_" + secs + "s";
            const std::string current = em + ".c" + r + "_" + secs + "s";
            if (key != merged && key != current) continue;
            py::object base = get_item(self, em + "." + r + "_" + i_text + "s");
            py::tuple res = pv::sub("feature")
                                .attr("MergedIntervalFeatureCalculator")(cls.attr("get_agg_type")(raw), m)
                                .attr("calculate")(base);
            set_item(self, merged, res[0]);
            set_item(self, current, res[1]);
            return key == merged ? py::object(res[0]) : py::object(res[1]);
        }
    }
    return py::object();
}

PyObject* missing(PyObject* self, PyObject* key) {
    try {
        if (PyUnicode_Check(key)) {
            py::object v = build(self, py::reinterpret_borrow<py::str>(key).cast<std::string>());
            if (v) return v.release().ptr();
        }
        // The dict's own KeyError (the key wrapped, as dict does).
        PyObject* k = PyTuple_Pack(1, key);
        if (k) {
            PyErr_SetObject(PyExc_KeyError, k);
            Py_DECREF(k);
        }
        return nullptr;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        py::set_error(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef g_missing_def = {"__missing__", reinterpret_cast<PyCFunction>(missing), METH_O,
                             "Builds a merged or current input of a registered merge step."};

}  // namespace

py::object merged_inputs_type() {
    if (!g_type) {
        py::dict ns;
        ns["__module__"] = "parvane._ext";
        ns["__doc__"] = "The table calculator's map: merged inputs are built on first read.";
        py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
            "MergedInputsMap", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))), ns);
        PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &g_missing_def);
        if (!descr) throw py::error_already_set();
        if (PyObject_SetAttrString(cls.ptr(), "__missing__", descr) != 0) {
            Py_DECREF(descr);
            throw py::error_already_set();
        }
        Py_DECREF(descr);
        g_type = cls.release().ptr();  // kept for the life of the process
    }
    return py::reinterpret_borrow<py::object>(g_type);
}

bool is_merged_inputs(py::handle map) { return g_type && Py_TYPE(map.ptr()) == reinterpret_cast<PyTypeObject*>(g_type); }

void register_merge_steps(py::handle map, py::handle merge_steps) {
    py::object d = map.attr("__dict__");
    py::object steps = d.attr("get")("_merge_steps");
    if (steps.is_none()) {
        steps = py::list();
        d["_merge_steps"] = steps;
    }
    for (py::handle m : merge_steps) steps.attr("append")(m);
}

bool merge_step_registered(py::handle map, py::handle merge_step) {
    py::object steps = map.attr("__dict__").attr("get")("_merge_steps");
    if (steps.is_none()) return false;
    const int r = PySequence_Contains(steps.ptr(), merge_step.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace pv::feature
