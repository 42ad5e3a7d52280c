// The warnings of a run's dates, recorded where a date runs and issued in the
// calling process: see warnings.hpp.
//
// A date in a pool thread shares the process's warnings machinery with the
// caller's threads, and catch_warnings, which swaps that machinery's module
// state for the whole process, cannot tell threads apart. So the recording is
// one hook for the process, placed while any date records and removed after,
// which itself asks which thread it runs on: a filter placed first whose
// message pattern matches only on a recording thread, with the action
// "always" (so that thread's warnings pass every later filter and the "once
// per place" registry, which "always" never writes), and the function the
// machinery shows a warning through (`warnings._showwarnmsg`), which hands a
// recording thread's warning to its record and every other one on to the
// function it replaced. Both step aside while the date's own code takes its
// warnings (its catch_warnings(record=True), a showwarning of its own). The
// same hook serves a worker process's task, where only the worker's filters
// and registries differ.
#include "parallel/run/warnings.hpp"

#include "py/errors.hpp"
#include "py/ops.hpp"

#include <string>

namespace pv::parallel {

namespace {

thread_local PyObject* t_records = nullptr;  // the list this thread records into, if it records
thread_local bool t_in_process = false;      // whether its records keep the warnings themselves
// the functions the machinery shows a warning through as the thread's record began
thread_local PyObject* t_showwarning = nullptr;
thread_local PyObject* t_show_impl = nullptr;

// Whether the machinery would show a warning of this thread as it did when
// its record began: a catch_warnings(record=True) of the date's own code (it
// replaces _showwarnmsg_impl) or a showwarning it set takes its warnings
// itself, as in a one-job run.
bool shown_as_at_start() {
    py::module_ warnings = py::module_::import("warnings");
    PyObject* dict = PyModule_GetDict(warnings.ptr());  // borrowed
    return PyDict_GetItemString(dict, "showwarning") == t_showwarning &&
           PyDict_GetItemString(dict, "_showwarnmsg_impl") == t_show_impl;
}

int g_recording = 0;  // how many records live in this process (under the GIL)

// Never destroyed: nothing is released after the interpreter has gone.
PyObject* g_filter = nullptr;  // ("always", <recording thread>, Warning, None, 0)
PyObject* g_show = nullptr;    // the hook on warnings._showwarnmsg
PyObject* g_next = nullptr;    // the function it hands other threads' warnings to

// The module whose code issued a warning at (filename, lineno): the globals'
// "__name__" of the nearest frame of this thread at that place, as the
// machinery took the module from it; None when no frame is (a warning given
// its place explicitly), where the machinery takes the file's name.
py::object module_at(py::handle filename, py::handle lineno) {
    if (!PyLong_Check(lineno.ptr())) return py::none();
    const long line = PyLong_AsLong(lineno.ptr());
    if (line == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::none();
    }
    PyFrameObject* frame = PyEval_GetFrame();
    py::object held = frame ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame)) : py::object();
    while (held) {
        auto* f = reinterpret_cast<PyFrameObject*>(held.ptr());
        py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        const int same = PyFrame_GetLineNumber(f) == line
                             ? PyObject_RichCompareBool(code.attr("co_filename").ptr(), filename.ptr(), Py_EQ)
                             : 0;
        if (same < 0) PyErr_Clear();
        if (same == 1) {
            py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(f));
            PyObject* name = PyDict_Check(globals.ptr()) ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr;
            return name && PyUnicode_Check(name) ? py::reinterpret_borrow<py::object>(name) : py::object(py::none());
        }
        PyFrameObject* back = PyFrame_GetBack(f);
        held = back ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back)) : py::object();
    }
    return py::none();
}

