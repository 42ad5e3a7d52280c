// The warnings of a run's dates, weighed and recorded where a date runs and
// issued in the calling process: see warnings.hpp.
//
// A date in a pool thread shares the process's warnings machinery with the
// caller's threads, and catch_warnings, which swaps that machinery's module
// state for the whole process, cannot tell threads apart. So the recording is
// one hook for the process, placed while any date records and removed after,
// which itself asks which thread it runs on: two filters placed first, whose
// patterns match only on a recording thread, and the function the machinery
// shows a warning through (`warnings._showwarnmsg`), which hands a recording
// thread's warning to its record and every other one on to the function it
// replaced. The machinery asks a filter's message pattern, then its module
// pattern, then its category whether a warning matches; the first filter's
// three answers give the warning's text, module and category, and it matches
// (with the action "ignore") where the caller's filters ignore the warning
// whatever its line: it is then dropped as cheaply as a one-job run drops it,
// and the machinery's registry of the place keeps the next ones from reaching
// any filter. The second matches every other warning of a recording thread,
// with the action "always", so it passes every later filter and the "once per
// place" registries untouched and reaches the show function, which weighs it
// by the caller's filters with its line, against registries of the date's own
// (`State::take`). The hook steps aside while the date's own code takes its
// warnings (its catch_warnings(record=True), a showwarning of its own). The
// same hook serves a worker process's task, where only the worker's filters
// and registries differ.
//
// A date's own code may change the filters too (its catch_warnings and
// simplefilter, the table library's inside its work): in a pool thread that
// changes the whole process's list, which every date's warnings go through.
// So the recording filters are put first again after every change, and each
// change notes whose each new entry is (`note_filters`): a date's own entries
// weigh its warnings first, in the show function, and no other date's. A
// warning issued while another is weighed (a caller's category whose subclass
// check warns) goes the whole way with a hand of its own (`SetAside`).
//
// What was shown is forgotten, in a one-job run, each time a filter changes
// (the table library does so many times a date): the machinery's
// `_filters_mutated`, which every filter change and catch_warnings calls, is
// wrapped while dates record, and counts per thread, so a date marks in its
// records where its own work forgot.
#include "parallel/run/warnings.hpp"

#include "parallel/run/warning_filters.hpp"

#include "py/errors.hpp"
#include "py/ops.hpp"
#include "py/warn.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace pv::parallel {

using namespace warning_filters;

