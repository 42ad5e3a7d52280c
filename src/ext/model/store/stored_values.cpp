#include "model/store/stored_values.hpp"

#include "py/ops.hpp"

#include <cmath>
#include <vector>

namespace pv::model {

namespace {

// The key path of the value being checked; texts are formed only for an error.
class KeyPath {
public:
    explicit KeyPath(const std::string& file) : file_(file) {}

    // One level down for the life of the guard: a dictionary key or a list position.
    class Down {
    public:
        Down(KeyPath& p, PyObject* key) : p_(p) { p_.parts_.push_back({key, 0}); }
        Down(KeyPath& p, Py_ssize_t index) : p_(p) { p_.parts_.push_back({nullptr, index}); }
        ~Down() { p_.parts_.pop_back(); }
        Down(const Down&) = delete;
        Down& operator=(const Down&) = delete;

    private:
        KeyPath& p_;
    };

    // ["ret-60"]["overall"][0], or "the content" at the top.
    std::string where() const {
        if (parts_.empty()) return "the content";
        std::string out;
        py::object dumps = py::module_::import("json").attr("dumps");
        for (const Part& part : parts_) {
            if (part.key && PyUnicode_Check(part.key))
                out += "[" + pv::ops::str_text(dumps(py::handle(part.key))) + "]";
            else if (part.key)
                out += "[" + py::repr(py::handle(part.key)).cast<std::string>() + "]";
            else
                out += "[" + std::to_string(part.index) + "]";
        }
        return out;
    }

    [[noreturn]] void fail(PyObject* type, const std::string& must, py::handle got) const {
        raise(type, file_ + ": " + where() + " must be " + must + ", got " + shown(got));
    }

    [[noreturn]] void raise(PyObject* type, const std::string& message) const {
        PyErr_SetString(type, message.c_str());
        throw py::error_already_set();
    }

    const std::string& file() const { return file_; }

    // A value as the error shows it: its repr, cut short.
    static std::string shown(py::handle v) {
        return pv::ops::shown_repr(v);
    }

private:
    struct Part {
        PyObject* key;  // borrowed from the container being walked
        Py_ssize_t index;
    };
    const std::string& file_;
    std::vector<Part> parts_;
};

bool is_number(PyObject* v) { return (PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v); }

// A JSON number as a double; an integer too large for one (10**400, say) is
// no number the models can use.
double number(PyObject* v, const KeyPath& p, const char* must) {
    if (!is_number(v)) p.fail(PyExc_TypeError, must, v);
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    const double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        p.fail(PyExc_ValueError, std::string(must) + " that a floating-point value holds", v);
    }
    return d;
}

double finite_number(PyObject* v, const KeyPath& p) {
    const double d = number(v, p, "a finite number");
    if (!std::isfinite(d)) p.fail(PyExc_ValueError, "a finite number", v);
    return d;
}

void require_dict(PyObject* v, const KeyPath& p, const char* what) {
    if (!PyDict_Check(v)) p.fail(PyExc_TypeError, std::string("a JSON object (") + what + ")", v);
}

void require_list(PyObject* v, const KeyPath& p, const char* what) {
    if (!PyList_Check(v)) p.fail(PyExc_TypeError, std::string("a list (") + what + ")", v);
}

// Calls each(key, value) for every item of the dictionary v, one level down.
template <typename Each>
void each_item(PyObject* v, KeyPath& p, const char* what, Each&& each) {
    require_dict(v, p, what);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(v, &pos, &key, &value)) {
        KeyPath::Down down(p, key);
        each(key, value);
    }
}

// The member `name` of the dictionary v, or null when absent.
PyObject* member(PyObject* v, const char* name) { return PyDict_GetItemString(v, name); }

// A key of the file's layout as a text object that lives as long as the module.
PyObject* name(const char* text) {
    PyObject* out = PyUnicode_InternFromString(text);  // one reference kept for good
    if (!out) throw py::error_already_set();
    return out;
}

// ---- the files, level by level ---------------------------------------------------------

