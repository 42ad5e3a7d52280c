// The LightGBM parameters of a run (`training_sub_params`) checked by
// LightGBM's own table of names: a key that is neither a parameter nor an alias
// of one would be ignored by LightGBM with a warning (a typo such as
// "num_leafs" trains with the default), so it is refused at the door, naming the
// closest known names. A value LightGBM's parser refuses is refused at the door
// too, and one LightGBM refuses while training (a check that needs the data)
// gets the same note naming the key it came from.
//
// Some keys LightGBM takes would act behind the training run's back: the
// number of rounds (the run trains model_params_dict["num_boost_round"] and
// names its iteration counts by it) and early stopping (which would stop on
// the run's out-of-sample rows, its second evaluation set); they are refused
// naming the key to use. Numbers must be finite. A key LightGBM reads as one
// number (by its own table of types) refuses a boolean, a list or an array:
// LightGBM would stop on "false", and joins a list's items, so [] would leave
// its default and [5] pass as 5 without a word; a flag refuses lists and arrays
// alike. None is LightGBM's default, and list-valued keys take any list.
// Keys that point into the feature columns (interaction constraints, the
// per-feature lists, categorical indices) are checked against a label
// column's feature columns before LightGBM sees them: LightGBM does not check
// an interaction index, and one past the columns crashes the interpreter.
#include "loss/params.hpp"

#include "py/errors.hpp"
#include "py/ops.hpp"
#include "py/whole.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace pv::loss {

using pv::ops::raise;
using pv::whole_numbers::real;

