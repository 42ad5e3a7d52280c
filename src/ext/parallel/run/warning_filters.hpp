// The caller's warning filters as they travel to a date, and a warning
// weighed by them as the interpreter's warnings machinery weighs it: the
// action, the patterns of text and module, the category and the line. The
// recording of a run's dates (warnings.cpp) is their one user.
#pragma once

#include "py/errors.hpp"
#include "py/ops.hpp"

#include <string>
#include <utility>
#include <vector>

namespace pv::parallel::warning_filters {

// What a filter does with a warning, as the machinery reads its action.
enum class Action : char { error, ignore, always, fallback, module, once, unknown };

inline Action action_named(py::handle action) {
    if (!PyUnicode_Check(action.ptr())) return Action::unknown;
    const char* text = PyUnicode_AsUTF8(action.ptr());
    if (!text) {
        pv::errors::clear_ordinary();
        return Action::unknown;
    }
    const std::string a(text);
    if (a == "error") return Action::error;
    if (a == "ignore") return Action::ignore;
    if (a == "always") return Action::always;
    if (a == "default") return Action::fallback;
    if (a == "module") return Action::module;
    if (a == "once") return Action::once;
    return Action::unknown;
}

// Whether a part of a filter matches: yes, no, or not known here.
enum class Tri : char { no, yes, maybe };

// One filter of the caller's, as a date weighs a warning by it.
struct Filter {
    Action action = Action::unknown;
    bool message_known = false, module_known = false;
    py::object message, module;        // None: any; a str: that text; else a pattern whose match() decides
    py::object category;               // the class, where this process holds it
    py::object cat_module, cat_name;   // else its module and qualified name
    long lineno = 0;
};

// A filter's message or module pattern as it travels: None, ("text", str),
// ("re", pattern, flags) or ("unknown",).
inline py::object pattern_form(py::handle pattern) {
    if (pattern.is_none()) return py::none();
    if (PyUnicode_CheckExact(pattern.ptr())) return py::make_tuple("text", pattern);
    static PyObject* pattern_type = nullptr;  // re.Pattern; never released
    if (!pattern_type) pattern_type = py::object(py::module_::import("re").attr("Pattern")).release().ptr();
    const int is = PyObject_IsInstance(pattern.ptr(), pattern_type);
    if (is < 0) pv::errors::clear_ordinary();
    if (is == 1) {
        py::object text = pv::errors::attr_or_none(pattern, "pattern");
        py::object flags = pv::errors::attr_or_none(pattern, "flags");
        if (PyUnicode_Check(text.ptr()) && PyLong_Check(flags.ptr())) return py::make_tuple("re", text, flags);
    }
    return py::make_tuple("unknown");
}

// The pattern a travelled form stands for (`known` false: none known).
inline py::object pattern_of(py::handle form, bool& known) {
    known = true;
    if (form.is_none()) return py::none();
    known = false;
    if (!PyTuple_Check(form.ptr()) || PyTuple_GET_SIZE(form.ptr()) < 2) return py::object();
    const std::string kind = pv::ops::str_text(PyTuple_GET_ITEM(form.ptr(), 0));
    py::handle text = PyTuple_GET_ITEM(form.ptr(), 1);
    if (kind == "text" && PyUnicode_CheckExact(text.ptr())) {
        known = true;
        return py::reinterpret_borrow<py::object>(text);
    }
    if (kind == "re" && PyTuple_GET_SIZE(form.ptr()) == 3) {
        try {
            py::object compiled = py::module_::import("re").attr("compile")(text, py::handle(PyTuple_GET_ITEM(form.ptr(), 2)));
            known = true;
            return compiled;
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        }
    }
    return py::object();
}

// Whether `pattern` (None, an exact text or a pattern) matches `value`, as the
// machinery asks it.
inline Tri pattern_matches(const py::object& pattern, bool known, py::handle value) {
    if (!known) return Tri::maybe;
    if (pattern.is_none()) return Tri::yes;
    if (PyUnicode_CheckExact(pattern.ptr())) {
        if (!PyUnicode_Check(value.ptr())) return Tri::maybe;
        return PyUnicode_Compare(pattern.ptr(), value.ptr()) == 0 ? Tri::yes : Tri::no;
    }
    PyObject* found = PyObject_CallMethodOneArg(pattern.ptr(), pv::name("match").ptr(), value.ptr());
    if (!found) {
        pv::errors::clear_ordinary();
        return Tri::maybe;
    }
    const int truth = PyObject_IsTrue(found);
    Py_DECREF(found);
    if (truth < 0) {
        pv::errors::clear_ordinary();
        return Tri::maybe;
    }
    return truth ? Tri::yes : Tri::no;
}

// The class named (module, qualified name) in this process, if a module it
// has already imported holds a warning category by that name (nothing is
// imported for it), else None.
inline py::object category_named(py::handle module, py::handle qualname) {
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) return py::none();
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    PyObject* found = modules && PyDict_Check(modules) ? PyDict_GetItemWithError(modules, module.ptr()) : nullptr;
    if (!found) {
        pv::errors::clear_ordinary();
        return py::none();
    }
    py::object at = py::reinterpret_borrow<py::object>(found);
    for (py::handle part : py::reinterpret_steal<py::list>(PyUnicode_Split(qualname.ptr(), py::str(".").ptr(), -1))) {
        at = pv::errors::attr_or_none(at, pv::ops::str_text(part).c_str());
        if (at.is_none()) return at;
    }
    const int warning = PyType_Check(at.ptr()) ? PyObject_IsSubclass(at.ptr(), PyExc_Warning) : 0;
    if (warning < 0) pv::errors::clear_ordinary();
    return warning == 1 ? at : py::object(py::none());
}