namespace {

// The recording of this thread, if it records.
thread_local DateWarnings::State* t_state = nullptr;
// How many times this thread made the interpreter forget what was shown
// (while dates recorded in the process).
thread_local unsigned long t_forgets = 0;
// What the first recording filter learnt of the warning in hand: its text and
// module (held), and whether the second filter took it to the show function.
thread_local PyObject* t_text = nullptr;
thread_local PyObject* t_module = nullptr;
thread_local bool t_routed = false;

void drop_hand() {
    Py_CLEAR(t_text);
    Py_CLEAR(t_module);
    t_routed = false;
}

// The hand set aside while code that may warn runs (a subclass check of a
// caller's category, say): a warning issued meanwhile goes the whole way with
// a hand of its own, as it would in a one-job run, and the one set aside is
// given back as it was, whatever the other's came to.
struct SetAside {
    PyObject* text = t_text;
    PyObject* module = t_module;
    bool routed = t_routed;
    SetAside() {
        t_text = t_module = nullptr;
        t_routed = false;
    }
    ~SetAside() {
        drop_hand();
        t_text = text;
        t_module = module;
        t_routed = routed;
    }
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;
};

// Every record living in this process (under the GIL). A record whose run
// has left its date running (`State::left_now`) is a left one; the others are
// the active ones, for which the recording filters are placed.
std::vector<DateWarnings::State*>& live() {
    static auto* records = new std::vector<DateWarnings::State*>();  // never destroyed
    return *records;
}
bool any_active();
// Whether the recording filters are placed in the process's filters (and
// `g_start_list` is the caller's list as they were placed).
bool g_placed = false;

// Who put each entry of the filters there, while dates record: 0 the caller
// (any thread recording no date), else the number of the date whose code added
// it (`State::serial`). An entry is known by its identity (two dates' equal
// filters are two entries) and held until no list holds it any more, so that
// a list a catch_warnings gives back later still tells whose each entry is.
std::unordered_map<PyObject*, std::uint64_t>& owners() {
    static auto* known = new std::unordered_map<PyObject*, std::uint64_t>();  // never destroyed
    return *known;
}
std::uint64_t g_serials = 0;  // the last date's number
// Each filters list seen as the process's current one while dates record, and
// whether a date's change made it so (a date's catch_warnings makes a copy),
// each held until nothing else holds it; and the list that was the current one
// as the recording began (held), the caller's.
std::unordered_map<PyObject*, bool>& lists() {
    static auto* seen = new std::unordered_map<PyObject*, bool>();  // never destroyed
    return *seen;
}
PyObject* g_start_list = nullptr;
// The list every thread but a left date's made the process's current one
// last (held): where a left date's own change of the filters (its
// catch_warnings ending after its caller's, its simplefilter) is undone to.
PyObject* g_caller_list = nullptr;

// Lets go of what only `table` holds now, the objects released after (a
// finalizer may run code).
template <typename Table>
void let_go(Table& table, std::vector<py::object>& gone) {
    for (auto it = table.begin(); it != table.end();) {
        if (Py_REFCNT(it->first) == 1) {
            gone.push_back(py::reinterpret_steal<py::object>(it->first));
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

// Never destroyed: nothing is released after the interpreter has gone.
PyObject* g_ignore = nullptr;      // ("ignore", <text>, <category>, <module>, 0)
PyObject* g_record = nullptr;      // ("always", <recording thread>, Warning, None, 0)
PyObject* g_show = nullptr;        // the hook on warnings._showwarnmsg
PyObject* g_next = nullptr;        // the function it hands other threads' warnings to
PyObject* g_forget = nullptr;      // the hook on warnings._filters_mutated
PyObject* g_forget_next = nullptr; // the function it calls
PyObject* g_warnings = nullptr;    // the warnings module's namespace

PyObject* warnings_dict() {
    if (!g_warnings) g_warnings = Py_NewRef(PyModule_GetDict(py::module_::import("warnings").ptr()));
    return g_warnings;
}

// A C function the machinery calls, its C++ errors turned into Python ones.
template <typename F>
PyObject* guarded(F&& f) noexcept {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "an unknown C++ error while recording a date's warnings");
    }
    return nullptr;
}

PyObject* made(PyMethodDef* def) {
    PyObject* f = PyCFunction_New(def, nullptr);
    if (!f) throw py::error_already_set();
    return f;
}

}  // namespace

// A date's recording: the caller's filters, the records, and the registries
// of what the caller's filters would have shown since the date last forgot.
struct DateWarnings::State {
    Filters filters;
    bool in_process;
    py::list list;
    py::object showwarning, show_impl;  // warnings.showwarning and _showwarnmsg_impl as the record began
    py::dict registries;                // module -> {(text, category, line): True}
    py::dict once;                      // {(text, category): True}
    py::dict classes;                   // category -> its (module, qualified name) pairs
    unsigned long forgets;              // t_forgets as last looked at
    State* previous;
    std::uint64_t serial = 0;           // the date's number, shared by the records nested in it
    // The filters the date's own code put in the process's current list (its
    // catch_warnings, simplefilter, filterwarnings), in their order, as they
    // were at its last change: they weigh the date's warnings first. A new
    // list each time, never changed in place.
    py::list own;
    // Set once the run left the date running (it ended before the date, on an
    // interrupt): from then on the date's warnings are neither shown nor
    // recorded, and its changes of the filters are undone.
    std::shared_ptr<const bool> left;

    State(py::handle form, bool in_process_, std::shared_ptr<const bool> left_)
        : filters(form), in_process(in_process_), forgets(t_forgets), left(std::move(left_)) {}

    bool left_now() const { return left && *left; }

    // Whether the machinery would show a warning of this thread as it did when
    // the record began: a catch_warnings(record=True) of the date's own code
    // (it replaces _showwarnmsg_impl) or a showwarning it set takes its
    // warnings itself, as in a one-job run.
    bool shown_as_at_start() const {
        PyObject* dict = warnings_dict();
        return PyDict_GetItemString(dict, "showwarning") == showwarning.ptr() &&
               PyDict_GetItemString(dict, "_showwarnmsg_impl") == show_impl.ptr();
    }

    // Where the date forgot what was shown since it last looked: a mark in the
    // records (one for any number in a row), and its own registries emptied.
    void note_forgetting() {
        if (t_forgets == forgets) return;
        forgets = t_forgets;
        registries.clear();
        once.clear();
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        if (n == 0 || PyList_GET_ITEM(list.ptr(), n - 1) != Py_None) list.append(py::none());
    }