namespace {

using namespace pv::schema;

// Whether an error of a probe into the installed LightGBM says that the library
// cannot answer: its private interface is not the one the probe reads (a name
// gone, a call taken otherwise, a model text it refuses). That is the library's
// answer for the whole process. Anything else (an interrupt, no memory) says
// nothing about the library: it goes on to the caller, nothing is kept, and the
// next call asks again.
bool library_cannot_tell(const py::error_already_set& e) {
    for (PyObject* kind : {PyExc_ImportError, PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError,
                           PyExc_LookupError})
        if (e.matches(kind)) return true;
    PyObject* basic = PyImport_GetModule(py::str("lightgbm.basic").ptr());
    if (!basic) {
        pv::errors::clear_ordinary();
        return false;
    }
    py::object own = pv::errors::attr_or_none(py::reinterpret_steal<py::object>(basic), "LightGBMError");
    return !own.is_none() && e.matches(own);
}

// {parameter: [the parameter and its aliases]} as the installed LightGBM lists
// them, read once (the library cannot change within a process); None when it
// cannot list them.
py::handle lightgbm_aliases() {
    static PyObject* table = nullptr;
    if (table) return table;
    py::object t = py::none();
    try {
        t = py::module_::import("lightgbm.basic").attr("_ConfigAliases").attr("_get_all_param_aliases")();
        if (!PyDict_Check(t.ptr())) t = py::none();
    } catch (py::error_already_set& e) {
        if (!library_cannot_tell(e)) throw;
    }
    table = t.release().ptr();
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

// What LightGBM reads a parameter's value as, by the installed library's own
// table of types: the loader of a model text types the parameters its
// "parameters:" section lists (a flag as true/false, a number as a number, a
// list as a list), so a one-tree text listing every parameter with the value 0
// gives {parameter: 0, False, [0] or "0"}. Read once; None when the library
// cannot tell (an interrupted or failed read is no answer: the next call reads
// again).
py::handle lightgbm_types() {
    static PyObject* table = nullptr;
    if (table) return table;
    py::object t = py::none();
    try {
        const std::string tree =
            "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nsplit_gain=0\nthreshold=0\ndecision_type=2\n"
            "left_child=-1\nright_child=-2\nleaf_value=0 0\nleaf_weight=1 1\nleaf_count=1 1\ninternal_value=0\n"
            "internal_weight=0\ninternal_count=2\nis_linear=0\nshrinkage=1\n\n\n";
        std::string text = "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n"
                           "max_feature_idx=0\nobjective=regression\nfeature_names=f\nfeature_infos=none\n"
                           "tree_sizes=" + std::to_string(tree.size()) + "\n\n" + tree + "end of trees\n\nparameters:\n";
        py::handle aliases = lightgbm_aliases();
        if (!aliases.is_none()) {
            for (auto item : py::reinterpret_borrow<py::dict>(aliases)) {
                const std::string name = pv::ops::str_text(item.first);
                // the command line's task is no parameter of a model: the loader would warn about it
                if (name != "task" && name.find_first_of("[]:\n") == std::string::npos)
                    text += "[" + name + ": 0]\n";
            }
            text += "end of parameters\n";
            py::object params =
                py::module_::import("lightgbm").attr("Booster")(py::arg("model_str") = text).attr("params");
            if (PyDict_Check(params.ptr()) && py::len(params) > 0) t = params;
        }
    } catch (py::error_already_set& e) {
        if (!library_cannot_tell(e)) throw;
        t = py::none();
    }
    table = t.release().ptr();
    return table;
}

// A value LightGBM cannot read as one number or one flag: a boolean where a
// number is read, a list, tuple, set, dictionary or array (LightGBM joins a
// list's items, so [] would silently leave its default and [5] pass as 5).
bool not_one_value(py::handle v, bool number) {
    if (number && pv::whole_numbers::is_bool(v)) return true;
    if (pv::whole_numbers::is_array(v)) return true;
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return false;
    return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr()) || PyDict_Check(v.ptr()) ||
           pv::errors::has_attr(v, "__iter__");
}

// A parameter LightGBM reads as one number (or one flag) given what it cannot
// read so is refused naming the key; None keeps LightGBM's default.
void check_one_values(const Path& at, py::handle params) {
    py::handle types = lightgbm_types();
    if (types.is_none()) return;
    for (const auto& item : pv::ops::dict_items(params)) {
        if (item.second.is_none()) continue;
        py::object p = parameter_of(item.first);
        // the loss sets the objective and the class count
        if (p.is_none() || pv::ops::equals(p, "objective") || pv::ops::equals(p, "num_class") ||
            !pv::ops::contains(types, p))
            continue;
        py::object typed = pv::ops::getitem(types, p);
        const bool flag = PyBool_Check(typed.ptr());
        const bool number = !flag && real(typed);
        if (!(flag || number) || !not_one_value(item.second, number)) continue;
        const std::string name = pv::ops::str_text(p);
        const std::string as = pv::ops::equals(p, item.first) ? name : "it (its parameter " + name + ")";
        fail(PyExc_TypeError, at.key(item.first),
             number ? "one number" : "a flag (True or False)", item.second,
             "LightGBM reads " + as + " as " + (number ? "a single number" : "one true/false value") +
                 "; None: LightGBM's default");
    }
}

// Whether a text reads as a number that is not finite ("nan", "-inf", "1e999"):
// LightGBM's parser reads it so where it reads a number.
bool non_finite_text(py::handle v) {
    if (!PyUnicode_Check(v.ptr())) return false;
    PyObject* x = PyFloat_FromString(v.ptr());
    if (!x) {
        pv::errors::clear_ordinary();
        return false;
    }
    const double d = PyFloat_AS_DOUBLE(x);
    Py_DECREF(x);
    return !std::isfinite(d);
}

// A NaN or an infinity in a number or in the lists LightGBM takes (one level
// of nesting: the interaction constraints); a text that reads as one counts
// where LightGBM reads numbers (`numeric`: the parameter is no text to it).
bool has_non_finite(py::handle v, int depth, bool numeric) {
    if (real(v)) return !std::isfinite(pv::ops::as_double(v));
    if (numeric && non_finite_text(v)) return true;
    if (depth < 2 && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || pv::errors::has_attr(v, "ndim")) &&
        !PyUnicode_Check(v.ptr())) {
        if (pv::errors::has_attr(v, "ndim") && py::int_(v.attr("ndim")).cast<int>() == 0) return false;
        for (py::handle x : v)
            if (has_non_finite(x, depth + 1, numeric)) return true;
    }
    return false;
}

