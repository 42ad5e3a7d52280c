// The LightGBM parameters of a run (`training_sub_params`) checked by
// LightGBM's own table of names: a key that is neither a parameter nor an alias
// of one would be ignored by LightGBM with a warning (a typo such as
// "num_leafs" trains with the default), so it is refused at the door, naming the
// closest known names. A value LightGBM's parser refuses is refused at the door
// too, and one LightGBM refuses while training (a check that needs the data)
// gets the same note naming the key it came from.
#include "loss/params.hpp"

#include "py/ops.hpp"

#include <regex>
#include <string>

namespace pv::loss {

namespace {

using namespace pv::schema;

// {parameter: [the parameter and its aliases]} as the installed LightGBM lists
// them, read once (the library cannot change within a process); None when it
// cannot list them.
py::handle lightgbm_aliases() {
    static PyObject* table = nullptr;
    if (!table) {
        py::object t = py::none();
        try {
            t = py::module_::import("lightgbm.basic").attr("_ConfigAliases").attr("_get_all_param_aliases")();
            if (!PyDict_Check(t.ptr())) t = py::none();
        } catch (py::error_already_set&) {
            t = py::none();
        }
        table = t.release().ptr();
    }
    return table;
}

// The parameter a name stands for (itself or the one it is an alias of), or None.
py::object parameter_of(py::handle name) {
    py::handle table = lightgbm_aliases();
    if (table.is_none()) return py::none();
    for (auto item : py::reinterpret_borrow<py::dict>(table)) {
        if (pv::ops::equals(item.first, name)) return py::reinterpret_borrow<py::object>(item.first);
        for (py::handle alias : item.second)
            if (pv::ops::equals(alias, name)) return py::reinterpret_borrow<py::object>(item.first);
    }
    return py::none();
}

// LightGBM's own parser run on the values (the C API's sample count parses a
// parameter string exactly as training does, with no data), so a value it
// refuses stops the run at the door with LightGBM's error and a note naming
// the key. The objective and the class count are left out: the loss sets both.
void check_values_of(const Path& at, py::handle params) {
    py::object basic = py::module_::import("lightgbm.basic");
    if (!py::hasattr(basic, "_param_dict_to_str") || !py::hasattr(basic, "_LIB")) return;
    py::dict rest;
    for (auto item : py::reinterpret_borrow<py::dict>(params)) {
        py::object p = parameter_of(item.first);
        if (pv::ops::equals(p, "objective") || pv::ops::equals(p, "num_class")) continue;
        rest[item.first] = item.second;
    }
    try {
        py::object text = basic.attr("_param_dict_to_str")(rest);
        py::object ctypes = py::module_::import("ctypes");
        py::object count = ctypes.attr("c_int32")(0);
        py::object lib = basic.attr("_LIB");
        if (!py::hasattr(lib, "LGBM_GetSampleCount")) return;
        basic.attr("_safe_call")(lib.attr("LGBM_GetSampleCount")(ctypes.attr("c_int32")(1), basic.attr("_c_str")(text),
                                                                  ctypes.attr("byref")(count)));
    } catch (py::error_already_set& e) {
        note_lightgbm_error(e, rest, at.text());
        throw;
    }
}

void check_keys(const Path& at, const Values& v) {
    py::handle table = lightgbm_aliases();
    if (table.is_none()) return;
    py::list known;
    for (auto item : py::reinterpret_borrow<py::dict>(table))
        for (py::handle alias : item.second) known.append(alias);
    py::object close = py::module_::import("difflib").attr("get_close_matches");
    for (py::handle key : v.source()) {
        if (!PyUnicode_Check(key.ptr())) fail(PyExc_TypeError, at, "keyed by LightGBM parameter names (texts)", key);
        if (!parameter_of(key).is_none()) continue;
        std::string names;
        for (py::handle c : close(key, known, 3)) names += (names.empty() ? "" : ", ") + shown(c);
        PyErr_SetString(PyExc_ValueError,
                        (at.text() + " has the key " + shown(key) +
                         ", which is neither a LightGBM parameter nor an alias of one (LightGBM would ignore it); " +
                         (names.empty() ? std::string("no known name is close") : "closest known names: " + names))
                            .c_str());
        throw py::error_already_set();
    }
}

}  // namespace

void check_lightgbm_values(const Path& at, py::handle training_sub_params) {
    if (PyDict_Check(training_sub_params.ptr())) check_values_of(at, training_sub_params);
}

const Relation& lightgbm_keys_relation() {
    static const Relation r{"every other key is a LightGBM parameter or an alias of one, as the installed LightGBM "
                            "lists them (and every value one LightGBM's own parser takes: checked after the loss's "
                            "own checks)",
                            check_keys};
    return r;
}

void note_lightgbm_error(const py::error_already_set& e, py::handle training_params, const std::string& at) {
    if (!PyDict_Check(training_params.ptr())) return;
    const std::string text = py::str(e.value()).cast<std::string>();
    // "Parameter seed should be of type int, got "nan"", "Check failed: (num_leaves) > (1)", "Unknown token fast"
    static const std::regex named(
        R"(Parameter (\w+) should|Check failed: \((\w+)\)|Unknown type of parameter:(\w+))");
    static const std::regex token(R"(Unknown token (\S+))");
    std::smatch m;
    std::string parameter, value_text;
    if (std::regex_search(text, m, named)) parameter = m[1].matched ? m[1].str() : m[2].matched ? m[2].str() : m[3].str();
    else if (std::regex_search(text, m, token)) value_text = m[1].str();
    else return;
    for (auto item : py::reinterpret_borrow<py::dict>(training_params)) {
        bool hit = false;
        if (!parameter.empty()) {
            py::object p = parameter_of(item.first);
            hit = !p.is_none() && py::str(p).cast<std::string>() == parameter;
        } else {
            hit = PyUnicode_Check(item.second.ptr()) && item.second.cast<std::string>() == value_text;
        }
        if (hit) {
            add_note(e, "LightGBM refused the value of " + Path(at).key(item.first).text() + " = " +
                            shown(item.second) +
                            (parameter.empty() || py::str(item.first).cast<std::string>() == parameter
                                 ? std::string()
                                 : " (its parameter " + parameter + ")"));
            return;
        }
    }
}

}  // namespace pv::loss
