// The schema mechanism: rules, reading a dictionary in key order, the errors
// that name the place and the value, and the registry of every schema.
#include "py/schema.hpp"

#include "py/ops.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace pv::schema {

namespace {

std::vector<const Dict*>& registry() {
    static std::vector<const Dict*> r;
    return r;
}

using pv::whole_numbers::is_bool;
using pv::whole_numbers::real;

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

// in_range for a whole value; an int past a double's range is compared exactly.
bool whole_in_range(py::handle v, const Range& r) {
    if (!PyLong_Check(v.ptr())) return in_range(ops::as_double(v), r);
    auto cmp = [&](double bound, int op) {
        const int x = PyObject_RichCompareBool(v.ptr(), py::float_(bound).ptr(), op);
        if (x < 0) throw py::error_already_set();
        return x == 1;
    };
    if (std::isfinite(r.lo) && cmp(r.lo, r.lo_open ? Py_LE : Py_LT)) return false;
    if (std::isfinite(r.hi) && cmp(r.hi, r.hi_open ? Py_GE : Py_GT)) return false;
    return true;
}

// "a finite number of seconds >= 0": what an infinity is refused as.
std::string finite_text(const std::string& must) {
    if (must.rfind("a ", 0) == 0) return "a finite " + must.substr(2);
    return must + " (finite)";
}

// Whether NumPy holds an int in a native type (int64 or uint64): a larger one
// becomes an object array that its arithmetic refuses.
bool numpy_holds(py::handle v) {
    if (!PyLong_Check(v.ptr())) return true;
    if (pv::whole_numbers::fits(v, Width::Int64)) return true;
    const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        pv::errors::clear_ordinary();
        return false;
    }
    return true;
}

// A rule over items that takes them: the container itself when no item
// changed, else a new one of the same kind (list or tuple).
py::object rebuilt(py::handle v, const std::vector<py::object>& items) {
    bool same = true;
    std::size_t i = 0;
    for (py::handle x : v) same = same && x.is(items[i++]);
    if (same) return py::reinterpret_borrow<py::object>(v);
    py::list out;
    for (const py::object& x : items) out.append(x);
    if (PyTuple_Check(v.ptr())) return py::tuple(out);
    return std::move(out);
}

// A value that tests false, as the caller's own truth test takes it; a value
// without a truth of its own, or whose truth test fails, is no false value (its
// rule then checks it).
bool tests_false(py::handle v) {
    if (ops::without_truth(v)) return false;
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) pv::errors::clear_ordinary();
    return r == 0;
}