// Whether LightGBM reads the parameter's value as numbers: by its own table of
// types, a number or a list of numbers (the constraints, the per-feature
// lists, the gains); a text or a list of texts (a file name, the metrics) is
// no number, whatever it reads as. A parameter the table does not list counts
// as numeric.
bool reads_numbers(py::handle key) {
    py::handle types = lightgbm_types();
    py::object p = parameter_of(key);
    if (types.is_none() || p.is_none() || !pv::ops::contains(types, p)) return true;
    py::object typed = pv::ops::getitem(types, p);
    if (PyList_Check(typed.ptr()) && PyList_GET_SIZE(typed.ptr()) > 0) typed = typed[py::int_(0)];
    return !PyUnicode_Check(typed.ptr()) && !PyBool_Check(typed.ptr());
}

// A number LightGBM would read that is not finite, refused naming the key
// before LightGBM's parser sees it: the parser stops a NaN learning rate with
// "Check failed: (learning_rate) > (0.0)", which names no key, and takes an
// infinite one.
void check_finite(const Path& at, py::handle params) {
    for (const auto& item : pv::ops::dict_items(params)) {
        if (!has_non_finite(item.second, 0, reads_numbers(item.first))) continue;
        const bool one = real(item.second) || PyUnicode_Check(item.second.ptr());
        raise(PyExc_ValueError, at.key(item.first).text() +
                                    (one ? " must be a finite number, got " : " must hold finite numbers, got ") +
                                    shown(item.second));
    }
}

// LightGBM's alpha (the huber and quantile objectives' parameter) is parsed and
// checked whatever the objective: it must be a number above 0 (a text that reads
// as one is taken, as LightGBM takes it). LightGBM's parser would stop on any
// other text with "Unknown token false in data file" and on 0 with a check of
// its own source line, neither naming the key.
void check_alpha(const Path& at, py::handle params) {
    constexpr const char* kWhy = "LightGBM's alpha, of its huber and quantile objectives, read whatever the objective";
    for (const auto& item : pv::ops::dict_items(params)) {
        py::handle v = item.second;
        if (v.is_none() || !pv::ops::equals(parameter_of(item.first), "alpha")) continue;
        double x = 0.0;
        if (PyUnicode_Check(v.ptr())) {
            PyObject* f = PyFloat_FromString(v.ptr());
            if (!f) {
                pv::errors::clear_ordinary();
                fail(PyExc_TypeError, at.key(item.first), "a number > 0", v, kWhy);
            }
            x = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        } else if (real(v)) {
            x = pv::ops::as_double(v);
        } else {
            continue;  // refused as no single number before
        }
        if (!(x > 0.0)) fail(PyExc_ValueError, at.key(item.first), "a number > 0", v, kWhy);
    }
}

// The most threads a run may ask LightGBM for (num_threads or an alias): far
// above any machine's cores. LightGBM hands the count to OpenMP as it is, and
// OpenMP cannot start a million threads (it crashes) nor 2**31 - 1 (it ends the
// process for want of memory); the loss's own OpenMP teams follow the same
// count. Not 65536 either: that is above the process ids many kernels give out
// (32768 by default), and the OpenMP runtime lays out every thread's start on
// the caller's stack. Counts up to the bound are LightGBM's to take, above the
// machine's cores too, and 0 or a negative count (OpenMP's default) as well.
constexpr long long kMaxThreads = 16384;

