// The `tools` submodule: the class operations of `Constants` (column lists built
// from its raw tables, read at every call), settings changes, column selection,
// time stamps, date weights and the one writer of every output file.
//
// Everything here works on Python objects (settings may hold any value), so the
// bodies use the interpreter's own operations: concatenation, slicing, equality
// and containment behave, and fail, exactly as they would in Python.
#include "py/api.hpp"
#include "py/arguments.hpp"
#include "py/dates.hpp"
#include "py/model_dir.hpp"
#include "py/ops.hpp"
#include "py/schema.hpp"
#include "tools/files.hpp"
#include "tools/figure_png.hpp"
#include "tools/settings.hpp"
#include "py/keys.hpp"

#include <cmath>
#include <string>

namespace {

using namespace pv::ops;

// ---- small helpers over the C API -------------------------------------------

py::object slice(py::handle seq, Py_ssize_t lo, Py_ssize_t hi) {
    return steal(PySequence_GetSlice(seq.ptr(), lo, hi));
}

py::list as_new_list(py::handle seq) { return py::reinterpret_steal<py::list>(steal(PySequence_List(seq.ptr())).release()); }

bool is_linear_swap(py::handle market) { return equals(market, "LinearSwap"); }

// The raw tables, read from the class at the moment of the call.
py::object table(py::handle cls, const char* name) { return cls.attr(name); }
py::object trade(py::handle cls) { return table(cls, "RAW_TRADE_FEATURES"); }
py::object bbo(py::handle cls) { return table(cls, "RAW_BBO_FEATURES"); }
py::object orderbook(py::handle cls) { return table(cls, "RAW_ORDERBOOK_FEATURES"); }
py::object funding(py::handle cls) { return table(cls, "RAW_FUNDING_FEATURES"); }
py::object index_(py::handle cls) { return table(cls, "RAW_INDEX_FEATURES"); }

py::object all_raw(py::handle cls) {
    return add(add(add(add(trade(cls), bbo(cls)), orderbook(cls)), funding(cls)), index_(cls));
}
py::object first_three(py::handle cls) { return add(add(trade(cls), bbo(cls)), orderbook(cls)); }

// The funding-time source column is known by the name of its series.
py::object series_name(py::handle cls, py::handle raw_name) {
    if (equals(raw_name, cls.attr("FUNDING_TIME_SOURCE"))) return py::str("funding_time");
    return py::reinterpret_borrow<py::object>(raw_name);
}

// ---- Constants --------------------------------------------------------------

// A name that is no setting is stored like any other, but nothing reads it: a
// misspelt setting would otherwise keep its old value without a word. The
// warning names the setting closest to it (case aside).
void warn_unknown_setting(py::handle key, bool replaced_operation) {
    const auto& names = pv::tools::setting_names();
    bool known = false;
    for (const std::string& n : names) known = known || equals(key, py::str(n));
    if (known || !PyUnicode_Check(key.ptr())) return;
    if (replaced_operation) {
        const std::string text = "Constants has no setting " + py::repr(key).cast<std::string>() +
                                 ": the value now stands in place of the class's own operation of that name";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        return;
    }
    py::list candidates;
    for (const std::string& n : names) candidates.append(py::str(n));
    py::object closest = getitem(py::module_::import("difflib").attr("get_close_matches")(
                                     key.attr("upper")(), candidates, py::arg("n") = 1, py::arg("cutoff") = 0.0),
                                 0);
    const std::string text = "Constants has no setting " + py::repr(key).cast<std::string>() +
                             ": it is stored, but nothing reads it (the closest setting is " +
                             closest.cast<std::string>() + ")";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

// A key of `constants` (the argument `name`) that is no setting's name, a
// text, refused naming the argument, where the attribute store would say only
// "attribute name must be string". The keys before it stay applied, as the
// keys are applied in order.
[[noreturn]] void refuse_setting_name(py::handle constants, py::handle key, const char* name) {
    raise(PyExc_TypeError, std::string(name) + " must be a dictionary of setting names (texts) to values, such as "
                           "{\"DATES\": [\"20240312\", \"20240313\"]}, got the key " + pv::schema::shown(key) +
                           " in " + pv::schema::shown(constants));
}

// Every key becomes a class attribute, in the
// mapping's order, values stored as given; a name that is no setting is then
// warned about. Nothing is checked or rolled back: the values are checked where
// they are read.
py::object constants_set(const pv::Args<2>& c) {
    const auto [cls, constants] = c.bind();
    for (py::handle key : py::iter(constants)) {
        if (!PyUnicode_Check(key.ptr())) refuse_setting_name(constants, key, "constants");
        py::object value = getitem(constants, key);
        // one of the class's own operations (Constants.set, the list operations)
        bool operation = false;
        if (PyUnicode_Check(key.ptr()) && PyType_Check(cls.ptr())) {
            PyObject* own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, key.ptr());
            if (!own && PyErr_Occurred()) throw py::error_already_set();
            operation = own && (PyObject_TypeCheck(own, &PyClassMethod_Type) || PyCallable_Check(own));
        }
        if (PyObject_SetAttr(cls.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
        warn_unknown_setting(key, operation);
    }
    return py::none();
}
PV_CLASSMETHOD("Constants.set(cls, constants)", constants_set);

// Raw column names with the interval suffix, as the bar files carry them.
py::object get_raw_features(const pv::Args<2>& c) {
    const auto [cls, market] = c.bind();
    py::object source = is_linear_swap(market) ? all_raw(cls) : first_three(cls);
    py::list result;
    for (py::handle name : py::iter(source)) {
        // Read for every name: the suffix follows the setting of the moment.
        py::object interval = cls.attr("DUMP_TIME_INTERVAL");
        result.append(add(add(add(text(name), py::str("_")), text(interval)), py::str("s")));
    }
    return std::move(result);
}
PV_CLASSMETHOD("Constants.get_raw_features(cls, market='LinearSwap')", get_raw_features);

// Price columns (multiplied by a symbol's multiplier) and quantity columns
// (divided by it), chosen by position in the raw tables.
py::object get_multiplied_and_divided_features(const pv::Args<2>& c) {
    const auto [cls, market] = c.bind();
    py::object multiplied = add(slice(trade(cls), 0, 4), slice(bbo(cls), 0, 6));
    if (is_linear_swap(market)) multiplied = add(multiplied, index_(cls));
    py::object divided = add(add(slice(trade(cls), 6, 8), slice(bbo(cls), 6, 10)), slice(orderbook(cls), 0, 6));
    return py::make_tuple(multiplied, divided);
}
PV_CLASSMETHOD("Constants.get_multiplied_and_divided_features(cls, market='LinearSwap')",
               get_multiplied_and_divided_features);

// Bare raw names that are merged into longer bars (the funding-time source is not).
py::object get_interval_features(const pv::Args<2>& c) {
    const auto [cls, market] = c.bind();
    if (!is_linear_swap(market)) return as_new_list(first_three(cls));
    py::object source = all_raw(cls);
    py::object fts = cls.attr("FUNDING_TIME_SOURCE");
    py::list result;
    for (py::handle name : py::iter(source)) {
        if (!equals(name, fts)) result.append(name);
    }
    return std::move(result);
}
PV_CLASSMETHOD("Constants.get_interval_features(cls, market='LinearSwap')", get_interval_features);

// Names of the forward-filled series of an exchange-market.
py::object get_non_interval_features(const pv::Args<2>& c) {
    const auto [cls, market] = c.bind();
    py::list result;
    result.append(py::str("price"));
    if (!is_linear_swap(market)) return std::move(result);
    py::object source = add(funding(cls), index_(cls));
    for (py::handle name : py::iter(source)) result.append(series_name(cls, name));
    return std::move(result);
}
PV_CLASSMETHOD("Constants.get_non_interval_features(cls, market='LinearSwap')", get_non_interval_features);

// The basic features of the trade feed; none for any other feed.
py::object get_basic_features(const pv::Args<2>& c) {
    const auto [cls, is_trade] = c.bind();
    py::list result;
    if (!pv::ops::flag_truth("is_trade", is_trade)) return std::move(result);
    result.append(py::str("price"));
    result.append(py::str("move"));
    py::object source = funding(cls);
    for (py::handle name : py::iter(source)) result.append(series_name(cls, name));
    return std::move(result);
}
PV_CLASSMETHOD("Constants.get_basic_features(cls, is_trade=True)", get_basic_features);

// How a raw column is reduced when intervals merge into a bar. Groups are built
// by position and tested in order; the first that holds the name decides.
py::object get_agg_type(const pv::Args<2>& c) {
    const auto [cls, feature] = c.bind();
    const Py_ssize_t big = PY_SSIZE_T_MAX;
    struct Group {
        const char* type;
        Py_ssize_t trade_lo, trade_hi, bbo_lo, bbo_hi;
        bool with_rest;  // the whole order book, funding and index tables follow
    };
    static const Group groups[] = {
        {"first", 0, 1, 0, 1, false}, {"max", 1, 2, 1, 2, false}, {"min", 2, 3, 2, 3, false},
        {"last", 3, 4, 3, 8, true},   {"sum", 4, big, 8, big, false},
    };
    for (const Group& g : groups) {
        py::object members = add(slice(trade(cls), g.trade_lo, g.trade_hi), slice(bbo(cls), g.bbo_lo, g.bbo_hi));
        if (g.with_rest) members = add(add(add(members, orderbook(cls)), funding(cls)), index_(cls));
        if (contains(members, feature)) return py::str(g.type);
    }
    throw py::value_error(std::string("only support ") + pv::ops::str_text(all_raw(cls)));
}
PV_CLASSMETHOD("Constants.get_agg_type(cls, feature)", get_agg_type);

// Through the class the tools submodule holds at the call. What no mapping
// of setting names can be (None, a number, a list or another sequence, a set)
// is refused naming the argument before any setting changes; any mapping goes
// on to Constants.set as given.
py::object set_constants(const pv::Args<1>& c) {
    const auto [constants_dict] = c.bind();
    PyObject* o = constants_dict.ptr();
    const bool sequence = PyList_Check(o) || PyTuple_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) ||
                          PyByteArray_Check(o) || PyAnySet_Check(o) || PyRange_Check(o);
    const bool iterable = Py_TYPE(o)->tp_iter != nullptr || PySequence_Check(o);
    if (sequence || !iterable)
        raise(PyExc_TypeError, "constants_dict must be a dictionary of setting names to values, such as "
                               "{\"DATES\": [\"20240312\", \"20240313\"]}, got " + pv::schema::shown(constants_dict));
    py::object set = pv::sub("tools").attr(pv::name("Constants")).attr(pv::name("set"));
    // a key that is no text is named as this function's argument: the keys
    // before it are set (as Constants.set sets them, in order), then it is refused
    py::list keys;
    for (py::handle key : py::iter(constants_dict)) {
        if (PyUnicode_Check(key.ptr())) {
            keys.append(key);
            continue;
        }
        if (py::len(keys)) {
            py::dict before;
            for (py::handle k : keys) before[k] = getitem(constants_dict, k);
            pv::call(set, before);
        }
        refuse_setting_name(constants_dict, key, "constants_dict");
    }
    pv::call(set, constants_dict);
    return py::none();
}
PV_FUNCTION("set_constants(constants_dict)", set_constants);

// ---- time stamps and date weights --------------------------------------------

// A wall-clock stamp for records people read, or a performance-counter reading
// (seconds) for durations.
py::object get_current_time(const pv::Args<1>& c) {
    const auto [is_log] = c.bind();
    if (pv::ops::flag_truth("is_log", is_log)) {
        py::object now = py::module_::import("datetime").attr("datetime").attr("now")();
        return now.attr("strftime")("%Y-%m-%d %H:%M:%S.%f");
    }
    return py::module_::import("time").attr("perf_counter")();
}
PV_FUNCTION("get_current_time(is_log=True)", get_current_time);

// One weight per run date of Constants.DATES, rising from the first date to the
// last and averaging 1.
py::object calculate_date_weight(const pv::Args<2>& c) {
    const auto [recency_method, recency_limit] = c.bind();
    py::object dates = pv::sub("tools").attr("Constants").attr("DATES");
    const Py_ssize_t n = py::len(dates);
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::object weight = pd.attr("Series")(np.attr("ones")(n), py::arg("index") = dates);
    if (!truth(recency_method)) return weight;

    const bool linear = equals(recency_method, "linear");
    if (!linear && !equals(recency_method, "exponential")) throw py::value_error("only support linear and exponential");
    // The limit is a number whatever the dates (NumPy would fail on None or a
    // text without naming it); with two dates or more it shapes the weights, so
    // one that is not a positive finite number would give zero, negative or
    // NaN weights.
    if (!pv::whole_numbers::real(recency_limit))
        pv::schema::fail(PyExc_TypeError, pv::schema::Path("recency_limit"), "a positive finite number",
                         recency_limit);
    if (n >= 2) {
        const double d = PyFloat_AsDouble(recency_limit.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!(std::isfinite(d) && d > 0.0)) {
            throw py::value_error("recency_limit must be a positive finite number, got " +
                                  py::repr(recency_limit).cast<std::string>());
        }
    }
    py::object values = pv::dates::recency_values(linear, recency_limit, n);
    weight = pd.attr("Series")(values, py::arg("index") = weight.attr("index"));
    py::object result = weight.attr("__truediv__")(weight.attr("mean")());
    if (n >= 2) {
        // A huge limit can still overflow the mean; never hand out such weights.
        py::object finite = np.attr("isfinite")(result.attr("to_numpy")());
        py::object positive = result.attr("to_numpy")().attr("__gt__")(0);
        if (!truth(finite.attr("all")()) || !truth(positive.attr("all")())) {
            throw py::value_error("recency_limit " + py::repr(recency_limit).cast<std::string>() +
                                  " gives non-finite or non-positive date weights");
        }
    }
    return result;
}
PV_FUNCTION("calculate_date_weight(recency_method, recency_limit)", calculate_date_weight);

// ---- column selection --------------------------------------------------------

// Feature keys (text order), label keys and decay label keys (by numeric key,
// stable) out of a collection of names.
py::object get_required_cols(const pv::Args<2>& c) {
    const auto [columns, ctype] = c.bind();
    pv::arguments::names(pv::schema::Path("columns"), columns, "a collection of column names, such as a table's columns");
    if (!truth(ctype)) {
        py::object self = pv::sub("tools").attr("get_required_cols");
        py::list result;
        for (const char* kind : {"feature", "label", "label_decay"}) {
            py::object part = self(columns, kind);
            if (PyList_SetSlice(result.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, part.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return std::move(result);
    }
    if (equals(ctype, "feature")) {
        py::str bar("|");
        py::list kept;
        for (py::handle name : py::iter(columns)) {
            if (contains(name, bar)) kept.append(name);
        }
        if (PyList_Sort(kept.ptr()) != 0) throw py::error_already_set();
        return std::move(kept);
    }
    const char* prefix = nullptr;
    if (equals(ctype, "label")) prefix = pv::keys::kLabelPrefix;
    else if (equals(ctype, "label_decay")) prefix = pv::keys::kDecayLabelPrefix;
    else throw py::value_error("only support feature, label and label_decay");

    py::list kept;
    py::dict keys;  // name -> numeric key, computed once per kept name
    py::str pre(prefix), dash("-"), comma(",");
    for (py::handle name : py::iter(columns)) {
        if (!truth(name.attr("startswith")(pre))) continue;
        kept.append(name);
        py::object piece = getitem(name.attr("split")(dash), py::int_(1));
        py::list key;
        for (py::handle part : py::iter(piece.attr("split")(comma))) {
            PyObject* number = PyNumber_Float(part.ptr());
            if (!number) {
                // a column of the caller's own that happens to start like a label
                py::error_already_set e;
                pv::schema::add_note(
                    e, "the column " + pv::schema::shown(name) + " starts with \"" + prefix +
                           "\", so it is read as a label column; label columns are named \"ret-<seconds>\" and "
                           "\"ret_decay-<seconds>,<multiplier>\", numbers after the \"-\": rename a column of your "
                           "own so that it does not start with \"ret-\" or \"ret_decay-\"");
                throw e;
            }
            key.append(steal(number));
        }
        keys[name] = key;
    }
    // Python's sort is stable: names with equal keys keep their input order.
    return py::module_::import("builtins").attr("sorted")(kept, py::arg("key") = keys.attr("__getitem__"));
}
PV_FUNCTION("get_required_cols(columns, ctype='')", get_required_cols);

// ---- output files ------------------------------------------------------------

// The JSON text of `data` (serialised completely first, so a value that cannot
// be written leaves no file and an existing one intact), written whole.
void write_json(py::handle data, py::handle save_path) {
    py::object text_value = py::module_::import("json").attr("dumps")(data, py::arg("indent") = 4);
    pv::files::write_whole(
        save_path,
        [&](py::handle tmp) {
            py::object f = py::module_::import("builtins").attr("open")(tmp, "w");
            try {
                f.attr("write")(text_value);
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
        },
        true);
}

// save_data(data, content, dtype, save_path, ni=-1): the one writer of every
// output file. None means nothing to write.
py::object save_data(const pv::Args<5>& c) {
    const auto [data, content, dtype, save_path, ni] = c.bind();
    if (data.is_none()) return py::none();
    if (truth(content)) pv::print(add(py::str("save "), text(content)));

    // Every kind but the engine's plan writes into a temporary file beside the
    // target that then replaces it whole (tools/files.hpp): a failed or killed
    // write leaves the old file, and a symbolic link at the target is replaced,
    // not written through.
    using pv::files::write_whole;
    if (equals(dtype, "copy")) {
        py::module_ os = py::module_::import("os");
        if (truth(os.attr("path").attr("isfile")(data))) {
            // as shutil.copy: into a folder under the file's own name
            py::object target = py::reinterpret_borrow<py::object>(save_path);
            if (truth(os.attr("path").attr("isdir")(save_path)))
                target = os.attr("path").attr("join")(save_path, os.attr("path").attr("basename")(data));
            pv::files::copy_file(data, target, false);
        } else {
            pv::files::copy_tree(data, save_path);
        }
    } else if (equals(dtype, "dataframe")) {
        write_whole(save_path, [&](py::handle path) { data.attr("to_csv")(path); }, true);
    } else if (equals(dtype, "figure")) {
        // A figure drawn with Agg (every figure of a model directory) is encoded by the module itself
        // (tools/figure_png.hpp): its own deflate makes a sheet's file a little smaller than zlib's level 6
        // in a seventh of the time. Other canvases go through savefig and Pillow at zlib's level 6 in every
        // run (levels 1-3 are about a quarter faster but write files half as large again), and other
        // formats (a caller's ".pdf") take no encoder options.
        constexpr int kDpi = 300, kLevel = 6;
        py::object ext = py::module_::import("os").attr("path").attr("splitext")(save_path)[py::int_(1)];
        const bool png = equals(ext.attr("lower")(), ".png");
        if (png && pv::tools::save_png_figure(data, save_path, kDpi)) return py::none();
        write_whole(save_path, [&](py::handle path) {
            if (png)
                data.attr("savefig")(path, py::arg("dpi") = kDpi, py::arg("bbox_inches") = "tight",
                                     py::arg("pil_kwargs") = py::dict(py::arg("compress_level") = kLevel));
            else
                data.attr("savefig")(path, py::arg("dpi") = kDpi, py::arg("bbox_inches") = "tight");
        }, true);
    } else if (equals(dtype, "lightgbm")) {
        // LightGBM's own writer takes its path as UTF-8 text: under a folder whose
        // name is not UTF-8 (a lone surrogate, as Python decodes it) the model's
        // text, the same bytes, is written here as the file system takes the path
        std::string form;
        py::object path_text = fspath_text(save_path);
        if (PyUnicode_Check(path_text.ptr()) && !pv::ops::utf8_form(path_text, form)) {
            py::object model_text = data.attr("model_to_string")(py::arg("num_iteration") = ni);
            write_whole(save_path, [&](py::handle path) {
                py::object f = py::module_::import("builtins")
                                   .attr("open")(path, "w", py::arg("encoding") = "utf-8", py::arg("newline") = "");
                try {
                    f.attr("write")(model_text);
                } catch (...) {
                    f.attr("close")();
                    throw;
                }
                f.attr("close")();
            }, true);
        } else {
            write_whole(save_path,
                        [&](py::handle path) { data.attr("save_model")(path, py::arg("num_iteration") = ni); }, true);
        }
    } else if (equals(dtype, "hqe")) {
        // the engine's plan writes itself, at the path it is given: its own affair
        data.attr("save_to_file")(save_path);
    } else if (equals(dtype, "json")) {
        write_json(data, save_path);
    } else {
        throw py::value_error("only support copy, dataframe, figure, lightgbm, hqe and json");
    }
    return py::none();
}
PV_FUNCTION("save_data(data, content, dtype, save_path, ni=-1)", save_data);

// The two records have distinct shapes one level down: data issues hold, per
// date, a list of messages per key; task runs hold, per date and "overall",
// time stamps, durations and a process id (texts, numbers, None). A record of
// the other shape (the two arguments swapped) is refused before anything is
// written, naming both arguments.
void check_record_shapes(py::handle data_issues, py::handle task_runs) {
    // the first inner value of a record's dictionaries that is (or is not) a list
    auto inner = [](py::handle record, bool lists) -> py::object {
        if (!PyDict_Check(record.ptr())) return py::object();
        for (auto date : py::reinterpret_borrow<py::dict>(record)) {
            if (!PyDict_Check(date.second.ptr())) continue;
            for (auto entry : py::reinterpret_borrow<py::dict>(date.second)) {
                const bool list = PyList_Check(entry.second.ptr()) || PyTuple_Check(entry.second.ptr());
                if (list == lists)
                    return py::make_tuple(date.first, entry.first, entry.second);
            }
        }
        return py::object();
    };
    auto refuse = [](const char* name, py::handle found, const char* holds, const char* other) {
        const std::string at = std::string(name) + "[" + pv::schema::shown(found[py::int_(0)]) + "][" +
                               pv::schema::shown(found[py::int_(1)]) + "]";
        PyErr_SetString(PyExc_TypeError,
                        (at + " is " + pv::schema::shown(found[py::int_(2)]) + ", where " + name + " holds " + holds +
                         ": is it the " + other + " record? The arguments are (output_dir, model_name, "
                         "data_issues, task_runs)")
                            .c_str());
        throw py::error_already_set();
    };
    if (truth(data_issues))
        if (py::object found = inner(data_issues, false)) refuse("data_issues", found, "lists of messages", "task runs");
    if (py::object found = inner(task_runs, true))
        refuse("task_runs", found, "time stamps, durations and process ids", "data issues");
}

// The dataset half's two records, written into the model directory's meta
// folder (which must exist). An empty data issues record writes nothing.
py::object save_data_issues_and_task_runs(const pv::Args<4>& c) {
    const auto [output_dir, model_name, data_issues, task_runs] = c.bind();
    pv::model_dirs::check_model_name(output_dir, model_name, "save_data_issues_and_task_runs");
    // each record is a dictionary, as the dataset run returns it (the data
    // issues may be a false value: nothing to write); a table in its place
    // would fail in the JSON writer or in its own truth test, naming neither
    using pv::schema::Path;
    if (!pv::schema::is_mapping(data_issues) &&
        !pv::schema::is_false(Path("data_issues"), data_issues, "a dictionary of data issues (or None), as "
                                                                "prepare_full_features_df returns it"))
        pv::schema::fail(PyExc_TypeError, Path("data_issues"),
                         "a dictionary of data issues (or None), as prepare_full_features_df returns it", data_issues);
    if (!task_runs.is_none())
        pv::arguments::dictionary(Path("task_runs"), task_runs,
                                  "a dictionary of task runs (or None), as prepare_full_features_df returns it");
    check_record_shapes(data_issues, task_runs);
    py::object output = text(output_dir);
    py::object model = text(model_name);
    py::object issues = truth(data_issues) ? py::reinterpret_borrow<py::object>(data_issues) : py::object(py::none());
    auto path_of = [&](const char* file) {
        return add(add(add(add(output, py::str("/")), model), py::str("/results/meta/")), py::str(file));
    };
    // the meta folder is made here, as the model directory's summary makes
    // its own, so that the records of a run need no folder made by hand first
    if (!issues.is_none() || !task_runs.is_none())
        py::module_::import("os").attr("makedirs")(add(add(add(output, py::str("/")), model), py::str("/results/meta")),
                                                   py::arg("exist_ok") = true);
    py::object issues_path = path_of("data_issues.json");
    pv::sub("tools").attr("save_data")(issues, "data issues", "json", issues_path);
    pv::sub("tools").attr("save_data")(task_runs, "task runs", "json", path_of("task_runs.json"));
    // A run without issues writes no data issues file and leaves an earlier
    // run's as it was (a record of the caller's, never removed for it): said
    // once, so that the two files are not read as one run's.
    if (issues.is_none() && truth(py::module_::import("os").attr("path").attr("lexists")(issues_path))) {
        const std::string text =
            pv::ops::str_text(issues_path) + " is left from an earlier run: this run found no data issues, so it " +
            "writes no data issues file and leaves that one as it was; it does not describe this run" +
            (task_runs.is_none() ? std::string() : std::string(" nor belong to the task runs file written now")) +
            " (remove it to keep only this run's records)";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
    return py::none();
}
PV_FUNCTION("save_data_issues_and_task_runs(output_dir, model_name, data_issues, task_runs)",
            save_data_issues_and_task_runs);

}  // namespace
