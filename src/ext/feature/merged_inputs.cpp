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
#include "py/whole.hpp"

namespace pv::feature {

std::string input_key(const std::string& em, const std::string& raw, const std::string& secs, bool current) {
    return em + (current ? ".c" : ".") + raw + "_" + secs + "s";
}

std::string bar_seconds(py::handle interval, py::handle merge_step) {
    // a merge step is a count of intervals: 2.0 and np.int64(2) name the bars 2 names
    py::object m = pv::whole_numbers::python_int(merge_step);
    if (!m) m = py::reinterpret_borrow<py::object>(merge_step);
    return pv::ops::str_text(py::reinterpret_borrow<py::object>(interval) * m);
}

namespace {

PyObject* g_type = nullptr;

bool dict_has(py::handle map, const std::string& key) {
    const int r = PyDict_Contains(map.ptr(), py::str(key).ptr());  // never builds a missing input
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object registered_steps(py::handle map) {
    py::object d = pv::errors::attr_or_none(map, "__dict__");
    if (d.is_none()) return d;
    return d.attr("get")("_merge_steps");
}

}  // namespace

std::optional<MergedInput> resolve_merged_input(py::handle map, const std::string& key) {
    const size_t dot = key.find('.');
    if (dot == std::string::npos) return std::nullopt;
    py::object steps = registered_steps(map);
    if (steps.is_none()) return std::nullopt;
    const std::string em = key.substr(0, dot);
    const std::string rest = key.substr(dot + 1);
    if (!dict_has(map, em + ".price")) return std::nullopt;  // only the feeds of the map
    const size_t us = em.find('_');
    if (us == std::string::npos) return std::nullopt;
    py::object cls = constants();
    py::object interval = cls.attr("DUMP_TIME_INTERVAL");
    const std::string i_text = pv::ops::str_text(interval);
    py::object raws = cls.attr("get_interval_features")(em.substr(us + 1));
    for (py::handle m : steps) {
        const std::string secs = bar_seconds(interval, m);
        if (secs == i_text) continue;  // step-1 inputs are the map's own tables
        for (py::handle raw : raws) {
            const std::string r = pv::ops::str_text(raw);
            for (bool current : {false, true}) {
                if (key != input_key(em, r, secs, current)) continue;
                MergedInput in;
                in.em = em;
                in.raw = r;
                in.current = current;
                in.merge_step = py::reinterpret_borrow<py::object>(m);
                in.base_key = input_key(em, r, i_text, false);
                return in;
            }
        }
    }
    return std::nullopt;
}

py::tuple build_merged_pair(py::handle map, const std::string& em, py::handle raw, py::handle merge_step) {
    py::object cls = constants();
    py::object interval = cls.attr("DUMP_TIME_INTERVAL");
    const std::string r = pv::ops::str_text(raw);
    py::object base = pv::ops::getitem(map, input_key(em, r, pv::ops::str_text(interval), false));
    py::tuple res = pv::sub("feature")
                        .attr("MergedIntervalFeatureCalculator")(cls.attr("get_agg_type")(raw), merge_step)
                        .attr("calculate")(base);
    const std::string secs = bar_seconds(interval, merge_step);
    pv::ops::setitem(map, input_key(em, r, secs, false), res[0]);
    pv::ops::setitem(map, input_key(em, r, secs, true), res[1]);
    return res;
}

namespace {

PyObject* missing(PyObject* self, PyObject* key) {
    try {
        std::string name;  // a key without a UTF-8 form names no merged input
        if (PyUnicode_Check(key) && pv::ops::utf8_form(key, name)) {
            if (auto in = resolve_merged_input(self, name)) {
                py::tuple res = build_merged_pair(self, in->em, py::str(in->raw), in->merge_step);
                return py::object(res[in->current ? 1 : 0]).release().ptr();
            }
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
    py::object steps = registered_steps(map);
    if (steps.is_none()) return false;
    const int r = PySequence_Contains(steps.ptr(), merge_step.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void register_kept_from(py::handle map, py::handle start) { map.attr("__dict__")["_kept_from"] = start; }

py::object kept_from(py::handle map) {
    if (!is_merged_inputs(map)) return py::none();
    py::object d = pv::errors::attr_or_none(map, "__dict__");
    if (d.is_none()) return d;
    return d.attr("get")("_kept_from");
}

}  // namespace pv::feature