void check_threads(const Path& at, py::handle params) {
    for (const auto& item : pv::ops::dict_items(params)) {
        py::handle v = item.second;
        if (v.is_none() || !pv::ops::equals(parameter_of(item.first), "num_threads")) continue;
        py::object number;
        if (PyUnicode_Check(v.ptr())) {
            number = py::reinterpret_steal<py::object>(PyFloat_FromString(v.ptr()));
            if (!number) {
                pv::errors::clear_ordinary();
                continue;  // no number: LightGBM's parser refuses it by name
            }
        } else if (real(v)) {
            number = py::reinterpret_borrow<py::object>(v);
        } else {
            continue;  // refused as no single number before
        }
        // compared as Python numbers: 10**20 has no C++ integer
        const bool above = PyObject_RichCompareBool(number.ptr(), py::int_(kMaxThreads).ptr(), Py_GT) == 1;
        const bool below = PyObject_RichCompareBool(number.ptr(), py::int_(INT32_MIN).ptr(), Py_LT) == 1;
        if (PyErr_Occurred()) throw py::error_already_set();
        if (above || below) {
            const std::string as = pv::ops::equals(item.first, "num_threads") ? "" : " (LightGBM's num_threads)";
            fail(PyExc_ValueError, at.key(item.first),
                 "a thread count from " + std::to_string(INT32_MIN) + " to " + std::to_string(kMaxThreads) + as, v,
                 above ? "no machine starts that many threads: OpenMP would crash or run out of memory starting "
                         "them; 0 or a negative count takes OpenMP's default"
                       : "LightGBM reads a thread count as a 32-bit integer; 0 or a negative count takes OpenMP's "
                         "default");
        }
    }
}

// Whether the installed LightGBM knows the metric `name` (a text): 1 yes, 0
// no, -1 it cannot tell. Its parser takes any text and its training leaves out
// a metric it has no evaluator for without a word, so a one-round booster on
// ten rows is asked: a known metric evaluates (or stops on what the rows lack,
// as "ndcg" without queries), an unknown one gives no evaluation. Kept per
// name for the process.
int knows_metric(py::handle name) {
    static PyObject* known = nullptr;
    if (!known) known = py::dict().release().ptr();
    if (PyObject* kept = PyDict_GetItemWithError(known, name.ptr())) return PyObject_IsTrue(kept);
    if (PyErr_Occurred()) throw py::error_already_set();
    int answer = -1;
    try {
        py::module_ lgb = py::module_::import("lightgbm");
        py::module_ np = py::module_::import("numpy");
        py::object x = np.attr("arange")(20.0).attr("reshape")(10, 2);
        py::object y = np.attr("arange")(10.0);
        py::dict quiet;
        quiet["verbose"] = -1;
        py::dict params;
        params["metric"] = name;
        params["objective"] = "regression";
        params["verbose"] = -1;
        params["num_threads"] = 1;
        try {
            py::object booster = lgb.attr("Booster")(params, lgb.attr("Dataset")(x, y, py::arg("params") = quiet));
            answer = py::len(booster.attr("eval_train")()) > 0 ? 1 : 0;
        } catch (py::error_already_set& e) {
            if (!e.matches(lgb.attr("basic").attr("LightGBMError"))) throw;
            answer = 1;  // known, but not for these rows
        }
    } catch (py::error_already_set& e) {
        if (!library_cannot_tell(e)) throw;
        return -1;
    }
    if (PyDict_SetItem(known, name.ptr(), py::bool_(answer == 1).ptr()) != 0) throw py::error_already_set();
    return answer;
}

// The metrics LightGBM 4 evaluates and their aliases: taken without a probe
// (a probe of a metric that needs queries or classes would have LightGBM write
// its error to the console), and the names an unknown one is compared with.
// A name outside the list is asked of the installed library.
const char* const kMetricNames[] = {
    "l1", "mean_absolute_error", "mae", "regression_l1", "l2", "mean_squared_error", "mse", "regression_l2",
    "regression", "rmse", "root_mean_squared_error", "l2_root", "quantile", "mape",
    "mean_absolute_percentage_error", "huber", "fair", "poisson", "gamma", "gamma_deviance", "tweedie", "ndcg",
    "lambdarank", "rank_xendcg", "xendcg", "xe_ndcg", "xe_ndcg_mart", "xendcg_mart", "map",
    "mean_average_precision", "auc", "average_precision", "binary_logloss", "binary", "binary_error", "auc_mu",
    "multi_logloss", "multiclass", "softmax", "multiclassova", "multiclass_ova", "ova", "ovr", "multi_error",
    "cross_entropy", "xentropy", "cross_entropy_lambda", "xentlambda", "kullback_leibler", "kldiv"};