// Every label column's entry; null entries are kept as they are.
template <typename Label>
void each_label(PyObject* content, KeyPath& p, const char* what, Label&& label) {
    each_item(content, p, what, [&](PyObject* key, PyObject* entry) {
        if (entry != Py_None) label(key, entry);
    });
}

// One statistics entry: count, mean, ... and the scores, each a number or null
// (NaN and the infinities where a statistic is not finite); a count is a
// whole number of rows.
void check_statistics_entry(PyObject* entry, KeyPath& p) {
    each_item(entry, p, "statistic name to value", [&](PyObject* name, PyObject* v) {
        if (v == Py_None) return;
        const double d = number(v, p, "a number or null");
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "count") == 0 &&
            !(std::isfinite(d) && d >= 0 && d == std::floor(d)))
            p.fail(PyExc_ValueError, "a count of rows (a whole number, at least 0)", v);
    });
}

// row ("overall" or a symbol) -> sample ("insample", "outsample") -> entry
void check_statistics_rows(PyObject* rows, KeyPath& p) {
    each_item(rows, p, "row to samples", [&](PyObject*, PyObject* samples) {
        each_item(samples, p, "sample to statistics",
                  [&](PyObject*, PyObject* entry) { check_statistics_entry(entry, p); });
    });
}

void check_statistics_label(PyObject* entry, KeyPath& p) {
    static PyObject* const kSpec = name("spec");
    static PyObject* const kDropped = name("dropped_features");
    static PyObject* const kStats = name("stats");
    static PyObject* const kFeature = name("feature");
    static PyObject* const kLabel = name("label");
    static PyObject* const kPrediction = name("prediction");
    require_dict(entry, p, "\"spec\" and \"stats\"");
    if (PyObject* spec = member(entry, "spec")) {
        KeyPath::Down down(p, kSpec);
        require_dict(spec, p, "\"dropped_features\"");
        if (PyObject* dropped = member(spec, "dropped_features")) {
            KeyPath::Down down2(p, kDropped);
            require_list(dropped, p, "feature columns");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dropped); ++i) {
                KeyPath::Down at(p, i);
                PyObject* name = PyList_GET_ITEM(dropped, i);
                if (!PyUnicode_Check(name)) p.fail(PyExc_TypeError, "a feature column's name", name);
            }
        }
    }
    PyObject* stats = member(entry, "stats");
    if (!stats) return;
    KeyPath::Down down(p, kStats);
    require_dict(stats, p, "\"feature\", \"label\" and \"prediction\"");
    if (PyObject* feature = member(stats, "feature")) {
        KeyPath::Down d(p, kFeature);
        each_item(feature, p, "feature column to rows",
                  [&](PyObject*, PyObject* rows) { check_statistics_rows(rows, p); });
    }
    if (PyObject* label = member(stats, "label")) {
        KeyPath::Down d(p, kLabel);
        check_statistics_rows(label, p);
    }
    if (PyObject* prediction = member(stats, "prediction")) {
        KeyPath::Down d(p, kPrediction);
        each_item(prediction, p, "iteration key to signals", [&](PyObject*, PyObject* signals) {
            each_item(signals, p, "signal key to rows",
                      [&](PyObject*, PyObject* rows) { check_statistics_rows(rows, p); });
        });
    }
}

void check_importance_label(PyObject* entry, KeyPath& p) {
    each_item(entry, p, "iteration key to features", [&](PyObject*, PyObject* features) {
        each_item(features, p, "feature column to \"gain\" and \"split\"", [&](PyObject*, PyObject* importance) {
            each_item(importance, p, "\"gain\" and \"split\"",
                      [&](PyObject*, PyObject* v) { number(v, p, "a number"); });
        });
    });
}

void check_metric_label(PyObject* entry, KeyPath& p) {
    each_item(entry, p, "data set to metrics", [&](PyObject*, PyObject* metrics) {
        each_item(metrics, p, "metric name to its values", [&](PyObject*, PyObject* values) {
            require_list(values, p, "one number per iteration");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
                KeyPath::Down at(p, i);
                number(PyList_GET_ITEM(values, i), p, "a number");
            }
        });
    });
}

