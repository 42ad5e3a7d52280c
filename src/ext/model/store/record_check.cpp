// What each field of a model directory's record must hold (record_check.hpp).
#include "model/store/record_check.hpp"

#include "model/store/run_record.hpp"
#include "model/store_text.hpp"
#include "py/schema.hpp"

#include <climits>
#include <cmath>
#include <utility>

namespace pv::model {

// Reads as one sentence built from the path, the rule and the value's shown form: a count of -1
// gives ["num_iterations"][0] must be a whole number, 0 or more, got -1.
std::string FieldFault::text() const { return at + " must be " + must + ", got " + pv::schema::shown(got, 200); }

namespace {

using Fault = std::optional<FieldFault>;

// Takes its own reference to the value, because callers pass handles borrowed from a dict or list
// they are walking and the fault outlives that walk.
Fault fault(std::string at, std::string must, py::handle got) {
    return FieldFault{std::move(at), std::move(must), py::reinterpret_borrow<py::object>(got)};
}

std::string key_at(const char* key) { return key_text(py::str(key)); }

// Whether a text has a UTF-8 form (a lone surrogate has none).
bool has_utf8(py::handle s) {
    if (PyUnicode_AsUTF8AndSize(s.ptr(), nullptr)) return true;
    // Only an encode error means "no UTF-8 form"; anything else, such as running out of memory,
    // goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // The pending error has to go before returning an ordinary false, or a later Python call would
    // run with an exception already set.
    PyErr_Clear();
    return false;
}

bool holds_char(py::handle s, Py_UCS4 c) {
    const Py_ssize_t at = PyUnicode_FindChar(s.ptr(), c, 0, PyUnicode_GetLength(s.ptr()), 1);
    // -1 means the character is absent, -2 that the search itself failed with a Python error set.
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// One folder name, as cat(folder, "/", name) joins it: it names the folder
// itself, the one above or another below otherwise.
bool one_component(py::handle s) {
    // Only the exact texts "." and ".." are refused, so "..." and ".x" pass; the length test
    // refuses "".
    return PyUnicode_GetLength(s.ptr()) > 0 && !holds_char(s, '/') && !holds_char(s, '\0') && !is_text(s, ".") &&
           !is_text(s, "..");
}

// These phrases follow "must be" in a fault's text, so a change to a check below needs the same
// change here.
constexpr const char* kText = "a text with a UTF-8 form (no lone surrogate)";
constexpr const char* kName =
    "one folder name: a text with a UTF-8 form (no lone surrogate), not empty, without \"/\" or NUL, not \".\" or "
    "\"..\"";
constexpr const char* kCount = "a whole number, 0 or more";
constexpr const char* kRelative =
    "a path below the model directory: folder and file names joined by \"/\", none of them empty, \".\", \"..\" or "
    "holding NUL";
constexpr const char* kEntry =
    "an object holding \"size\", a whole number of bytes (0 or more), and \"crc32\", 8 lowercase hexadecimal digits";

Fault text_fault(const std::string& at, py::handle v) {
    // The type test comes first: has_utf8 would raise on a value that is not a text instead of
    // answering false.
    if (!PyUnicode_Check(v.ptr()) || !has_utf8(v)) return fault(at, kText, v);
    return {};
}

Fault name_fault(const std::string& at, py::handle v) {
    if (!PyUnicode_Check(v.ptr()) || !has_utf8(v) || !one_component(v)) return fault(at, kName, v);
    return {};
}

// Whole floats count too: 10 and 10.0 pass, while 10.5, -1, NaN and true are faults.
Fault count_fault(const std::string& at, py::handle v) {
    bool whole = false;
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {  // true and false are no counts
        // Compared as Python objects, so an integer too large for any C type is still judged
        // rightly.
        const int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GE);
        if (r < 0) throw py::error_already_set();
        whole = r == 1;
    } else if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AS_DOUBLE(v.ptr());
        // Infinity equals its own floor, so the finite test is what keeps it out.
        whole = std::isfinite(d) && d >= 0 && d == std::floor(d);
    }
    return whole ? Fault() : fault(at, kCount, v);
}

// A text, or null, when present.
Fault optional_text(py::handle rec, const char* key, bool utf8) {
    if (!contains(rec, py::str(key))) return {};
    py::object v = getitem(rec, key);
    if (v.is_none()) return {};
    // With `utf8` false a lone surrogate is let through and only the type is checked.
    if (!PyUnicode_Check(v.ptr()) || (utf8 && !has_utf8(v)))
        return fault(key_at(key), utf8 ? std::string(kText) + " or null" : "a text or null", v);
    return {};
}

Fault list_fault(py::handle rec, const char* key, const char* must, Fault (*item)(const std::string&, py::handle)) {
    // A missing key comes back as None, which is no list, so an absent required list is reported
    // as a fault rather than raised as a KeyError.
    py::object v = rec.attr("get")(key);
    if (!is_list(v)) return fault(key_at(key), must, v);
    std::size_t i = 0;
    for (py::handle x : v)
        if (Fault f = item(key_at(key) + "[" + std::to_string(i++) + "]", x)) return f;
    return {};
}

// Every text of a JSON value (object keys too) with a UTF-8 form.
Fault texts_fault(const std::string& at, py::handle v) {
    // Recurses through dicts and lists, lengthening the path at each level; numbers, booleans and
    // null end the descent without a fault.
    if (PyUnicode_Check(v.ptr())) return text_fault(at, v);
    if (is_dict(v)) {
        for (auto [k, x] : py::reinterpret_borrow<py::dict>(v)) {
            // The key is reported as the offending value and the path stops at its container,
            // since a path through this key would itself hold the bad text.
            if (PyUnicode_Check(k.ptr()) && !has_utf8(k)) return fault("a key of " + at, kText, k);
            if (Fault f = texts_fault(at + key_text(k), x)) return f;
        }
    } else if (is_list(v)) {
        std::size_t i = 0;
        for (py::handle x : v)
            if (Fault f = texts_fault(at + "[" + std::to_string(i++) + "]", x)) return f;
    }
    return {};
}

// What a reuse compares: the scaler and loss settings (objects) and the
// feature columns of each label column (lists of texts).
Fault parameters_fault(py::handle rec) {
    py::object p = rec.attr("get")("parameters");
    const std::string at = key_at("parameters");
    if (p.is_none()) return {};
    if (!is_dict(p)) return fault(at, "null or an object", p);
    for (const char* group : {"X_scaler_sub_params", "y_scaler_sub_params", "loss_sub_params"}) {
        // An absent group and a null one look the same here, and both pass.
        py::object g = p.attr("get")(group);
        if (!g.is_none() && !is_dict(g)) return fault(at + key_at(group), "an object", g);
    }
    py::object cols = p.attr("get")("feature_cols");
    if (!cols.is_none()) {
        if (!is_dict(cols)) return fault(at + key_at("feature_cols"), "an object (label column: feature columns)", cols);
        for (auto [rc, names] : py::reinterpret_borrow<py::dict>(cols)) {
            const std::string here = at + key_at("feature_cols") + key_text(rc);
            if (!is_list(names)) return fault(here, "a list of texts (the feature columns)", names);
            std::size_t i = 0;
            // Each column must be a text here; the general sweep at the end would let a number
            // through.
            for (py::handle name : names)
                if (Fault f = text_fault(here + "[" + std::to_string(i++) + "]", name)) return f;
        }
    }
    // Covers what the checks above leave out: the texts inside the settings groups, the label keys
    // of feature_cols and every other entry.
    return texts_fault(at, p);
}

bool hex_digits(py::handle s) {
    // Exactly eight characters, lowercase only: "0a1b2c3d" passes, "0A1B2C3D" and "a1b2c3d" do
    // not.
    if (!PyUnicode_Check(s.ptr()) || PyUnicode_GetLength(s.ptr()) != 8) return false;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(s.ptr(), i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool byte_count(py::handle v) {
    // Python's bool is a kind of int, so true would otherwise pass as 1. Unlike count_fault, a
    // float such as 10.0 is refused.
    if (PyBool_Check(v.ptr()) || !PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    // A number beyond long long returns -1 with `overflow` set and no Python error, so it ends as
    // false below; -1 with an error pending is a real failure.
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && n >= 0;
}

// Each key a path below the directory (joined to it as given); each entry
// a size and a CRC-32 to compare the file with.
Fault files_fault(py::handle rec) {
    const std::string at = key_at("files");
    py::object files = rec.attr("get")("files");
    if (!is_dict(files)) return fault(at, "an object (relative path: size and CRC-32)", files);
    py::str slash("/");
    for (auto [rel, entry] : py::reinterpret_borrow<py::dict>(files)) {
        // No UTF-8 test on the key, since a file name in another encoding may hold lone
        // surrogates.
        bool inside = PyUnicode_Check(rel.ptr());
        // Splitting on "/" turns a leading, trailing or doubled slash into an empty part, which
        // one_component refuses: "/a" gives "" and "a", "a//b" gives "a", "" and "b".
        if (inside)
            for (py::handle part : py::reinterpret_borrow<py::str>(rel).attr("split")(slash))
                inside = inside && one_component(part);
        if (!inside) return fault("a key of " + at, kRelative, rel);
        // is_dict guards the two lookups; a missing size or crc32 arrives as None and fails its
        // own test.
        const bool whole = is_dict(entry) && byte_count(py::object(entry.attr("get")("size"))) &&
                           hex_digits(py::object(entry.attr("get")("crc32")));
        if (!whole) return fault(at + key_text(rel), kEntry, entry);
    }
    return {};
}

}  // namespace

// Stops at the first fault, so the order of the calls decides which one is reported. `rec` has to
// be a dict, as the checks call its get().
std::optional<FieldFault> record_fault(py::handle rec, bool with_files) {
    if (Fault f = optional_text(rec, "written_by", true)) return f;
    if (Fault f = optional_text(rec, "source", false)) return f;  // a resolved path, compared as it stands
    if (Fault f = optional_text(rec, "source_record", true)) return f;
    if (Fault f = list_fault(rec, "ret_cols", "a list of label columns", name_fault)) return f;
    if (Fault f = list_fault(rec, "evaluated_symbols", "a list of symbols", name_fault)) return f;
    if (Fault f = list_fault(rec, "num_iterations", "a list of iteration counts", count_fault)) return f;
    if (Fault f = list_fault(rec, "signal_idxs", "a list of signal indices", count_fault)) return f;
    if (Fault f = parameters_fault(rec)) return f;
    // Without `with_files` the "files" entry is not looked at, even when present; the summary
    // checks its fields this way before it has written any file to list.
    if (with_files) return files_fault(rec);
    return {};
}

}  // namespace pv::model