// A one-dimensional array (NumPy's, or one like it).
bool is_vector(py::handle v) {
    if (!pv::errors::has_attr(v, "ndim")) return false;
    PyObject* ndim = PyObject_GetAttrString(v.ptr(), "ndim");
    const long n = ndim ? PyLong_AsLong(ndim) : -1;
    Py_XDECREF(ndim);
    if (PyErr_Occurred()) pv::errors::clear_ordinary();
    return n == 1;
}

// What the "metric" parameter takes, as the messages below say it.
constexpr const char* kMetricMust =
    "a metric name, names joined by \",\" with no space (\"l2,rmse\") or a list of names ([\"l2\", \"rmse\"])";

// Every metric named by the "metric" parameter (a text of names joined by ","
// or a list of texts) must be one LightGBM knows, or one of its words for no
// metric: LightGBM leaves out one it does not know without a word, and the run
// trains with no evaluation log and empty learning curves. A number (1, 2.5,
// True) is such a name to it. LightGBM reads its parameters as one text split
// at white space, so a space inside the value ends it there: "l2 rmse" and
// "l2, rmse" evaluate l2 only, and " l1" none of the names given.
void check_metrics(const Path& at, py::handle params) {
    for (const auto& item : pv::ops::dict_items(params)) {
        if (!pv::ops::equals(parameter_of(item.first), "metric") || item.second.is_none()) continue;
        const Path key = at.key(item.first);
        py::list names;
        if (PyUnicode_Check(item.second.ptr())) names = item.second.attr("split")(",");
        else if (PyList_Check(item.second.ptr()) || PyTuple_Check(item.second.ptr()) || PyAnySet_Check(item.second.ptr()) ||
                 is_vector(item.second))  // what LightGBM joins by ","
            names = py::list(py::reinterpret_borrow<py::object>(item.second));
        else raise(PyExc_TypeError, key.text() + " must be " + kMetricMust + ", got " + shown(item.second));
        for (py::handle n : names)
            if (!PyUnicode_Check(n.ptr()))
                raise(PyExc_TypeError, key.text() + " must be " + kMetricMust + ", got " + shown(item.second) +
                                           ", which holds " + shown(n));
        // the value as LightGBM's parameter text holds it: list items joined by ","
        py::object kept = py::str(",").attr("join")(names).attr("rstrip")();
        if (py::len(kept.attr("split")()) > 1 || (py::len(kept) > 0 && py::len(kept.attr("lstrip")()) < py::len(kept)))
            raise(PyExc_ValueError, key.text() + " = " + shown(item.second) +
                                        " holds a space: LightGBM reads its parameters as one text split at spaces, "
                                        "so it would evaluate only what comes before it; write " + kMetricMust);
        for (py::handle n : names) {
            py::object name = n.attr("strip")();
            const std::string lower = pv::ops::str_text(name.attr("lower")());
            if (lower.empty() || lower == "none" || lower == "na" || lower == "null" || lower == "custom") continue;
            if (std::find(std::begin(kMetricNames), std::end(kMetricNames), lower) != std::end(kMetricNames)) continue;
            if (knows_metric(name) != 0) continue;
            py::list candidates;
            for (const char* m : kMetricNames) candidates.append(py::str(m));
            std::string close;
            for (py::handle c : py::module_::import("difflib").attr("get_close_matches")(name.attr("lower")(),
                                                                                         candidates, 3))
                close += (close.empty() ? "" : ", ") + shown(c);
            raise(PyExc_ValueError,
                  at.key(item.first).text() + " = " + shown(item.second) + " names the metric " + shown(name) +
                      ", which LightGBM does not know: it would train without evaluating it (no evaluation log, "
                      "empty learning curves); " +
                      (close.empty() ? std::string("no known metric is close") : "closest known metrics: " + close) +
                      " (\"None\" for no metric)");
        }
    }
}

