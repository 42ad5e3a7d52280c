// The interpreter's own operations as C++ calls that throw on error: item
// access, truth, equality, containment, arithmetic, text form. Bodies use these
// where the system's behaviour is Python's (settings and parameters may hold
// any value), so results and failures are the interpreter's own.
#pragma once

#include "py/api.hpp"
#include "py/errors.hpp"
#include "py/whole.hpp"

#include "native/utf8.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pv::ops {

inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// `text` cut to at most `limit` bytes with "..." in place of the rest, never
// inside a UTF-8 character (native/utf8.hpp).
using pv::cut_text;

inline std::string str_text(py::handle o);

// repr(value) as a message shows it: cut past `limit` bytes, a lone surrogate
// written as its escape.
inline std::string shown_repr(py::handle value, std::size_t limit = 80) {
    return cut_text(str_text(py::repr(value)), limit);
}

inline bool truth(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether a value has no truth a flag or a false value can take: a NumPy array
// (ambiguous, an error when empty, and a column of data rather than a
// setting), a pandas Series, DataFrame or Index, or pd.NA.
//
// The classes are kept for the process, so they are taken from the modules that
// define them, not from `pandas.Series` and its kin, which a caller may replace
// for a while (a stand-in that counts the tables built); one that is not a class
// is never kept (the next check looks again).
inline bool without_truth(py::handle v) {
    static PyObject* kinds = [] {
        py::tuple found = py::make_tuple(py::module_::import("numpy").attr("ndarray"),
                                         py::module_::import("pandas.core.series").attr("Series"),
                                         py::module_::import("pandas.core.frame").attr("DataFrame"),
                                         py::module_::import("pandas.core.indexes.base").attr("Index"));
        for (py::handle kind : found)
            if (!PyType_Check(kind.ptr())) {
                PyErr_Format(PyExc_TypeError, "%R is not a class: the table kinds cannot be checked", kind.ptr());
                throw py::error_already_set();
            }
        return found.release().ptr();
    }();
    static PyObject* na = py::object(py::module_::import("pandas").attr("NA")).release().ptr();
    if (v.ptr() == na) return true;
    const int r = PyObject_IsInstance(v.ptr(), kinds);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool equals(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool equals(py::handle a, const char* s) { return equals(a, py::str(s)); }

inline bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// float(obj) as C++ double, raising the interpreter's own errors.
inline double as_double(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

inline constexpr const char* kFlagMust = "a flag (True or False)";

// Whether a number that is neither an int nor a float is NaN: a Decimal NaN
// (quiet or signalling), a complex number with a NaN part (complex, NumPy
// complex scalars). Each is true, though it says neither.
inline bool other_nan(py::handle v) {
    static PyObject* decimal = py::object(py::module_::import("decimal").attr("Decimal")).release().ptr();
    static PyObject* np_complex = py::object(py::module_::import("numpy").attr("complexfloating")).release().ptr();
    int r = PyObject_IsInstance(v.ptr(), decimal);
    if (r < 0) throw py::error_already_set();
    if (r) return truth(steal(PyObject_CallMethod(v.ptr(), "is_nan", nullptr)));
    r = PyComplex_Check(v.ptr()) ? 1 : PyObject_IsInstance(v.ptr(), np_complex);
    if (r < 0) throw py::error_already_set();
    if (!r) return false;
    const Py_complex c = PyComplex_AsCComplex(v.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isnan(c.real) || std::isnan(c.imag);
}

// What no flag takes, wherever one is read: a dictionary's key (the schema's
// flag rule, which takes only True, False, np.bool_, None and numbers), a
// function's argument, a constructor's field, a key read before its dictionary
// is checked. Refused: a text, bytes or a bytearray (TypeError: "False", b"no"
// would be true), NaN of any kind of number (ValueError: true, though it says
// neither) and a value without a truth of its own (an array, a Series, pd.NA:
// TypeError). Returns the type of the error for a refused value, or nullptr.
inline PyObject* flag_refusal(py::handle v) {
    if (v.is_none() || whole_numbers::is_bool(v)) return nullptr;
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || without_truth(v))
        return PyExc_TypeError;
    if (PyLong_Check(v.ptr())) return nullptr;  // an int is never NaN
    if (whole_numbers::real(v)) return std::isnan(as_double(v)) ? PyExc_ValueError : nullptr;
    return other_nan(v) ? PyExc_ValueError : nullptr;
}

// The truth of a flag read outside a dictionary's schema: a value the rule
// above refuses raises "<name> must be a flag (True or False), got <repr>", as
// the schema's flag rule says it; any other is taken by its truth.
inline bool flag_truth(const std::string& name, py::handle v) {
    const auto shown = [&] { return shown_repr(v); };
    if (PyObject* type = flag_refusal(v)) {
        PyErr_SetString(type, (name + " must be " + kFlagMust + ", got " + shown()).c_str());
        throw py::error_already_set();
    }
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) {  // the value's own truth test failed: its error, noted with the argument's name
        py::error_already_set e;
        if (pv::errors::has_attr(e.value(), "add_note")) e.value().attr("add_note")(name + " = " + shown());
        throw e;
    }
    return r == 1;
}

// obj[key] with the container's own error (a dictionary's KeyError).
inline py::object getitem(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline py::object getitem(py::handle obj, const char* key) { return getitem(obj, py::str(key)); }
inline py::object getitem(py::handle obj, const std::string& key) { return getitem(obj, py::str(key)); }
template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
py::object getitem(py::handle obj, I i) { return getitem(obj, py::int_(static_cast<Py_ssize_t>(i))); }

// dict(obj): always a new plain dictionary, with dict()'s own errors.
inline py::dict copy_dict(py::handle obj) {
    PyObject* r = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(r);
}

// The entries of a dictionary (a dict or a subclass), each key and value held,
// in the dictionary's order. A loop over a dictionary that runs Python (a key's
// text, a value's conversion, a warning) walks these: the Python it runs may
// change the dictionary, which would free or move what a live walk points at.
inline std::vector<std::pair<py::object, py::object>> dict_items(py::handle d) {
    std::vector<std::pair<py::object, py::object>> out;
    if (!PyDict_Check(d.ptr())) return out;  // as a walk over it finds no entry
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d.ptr(), &pos, &key, &value))
        out.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    return out;
}

// The entries of the dictionary given as `name` (a dict, or any mapping through
// its own items(), as a Python loop `for key, value in d.items()` reads it),
// each key and value held, in the mapping's order. A value without items (a
// list) raises the interpreter's own AttributeError, as that loop does, noted
// with `name`. Every item must be a (key, value) pair: a mapping whose items()
// gives anything else (a list, a tuple of another length), gives nothing
// iterable or fails is refused with a TypeError naming `name` (the failure of
// items() as its cause), never read as a pair. Every walk over the items of a
// dictionary a caller gives goes through here.
inline std::vector<std::pair<py::object, py::object>> mapping_items(py::handle d, const std::string& name) {
    if (PyDict_CheckExact(d.ptr())) return dict_items(d);
    const std::string must = name + " must be a dictionary whose items() gives (key, value) pairs";
    PyObject* bound = PyObject_GetAttrString(d.ptr(), "items");
    if (!bound && PyErr_ExceptionMatches(PyExc_AttributeError)) {  // no items at all: no mapping
        py::error_already_set e;
        if (pv::errors::has_attr(e.value(), "add_note"))
            e.value().attr("add_note")(name + " must be a dictionary, got " + Py_TYPE(d.ptr())->tp_name + " " +
                                       shown_repr(d));
        throw e;
    }
    const py::object items_method = py::reinterpret_steal<py::object>(bound);
    std::vector<std::pair<py::object, py::object>> out;
    py::object iter;
    try {
        if (!items_method) throw py::error_already_set();  // its items failed to be looked up
        py::object items = steal(PyObject_CallNoArgs(items_method.ptr()));
        PyObject* it = PyObject_GetIter(items.ptr());
        if (!it && PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(items.ptr())->tp_iter &&
            !PySequence_Check(items.ptr())) {
            PyErr_Clear();
            throw py::type_error(must + ", but it gave " + Py_TYPE(items.ptr())->tp_name + " " + shown_repr(items) +
                                 ", which is not iterable");
        }
        iter = steal(it);
        while (PyObject* next = PyIter_Next(iter.ptr())) {
            const py::object item = py::reinterpret_steal<py::object>(next);
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                throw py::type_error(must + ", got the item " + Py_TYPE(item.ptr())->tp_name + " " +
                                     shown_repr(item));
            out.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                             py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1)));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!pv::errors::ordinary(e)) throw;
        // the mapping's own failure stays attached as the cause of the refusal
        const std::string raised = reinterpret_cast<PyTypeObject*>(e.type().ptr())->tp_name;
        e.restore();
        py::raise_from(PyExc_TypeError, (must + ", but reading them raised " + raised).c_str());
        throw py::error_already_set();
    }
    return out;
}