// How deep containers (lists, tuples, sets, dictionaries with their keys) nest
// in `v`, counted up to `cap`: a value that holds itself is as deep as `cap`.
// Each container is measured once (`seen`: its depth, or -1 while it is being
// measured), so a shared one costs nothing more and the walk stays linear.
int nesting(PyObject* v, int cap, std::unordered_map<PyObject*, int>& seen) {
    const bool sequence = PyList_Check(v) || PyTuple_Check(v);
    if (!sequence && !PyDict_Check(v) && !PyAnySet_Check(v)) return 0;
    if (cap <= 1) return 1;
    if (const auto it = seen.find(v); it != seen.end()) return it->second < 0 ? cap : it->second;
    seen[v] = -1;
    int inner = 0;
    auto visit = [&](PyObject* x) { inner = std::max(inner, nesting(x, cap - 1, seen)); };
    if (sequence) {
        // items by place: the size may not change while nothing but this walk runs
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < n && inner + 1 < cap; ++i) visit(items[i]);
    } else if (PyDict_Check(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (inner + 1 < cap && PyDict_Next(v, &pos, &key, &value)) {
            visit(key);
            visit(value);
        }
    } else {
        // the set's own iterator, never a subclass's __iter__: no Python runs
        // in the walk, which holds the items of the containers above by place
        py::object items = ops::steal(PySet_Type.tp_iter(v));
        while (inner + 1 < cap) {
            PyObject* x = PyIter_Next(items.ptr());
            if (!x) break;
            visit(x);
            Py_DECREF(x);  // the set holds it
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    const int depth = std::min(cap, inner + 1);
    seen[v] = depth;
    return depth;
}

// Refuses the value at `at` (a value of the dictionary at `root`) that nests
// past the bound, naming the key as deep as dictionaries lead to the nesting
// (model_params_dict["training_sub_params"]["interaction_constraints"]).
[[noreturn]] void refuse_nesting(const Path& root, Path at, py::handle value) {
    std::vector<PyObject*> passed;  // a dictionary that holds itself is followed once
    int left = kMaxNesting;         // the levels the value may still nest
    py::object held;                // the value followed into, once it is not the caller's
    while (PyDict_Check(value.ptr()) && std::find(passed.begin(), passed.end(), value.ptr()) == passed.end()) {
        passed.push_back(value.ptr());
        std::unordered_map<PyObject*, int> seen;
        Py_ssize_t pos = 0;
        PyObject *k, *v, *deepest_key = nullptr, *deepest = nullptr;
        int most = -1;
        while (PyDict_Next(value.ptr(), &pos, &k, &v)) {
            const int n = nesting(v, left + 1, seen);
            if (n > most) most = n, deepest_key = k, deepest = v;
        }
        // the dictionary's own keys (or it alone) make the depth: it is the one named
        if (most < left) break;
        // held: naming the key may run Python, which may change the dictionary
        const py::object key = py::reinterpret_borrow<py::object>(deepest_key);
        held = py::reinterpret_borrow<py::object>(deepest);
        at = at.key(key);
        value = held;
        --left;
    }
    PyErr_SetString(PyExc_ValueError,
                    (at.text() + " nests lists, tuples, sets or dictionaries more than " +
                     std::to_string(kMaxNesting) + " deep in all (counted from " + root.text() +
                     "), or holds itself, which no parameter does; got a value of type " + Py_TYPE(value.ptr())->tp_name)
                        .c_str());
    throw py::error_already_set();
}

// Every value of the dictionary `d` found at `at` within the nesting bound.
void check_nesting(py::handle d, const Path& at) {
    std::unordered_map<PyObject*, int> seen;
    for (const auto& [key, value] : ops::mapping_items(d, at.text()))
        if (nesting(value.ptr(), kMaxNesting + 1, seen) > kMaxNesting) refuse_nesting(at, at.key(key), value);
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
    std::string s;
    if (PyUnicode_Check(k.ptr()) && ops::utf8_form(k, s) && s.find('"') == std::string::npos &&
        s.find('\\') == std::string::npos)
        return key(s);
    return Path(text_ + "[" + shown(k) + "]");
}

std::string shown(py::handle value, std::size_t limit) {
    std::string r = ops::str_text(py::repr(value));
    return limit ? ops::cut_text(std::move(r), limit) : r;
}

[[noreturn]] void fail(PyObject* type, const Path& at, const std::string& must, py::handle got,
                       const std::string& hint) {
    const std::string text = at.text() + " must be " + must + ", got " + shown(got);
    PyErr_SetString(type, (hint.empty() ? text : text + " (" + hint + ")").c_str());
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
    if (value && pv::errors::has_attr(value, "add_note")) value.attr("add_note")(note);
}

py::object Rule::taken(const Path& at, py::handle v) const {
    if (check) check(at, v);
    return take ? take(at, v) : py::reinterpret_borrow<py::object>(v);
}

bool is_false(const Path& at, py::handle v, const std::string& must) {
    if (ops::without_truth(v)) fail(PyExc_TypeError, at, must, v);
    return !ops::truth(v);
}

// ---------------------------------------------------------------- rules

Rule any(std::string type, std::string allowed) { return {std::move(type), std::move(allowed), nullptr}; }

Rule flag() {
    return {"flag", "`True`, `False`", [](const Path& at, py::handle v) {
                if (PyObject* type = ops::flag_refusal(v)) fail(type, at, ops::kFlagMust, v);
                if (!(v.is_none() || is_bool(v) || real(v))) fail(PyExc_TypeError, at, ops::kFlagMust, v);
            }};
}

void check_encoding(const Path& at, py::handle text, Encoding e, const std::string& instead) {
    std::string form;
    if (e == Encoding::Utf8 ? ops::utf8_form(text, form) : ops::fs_form(text, form)) return;
    if (e == Encoding::Utf8) ops::refuse_no_utf8(at.text(), text, instead);
    ops::fs_name(text, at.text());  // raises, naming the key
}

Rule text(std::string must, Encoding e, std::string instead) {
    return {"text", must, [must, e, instead](const Path& at, py::handle v) {
                if (!PyUnicode_Check(v.ptr())) fail(PyExc_TypeError, at, must, v);
                check_encoding(at, v, e, instead);
            }};
}

Rule path(std::string must) {
    CheckFn check = [must](const Path& at, py::handle v) {
        if (PyUnicode_Check(v.ptr())) return check_encoding(at, v, Encoding::FileName);
        if (!ops::is_path_like(v)) fail(PyExc_TypeError, at, must, v);
        py::object text = ops::fspath_text(v);
        if (!PyUnicode_Check(text.ptr())) fail(PyExc_TypeError, at, must, v);
        check_encoding(at, text, Encoding::FileName);
    };
    TakeFn take = [](const Path&, py::handle v) { return ops::fspath_text(v); };
    return {"path", "a text or an os.PathLike (`pathlib.Path`)", check, take};
}

Rule choice(std::vector<std::string> values, FalseValue f, std::string only_support) {
    std::string allowed = quoted_list(values);
    if (f == OrFalse) allowed += ", or a false value";
    return {f == OrFalse ? "text or a false value" : "text", allowed,
            [values, f, only_support, allowed](const Path& at, py::handle v) {
                if (f == OrFalse && is_false(at, v, "one of " + allowed)) return;
                std::string s;
                // no allowed value holds what a text without a UTF-8 form holds
                const bool no_utf8 = PyUnicode_Check(v.ptr()) && !ops::utf8_form(v, s);
                if (PyUnicode_Check(v.ptr()) && !no_utf8)
                    for (const std::string& x : values)
                        if (s == x) return;
                if (!only_support.empty())
                    fail_noted(PyExc_ValueError, only_support,
                               at.text() + " = " + shown(v) +
                                   (no_utf8 ? ", which holds a character that has no UTF-8 form (a lone surrogate, "
                                              "as Python decodes bytes that are not UTF-8)"
                                            : ""));
                if (no_utf8) ops::refuse_no_utf8(at.text(), v, "use one of " + allowed);
                fail(PyUnicode_Check(v.ptr()) || f == OrFalse ? PyExc_ValueError : PyExc_TypeError, at,
                     "one of " + allowed, v);
            }};
}

Rule number(std::string must, Range r) {
    const std::string full = must + range_text(r);
    const std::string finite = r.infinite_ok ? full : finite_text(full);
    return {"number", finite, [full, finite, r](const Path& at, py::handle v) {
                if (!real(v)) fail(PyExc_TypeError, at, full, v);
                if (!numpy_holds(v))
                    fail(PyExc_ValueError, at, full + " that fits a 64-bit integer (a float for a larger one)", v);
                const double x = ops::as_double(v);
                if (std::isinf(x) && !r.infinite_ok) fail(PyExc_ValueError, at, finite, v);
                if (!in_range(x, r)) fail(PyExc_ValueError, at, full, v);
            }};
}

Rule quantile(std::string must, Range r) {
    Rule base = number(must, r);
    const std::string full = must + range_text(r);
    CheckFn check = base.check;
    base.check = [check, full, r](const Path& at, py::handle v) {
        // a level written as a percent: 80 for 0.8 (not 1.5, more likely a slip than 1.5 %)
        if (real(v) && numpy_holds(v)) {
            const double x = ops::as_double(v);
            if (std::isfinite(x) && x >= 2 && x > r.hi && x <= 100 * r.hi && in_range(x / 100, r))
                fail(PyExc_ValueError, at, full, v,
                     "a percent? write " + py::repr(py::float_(x / 100)).cast<std::string>());
        }
        check(at, v);
    };
    return base;
}

Rule whole(std::string must, Range r, Width w) {
    const std::string full = must + range_text(r);
    const std::string native = w == Width::Int32 ? " that fits a 32-bit integer" : " that fits a 64-bit integer";
    CheckFn check = [full, native, r, w](const Path& at, py::handle v) {
        const pv::whole_numbers::Checked c = pv::whole_numbers::checked(v, w);
        if (c.fault == pv::whole_numbers::Fault::NotNumber) fail(PyExc_TypeError, at, full, v);
        if (c.fault == pv::whole_numbers::Fault::NotWhole) fail(PyExc_ValueError, at, full, v);
        // the range before the width: -1 is named as below the range
        const bool whole = c.fault == pv::whole_numbers::Fault::None;
        if (!whole_in_range(whole ? c.value : py::reinterpret_borrow<py::object>(v), r))
            fail(PyExc_ValueError, at, full, v);
        if (c.fault == pv::whole_numbers::Fault::TooLarge) fail(PyExc_ValueError, at, full + native, v);
    };
    // an int stays the caller's own object
    TakeFn take = [](const Path&, py::handle v) -> py::object {
        return PyLong_CheckExact(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : pv::whole_numbers::python_int(v);
    };
    return {"whole number", full, check, take};
}

Rule list_of(Rule item, std::string must, bool tuple_ok) {
    CheckFn check = item.check;
    Rule r{"list of " + item.type + (item.type == "number" || item.type == "whole number" ? "s" : ""), must,
           [check, must, tuple_ok](const Path& at, py::handle v) {
               if (!is_list(v, tuple_ok)) fail(PyExc_TypeError, at, must, v);
               if (!check) return;
               std::size_t i = 0;
               for (py::handle x : v) check(at.index(i++), x);
           }};
    if (item.take)
        r.take = [item](const Path& at, py::handle v) -> py::object {
            std::vector<py::object> items;
            for (py::handle x : v) items.push_back(item.take(at.index(items.size()), x));
            return rebuilt(v, items);
        };
    return r;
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
    Rule out{r.type + " or a false value", r.allowed + ", or a false value", [check](const Path& at, py::handle v) {
                 if (check && !tests_false(v)) check(at, v);
             }};
    if (r.take)
        out.take = [take = r.take](const Path& at, py::handle v) -> py::object {
            return tests_false(v) ? py::reinterpret_borrow<py::object>(v) : take(at, v);
        };
    return out;
}

Rule mapping(const Dict& d) {
    const Dict* p = &d;
    Rule r{"dictionary", "see below", [p](const Path& at, py::handle v) { p->read(v, at); }};
    // a nested value bound in place of the caller's (a whole "count") makes a copy of the dictionary; the
    // dictionary is read again for it (its check passed: the reading is the same)
    r.take = [p](const Path& at, py::handle v) -> py::object {
        const Values values = p->read(v, at);
        if (!values.changed()) return py::reinterpret_borrow<py::object>(v);
        py::dict copy = ops::copy_dict(v);
        for (std::size_t i = 0; i < p->keys.size(); ++i) copy[py::str(p->keys[i].name)] = values.at(i);
        return std::move(copy);
    };
    return r;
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

namespace {

// The note on a missing key when the dictionary holds keys of no schema (a
// key misspelt is both): each such key, with the missing key closest to it.
std::string unknown_key_note(const Dict& schema, py::handle d, const Path& at) {
    py::list missing, unknown;
    py::object keys = ops::steal(PyMapping_Keys(d.ptr()));
    for (const Key& k : schema.keys)
        if (!ops::contains(keys, py::str(k.name))) missing.append(py::str(k.name));
    for (py::handle k : keys) {
        bool known = false;
        std::string name;
        if (PyUnicode_Check(k.ptr()) && ops::utf8_form(k, name))
            for (const Key& s : schema.keys) known = known || s.name == name;
        for (const Relation& r : schema.relations) known = known || (r.takes_key && r.takes_key(k));
        if (!known) unknown.append(k);
    }
    std::string note;
    py::object close = py::module_::import("difflib").attr("get_close_matches");
    for (py::handle k : unknown) {
        note += note.empty() ? "" : "; ";
        note += shown(k) + " is not a key of " + at.text();
        py::list near = close(PyUnicode_Check(k.ptr()) ? py::str(k) : py::repr(k), missing, 1, 0.6);
        if (py::len(near)) note += ": did you mean " + shown(near[0]) + "?";
    }
    return note;
}

}  // namespace

Values Dict::read_for_run(py::handle d) const {
    const Path at(id);
    Values values = read(d, at);
    for (const Relation& r : relations)
        if (r.run_only) r.check(at, values);
    return values;
}

Values Dict::read(py::handle d, const Path& at) const {
    if (!is_mapping(d)) fail(PyExc_TypeError, at, "a dictionary", d);
    check_nesting(d, at);
    std::vector<py::object> v;
    v.reserve(keys.size());
    for (const Key& k : keys) {
        PyObject* got = PyObject_GetItem(d.ptr(), py::str(k.name).ptr());
        if (!got) {
            py::error_already_set e;
            if (e.matches(PyExc_KeyError)) {
                add_note(e, at.text() + " has no key \"" + k.name +
                                "\": every key is required (docs/parameters.md lists them)");
                const std::string misspelt = unknown_key_note(*this, d, at);
                if (!misspelt.empty()) add_note(e, misspelt);
            }
            throw e;
        }
        v.push_back(py::reinterpret_steal<py::object>(got));
    }
    Values values(this, std::move(v), py::reinterpret_borrow<py::object>(d));
    for (std::size_t i = 0; i < keys.size(); ++i) values.take(at, keys[i].name, keys[i].rule);
    for (const Relation& r : relations)
        if (!r.run_only) r.check(at, values);
    return values;
}

void Values::take(const Path& at, const std::string& key, const Rule& r) {
    for (std::size_t i = 0; i < d_->keys.size(); ++i) {
        if (d_->keys[i].name != key) continue;
        py::object got = r.taken(at.key(key), v_[i]);
        if (!got.is(v_[i])) {
            v_[i] = std::move(got);
            changed_ = true;
        }
        return;
    }
    throw std::logic_error("no key " + key + " in the schema " + d_->id);
}

bool Values::changed() const { return changed_; }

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