// LightGBM's own parser run on the values (the C API's sample count parses a
// parameter string exactly as training does, with no data), so a value it
// refuses stops the run at the door with LightGBM's error and a note naming
// the key. The objective and the class count are left out: the loss sets both.
void check_values_of(const Path& at, py::handle params) {
    check_one_values(at, params);
    check_finite(at, params);
    check_threads(at, params);
    check_alpha(at, params);
    check_metrics(at, params);
    py::object basic = py::module_::import("lightgbm.basic");
    if (!pv::errors::has_attr(basic, "_param_dict_to_str") || !pv::errors::has_attr(basic, "_LIB")) return;
    py::dict rest;
    for (const auto& item : pv::ops::dict_items(params)) {
        py::object p = parameter_of(item.first);
        if (pv::ops::equals(p, "objective") || pv::ops::equals(p, "num_class")) continue;
        rest[item.first] = item.second;
    }
    try {
        py::object text = basic.attr("_param_dict_to_str")(rest);
        py::object ctypes = py::module_::import("ctypes");
        py::object count = ctypes.attr("c_int32")(0);
        py::object lib = basic.attr("_LIB");
        if (pv::errors::has_attr(lib, "LGBM_GetSampleCount"))
            basic.attr("_safe_call")(lib.attr("LGBM_GetSampleCount")(
                ctypes.attr("c_int32")(1), basic.attr("_c_str")(text), ctypes.attr("byref")(count)));
    } catch (py::error_already_set& e) {
        note_lightgbm_error(e, rest, at.text());
        throw;
    }
}

// A key that sets what the training run owns: the number of rounds always, early
// stopping when its value turns it on (LightGBM's rule: a count above 0).
void check_owned(const Path& at, py::handle key, py::handle parameter, py::handle value) {
    const std::string here = at.key(key).text() + " = " + shown(value);
    if (pv::ops::equals(parameter, "num_iterations"))
        raise(PyExc_ValueError,
               here + " would set LightGBM's number of rounds (num_iterations) behind the training run, which "
                      "trains model_params_dict[\"num_boost_round\"] rounds and names its iteration counts by "
                      "them: write the rounds in model_params_dict[\"num_boost_round\"] (and the iteration "
                      "counts to evaluate in model_params_dict[\"num_iterations\"])");
    if (pv::ops::equals(parameter, "early_stopping_round")) {
        const bool off = value.is_none() || (real(value) && pv::ops::as_double(value) <= 0);
        if (!off)
            raise(PyExc_ValueError,
                   here + " would stop training early on the out-of-sample rows (the run's second evaluation "
                          "set), which the training run does not do: it trains model_params_dict["
                          "\"num_boost_round\"] rounds; choose the iteration counts to evaluate with "
                          "model_params_dict[\"num_iterations\"]");
    }
}

// LightGBM takes its parameters as one C text of "key=value" pairs split at
// blanks and line breaks: a NUL ends the text there (every parameter after it
// is dropped without a word), and a line break cuts a key or a value in two (the
// rest read as another parameter, or "Unknown token"). Such a text is refused
// naming the key; `shown_at` is the key's place and value as the message shows
// them.
void check_separators(const std::string& shown_at, py::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) {  // no UTF-8 form: the encoding check below names it
        PyErr_Clear();
        return;
    }
    const std::string_view t(s, static_cast<std::size_t>(n));
    const bool nul = t.find('\0') != std::string_view::npos;
    if (!nul && t.find_first_of("\n\r") == std::string_view::npos) return;
    raise(PyExc_ValueError, shown_at + " holds " + (nul ? "a NUL character" : "a line break") +
                                ": LightGBM reads its parameters as one text of key=value pairs split at blanks and "
                                "line breaks, where a NUL ends the text, so it would " +
                                (nul ? "drop what follows (and every parameter after it)"
                                     : "read what follows as another parameter") +
                                "; remove it");
}

