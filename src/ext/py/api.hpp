// The one header every glue file includes: pybind11's object wrappers plus the
// project's own way of giving a function object its native body.
//
// A function or method of the system is declared once in the signature table
// (src/ext/_ext/signatures.cpp): its qualified name, parameters and defaults.
// Its body is a plain C++ function registered under that qualified name with
// PV_BODY. At call time the native function type has already bound the
// arguments (positional or keyword, defaults filled in), so a body only reads
// them by position from the Call.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include <string>

namespace py = pybind11;

namespace pv {

struct FunctionObject;  // the native function type (src/ext/_ext/function.hpp)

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

using Body = py::object (*)(const Call&);

// Registers a body for a qualified name ("save_data", "Constants.set",
// "PYFeatureCalculator.add_ohlcv_features"). Called from static initialisers.
void add_body(const char* qualname, Body body, const void* data = nullptr);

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

// Whether `f` is still the system's own function `qualname`: the native
// function type running the body registered under that name, not something a
// caller has put in its place on the submodule. Only then may a body take a
// native shortcut past calling it.
bool is_own(py::handle f, const char* qualname);

// The settings class (`tools.Constants`), looked up at every call: settings are
// read afresh where they are used, never cached.
inline py::object constants() { return sub("tools").attr(name("Constants")); }

// super(defining_class, self): for a derived constructor running its base.
py::object super_of(const Call& c);

// Python's print (to sys.stdout) with its usual separators.
template <typename... Args>
void print(Args&&... args) { py::print(std::forward<Args>(args)...); }

struct BodyRegistrar {
    BodyRegistrar(const char* qualname, Body body, const void* data = nullptr) {
        add_body(qualname, body, data);
    }
};

}  // namespace pv

#define PV_CAT2(a, b) a##b
#define PV_CAT(a, b) PV_CAT2(a, b)
// PV_BODY("qualname", fn): registers fn as the body of qualname.
#define PV_BODY(qualname, fn) \
    static ::pv::BodyRegistrar PV_CAT(pv_body_registrar_, __COUNTER__)(qualname, fn)
