// The one header every glue file includes: pybind11's object wrappers plus the
// project's own way of giving a function object its native body.
//
// A function or method of the system is declared beside its body, with one
// of the PV_FUNCTION / PV_METHOD / ... macros below: its kind, its signature
// line "qualname(params)" (defaults as Python literals) and the plain C++
// function that runs it. Where it binds (which submodule, which class, in
// which order) is said by the submodule's outline (src/ext/<area>/outline.cpp).
// At call time the native function type has already bound the arguments
// (positional or keyword, defaults filled in), so a body names them in its
// first lines, in parameter order, and uses the names from there on.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>

namespace py = pybind11;

namespace pv {

// The native function type (src/ext/_ext/function.hpp). The calls this header
// declares that read it (declare, find_declaration, is_own, sub, super_of, the
// Call accessors) are defined beside it, in _ext/function.cpp, so nothing here
// includes the layer above.
struct FunctionObject;

// Arguments of one call, in parameter order (self/cls first for methods).
struct Call {
    PyObject* const* args;
    Py_ssize_t nargs;
    FunctionObject* fn;

    py::handle operator[](Py_ssize_t i) const { return py::handle(args[i]); }
    // The class that defines this method: what a parameterless parent call
    // (super()) would use. Invalid handle for module-level functions.
    py::handle defining_class() const;
    // Payload given at registration (a family declaration, for example).
    const void* data() const;
    // Qualified name of the function being run.
    const char* qualname() const;
};

// What a body takes: the call, typed by the number of parameters its
// signature line declares. The body names the arguments in its first line,
//     const auto [self, df, cdf] = c.bind();
// and the declaration macros refuse to compile a body whose N differs from
// its signature line's parameter count, so the two cannot drift apart.
template <std::size_t N>
struct Args : Call {
    explicit Args(const Call& c) : Call(c) {}
    std::array<py::handle, N> bind() const {
        // The function type has bound exactly the declared parameters.
        std::array<py::handle, N> out;
        for (std::size_t i = 0; i < N; ++i) out[i] = py::handle(args[i]);
        return out;
    }
};

// How the function type runs a body, whatever its N.
using Body = py::object (*)(const Call&);

// A body with the parameter count it binds, for declarations whose
// signature line is built at run time (the count is then compared with the
// parsed line when the function is made, at import).
struct TypedBody {
    Body body;
    std::size_t arity;
};

template <typename F>
struct BodyArity {
    static_assert(sizeof(F) == 0, "a body takes `const pv::Args<N>& c`, N its signature line's parameter count");
};
template <std::size_t N>
struct BodyArity<py::object (*)(const Args<N>&)> {
    static constexpr std::size_t value = N;
};

template <auto F>
py::object run_typed(const Call& c) {
    return F(Args<BodyArity<decltype(F)>::value>(c));
}

template <auto F>
constexpr TypedBody typed() {
    return {&run_typed<F>, BodyArity<decltype(F)>::value};
}

// The number of parameters of a signature line "qualname(a, b=None)": the
// line's parameters are separated by ", " (defaults are plain literals).
constexpr std::size_t param_count(std::string_view signature) {
    const std::size_t open = signature.find('('), close = signature.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return 0;
    std::size_t n = 1;
    for (std::size_t i = open + 1; i + 1 < close; ++i)
        if (signature[i] == ',' && signature[i + 1] == ' ') ++n;
    return n;
}

// What a declaration makes: a module-level function, a method (plain, static
// or class method), a helper of the system's own bound in the root namespace
// only (never listed on a submodule, pickled by reference from there), or a
// numeric kernel (documented by its own docstring, which names its C types).
enum class Kind { Function, Method, Static, ClassMethod, Private, Kernel };

struct Declaration {
    Kind kind;
    std::string signature;  // "qualname(params)"
    std::string qualname;   // the signature up to its "("
    Body body;              // nullptr: declared, not built yet (calls raise NotImplementedError)
    std::size_t arity;      // the parameters the body binds
    const void* data;       // payload handed to the body (a family declaration, a table row)
    const char* doc;        // docstring; nullptr: the signature line
};

// Declares a function of the system. Called from static initialisers (the
// macros below) or from a table's registration loop, which builds the
// signature from the table's row.
void declare(Kind kind, std::string signature, TypedBody body, const void* data = nullptr, const char* doc = nullptr);
// The declaration of a qualified name, or nullptr.
const Declaration* find_declaration(const std::string& qualname);
// Every declaration in the order it was made (repeats kept, for the import check).
const std::deque<Declaration>& declarations();

// The submodule object reached through its facade alias in the root namespace
// ("_tools" for "tools"), looked up at every call so callers may replace
// attributes of the submodule.
py::object sub(const char* name);

// An interned str for a fixed text (an attribute or key name written in the
// code), made once per text: `obj.attr(pv::name("Constants"))` skips building
// and hashing a new str at every call on hot paths.
py::handle name(const char* text);

// callable(args...) through vectorcall, without building an argument tuple.
template <typename... Args>
py::object call(py::handle callable, Args&&... args) {
    PyObject* argv[sizeof...(Args) + 1] = {nullptr, py::handle(args).ptr()...};
    PyObject* r = PyObject_Vectorcall(callable.ptr(), argv + 1,
                                      sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Whether `f` (a function, or a method bound from one) is still the system's
// own function `qualname`: the native function type running the body declared
// under that name, not something a caller has put in its place on the
// submodule, the class or the instance. Only then may a body take a native
// shortcut past calling it.
bool is_own(py::handle f, const std::string& qualname);
// The same for what `owner.<attr>` gives, as a call would look it up; false
// when the lookup fails.
bool is_own(py::handle owner, const char* attr, const std::string& qualname);

// The settings class (`tools.Constants`), looked up at every call: settings are
// read afresh where they are used, never cached.
inline py::object constants() { return sub("tools").attr(name("Constants")); }

// super(defining_class, self): for a derived constructor running its base.
py::object super_of(const Call& c);

// A value's text for a console line: a text holding a lone surrogate (a path
// or name decoded from bytes that are not UTF-8) has its surrogates written as
// escapes (\udce9), since a UTF-8 console refuses them and a console line
// must never stop a run.
inline py::object printable(py::handle value) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!s) throw py::error_already_set();
    if (PyUnicode_AsUTF8AndSize(s.ptr(), nullptr)) return s;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return s.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
}

template <typename T>
py::object printable_arg(T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return printable(value);
    else
        return printable(py::cast(std::forward<T>(value)));
}

// Python's print (to sys.stdout) with its usual separators, the line and its
// end in one write: print writes them apart, and a line another thread printed
// meanwhile would land between them (two summaries on two threads).
template <typename... Args>
void print(Args&&... args) {
    py::list parts;
    (parts.append(printable_arg(std::forward<Args>(args))), ...);
    py::object line = py::str(" ").attr("join")(parts);
    py::object whole = py::reinterpret_steal<py::object>(PyUnicode_Concat(line.ptr(), py::str("\n").ptr()));
    if (!whole) throw py::error_already_set();
    py::print(whole, py::arg("end") = "");
}

struct Declarer {
    Declarer(Kind kind, const char* signature, TypedBody body, const void* data = nullptr, const char* doc = nullptr) {
        declare(kind, signature, body, data, doc);
    }
};

}  // namespace pv