    // Whether the caller's filters would show the warning, given what they
    // showed since the date last forgot, as the machinery decides it.
    bool kept(py::handle text, py::handle category, py::handle lineno, py::handle module, Action action) {
        py::object registry = py::reinterpret_borrow<py::object>(
            PyDict_SetDefault(registries.ptr(), module.ptr(), py::dict().ptr()));
        if (!registry) throw py::error_already_set();
        py::tuple key = py::make_tuple(text, category, lineno);
        if (PyDict_Contains(registry.ptr(), key.ptr()) == 1) return false;
        if (action == Action::always || action == Action::unknown || action == Action::error) return true;
        registry[key] = py::bool_(true);
        switch (action) {
            case Action::ignore:
                return false;
            case Action::module: {
                py::tuple place = py::make_tuple(text, category, 0);
                if (PyDict_Contains(registry.ptr(), place.ptr()) == 1) return false;
                registry[place] = py::bool_(true);
                return true;
            }
            case Action::once: {
                py::tuple anywhere = py::make_tuple(text, category);
                if (PyDict_Contains(once.ptr(), anywhere.ptr()) == 1) return false;
                once[anywhere] = py::bool_(true);
                return true;
            }
            default:
                return true;
        }
    }

    // The category and its bases that are warnings, each by module and
    // qualified name (a class travels to another process only by name, and
    // the caller may not hold a class a worker made).
    py::object classes_of(py::handle category) {
        PyObject* known = PyDict_GetItemWithError(classes.ptr(), category.ptr());
        if (known) return py::reinterpret_borrow<py::object>(known);
        pv::errors::clear_ordinary();
        py::list found;
        py::object mro = pv::errors::attr_or_none(category, "__mro__");
        if (PyTuple_Check(mro.ptr()))
            for (py::handle cls : mro) {
                const int is_warning = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), PyExc_Warning) : 0;
                if (is_warning < 0) pv::errors::clear_ordinary();
                if (is_warning != 1) continue;
                auto [module, name] = names_of(cls);
                if (!module.is_none()) found.append(py::make_tuple(module, name));
            }
        if (found.empty()) found.append(py::make_tuple("builtins", "UserWarning"));
        py::tuple out(found);
        if (PyDict_SetItem(classes.ptr(), category.ptr(), out.ptr()) < 0) pv::errors::clear_ordinary();
        return std::move(out);
    }

    // A warning the machinery shows on this thread (its WarningMessage):
    // weighed where the recording filter took it there, by the date's own
    // filters first, then recorded, a repeat of the last record counted on
    // it. Returns false with the error set where the filters turn it into an
    // error (or asking one of the date's own failed, as it fails the
    // machinery).
    bool take(py::handle shown, bool routed, py::object text, py::object module);
};

namespace {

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

bool same_item(PyObject* a, PyObject* b) {
    if (a == b) return true;
    // both held while their __eq__ runs, which may drop the last other reference
    const py::object ha = py::reinterpret_borrow<py::object>(a), hb = py::reinterpret_borrow<py::object>(b);
    const int eq = PyObject_RichCompareBool(ha.ptr(), hb.ptr(), Py_EQ);
    if (eq < 0) pv::errors::clear_ordinary();
    return eq == 1;
}

// Whether a filter's message or module pattern takes `value`, as the machinery
// asks it: None takes any, an exact text its equal, anything else by its
// match(). -1 with the error set where asking failed.
int pattern_takes(PyObject* pattern, PyObject* value) {
    if (pattern == Py_None) return 1;
    if (PyUnicode_CheckExact(pattern)) {
        const int cmp = PyUnicode_Compare(pattern, value);
        if (cmp == -1 && PyErr_Occurred()) return -1;
        return cmp == 0;
    }
    PyObject* found = PyObject_CallMethodOneArg(pattern, pv::name("match").ptr(), value);
    if (!found) return -1;
    const int truth = PyObject_IsTrue(found);
    Py_DECREF(found);
    return truth;
}

// The action the date's own filters `own` take on a warning, the first that
// matches deciding, as the machinery asks them: 1 with `action` set, 0 where
// none matches, -1 with the error set where asking one failed (an action the
// machinery does not know fails it too).
int own_action(const py::list& own, py::handle text, py::handle category, py::handle module, long line,
               Action& action) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(own.ptr()); ++i) {
        // `own` is never changed in place, and each entry is held while its code runs
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(own.ptr(), i));
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 5) continue;
        PyObject* entry = item.ptr();
        const int message = pattern_takes(PyTuple_GET_ITEM(entry, 1), text.ptr());
        if (message < 0) return -1;
        const int of_module = pattern_takes(PyTuple_GET_ITEM(entry, 3), module.ptr());
        if (of_module < 0) return -1;
        const int sub = PyObject_IsSubclass(category.ptr(), PyTuple_GET_ITEM(entry, 2));
        if (sub < 0) return -1;
        const Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 4));
        if (at == -1 && PyErr_Occurred()) return -1;
        if (!(message && of_module && sub && (at == 0 || at == line))) continue;
        action = action_named(PyTuple_GET_ITEM(entry, 0));
        if (action == Action::unknown) {
            PyErr_Format(PyExc_RuntimeError, "Unrecognized action (%R) in warnings.filters:\n %R",
                         PyTuple_GET_ITEM(entry, 0), entry);
            return -1;
        }
        return 1;
    }
    return 0;
}

}  // namespace

