// The schema mechanism: rules, reading a dictionary in key order, the errors
// that name the place and the value, and the registry of every schema.
#include "py/schema.hpp"

#include "py/ops.hpp"

#include <cmath>

namespace pv::schema {

namespace {

std::vector<const Dict*>& registry() {
    static std::vector<const Dict*> r;
    return r;
}

bool is_bool(py::handle v) {
    if (PyBool_Check(v.ptr())) return true;
    static PyObject* np_bool = nullptr;
    if (!np_bool) np_bool = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();
    return PyObject_IsInstance(v.ptr(), np_bool) == 1;
}

// int, float or a NumPy integer or floating scalar; never a bool.
bool is_real(py::handle v) {
    if (is_bool(v)) return false;
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    static PyObject* np_number = nullptr;
    if (!np_number) {
        py::module_ np = py::module_::import("numpy");
        np_number = py::make_tuple(np.attr("integer"), np.attr("floating")).release().ptr();
    }
    const int r = PyObject_IsInstance(v.ptr(), np_number);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string number_text(double x) {
    if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
    return py::str(py::float_(x)).cast<std::string>();
}

// " >= 0", " in [0, 1]", " > 0": the range as the message adds it.
std::string range_text(const Range& r) {
    const bool lo = std::isfinite(r.lo), hi = std::isfinite(r.hi);
    if (lo && hi)
        return std::string(" in ") + (r.lo_open ? "(" : "[") + number_text(r.lo) + ", " + number_text(r.hi) +
               (r.hi_open ? ")" : "]");
    if (lo) return std::string(r.lo_open ? " > " : " >= ") + number_text(r.lo);
    if (hi) return std::string(r.hi_open ? " < " : " <= ") + number_text(r.hi);
    return "";
}

bool in_range(double x, const Range& r) {
    if (std::isnan(x) || (std::isinf(x) && !r.infinite_ok)) return false;
    if (std::isfinite(r.lo) && (r.lo_open ? x <= r.lo : x < r.lo)) return false;
    if (std::isfinite(r.hi) && (r.hi_open ? x >= r.hi : x > r.hi)) return false;
    return true;
}

// "a finite number of seconds >= 0": what an infinity is refused as.
std::string finite_text(const std::string& must) {
    if (must.rfind("a ", 0) == 0) return "a finite " + must.substr(2);
    return must + " (finite)";
}

// Whether a whole value fits the native integer it becomes: integers exactly,
// floats by their value.
bool fits(py::handle v, Width w) {
    const double lim = w == Width::Int32 ? 2147483648.0 : 9223372036854775808.0;
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
        const double x = ops::as_double(v);
        return x >= -lim && x < lim;
    }
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) return false;
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return w == Width::Int64 || (x >= -2147483648LL && x <= 2147483647LL);
}

// The values a caller writes for "none": None, False, 0, "" and empty
// containers; not a float such as -0.0 or 0.0, which a number rule judges.
bool plain_false(py::handle v) {
    if (v.is_none()) return true;
    if (is_bool(v)) return !ops::truth(v);
    if (PyLong_Check(v.ptr())) return !ops::truth(v);
    if (PyUnicode_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr()))
        return py::len(v) == 0;
    return false;
}

std::string quoted_list(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += i + 1 == values.size() ? " or " : ", ";
        out += "\"" + values[i] + "\"";
    }
    return out;
}

bool is_list(py::handle v, bool tuple_ok) {
    return PyList_Check(v.ptr()) || (tuple_ok && PyTuple_Check(v.ptr()));
}

}  // namespace

Path Path::key(py::handle k) const {
    if (PyUnicode_Check(k.ptr())) {
        const std::string s = k.cast<std::string>();
        if (s.find('"') == std::string::npos && s.find('\\') == std::string::npos) return key(s);
    }
    return Path(text_ + "[" + shown(k) + "]");
}

std::string shown(py::handle value, std::size_t limit) {
    std::string r = py::repr(value).cast<std::string>();
    if (limit && r.size() > limit) r = r.substr(0, limit - 3) + "...";
    return r;
}

[[noreturn]] void fail(PyObject* type, const Path& at, const std::string& must, py::handle got) {
    PyErr_SetString(type, (at.text() + " must be " + must + ", got " + shown(got)).c_str());
    throw py::error_already_set();
}