void check_init_label(PyObject* entry, KeyPath& p) {
    Py_ssize_t outputs = -1;
    PyObject* first_row = nullptr;
    each_item(entry, p, "\"overall\" or a symbol to its initial scores", [&](PyObject* row, PyObject* scores) {
        require_list(scores, p, "one initial score per model output");
        const Py_ssize_t n = PyList_GET_SIZE(scores);
        if (n == 0) p.fail(PyExc_ValueError, "a list of one initial score per model output", scores);
        for (Py_ssize_t i = 0; i < n; ++i) {
            KeyPath::Down at(p, i);
            finite_number(PyList_GET_ITEM(scores, i), p);
        }
        if (outputs >= 0 && n != outputs)
            p.raise(PyExc_ValueError, p.file() + ": " + p.where() + " holds " + std::to_string(n) +
                                          " initial scores, but " + KeyPath::shown(first_row) + " holds " +
                                          std::to_string(outputs) + ": every row holds one per model output");
        outputs = n;
        first_row = row;
    });
}

// A limit of a row and column: a number, NaN for a column that had no values
// to fit, an infinity only on its own side (a lower limit of -inf bounds
// nothing below; one of +inf would raise every value to infinity).
double check_limit(PyObject* v, KeyPath& p, bool lower) {
    const double d = number(v, p, "a number");
    if (std::isinf(d) && (d > 0) == lower)
        p.fail(PyExc_ValueError,
               std::string("a finite number (or ") + (lower ? "-Infinity" : "Infinity") +
                   ": no limit on that side; NaN: a column without values)",
               v);
    return d;
}

void check_limits_label(PyObject* entry, KeyPath& p) {
    static PyObject* const kLower = name("lower");
    static PyObject* const kUpper = name("upper");
    require_dict(entry, p, "\"lower\" and \"upper\"");
    if (PyDict_GET_SIZE(entry) == 0) return;  // no scaling of this label column
    PyObject* lower = member(entry, "lower");
    PyObject* upper = member(entry, "upper");
    if (!lower || !upper)
        p.raise(PyExc_ValueError, p.file() + ": " + p.where() + " must hold both \"lower\" and \"upper\" limits, got " +
                                      KeyPath::shown(py::handle(entry).attr("keys")()));
    for (const bool is_lower : {true, false}) {
        KeyPath::Down side(p, is_lower ? kLower : kUpper);
        each_item(is_lower ? lower : upper, p, "row to column limits", [&](PyObject*, PyObject* cells) {
            each_item(cells, p, "column to limit", [&](PyObject*, PyObject* v) { check_limit(v, p, is_lower); });
        });
    }
    // the two sides in order, where both are there
    Py_ssize_t pos = 0;
    PyObject *row, *lo_cells;
    while (PyDict_Next(lower, &pos, &row, &lo_cells)) {
        PyObject* hi_cells = PyDict_GetItemWithError(upper, row);
        if (!hi_cells) {
            if (PyErr_Occurred()) throw py::error_already_set();
            KeyPath::Down d(p, kUpper);
            p.raise(PyExc_ValueError, p.file() + ": " + p.where() + " holds no limits of " + KeyPath::shown(row) +
                                          ", which \"lower\" has");
        }
        Py_ssize_t cpos = 0;
        PyObject *column, *lo;
        while (PyDict_Next(lo_cells, &cpos, &column, &lo)) {
            PyObject* hi = PyDict_GetItemWithError(hi_cells, column);
            if (!hi) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            const double a = PyFloat_Check(lo) ? PyFloat_AS_DOUBLE(lo) : PyLong_AsDouble(lo);
            const double b = PyFloat_Check(hi) ? PyFloat_AS_DOUBLE(hi) : PyLong_AsDouble(hi);
            if (a > b) {
                std::string where[2];
                for (const bool is_lower : {true, false}) {
                    KeyPath::Down d1(p, is_lower ? kLower : kUpper);
                    KeyPath::Down d2(p, row);
                    KeyPath::Down d3(p, column);
                    where[is_lower ? 0 : 1] = p.where();
                }
                p.raise(PyExc_ValueError, p.file() + ": the limits " + where[0] + " and " + where[1] +
                                              " are reversed: lower " + KeyPath::shown(lo) + " > upper " +
                                              KeyPath::shown(hi));
            }
        }
    }
}

}  // namespace