bool DateWarnings::State::take(py::handle shown, bool routed, py::object text, py::object module) {
    note_forgetting();
    py::object message = shown.attr("message");
    py::object category = shown.attr("category");
    py::object filename = shown.attr("filename");
    py::object lineno = shown.attr("lineno");
    if (!PyUnicode_Check(text.ptr())) {
        PyObject* s = PyObject_Str(message.ptr());
        if (!s) pv::errors::clear_ordinary();
        text = s ? py::reinterpret_steal<py::object>(s) : py::object(py::str("<a warning whose text could not be read>"));
    }
    bool own_shown = !routed;  // a warning the date's own filters showed reaches the caller past the caller's
    if (routed) {
        const long line = PyLong_Check(lineno.ptr()) ? PyLong_AsLong(lineno.ptr()) : -1;
        if (line == -1 && PyErr_Occurred()) pv::errors::clear_ordinary();
        Action action = Action::unknown;
        const py::list mine = own;  // held: a filter change of the date's meanwhile gives it a new list
        const int decided = own_action(mine, text, category, module, line, action);
        if (decided < 0) return false;
        if (decided)
            own_shown = true;
        else
            action = filters.weigh(text, category, module, line);
        if (!kept(text, category, lineno, module, action)) return true;
        if (action == Action::error) {
            // as the machinery raises a warning its filters turn into an error
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(message.ptr())), message.ptr());
            return false;
        }
    } else {
        module = module_at(filename, lineno);  // the machinery's filters took it from the same frame
    }
    py::object place = PyUnicode_Check(filename.ptr()) ? filename : py::object(py::str("sys"));
    py::object line = PyLong_Check(lineno.ptr()) ? lineno : py::object(py::int_(0));
    py::object classes = classes_of(category);
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n > 0) {
        // held: a comparison may run code
        py::object held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), n - 1));
        PyObject* last = held.ptr();
        if (last != Py_None && same_item(PyList_GET_ITEM(last, 0), text.ptr()) &&
            same_item(PyList_GET_ITEM(last, 1), classes.ptr()) && same_item(PyList_GET_ITEM(last, 2), place.ptr()) &&
            same_item(PyList_GET_ITEM(last, 3), line.ptr()) && same_item(PyList_GET_ITEM(last, 4), module.ptr()) &&
            PyList_GET_ITEM(last, 7) == (own_shown ? Py_True : Py_False)) {
            py::object count = py::int_(PyLong_AsLongLong(PyList_GET_ITEM(last, 6)) + 1);
            if (PyList_SetItem(last, 6, count.release().ptr()) < 0) throw py::error_already_set();
            return true;
        }
    }
    py::list record;
    for (py::handle item : {py::handle(text), py::handle(classes), py::handle(place), py::handle(line),
                            py::handle(module), in_process ? py::handle(message) : py::handle(Py_None)})
        record.append(item);
    record.append(py::int_(1));
    record.append(py::bool_(own_shown));
    list.append(record);
    return true;
}