// A shown warning (the machinery's WarningMessage) as a record: its text, its
// category and the category's bases that are warnings, each by module and
// qualified name (a class travels to another process only by name, and the
// caller may not hold a class a worker made), and its place.
py::tuple record_of(py::handle shown, bool in_process) {
    py::object message = shown.attr("message");
    py::object category = shown.attr("category");
    py::object filename = shown.attr("filename");
    py::object lineno = shown.attr("lineno");
    PyObject* s = PyObject_Str(message.ptr());
    if (!s) pv::errors::clear_ordinary();
    py::object text = s ? py::reinterpret_steal<py::object>(s) : py::object(py::str("<a warning whose text could not be read>"));
    py::list classes;
    py::object mro = pv::errors::attr_or_none(category, "__mro__");
    if (PyTuple_Check(mro.ptr()))
        for (py::handle cls : mro) {
            const int is_warning = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), PyExc_Warning) : 0;
            if (is_warning < 0) pv::errors::clear_ordinary();
            if (is_warning != 1) continue;
            py::object module = pv::errors::attr_or_none(cls, "__module__");
            py::object name = pv::errors::attr_or_none(cls, "__qualname__");
            if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr())) classes.append(py::make_tuple(module, name));
        }
    if (classes.empty()) classes.append(py::make_tuple("builtins", "UserWarning"));
    return py::make_tuple(text, py::tuple(classes), PyUnicode_Check(filename.ptr()) ? filename : py::str("sys"),
                          PyLong_Check(lineno.ptr()) ? lineno : py::int_(0), module_at(filename, lineno),
                          in_process ? message : py::object(py::none()));
}

py::object recording_filter() {
    if (!g_filter) {
        py::object builtins = py::module_::import("builtins");
        py::dict body;
        // the machinery calls a filter's message pattern's match() with the warning's text
        body["match"] = builtins.attr("staticmethod")(
            py::cpp_function([](py::handle) { return t_records != nullptr && shown_as_at_start(); },
                             py::name("match")));
        body["__repr__"] = builtins.attr("staticmethod")(py::cpp_function(
            []() { return py::str("<the warnings of a dataset run's date, recorded for its caller>"); },
            py::name("__repr__")));
        body["__slots__"] = py::tuple();
        body["__module__"] = "parvane._ext.parallel";
        py::object type = builtins.attr("type")("RecordingThread", py::make_tuple(builtins.attr("object")), body);
        g_filter = py::make_tuple("always", type(), py::handle(PyExc_Warning), py::none(), 0).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(g_filter);
}

py::object show_hook() {
    if (!g_show)
        g_show = py::cpp_function(
                     [](py::handle shown) -> py::object {
                         if (t_records && shown_as_at_start()) {
                             if (PyList_Append(t_records, record_of(shown, t_in_process).ptr()) < 0)
                                 throw py::error_already_set();
                             return py::none();
                         }
                         return pv::call(py::handle(g_next), shown);
                     },
                     py::name("_showwarnmsg"))
                     .release()
                     .ptr();
    return py::reinterpret_borrow<py::object>(g_show);
}

// Removes every entry of the filters that is the recording filter itself.
void remove_filter(py::handle filters) {
    for (Py_ssize_t i = PyList_GET_SIZE(filters.ptr()); i-- > 0;)
        if (PyList_GET_ITEM(filters.ptr(), i) == g_filter && PyList_SetSlice(filters.ptr(), i, i + 1, nullptr) < 0)
            throw py::error_already_set();
}

// The hook in place: the filter first in the process's current filters (a
// caller's catch_warnings puts a list of its own there, and a filter the
// caller added since would come before it), the show function ours. The list
// is changed in place, without telling the machinery its filters changed: for
// every thread but a recording one they give what they gave, so the
// registries of what was shown stay valid.
void place_hook() {
    py::module_ warnings = py::module_::import("warnings");
    py::object filter = recording_filter();
    py::object filters = warnings.attr("filters");
    if (PyList_Check(filters.ptr()) &&
        (PyList_GET_SIZE(filters.ptr()) == 0 || PyList_GET_ITEM(filters.ptr(), 0) != filter.ptr())) {
        remove_filter(filters);
        if (PyList_Insert(filters.ptr(), 0, filter.ptr()) < 0) throw py::error_already_set();
    }
    py::object show = show_hook();
    py::object current = warnings.attr("_showwarnmsg");
    if (!current.is(show)) {
        Py_XSETREF(g_next, current.release().ptr());
        warnings.attr("_showwarnmsg") = show;
    }
}

// Once no date records: the process's warnings as they were.
void remove_hook() {
    py::module_ warnings = py::module_::import("warnings");
    py::object filters = warnings.attr("filters");
    if (PyList_Check(filters.ptr())) remove_filter(filters);
    if (g_show && g_next && py::object(warnings.attr("_showwarnmsg")).ptr() == g_show)
        warnings.attr("_showwarnmsg") = py::handle(g_next);
}

// The class named (module, qualified name) in this process, if a module it
// has already imported holds a warning category by that name (nothing is
// imported for it), else None.
py::object category_named(py::handle module, py::handle qualname) {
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

// The registry of "what was shown where" of `module` in this process: its
// globals' "__warningregistry__", as the machinery keeps it for a warning
// issued from its code; for a module this process does not hold, a registry
// of the run's own per module, kept for the process.
py::object registry_of(py::handle module, py::handle filename) {
    if (PyUnicode_Check(module.ptr())) {
        PyObject* modules = PySys_GetObject("modules");  // borrowed
        PyObject* found = modules && PyDict_Check(modules) ? PyDict_GetItemWithError(modules, module.ptr()) : nullptr;
        if (!found) pv::errors::clear_ordinary();
        if (found && PyModule_Check(found)) {
            PyObject* registry =
                PyDict_SetDefault(PyModule_GetDict(found), py::str("__warningregistry__").ptr(), py::dict().ptr());
            if (!registry) throw py::error_already_set();
            return PyDict_Check(registry) ? py::reinterpret_borrow<py::object>(registry) : py::object(py::none());
        }
    }
    static PyObject* own = py::dict().release().ptr();  // never destroyed
    py::handle key = module.is_none() ? filename : module;
    PyObject* registry = PyDict_SetDefault(own, key.ptr(), py::dict().ptr());
    if (!registry) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(registry);
}

}  // namespace

DateWarnings::DateWarnings(bool in_process)
    : in_process_(in_process),
      previous_(t_records),
      previous_in_process_(t_in_process),
      previous_showwarning_(t_showwarning),
      previous_show_impl_(t_show_impl) {
    if (!previous_) place_hook();  // a filter a caller added meanwhile goes behind it again
    py::module_ warnings = py::module_::import("warnings");
    showwarning_ = pv::errors::attr_or_none(warnings, "showwarning");
    show_impl_ = pv::errors::attr_or_none(warnings, "_showwarnmsg_impl");
    ++g_recording;
    t_records = list_.ptr();
    t_in_process = in_process_;
    t_showwarning = showwarning_.ptr();
    t_show_impl = show_impl_.ptr();
}

DateWarnings::~DateWarnings() {
    t_records = previous_;
    t_in_process = previous_in_process_;
    t_showwarning = previous_showwarning_;
    t_show_impl = previous_show_impl_;
    if (--g_recording > 0) return;
    try {
        remove_hook();
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "removing the record of a date's warnings");
    }
}