void check_stored_values(StoredValues kind, py::handle content, const std::string& file) {
    KeyPath p(file);
    PyObject* v = content.ptr();
    switch (kind) {
        case StoredValues::FeatureImportance:
            each_label(v, p, "label column to importance",
                       [&](PyObject*, PyObject* entry) { check_importance_label(entry, p); });
            break;
        case StoredValues::Statistics:
            each_label(v, p, "label column to statistics",
                       [&](PyObject*, PyObject* entry) { check_statistics_label(entry, p); });
            break;
        case StoredValues::InitScores:
            each_label(v, p, "label column to initial scores",
                       [&](PyObject*, PyObject* entry) { check_init_label(entry, p); });
            break;
        case StoredValues::MetricHistory:
            each_label(v, p, "label column to metric histories",
                       [&](PyObject*, PyObject* entry) { check_metric_label(entry, p); });
            break;
        case StoredValues::ScalerLimits:
            if (v == Py_None) return;  // no label column was scaled
            each_label(v, p, "label column to scaler limits",
                       [&](PyObject*, PyObject* entry) { check_limits_label(entry, p); });
            break;
    }
}

void check_init_scores(py::handle entry, const std::string& file, py::handle label) {
    KeyPath p(file);
    KeyPath::Down d(p, label.ptr());
    check_init_label(entry.ptr(), p);
}

void check_scaler_limits(py::handle entry, const std::string& file, py::handle label) {
    KeyPath p(file);
    KeyPath::Down d(p, label.ptr());
    check_limits_label(entry.ptr(), p);
}

void check_scaler_columns(py::handle entry, const std::string& file, py::handle label, py::handle columns,
                          bool features) {
    if (!PyDict_Check(entry.ptr()) || PyDict_GET_SIZE(entry.ptr()) == 0) return;  // no scaling of this label column
    KeyPath p(file);
    KeyPath::Down d(p, label.ptr());
    const py::set wanted = py::reinterpret_steal<py::set>(PySet_New(columns.ptr()));
    if (!wanted) throw py::error_already_set();
    const std::string model = "the stored model of " + pv::ops::str_text(label);
    for (const char* side : {"lower", "upper"}) {
        PyObject* rows = member(entry.ptr(), side);
        if (!rows || !PyDict_Check(rows)) continue;  // the limits' own check names it
        KeyPath::Down s(p, name(side));
        each_item(rows, p, "row to column limits", [&](PyObject*, PyObject* cells) {
            require_dict(cells, p, "column to limit");
            Py_ssize_t pos = 0;
            PyObject *column, *limit;
            while (PyDict_Next(cells, &pos, &column, &limit)) {
                if (wanted.contains(column)) continue;
                KeyPath::Down at(p, column);
                p.raise(PyExc_ValueError, file + ": " + p.where() + " is a limit of the column " +
                                              KeyPath::shown(column) + ", which " + model + " does not scale (its " +
                                              (features ? "feature columns: " : "label column: ") +
                                              KeyPath::shown(features ? columns : py::handle(label)) + ")");
            }
            if (PyDict_GET_SIZE(cells) == static_cast<Py_ssize_t>(py::len(wanted))) return;
            for (py::handle column : columns) {
                const int has = PyDict_Contains(cells, column.ptr());
                if (has < 0) throw py::error_already_set();
                if (!has)
                    p.raise(PyExc_ValueError, file + ": " + p.where() + " holds no limit of the column " +
                                                  KeyPath::shown(column) + ", which " + model + " scales (" +
                                                  (features ? "one of its feature columns)" : "its label column)"));
            }
        });
    }
}

}  // namespace pv::model