namespace {

// The first recording filter's three patterns, asked in this order: the
// text, the module, the category. A warning of a recording thread matches
// where the caller's filters ignore it whatever its line.
PyObject* ignore_text(PyObject*, PyObject* text) {
    drop_hand();
    DateWarnings::State* s = t_state;
    if (!s || s->left_now() || !s->shown_as_at_start()) Py_RETURN_FALSE;
    t_text = Py_NewRef(text);
    Py_RETURN_TRUE;  // the category's answer decides the match
}

PyObject* ignore_module(PyObject*, PyObject* module) {
    if (t_text) Py_XSETREF(t_module, Py_NewRef(module));
    Py_RETURN_TRUE;
}

PyObject* ignore_category(PyObject*, PyObject* category) {
    DateWarnings::State* s = t_state;
    if (!s || !t_text || !t_module) Py_RETURN_FALSE;
    // where the date's own code added filters, they decide first, with the line: the show function weighs it
    if (PyList_GET_SIZE(s->own.ptr()) > 0) Py_RETURN_FALSE;
    return guarded([&]() -> PyObject* {
        py::object text = py::reinterpret_borrow<py::object>(t_text);
        py::object module = py::reinterpret_borrow<py::object>(t_module);
        Action action;
        {
            SetAside hand;  // a caller's category's subclass check may warn
            action = s->filters.weigh(text, category, module, -1);
        }
        if (action != Action::ignore) Py_RETURN_FALSE;
        drop_hand();
        Py_RETURN_TRUE;
    });
}

// The second filter's text pattern: every warning the first weighed.
PyObject* record_text(PyObject*, PyObject* text) {
    if (!t_text || t_text != text) Py_RETURN_FALSE;
    t_routed = true;
    Py_RETURN_TRUE;
}

PyObject* show(PyObject*, PyObject* shown) {
    DateWarnings::State* s = t_state;
    if (s && s->left_now()) {
        // A date its run left running: its caller has the interrupt already,
        // and no warning of the date reaches it. The machinery registered the
        // warning as shown, under the caller's filters, in the registry of the
        // module that issued it: forgetting what was shown (as every change of
        // the filters does, the table library's inside each date among them)
        // keeps that from hiding the caller's own warning of the same place.
        drop_hand();
        if (!g_forget_next) Py_RETURN_NONE;
        py::object next = py::reinterpret_borrow<py::object>(g_forget_next);
        return PyObject_CallNoArgs(next.ptr());
    }
    if (!s || !s->shown_as_at_start()) {
        drop_hand();
        py::object next = py::reinterpret_borrow<py::object>(g_next);  // held: another thread may hook anew
        return PyObject_CallOneArg(next.ptr(), shown);
    }
    // the hand is this warning's: one issued while it is weighed gets its own
    const bool routed = t_routed && t_text && t_module;
    py::object text = routed ? py::reinterpret_borrow<py::object>(t_text) : py::object(py::none());
    py::object module = routed ? py::reinterpret_borrow<py::object>(t_module) : py::object(py::none());
    drop_hand();
    return guarded([&]() -> PyObject* {
        if (!s->take(shown, routed, text, module)) return nullptr;
        Py_RETURN_NONE;
    });
}

// Keeps the recording filters first in the list `filters`, whoever changed it:
// another date's filters never come before them.
void put_first(PyObject* filters) {
    if (PyList_GET_SIZE(filters) >= 2 && PyList_GET_ITEM(filters, 0) == g_ignore &&
        PyList_GET_ITEM(filters, 1) == g_record)
        return;
    for (Py_ssize_t i = PyList_GET_SIZE(filters); i-- > 0;) {
        PyObject* item = PyList_GET_ITEM(filters, i);
        if ((item == g_ignore || item == g_record) && PyList_SetSlice(filters, i, i + 1, nullptr) < 0)
            throw py::error_already_set();
    }
    if (PyList_Insert(filters, 0, g_record) < 0 || PyList_Insert(filters, 0, g_ignore) < 0)
        throw py::error_already_set();
}

// After a change of the process's filters, by any thread but a left date's:
// each entry no one is known to own yet is the changing date's (`s`; none:
// the caller's), the date's own filters are those of the current list it
// owns, entries no list holds any more are let go, and, while they are placed,
// the recording filters come first again.
void note_filters(DateWarnings::State* s) {
    PyObject* found = PyDict_GetItemString(warnings_dict(), "filters");  // borrowed
    if (!found || !PyList_Check(found)) return;
    py::object filters = py::reinterpret_borrow<py::object>(found);
    Py_XSETREF(g_caller_list, Py_NewRef(found));
    py::list current = py::reinterpret_steal<py::list>(PyList_GetSlice(found, 0, PyList_GET_SIZE(found)));
    if (!current) throw py::error_already_set();
    if (lists().try_emplace(found, s != nullptr).second) Py_INCREF(found);
    const std::uint64_t serial = s ? s->serial : 0;
    auto& known = owners();
    py::list own;
    for (py::handle item : current) {
        if (item.ptr() == g_ignore || item.ptr() == g_record) continue;
        auto [at, added] = known.try_emplace(item.ptr(), serial);
        if (added) Py_INCREF(item.ptr());
        if (s && at->second == serial && PyList_Append(own.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    if (s) s->own = own;
    current = py::list();
    std::vector<py::object> gone;
    let_go(known, gone);
    let_go(lists(), gone);
    if (g_placed) put_first(filters.ptr());
}

// After a change of the filters by a date its run left running (its
// catch_warnings, begun before the run ended, ending after its caller's own
// ended; its simplefilter): the list the other threads made current last is
// the current one again, without the entries the date put in it (those no
// one was known to own: every other change is noted as it is made). So the
// caller's filters stay its own while the date finishes.
void undo_left_change() {
    if (!g_caller_list || !PyList_Check(g_caller_list)) return;
    py::object caller = py::reinterpret_borrow<py::object>(g_caller_list);
    PyObject* found = PyDict_GetItemString(warnings_dict(), "filters");  // borrowed
    if (found != caller.ptr() && PyDict_SetItemString(warnings_dict(), "filters", caller.ptr()) < 0)
        throw py::error_already_set();
    const auto& known = owners();
    for (Py_ssize_t i = PyList_GET_SIZE(caller.ptr()); i-- > 0;) {
        // an entry removed may be freed, and what its release runs may shorten the list
        if (i >= PyList_GET_SIZE(caller.ptr())) continue;
        PyObject* item = PyList_GET_ITEM(caller.ptr(), i);
        if (item == g_ignore || item == g_record) continue;
        if (known.find(item) == known.end() && PyList_SetSlice(caller.ptr(), i, i + 1, nullptr) < 0)
            throw py::error_already_set();
    }
    if (g_placed) put_first(caller.ptr());
}

PyObject* forget(PyObject*, PyObject*) {
    ++t_forgets;
    py::object next = py::reinterpret_borrow<py::object>(g_forget_next);  // held: another thread may hook anew
    PyObject* done = PyObject_CallNoArgs(next.ptr());
    if (!done || live().empty()) return done;
    Py_DECREF(done);
    return guarded([]() -> PyObject* {
        DateWarnings::State* s = t_state;
        if (s && s->left_now())
            undo_left_change();
        else
            note_filters(s);
        Py_RETURN_NONE;
    });
}

PyMethodDef ignore_text_def{"match", ignore_text, METH_O, nullptr};
PyMethodDef ignore_module_def{"match", ignore_module, METH_O, nullptr};
PyMethodDef ignore_category_def{"__subclasscheck__", ignore_category, METH_O, nullptr};
PyMethodDef record_text_def{"match", record_text, METH_O, nullptr};
PyMethodDef show_def{"_showwarnmsg", show, METH_O, nullptr};
PyMethodDef forget_def{"_filters_mutated", forget, METH_NOARGS, nullptr};

// An object whose match() is `def`, shown as `shown`.
py::object pattern_object(const char* name, PyMethodDef* def, const char* shown) {
    py::object builtins = py::module_::import("builtins");
    py::dict body;
    body["match"] = builtins.attr("staticmethod")(py::reinterpret_steal<py::object>(made(def)));
    std::string text(shown);
    body["__repr__"] = builtins.attr("staticmethod")(
        py::cpp_function([text]() { return py::str(text); }, py::name("__repr__")));
    body["__slots__"] = py::tuple();
    body["__module__"] = "parvane._ext.parallel";
    return builtins.attr("type")(name, py::make_tuple(builtins.attr("object")), body)();
}

void make_filters() {
    if (g_ignore) return;
    py::object builtins = py::module_::import("builtins");
    // the category of the first filter: a Warning class whose subclass check is the weighing
    // __subclasscheck__ is looked up on the metaclass; a C function there is no
    // descriptor, so it is called with the category alone
    py::dict meta_body;
    meta_body["__subclasscheck__"] = py::reinterpret_steal<py::object>(made(&ignore_category_def));
    meta_body["__module__"] = "parvane._ext.parallel";
    py::object meta = builtins.attr("type")("RecordingCategoryType", py::make_tuple(builtins.attr("type")), meta_body);
    py::dict cat_body;
    cat_body["__module__"] = "parvane._ext.parallel";
    cat_body["__doc__"] = "The warnings of a dataset run's date that its caller's filters ignore.";
    py::object category = meta("IgnoredByTheCaller", py::make_tuple(py::handle(PyExc_Warning)), cat_body);
    py::object text = pattern_object("IgnoredText", &ignore_text_def,
                                     "<a dataset run's date's warning, ignored by the caller's filters>");
    py::object module = pattern_object("IgnoredModule", &ignore_module_def, "<any module>");
    g_ignore = py::make_tuple("ignore", text, category, module, 0).release().ptr();
    py::object record = pattern_object("RecordingThread", &record_text_def,
                                       "<the warnings of a dataset run's date, recorded for its caller>");
    g_record = py::make_tuple("always", record, py::handle(PyExc_Warning), py::none(), 0).release().ptr();
}

// Removes every entry of the filters that is a recording filter itself, and,
// with `dates_too`, every filter a date's code put there and left (a date's
// catch_warnings in a pool thread gives back the list it found, which may be
// another date's by then).
void remove_filters(py::handle filters, bool dates_too = false) {
    const auto& known = owners();
    for (Py_ssize_t i = PyList_GET_SIZE(filters.ptr()); i-- > 0;) {
        PyObject* item = PyList_GET_ITEM(filters.ptr(), i);
        bool drop = item == g_ignore || item == g_record;
        if (!drop && dates_too) {
            const auto at = known.find(item);
            drop = at != known.end() && at->second != 0;
        }
        if (drop && PyList_SetSlice(filters.ptr(), i, i + 1, nullptr) < 0) throw py::error_already_set();
    }
}

// Puts `hook` on warnings.<name>, keeping what it replaces in `next`.
void hook_on(const char* name, PyObject*& hook, PyMethodDef* def, PyObject*& next) {
    if (!hook) hook = made(def);
    py::module_ warnings = py::module_::import("warnings");
    py::object current = warnings.attr(name);
    if (current.ptr() != hook) {
        Py_XSETREF(next, current.release().ptr());
        warnings.attr(name) = py::handle(hook);
    }
}

void hook_off(const char* name, PyObject* hook, PyObject* next) {
    py::module_ warnings = py::module_::import("warnings");
    if (hook && next && py::object(warnings.attr(name)).ptr() == hook) warnings.attr(name) = py::handle(next);
}

// The hook in place: the two filters first in the process's current filters
// (a caller's catch_warnings puts a list of its own there, and a filter the
// caller added since would come before them), the show and forget functions
// ours. The list is changed in place, without telling the machinery its
// filters changed: for every thread but a recording one they give what they
// gave, so the registries of what was shown stay valid.
void place_hook() {
    make_filters();
    if (!g_placed) {
        PyObject* found = PyDict_GetItemString(warnings_dict(), "filters");  // borrowed
        Py_XSETREF(g_start_list, found && PyList_Check(found) ? Py_NewRef(found) : nullptr);
        g_placed = true;
    }
    note_filters(nullptr);  // what the list holds now is the caller's
    hook_on("_showwarnmsg", g_show, &show_def, g_next);
    hook_on("_filters_mutated", g_forget, &forget_def, g_forget_next);
}

// Once no active date records: the caller's filters as they were, without the
// recording filters and the entries the dates' code put there and left.
void release_filters() {
    g_placed = false;
    py::module_ warnings = py::module_::import("warnings");
    py::object filters = warnings.attr("filters");
    py::object start = g_start_list ? py::reinterpret_steal<py::object>(g_start_list) : py::object();
    g_start_list = nullptr;
    const auto made = lists().find(filters.ptr());
    if (start && filters.ptr() != start.ptr() && made != lists().end() && made->second) {
        // Dates' catch_warnings in pool threads ended out of order, or a date
        // left running is still inside one: the current list is a date's
        // copy, where that date's filters may have replaced an equal one of
        // the caller's. The caller's list is back.
        warnings.attr("filters") = start;
        filters = start;
        if (g_forget_next) {
            py::object next = py::reinterpret_borrow<py::object>(g_forget_next);
            PyObject* done = PyObject_CallNoArgs(next.ptr());
            if (!done) throw py::error_already_set();
            Py_DECREF(done);
        }
    }
    if (PyList_Check(filters.ptr())) remove_filters(filters, true);
    Py_XSETREF(g_caller_list, Py_NewRef(filters.ptr()));
}

// Once no date records at all: the process's warnings as they were.
void remove_hook() {
    hook_off("_showwarnmsg", g_show, g_next);
    hook_off("_filters_mutated", g_forget, g_forget_next);
    std::vector<py::object> gone;  // released once the tables are empty: a finalizer may run code
    for (const auto& [item, owner] : owners()) gone.push_back(py::reinterpret_steal<py::object>(item));
    owners().clear();
    for (const auto& [list, by_date] : lists()) gone.push_back(py::reinterpret_steal<py::object>(list));
    lists().clear();
    if (g_caller_list) gone.push_back(py::reinterpret_steal<py::object>(g_caller_list));
    g_caller_list = nullptr;
}

bool any_active() {
    for (const DateWarnings::State* s : live())
        if (!s->left_now()) return true;
    return false;
}

// The filters and hooks as the living records need them: the recording
// filters go once no active record is left, the hooks once no record is.
void settle() {
    if (g_placed && !any_active()) release_filters();
    if (live().empty()) remove_hook();
}

}  // namespace

py::object caller_filters() {
    py::module_ warnings = py::module_::import("warnings");
    py::object filters = warnings.attr("filters");
    if (!PyList_Check(filters.ptr())) return py::none();
    py::list out;
    // a copy, its entries held: a pattern's or a category's code runs meanwhile, and may change the filters
    const py::list copy =
        py::reinterpret_steal<py::list>(PyList_GetSlice(filters.ptr(), 0, PyList_GET_SIZE(filters.ptr())));
    if (!copy) throw py::error_already_set();
    for (py::handle item : copy) {
        if (item.ptr() == g_ignore || item.ptr() == g_record) continue;
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 5) return py::none();
        py::handle category = PyTuple_GET_ITEM(item.ptr(), 2);
        auto [module, name] = PyType_Check(category.ptr()) ? names_of(category)
                                                           : std::pair<py::object, py::object>{py::none(), py::none()};
        out.append(py::make_tuple(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                                  pattern_form(PyTuple_GET_ITEM(item.ptr(), 1)), py::make_tuple(module, name),
                                  pattern_form(PyTuple_GET_ITEM(item.ptr(), 3)),
                                  py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 4))));
    }
    return py::make_tuple(pv::errors::attr_or_none(warnings, "defaultaction"), py::tuple(out));
}