void reissue_warnings(py::handle records) {
    if (records.is_none() || py::len(records) == 0) return;
    py::module_ warnings = py::module_::import("warnings");
    py::object warn_explicit = warnings.attr("warn_explicit");
    // A date's own work makes the interpreter forget what was shown where: the
    // table library changes the filters for a moment as it works (many times a
    // date), and every change empties the "once per place" registries. So in a
    // one-job run a date shows a warning an earlier date showed, under the
    // default filters too; the same date's warnings issued here do so as well.
    py::object forget = pv::errors::attr_or_none(warnings, "_filters_mutated");
    if (PyCallable_Check(forget.ptr())) forget();
    for (py::handle record : records) {
        py::object text = record[py::int_(0)], classes = record[py::int_(1)], filename = record[py::int_(2)],
                   lineno = record[py::int_(3)], module = record[py::int_(4)], kept = record[py::int_(5)];
        py::object message;
        if (PyObject_IsInstance(kept.ptr(), PyExc_Warning) == 1) message = kept;
        bool first = true;
        for (py::handle named : message ? py::tuple() : py::reinterpret_borrow<py::tuple>(classes)) {
            py::object category = category_named(named[py::int_(0)], named[py::int_(1)]);
            if (!category.is_none()) {
                // a category of its own making that cannot be made from its text falls back to a base
                py::object shown = first ? text
                                         : py::str(pv::ops::str_text(classes[py::int_(0)][py::int_(0)]) + "." +
                                                   pv::ops::str_text(classes[py::int_(0)][py::int_(1)]) + ": " +
                                                   pv::ops::str_text(text));
                PyObject* made = PyObject_CallOneArg(category.ptr(), shown.ptr());
                if (made && PyObject_IsInstance(made, PyExc_Warning) == 1) {
                    message = py::reinterpret_steal<py::object>(made);
                    break;
                }
                Py_XDECREF(made);
                pv::errors::clear_ordinary();
            }
            first = false;
        }
        if (!message) message = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_UserWarning, text.ptr()));
        if (!message) throw py::error_already_set();
        // no module globals: the source line is looked up as for any warning, only once it is printed
        warn_explicit(message, py::type::of(message), filename, lineno, module, registry_of(module, filename));
    }
}

}  // namespace pv::parallel