#define PV_CAT2(a, b) a##b
#define PV_CAT(a, b) PV_CAT2(a, b)
#define PV_DECLARE(kind, signature, fn, ...)                                                             \
    static_assert(::pv::param_count(signature) == ::pv::BodyArity<decltype(&fn)>::value,                 \
                  "the body " #fn " binds another number of arguments than " signature " declares");  \
    static const ::pv::Declarer PV_CAT(pv_declaration_, __COUNTER__)(::pv::Kind::kind, signature,       \
                                                                     ::pv::typed<&fn>() __VA_OPT__(, ) __VA_ARGS__)
// PV_FUNCTION("name(a, b=None)", body): a function of the submodule.
#define PV_FUNCTION(signature, fn) PV_DECLARE(Function, signature, fn)
// PV_METHOD("Class.name(self, a)", body), and its static and class method kin.
#define PV_METHOD(signature, fn) PV_DECLARE(Method, signature, fn)
#define PV_STATIC(signature, fn) PV_DECLARE(Static, signature, fn)
#define PV_CLASSMETHOD(signature, fn) PV_DECLARE(ClassMethod, signature, fn)
// PV_PRIVATE("_name(a)", body): a helper bound in the root namespace only.
#define PV_PRIVATE(signature, fn) PV_DECLARE(Private, signature, fn)
// PV_KERNEL("name(a, b)", body, "docstring"): a numeric kernel.
#define PV_KERNEL(signature, fn, doc) PV_DECLARE(Kernel, signature, fn, nullptr, doc)