DateWarnings::DateWarnings(py::handle filters, bool in_process, std::shared_ptr<const bool> left)
    : state_(std::make_unique<State>(filters, in_process, left ? std::move(left)
                                                                : t_state ? t_state->left : nullptr)) {
    State& s = *state_;
    s.previous = t_state;
    if (s.previous) {
        s.serial = s.previous->serial;
        s.own = s.previous->own;
    } else {
        s.serial = ++g_serials;
        if (s.left_now()) {
            make_filters();
            hook_on("_showwarnmsg", g_show, &show_def, g_next);
            hook_on("_filters_mutated", g_forget, &forget_def, g_forget_next);
        } else {
            place_hook();  // a filter a caller added meanwhile goes behind them again
        }
    }
    if (!in_process && g_forget_next) {
        // A worker's registries may hold places an earlier run's filters
        // ignored: the caller's filters of this run decide afresh. (Not
        // counted as the date's own forgetting.)
        PyObject* done = PyObject_CallNoArgs(g_forget_next);
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
    }
    py::module_ warnings = py::module_::import("warnings");
    s.showwarning = pv::errors::attr_or_none(warnings, "showwarning");
    s.show_impl = pv::errors::attr_or_none(warnings, "_showwarnmsg_impl");
    s.forgets = t_forgets;
    live().push_back(&s);
    t_state = &s;
    // its run may have left it while the above ran Python code
    if (s.left_now() && g_placed) settle();
}