// A class's module and qualified name, or (None, None).
inline std::pair<py::object, py::object> names_of(py::handle cls) {
    py::object module = pv::errors::attr_or_none(cls, "__module__");
    py::object name = pv::errors::attr_or_none(cls, "__qualname__");
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) return {py::none(), py::none()};
    return {module, name};
}

// The date's weighing of a warning by the caller's filters.
struct Filters {
    bool known = false;  // whether the caller's filters came with the date
    std::vector<Filter> list;
    Action otherwise = Action::unknown;  // warnings.defaultaction
    // per category met, whether each filter's category takes it (a few categories a date)
    std::vector<std::pair<py::object, std::vector<Tri>>> categories;

    explicit Filters(py::handle form) {
        if (!PyTuple_Check(form.ptr()) || PyTuple_GET_SIZE(form.ptr()) != 2) return;
        py::handle filters = PyTuple_GET_ITEM(form.ptr(), 1);
        if (!PyTuple_Check(filters.ptr())) return;
        otherwise = action_named(PyTuple_GET_ITEM(form.ptr(), 0));
        for (py::handle item : filters) {
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 5) return;
            Filter f;
            f.action = action_named(PyTuple_GET_ITEM(item.ptr(), 0));
            f.message = pattern_of(PyTuple_GET_ITEM(item.ptr(), 1), f.message_known);
            py::handle category = PyTuple_GET_ITEM(item.ptr(), 2);
            if (PyTuple_Check(category.ptr()) && PyTuple_GET_SIZE(category.ptr()) == 2) {
                f.cat_module = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(category.ptr(), 0));
                f.cat_name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(category.ptr(), 1));
                py::object cls = category_named(f.cat_module, f.cat_name);
                if (!cls.is_none()) f.category = cls;
            }
            f.module = pattern_of(PyTuple_GET_ITEM(item.ptr(), 3), f.module_known);
            py::handle lineno = PyTuple_GET_ITEM(item.ptr(), 4);
            f.lineno = PyLong_Check(lineno.ptr()) ? PyLong_AsLong(lineno.ptr()) : -1;
            if (f.lineno == -1 && PyErr_Occurred()) pv::errors::clear_ordinary();
            list.push_back(std::move(f));
        }
        known = true;
    }

    // Whether each filter's category takes warnings of `category` (the
    // position of the answers in `categories`, which only grows): as the
    // machinery asks (issubclass) where this process holds the filter's
    // class, else by the names of the category and its bases. A subclass
    // check may run code that warns, and so weighs another warning here.
    std::size_t takes(py::handle category) {
        for (std::size_t i = 0; i < categories.size(); ++i)
            if (categories[i].first.ptr() == category.ptr()) return i;
        std::vector<std::pair<py::object, py::object>> bases;
        py::object mro = pv::errors::attr_or_none(category, "__mro__");
        if (PyTuple_Check(mro.ptr()))
            for (py::handle base : mro) bases.push_back(names_of(base));
        std::vector<Tri> answers;
        for (const Filter& f : list) {
            Tri t = Tri::maybe;
            if (f.category) {
                const int sub = PyObject_IsSubclass(category.ptr(), f.category.ptr());
                if (sub < 0) pv::errors::clear_ordinary();
                t = sub < 0 ? Tri::maybe : sub ? Tri::yes : Tri::no;
            } else if (f.cat_module && PyUnicode_Check(f.cat_module.ptr()) && !bases.empty()) {
                t = Tri::no;
                for (const auto& [m, n] : bases)
                    if (!m.is_none() && pv::ops::equals(m, f.cat_module) && pv::ops::equals(n, f.cat_name)) t = Tri::yes;
            }
            answers.push_back(t);
        }
        categories.emplace_back(py::reinterpret_borrow<py::object>(category), std::move(answers));
        return categories.size() - 1;
    }

    // The action the caller's filters take on a warning (`lineno` < 0: its
    // line not known yet): the first filter that matches it decides, the
    // default action where none does; unknown where a filter before the one
    // that decides may match or not.
    Action weigh(py::handle text, py::handle category, py::handle module, long lineno) {
        if (!known) return Action::unknown;
        const std::size_t taken = takes(category);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Filter& f = list[i];
            const Tri all = categories[taken].second[i];
            if (all == Tri::no) continue;
            const Tri line = f.lineno == 0 ? Tri::yes : lineno < 0 || f.lineno < 0 ? Tri::maybe
                                                      : f.lineno == lineno          ? Tri::yes
                                                                                    : Tri::no;
            if (line == Tri::no) continue;
            const Tri mod = pattern_matches(f.module, f.module_known, module);
            if (mod == Tri::no) continue;
            const Tri msg = pattern_matches(f.message, f.message_known, text);
            if (msg == Tri::no) continue;
            if (all == Tri::yes && line == Tri::yes && mod == Tri::yes && msg == Tri::yes) return f.action;
            return Action::unknown;
        }
        return otherwise;
    }
};

}  // namespace pv::parallel::warning_filters