[[noreturn]] void fail_noted(PyObject* type, const std::string& text, const std::string& note) {
    PyErr_SetString(type, text.c_str());
    py::error_already_set e;
    add_note(e, note);
    throw e;
}

void add_note(const py::error_already_set& e, const std::string& note) {
    py::handle value = e.value();
    if (value && PyObject_HasAttrString(value.ptr(), "add_note")) value.attr("add_note")(note);
}

// ---------------------------------------------------------------- rules

Rule any(std::string type, std::string allowed) { return {std::move(type), std::move(allowed), nullptr}; }

Rule flag() {
    return {"flag", "`True`, `False`", [](const Path& at, py::handle v) {
                if (!(v.is_none() || is_bool(v) || is_real(v))) fail(PyExc_TypeError, at, "a flag (True or False)", v);
            }};
}

Rule text(std::string must) {
    return {"text", must, [must](const Path& at, py::handle v) {
                if (!PyUnicode_Check(v.ptr())) fail(PyExc_TypeError, at, must, v);
            }};
}

Rule choice(std::vector<std::string> values, FalseValue f, std::string only_support) {
    std::string allowed = quoted_list(values);
    if (f == OrFalse) allowed += ", or a false value";
    return {f == OrFalse ? "text or a false value" : "text", allowed,
            [values, f, only_support, allowed](const Path& at, py::handle v) {
                if (f == OrFalse && !ops::truth(v)) return;
                if (PyUnicode_Check(v.ptr())) {
                    const std::string s = v.cast<std::string>();
                    for (const std::string& x : values)
                        if (s == x) return;
                }
                if (!only_support.empty())
                    fail_noted(PyExc_ValueError, only_support, at.text() + " = " + shown(v));
                fail(PyUnicode_Check(v.ptr()) || f == OrFalse ? PyExc_ValueError : PyExc_TypeError, at,
                     "one of " + allowed, v);
            }};
}

Rule number(std::string must, Range r) {
    const std::string full = must + range_text(r);
    const std::string finite = r.infinite_ok ? full : finite_text(full);
    return {"number", finite, [full, finite, r](const Path& at, py::handle v) {
                if (!is_real(v)) fail(PyExc_TypeError, at, full, v);
                const double x = ops::as_double(v);
                if (std::isinf(x) && !r.infinite_ok) fail(PyExc_ValueError, at, finite, v);
                if (!in_range(x, r)) fail(PyExc_ValueError, at, full, v);
            }};
}

Rule whole(std::string must, Range r, Width w) {
    const std::string full = must + range_text(r);
    const std::string native = w == Width::Int32 ? " that fits a 32-bit integer" : " that fits a 64-bit integer";
    return {"whole number", full, [full, native, r, w](const Path& at, py::handle v) {
                if (!is_real(v)) fail(PyExc_TypeError, at, full, v);
                const double x = ops::as_double(v);
                if (!std::isfinite(x) || x != std::floor(x) || !in_range(x, r)) fail(PyExc_ValueError, at, full, v);
                if (!fits(v, w)) fail(PyExc_ValueError, at, full + native, v);
            }};
}

Rule list_of(Rule item, std::string must, bool tuple_ok) {
    CheckFn check = item.check;
    return {"list of " + item.type + (item.type == "number" || item.type == "whole number" ? "s" : ""), must, [check, must, tuple_ok](const Path& at, py::handle v) {
                if (!is_list(v, tuple_ok)) fail(PyExc_TypeError, at, must, v);
                if (!check) return;
                std::size_t i = 0;
                for (py::handle x : v) check(at.index(i++), x);
            }};
}

Rule pair(Rule item, std::string must, bool ordered) {
    CheckFn check = item.check;
    return {"two " + item.type + "s", must, [check, must, ordered](const Path& at, py::handle v) {
                if (!is_list(v, true)) fail(PyExc_TypeError, at, must, v);
                if (py::len(v) != 2) fail(PyExc_ValueError, at, must, v);
                if (check) {
                    check(at.index(0), v[py::int_(0)]);
                    check(at.index(1), v[py::int_(1)]);
                }
                if (ordered) {
                    const int gt = PyObject_RichCompareBool(v[py::int_(0)].ptr(), v[py::int_(1)].ptr(), Py_GT);
                    if (gt < 0) throw py::error_already_set();
                    if (gt) fail(PyExc_ValueError, at, must + " with lower <= upper", v);
                }
            }};
}