DateWarnings::~DateWarnings() {
    t_state = state_->previous;
    if (t_state) t_state->own = state_->own;
    drop_hand();
    auto& records = live();
    records.erase(std::remove(records.begin(), records.end(), state_.get()), records.end());
    try {
        settle();
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "removing the record of a date's warnings");
    }
}

void leave_dates(const std::shared_ptr<bool>& left) noexcept {
    if (!left || *left) return;
    *left = true;
    try {
        settle();
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "giving the caller its warnings filters back");
    } catch (...) {
    }
}

py::list DateWarnings::records() {
    state_->note_forgetting();  // what the date forgot after its last warning, the next date's warnings forget too
    return state_->list;
}

void reissue_warnings(py::handle records) {
    if (records.is_none() || py::len(records) == 0) return;
    py::module_ warnings = py::module_::import("warnings");
    py::object warn_explicit = warnings.attr("warn_explicit");
    for (py::handle record : records) {
        if (record.is_none()) {
            // the date's own work made the interpreter forget what was shown
            // here, as it would have in a one-job run: the table library
            // changes the filters for a moment as it works, and every change
            // empties the "once per place" registries
            py::object forget = pv::errors::attr_or_none(warnings, "_filters_mutated");
            if (PyCallable_Check(forget.ptr())) forget();
            continue;
        }
        py::object text = record[py::int_(0)], classes = record[py::int_(1)], filename = record[py::int_(2)],
                   lineno = record[py::int_(3)], module = record[py::int_(4)], kept = record[py::int_(5)];
        const long long count = py::len(record) > 6 ? record[py::int_(6)].cast<long long>() : 1;
        const bool own = py::len(record) > 7 && pv::ops::truth(record[py::int_(7)]);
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
                PyObject* made_one = PyObject_CallOneArg(category.ptr(), shown.ptr());
                if (made_one && PyObject_IsInstance(made_one, PyExc_Warning) == 1) {
                    message = py::reinterpret_steal<py::object>(made_one);
                    break;
                }
                Py_XDECREF(made_one);
                pv::errors::clear_ordinary();
            }
            first = false;
        }
        if (!message) message = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_UserWarning, text.ptr()));
        if (!message) throw py::error_already_set();
        py::object category = py::type::of(message);
        for (long long i = 0; i < count; ++i) {
            if (own) {
                // the date's own filters showed it, past the caller's, as in a one-job run
                warnings.attr("_showwarnmsg")(warnings.attr("WarningMessage")(message, category, filename, lineno));
                continue;
            }
            // no module globals: the source line is looked up as for any warning, only once it is printed
            warn_explicit(message, category, filename, lineno, module, pv::warning_registry(module, filename));
        }
    }
}

}  // namespace pv::parallel