inline void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline void setitem(py::handle obj, const char* key, py::handle value) { setitem(obj, py::str(key), value); }
inline void setitem(py::handle obj, const std::string& key, py::handle value) { setitem(obj, py::str(key), value); }

// `a, b, ... = value`: exactly n values, with the interpreter's own errors
// (the iteration stops at the first value too many, as Python's does).
inline std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> out;
    PyObject* iter = PyObject_GetIter(value.ptr());
    if (!iter && PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
        !PySequence_Check(value.ptr())) {
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::object it = steal(iter);
    while (PyObject* item = PyIter_Next(it.ptr())) {
        if (out.size() == n) {
            Py_DECREF(item);
            throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    return out;
}

// The same for a result of a fixed size (a tuple a step returns), under new names:
//     const auto [target_time, compressor] = unpack<2>(self.attr("select_target_time_on_path")(...));
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::vector<py::object> items = unpack(value, N);
    std::array<py::object, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = std::move(items[i]);
    return out;
}

// ... or into places that exist already (a run's fields); the places are
// written only once every value has been read.
inline void unpack_into(py::handle result, std::initializer_list<py::object*> into) {
    const std::vector<py::object> items = unpack(result, into.size());
    std::size_t i = 0;
    for (py::object* place : into) *place = items[i++];
}

// Python's own arithmetic, so ints, floats and NumPy scalars combine as there.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object add(py::handle a, const char* b) { return add(a, py::str(b)); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object floordiv(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

// `value.startswith(prefix)`: answered directly for a text, through the
// object's own method for anything else, as the interpreter would call it.
inline bool starts_with(py::handle value, const char* prefix) {
    if (PyUnicode_CheckExact(value.ptr())) {
        const Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truth(value.attr("startswith")(prefix));
}

// The text form of a value as an f-string gives it (format with an empty spec):
// keys and names built from parameters, as f"ret-{h}" would build them.
inline py::str text(py::handle o) { return steal(PyObject_Format(o.ptr(), nullptr)); }

// A text's UTF-8 form into `out`, or false, with no error left set, for a text
// that has none: one holding a lone surrogate, as Python decodes bytes that
// are not UTF-8 (a file or folder name in another encoding, os.fsdecode).
// pybind11's own conversion fails on such a text naming neither the argument
// nor the key, so every text the system reads as UTF-8 goes through here.
inline bool utf8_form(py::handle text, std::string& out) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) {
        out.assign(u, static_cast<std::size_t>(n));
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The text form str() gives, as a C++ string: for messages assembled in C++.
// (For the built-in types both forms agree; a type with its own __format__,
// an enum member of a mixed-in type for one, may differ.) A lone surrogate (a
// file name that is not UTF-8, as Python decodes it) has no UTF-8 form: it is
// written as its escape (\udcff), so a message never fails on what it names.
inline std::string str_text(py::handle o) {
    py::object s = steal(PyObject_Str(o.ptr()));
    std::string out;
    if (utf8_form(s, out)) return out;
    py::object b = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// What a text without a UTF-8 form is refused with, naming where it was given
// (`name`: an argument, a key of a dictionary) and what to give instead.
[[noreturn]] inline void refuse_no_utf8(const std::string& name, py::handle text, const std::string& instead) {
    const std::string shown = shown_repr(text);
    PyErr_SetString(PyExc_ValueError,
                    (name + " holds a character that has no UTF-8 form (a lone surrogate, as Python decodes bytes "
                            "that are not UTF-8, such as a file name in another encoding), got " +
                     shown + ": " + instead)
                        .c_str());
    throw py::error_already_set();
}

inline constexpr const char* kWriteUtf8 = "write it as UTF-8 text";

// A text the system holds as UTF-8 (a name it compares with its own, writes
// into a record or hands to a library that reads UTF-8): its UTF-8 form, or
// the ValueError above. Anything not a text is a TypeError naming `name`.
inline std::string utf8(py::handle text, const std::string& name, const std::string& instead = kWriteUtf8) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(name + " must be a str, not '" + Py_TYPE(text.ptr())->tp_name + "'");
    std::string out;
    if (!utf8_form(text, out)) refuse_no_utf8(name, text, instead);
    return out;
}

// Whether `value` is an os.PathLike other than a text or bytes (pathlib.Path,
// os.DirEntry, a caller's class with __fspath__).
inline bool is_path_like(py::handle value) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return false;
    static PyObject* path_like = py::object(py::module_::import("os").attr("PathLike")).release().ptr();
    const int r = PyObject_IsInstance(value.ptr(), path_like);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A path argument as the text the system joins ("+", f-strings): os.fspath of
// an os.PathLike (pathlib.Path), any other value as it is, so that a path given
// as a pathlib.Path gives what its text gives and anything else fails as it did.
inline py::object fspath_text(py::handle value) {
    if (!is_path_like(value)) return py::reinterpret_borrow<py::object>(value);
    return steal(PyOS_FSPath(value.ptr()));
}

// A text as the file system takes it (os.fsencode: the file system's encoding,
// a lone surrogate of an undecodable name as the byte it stands for), into
// `out`, or false, with no error left set, for a text no file name has (a
// surrogate os.fsdecode never gives, such as "\ud800").
inline bool fs_form(py::handle text, std::string& out) {
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return true;
}

// A text that names a file or folder (a path, a source folder, a symbol of the
// bar files) as the file system takes it, or a ValueError naming `name`.
inline std::string fs_name(py::handle text, const std::string& name) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(name + " must be a str, not '" + Py_TYPE(text.ptr())->tp_name + "'");
    std::string out;
    if (!fs_form(text, out)) {
        const std::string shown = shown_repr(text);
        PyErr_SetString(PyExc_ValueError, (name + " holds a character that no file name has in the file system's "
                                                  "encoding, got " +
                                           shown + ": give the name as os.fsdecode gives it")
                                              .c_str());
        throw py::error_already_set();
    }
    return out;
}

// A path as the file system takes it (os.fsencode). One holding a NUL byte is
// the ValueError open() raises: its C text would name a shorter path.
inline std::string fs_path(py::handle path) {
    std::string name = py::bytes(py::module_::import("os").attr("fsencode")(path)).cast<std::string>();
    if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return name;
}

// An exception of the interpreter's `type` with `text`, raised as a pending
// Python error, so that a caller on the way out can catch it and add a note.
[[noreturn]] inline void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

// The file system's error `error` on `path` as the interpreter raises it: the
// OSError subclass of the errno (FileNotFoundError, ...), the path its filename.
[[noreturn]] inline void raise_os_error(int error, py::handle path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

inline py::module_ np() { return py::module_::import("numpy"); }
inline py::module_ pd() { return py::module_::import("pandas"); }

// A new table on the given index and columns around a 2-D array, without a copy
// (a column-major array becomes the table's single block as it is).
inline py::object frame(py::handle values, py::handle index, py::handle columns) {
    return pd().attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns,
                                  py::arg("copy") = false);
}

}  // namespace pv::ops