Rule strict_pair(Rule item, std::string must) {
    Rule r = pair(std::move(item), must, false);
    CheckFn check = r.check;
    r.allowed = must + " with lower < upper";
    r.check = [check, must](const Path& at, py::handle v) {
        check(at, v);
        const int ge = PyObject_RichCompareBool(v[py::int_(0)].ptr(), v[py::int_(1)].ptr(), Py_GE);
        if (ge < 0) throw py::error_already_set();
        if (ge) fail(PyExc_ValueError, at, must + " with lower < upper", v);
    };
    return r;
}

Rule or_false(Rule r) {
    CheckFn check = r.check;
    return {r.type + " or a false value", r.allowed + ", or a false value", [check](const Path& at, py::handle v) {
                if (check && !plain_false(v)) check(at, v);
            }};
}

Rule mapping(const Dict& d) {
    const Dict* p = &d;
    return {"dictionary", "see below", [p](const Path& at, py::handle v) { p->read(v, at); }};
}

Rule custom(std::string type, std::string allowed, CheckFn check) {
    return {std::move(type), std::move(allowed), std::move(check)};
}

// ---------------------------------------------------------------- dictionaries

Dict::Dict(std::string id_, std::string reader_, std::vector<Key> keys_, std::vector<Relation> relations_)
    : id(std::move(id_)), reader(std::move(reader_)), keys(std::move(keys_)), relations(std::move(relations_)) {
    registry().push_back(this);
}

bool is_mapping(py::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    static PyObject* abc_mapping =
        py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    const int m = PyObject_IsInstance(v.ptr(), abc_mapping);
    if (m < 0) throw py::error_already_set();
    return m == 1;
}

Values Dict::read(py::handle d) const { return read(d, Path(id)); }

Values Dict::read_for_run(py::handle d) const {
    const Path at(id);
    Values values = read(d, at);
    for (const Relation& r : relations)
        if (r.run_only) r.check(at, values);
    return values;
}

Values Dict::read(py::handle d, const Path& at) const {
    if (!is_mapping(d)) fail(PyExc_TypeError, at, "a dictionary", d);
    std::vector<py::object> v;
    v.reserve(keys.size());
    for (const Key& k : keys) {
        PyObject* got = PyObject_GetItem(d.ptr(), py::str(k.name).ptr());
        if (!got) {
            py::error_already_set e;
            if (e.matches(PyExc_KeyError))
                add_note(e, at.text() + " has no key \"" + k.name +
                                "\": every key is required (docs/parameters.md lists them)");
            throw e;
        }
        v.push_back(py::reinterpret_steal<py::object>(got));
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].rule.check) keys[i].rule.check(at.key(keys[i].name), v[i]);
    Values values(this, std::move(v), py::reinterpret_borrow<py::object>(d));
    for (const Relation& r : relations)
        if (!r.run_only) r.check(at, values);
    return values;
}

py::handle Values::operator[](const std::string& key) const {
    for (std::size_t i = 0; i < d_->keys.size(); ++i)
        if (d_->keys[i].name == key) return v_[i];
    throw std::logic_error("no key " + key + " in the schema " + d_->id);
}

const std::vector<const Dict*>& all() { return registry(); }

const Dict* find(const std::string& id) {
    for (const Dict* d : registry())
        if (d->id == id) return d;
    return nullptr;
}

py::object describe(const pv::Args<0>&) {
    py::list out;
    for (const Dict* d : registry()) {
        py::list keys;
        for (const Key& k : d->keys) {
            if (k.doc.hidden) continue;
            py::dict e;
            e["key"] = k.name;
            e["type"] = k.doc.type.empty() ? k.rule.type : k.doc.type;
            e["meaning"] = k.doc.meaning;
            e["allowed"] = k.doc.allowed.empty() ? k.rule.allowed : k.doc.allowed;
            e["example"] = k.doc.example;
            keys.append(e);
        }
        py::list relations;
        for (const Relation& r : d->relations)
            relations.append(py::str(r.run_only ? "in a dataset run (`parallel.prepare_full_features_df`): " + r.text
                                                : r.text));
        py::dict e;
        e["id"] = d->id;
        e["reader"] = d->reader;
        e["keys"] = keys;
        e["relations"] = relations;
        out.append(e);
    }
    return out;
}
PV_PRIVATE("_parameter_schemas()", describe);

}  // namespace pv::schema
