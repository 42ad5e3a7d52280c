// Text and file-system helpers of the model directory code (the evaluator, its
// figures and the model info store). Paths are Python texts joined as they
// are, with no normalisation; names that the file system lists are kept as
// Python texts, so undecodable bytes (surrogate escapes) survive a round trip.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"

#include "model/native/model_text.hpp"
#include "py/schema.hpp"
#include "model/store/run_record.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace pv::model {

using namespace pv::ops;

// A new text reference from the C API, checked.
inline py::str new_str(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// a + b + ... as one new text; every piece is taken in its text form.
inline py::str cat(py::handle a) { return text(a); }
inline py::str cat(const char* a) { return py::str(a); }
template <typename A, typename B, typename... Rest>
py::str cat(A&& a, B&& b, Rest&&... rest) {
    py::str left = cat(std::forward<A>(a));
    py::str right = cat(std::forward<B>(b));
    py::str joined = new_str(PyUnicode_Concat(left.ptr(), right.ptr()));
    if constexpr (sizeof...(Rest) == 0) {
        return joined;
    } else {
        return cat(joined, std::forward<Rest>(rest)...);
    }
}

inline bool ends_with(py::handle s, py::handle suffix) {
    if (!PyUnicode_Check(s.ptr())) return false;
    const Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool has_text(py::handle s, py::handle part) {
    if (!PyUnicode_Check(s.ptr())) return false;
    const int r = PyUnicode_Contains(s.ptr(), part.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool has_text(py::handle s, const char* part) { return has_text(s, py::str(part)); }
inline bool is_text(py::handle s, const char* t) { return PyUnicode_Check(s.ptr()) && equals(s, t); }

inline py::module_ os() { return py::module_::import("os"); }
inline py::list listdir(py::handle path) { return os().attr("listdir")(path); }
inline bool is_file(py::handle path) { return truth(os().attr("path").attr("isfile")(path)); }
inline bool is_dir(py::handle path) { return truth(os().attr("path").attr("isdir")(path)); }
inline void makedirs(py::handle path) { os().attr("makedirs")(path, py::arg("exist_ok") = true); }

// The text after the last "/" (the whole text when it holds none).
inline py::str base_name(py::handle path) {
    py::str s = text(path);
    const Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    const Py_ssize_t at = PyUnicode_FindChar(s.ptr(), '/', 0, n, -1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return s;
    return new_str(PyUnicode_Substring(s.ptr(), at + 1, n));
}

// The files of the system go through the one shared writer.
inline void save_data(py::handle data, py::handle content, const char* dtype, py::handle path) {
    pv::sub("tools").attr("save_data")(data, content, dtype, path);
}

// The number of outputs per row that a model text must have where it is
// used (its num_class; 0: any), and the clause that says so ("the run's loss
// gives 1"), which a refusal quotes.
struct ExpectedOutputs {
    int64_t count = 0;
    std::string said_by;
};

// The text of the stored model at `path`, read once and known to hold a whole
// LightGBM model text: LightGBM aborts the process on an empty, cut or
// malformed one, so every stored model text is checked before LightGBM loads
// or the export copies it, and what is loaded or copied is the text that was
// checked (never the file read again, which another process may have
// replaced in between). A ValueError names the file and what is wrong with
// it; a file that cannot be opened raises the file system's error. In a model
// directory with a record, the text must be the one `record` lists (the
// record the directory was opened with), or, without `record`, the one its
// record lists now. With `outputs`, the text's num_class must be their count:
// a model of another number of outputs than its loss fails late and far from
// the file otherwise (a prediction of the wrong shape).
inline std::string checked_model_text(py::handle path, py::handle record = py::handle(),
                                      const ExpectedOutputs& outputs = {}) {
    const std::string name = fs_path(path);
    std::string content, problem;
    int error;
    {
        py::gil_scoped_release nogil;
        error = read_regular_file(name.c_str(), content);
        if (error == 0) problem = model_text_problem(content);
    }
    if (error == kNotRegular) {
        PyErr_Format(PyExc_ValueError, "'%S' is not a regular file and holds no model text", path.ptr());
        throw py::error_already_set();
    }
    if (error == kTooLarge) {
        PyErr_Format(PyExc_ValueError, "'%S' holds more than the %zu bytes a model text may have", path.ptr(),
                     kMaxModelTextBytes);
        throw py::error_already_set();
    }
    if (error != 0) raise_os_error(error, path);
    // in a directory with a record of its run, the very text that run wrote:
    // the record's test comes first, as in an export, so a text damaged since
    // is named as changed whatever its damage
    py::object model_dir = model_text_dir(path);
    if (!model_dir.is_none())
        verify_recorded_bytes(record ? py::reinterpret_borrow<py::object>(record) : read_run_record(model_dir), model_dir,
                              path, content);
    if (!problem.empty()) {
        PyErr_Format(PyExc_ValueError, "'%S' is no complete LightGBM model text: %s", path.ptr(), problem.c_str());
        throw py::error_already_set();
    }
    if (outputs.count > 0) {
        const auto classes = header_num_class(content);  // a whole text has one, of 1 or more
        if (classes && *classes != outputs.count) {
            PyErr_Format(PyExc_ValueError,
                         "'%S' holds a model of %lld output(s) per row (its num_class), but %s: the model text does "
                         "not fit the loss it is used with",
                         path.ptr(), static_cast<long long>(*classes), outputs.said_by.c_str());
            throw py::error_already_set();
        }
    }
    return content;
}

// A path argument of the store (model_dir, output_dir): a text or an
// os.PathLike, as its text; anything else a TypeError naming `name`.
inline py::object path_argument(py::handle value, const char* name) {
    return pv::schema::path().taken(pv::schema::Path(name), value);
}

// What a level of the index or of a meta file holds, named in the note of a
// selected key that it lacks: `where` holds the `what` (its keys, less `prefix`).
struct Held {
    const char* what;    // "label columns", "iteration counts", "signals"
    const char* prefix;  // "", "ni", "s"
    std::string where;   // "the model directory '...'", "'<file>'", ...
    std::string tail;    // after the names: " of ret-60", ...
};

// The KeyError of a selected key (the key its one argument, as the
// dictionary's own), with a note naming what is there instead.
[[noreturn]] inline void missing_selected(py::handle key, py::handle keys, const Held& held) {
    std::string names;
    const std::size_t cut = std::strlen(held.prefix);
    for (py::handle k : keys) {
        std::string t = pv::ops::str_text(k);
        if (t.compare(0, cut, held.prefix) == 0) t = t.substr(cut);
        names += (names.empty() ? "" : ", ") + t;
    }
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    py::error_already_set e;
    pv::schema::add_note(e, held.where +
                                (names.empty() ? std::string(" holds no ") + held.what
                                               : std::string(" holds the ") + held.what + " " + names) +
                                held.tail);
    throw e;
}

// {key: obj[key]}: a new dictionary holding one entry of obj; a selected key
// that obj lacks is a KeyError noting what obj holds.
inline py::dict only(py::handle obj, py::handle key, const Held& held) {
    if (PyDict_Check(obj.ptr()) && !contains(obj, key)) missing_selected(key, obj, held);
    py::dict out;
    out[key] = getitem(obj, key);
    return out;
}

inline std::string quoted(py::handle path) { return "'" + pv::ops::str_text(path) + "'"; }

// The count of an iteration key ("ni100" gives "100").
inline std::string count_text(py::handle ik) { return pv::ops::str_text(ik).substr(2); }

// Runs the steps of a sequence method: each named method looked up on `self`
// at call time (so a caller may replace any of them) and called with `args`.
template <typename... Args>
void call_steps(py::handle self, std::initializer_list<const char*> steps, Args&&... args) {
    for (const char* step : steps) pv::call(self.attr(step), std::forward<Args>(args)...);
}

}  // namespace pv::model