void check_key_text(const Path& at, py::handle key) {
    if (PyUnicode_Check(key.ptr())) check_separators(at.text() + " has the key " + shown(key) + ", which", key);
}

// LightGBM takes its parameters as one UTF-8 text: a text without a UTF-8 form
// (a lone surrogate, as Python decodes a file name that is not UTF-8), alone or
// in a list, is refused naming the key, and so is one holding a NUL or a line
// break (check_separators).
void check_utf8_texts(const Path& at, py::handle value) {
    const char* instead = "LightGBM reads its parameters as UTF-8 text; write the value in UTF-8";
    if (PyUnicode_Check(value.ptr())) {
        check_separators(at.text() + " = " + shown(value), value);
        return check_encoding(at, value, Encoding::Utf8, instead);
    }
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return;
    std::size_t i = 0;
    for (py::handle item : value) {
        if (PyUnicode_Check(item.ptr())) {
            check_separators(at.index(i).text() + " = " + shown(item), item);
            check_encoding(at.index(i), item, Encoding::Utf8, instead);
        }
        ++i;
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
        check_key_text(at, key);
        py::object parameter = parameter_of(key);
        if (!parameter.is_none()) {
            check_owned(at, key, parameter, v.source()[key]);
            check_utf8_texts(at.key(key), v.source()[key]);
            continue;
        }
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

void check_lightgbm_texts(const std::string& at, py::handle training_params) {
    if (!PyDict_Check(training_params.ptr())) return;
    const Path place(at);
    for (const auto& item : pv::ops::dict_items(training_params)) {
        check_key_text(place, item.first);
        if (PyUnicode_Check(item.first.ptr())) check_utf8_texts(place.key(item.first), item.second);
    }
}

void check_feature_keys(const std::string& at, py::handle training_params, py::handle feature_cols,
                        const std::string& subject) {
    if (!PyDict_Check(training_params.ptr())) return;
    py::object basic = py::module_::import("lightgbm.basic");
    if (!pv::errors::has_attr(basic, "_param_dict_to_str")) return;
    std::vector<std::string> names;
    for (py::handle f : feature_cols) names.push_back(pv::ops::str_text(f));
    const std::size_t n = names.size();
    std::string columns;
    for (std::size_t i = 0; i < n && i < 12; ++i) columns += (i ? ", " : "") + std::to_string(i) + ": " + names[i];
    if (n > 12) columns += ", ... (" + std::to_string(n - 12) + " more)";
    const std::string trained = subject + " is trained on " + std::to_string(n) + " feature column" +
                                (n == 1 ? "" : "s") + " (" + columns + ")";
    for (const auto& item : pv::ops::dict_items(training_params)) {
        py::object parameter = parameter_of(item.first);
        if (item.second.is_none() || parameter.is_none()) continue;
        const std::string p = pv::ops::str_text(parameter);
        const bool indices = p == "interaction_constraints" || p == "categorical_feature";
        const bool per_feature = p == "monotone_constraints" || p == "feature_contri";
        if (!indices && !per_feature) continue;
        // the value as LightGBM receives it: "0,1,2" or "[0,1],[2]"
        std::string text;
        try {
            py::dict one;
            one[item.first] = item.second;
            text = basic.attr("_param_dict_to_str")(one).cast<std::string>();
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
            continue;  // not a value LightGBM takes: its parser has said so
        }
        text = text.substr(text.find('=') + 1);
        const std::string here = Path(at).key(item.first).text() + " = " + shown(item.second);
        if (per_feature) {
            if (text.empty()) continue;  // no constraint at all
            const std::size_t count = std::count(text.begin(), text.end(), ',') + 1;
            if (count != n)
                raise(PyExc_ValueError, here + " holds " + std::to_string(count) + " value" +
                                            (count == 1 ? "" : "s") + ", but " + trained +
                                            ": give one value per feature column, in this order");
            continue;
        }
        if (p == "categorical_feature" && text.rfind("name:", 0) == 0) continue;  // names: LightGBM looks them up
        std::string token;
        auto check_token = [&] {
            if (token.empty()) return;
            static const std::regex integer(R"(-?\d{1,18})");
            const bool whole = std::regex_match(token, integer);
            if (!whole || std::stoll(token) < 0 || static_cast<std::size_t>(std::stoll(token)) >= n)
                raise(PyExc_ValueError, here + " holds " + (whole ? "the feature index " : "") + token + ", but " +
                                            trained + ": an index must be from 0 to " + std::to_string(n - 1));
            token.clear();
        };
        for (char ch : text) {
            if (ch == '[' || ch == ']' || ch == ',' || ch == ' ') check_token();
            else token += ch;
        }
        check_token();
    }
}

const Relation& lightgbm_keys_relation() {
    static const Relation r{"every other key is a LightGBM parameter or an alias of one, as the installed LightGBM "
                            "lists them, but not the number of rounds or early stopping, which the training run owns "
                            "(and, after the loss's own checks: a key LightGBM reads as one number holds a number, its "
                            "text or None, not a boolean, list or array; a flag holds no list or array; every value "
                            "is one LightGBM's own parser takes, numbers finite; a thread count (num_threads or an alias) from "
                            "-2147483648 to 16384, 0 or below taking OpenMP's default; alpha a number > 0, whatever "
                            "the objective, as LightGBM's parser checks it; no key or text value holds a NUL or a "
                            "line break, which would cut LightGBM's parameter text)",
                            check_keys, false, [](py::handle key) { return !parameter_of(key).is_none(); }};
    return r;
}

void note_lightgbm_error(const py::error_already_set& e, py::handle training_params, const std::string& at) {
    if (!PyDict_Check(training_params.ptr())) return;
    const std::string text = pv::ops::str_text(e.value());
    // "Parameter seed should be of type int, got "nan"", "Check failed: (num_leaves) > (1)", "Unknown token fast"
    static const std::regex named(
        R"(Parameter (\w+) should|Check failed: \((\w+)\)|Unknown type of parameter:(\w+))");
    static const std::regex token(R"(Unknown token (\S+))");
    std::smatch m;
    std::string parameter, value_text;
    if (std::regex_search(text, m, named)) parameter = m[1].matched ? m[1].str() : m[2].matched ? m[2].str() : m[3].str();
    else if (std::regex_search(text, m, token)) value_text = m[1].str();
    else return;
    // LightGBM's message names the key as it was given, an alias ("verbose") as well as a parameter
    const py::object refused = parameter.empty() ? py::object(py::none()) : parameter_of(py::str(parameter));
    for (const auto& item : pv::ops::dict_items(training_params)) {
        bool hit = false;
        if (!parameter.empty()) {
            py::object p = parameter_of(item.first);
            hit = !p.is_none() && (pv::ops::str_text(item.first) == parameter ||
                                   (!refused.is_none() && pv::ops::equals(p, refused)));
        } else {
            // LightGBM lower-cases the parameter text before it parses it ("False" -> "Unknown token false")
            hit = PyUnicode_Check(item.second.ptr()) &&
                  pv::ops::str_text(item.second.attr("lower")()) == value_text;
        }
        if (hit) {
            add_note(e, "LightGBM refused the value of " + Path(at).key(item.first).text() + " = " +
                            shown(item.second) +
                            (parameter.empty() || pv::ops::str_text(item.first) == parameter
                                 ? std::string()
                                 : " (its parameter " + parameter + ")"));
            return;
        }
    }
}

}  // namespace pv::loss
