/*
 * Turns the text of a signature line into a native function object. parse_signature splits the
 * line into names and default values, with parse_literal converting each default to a Python
 * object. The main make_fn checks the parameter count against the body's arity, builds the
 * docstring and pickling path, and hands everything to make_function. The other make_fn wraps a
 * bare signature and body in a Declaration and takes the same route.
 */
#include "_ext/function_making.hpp"

#include <vector>

#include "_ext/import_state.hpp"

namespace pv::module_body {
namespace {

// The order of the tests matters: True and False contain an "e", and quoted text may contain a dot
// or an "e", so these must be settled before the float test. For example, "1e-3" becomes a float
// and "10" an int; text that is no number makes the conversion throw.
py::object parse_literal(const std::string& t) {
    if (t == "None") return py::none();
    if (t == "True") return py::bool_(true);
    if (t == "False") return py::bool_(false);
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return py::str(t.substr(1, t.size() - 2));
    if (t.find_first_of(".eE") != std::string::npos) return py::float_(std::stod(t));
    return py::int_(std::stoll(t));
}

}  // namespace

// For "A.f(x, n=1)" this gives qualname "A.f", name "f", params ("x", "n") and defaults (1,). An
// empty parameter list skips the loop and gives an empty tuple. A quoted default must not contain
// ", ", since the split ignores quotes.
Signature parse_signature(const std::string& text) {
    Signature s;
    const size_t open = text.find('('), close = text.rfind(')');
    s.qualname = text.substr(0, open);
    const size_t dot = s.qualname.rfind('.');
    s.name = dot == std::string::npos ? s.qualname : s.qualname.substr(dot + 1);
    std::vector<std::string> names;
    std::vector<py::object> dflts;
    std::string body = text.substr(open + 1, close - open - 1);
    size_t pos = 0;
    while (pos < body.size()) {
        size_t comma = body.find(", ", pos);
        std::string p = body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? body.size() : comma + 2;
        const size_t eq = p.find('=');
        if (eq == std::string::npos) {
            names.push_back(p);
        } else {
            names.push_back(p.substr(0, eq));
            // Only the value is kept, not which parameter it belongs to. Defaults are later
            // matched to the trailing parameters, so a parameter with a default must not be
            // followed by one without.
            dflts.push_back(parse_literal(p.substr(eq + 1)));
        }
    }
    s.params = py::tuple(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* n = PyUnicode_InternFromString(names[i].c_str());
        s.params[i] = py::reinterpret_steal<py::object>(n);
    }
    if (dflts.empty()) {
        s.defaults = py::none();
    } else {
        py::tuple d(dflts.size());
        for (size_t i = 0; i < dflts.size(); ++i) d[i] = dflts[i];
        s.defaults = d;
    }
    return s;
}

// A declaration without a body skips the arity check. With path "loss", the qualname "A.f" is
// pickled as "loss.A.f"; an empty path leaves the qualname alone.
py::object make_fn(const Declaration& d, const std::string& path) {
    Signature s = parse_signature(d.signature);
    // A literal signature line is matched with its body when the module is
    // compiled; a line built from a table is matched here, before any call.
    if (d.body && static_cast<std::size_t>(py::len(s.params)) != d.arity)
        throw py::import_error("the body of " + s.qualname + " binds " + std::to_string(d.arity) +
                               " arguments, but its signature line declares " + std::to_string(py::len(s.params)));
    py::str name(s.name), qualname(s.qualname), module(kModuleName);
    py::str docstr(d.doc ? std::string(d.doc) : d.signature);
    py::str reduce_path(path.empty() ? s.qualname : path + "." + s.qualname);
    PyObject* f = make_function(name.ptr(), qualname.ptr(), module.ptr(), docstr.ptr(), s.params.ptr(),
                                s.defaults.is_none() ? nullptr : s.defaults.ptr(), reduce_path.ptr(),
                                d.body, d.data);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// The doc field is null, so the signature itself becomes the docstring.
py::object make_fn(const std::string& signature, const std::string& path, TypedBody body, const void* data) {
    return make_fn(Declaration{Kind::Function, signature, signature.substr(0, signature.find('(')), body.body,
                               body.arity, data, nullptr},
                   path);
}

const Declaration& declared(const char* qualname) { return *find_declaration(qualname); }

}  // namespace pv::module_body
