/*
 * Implements the Python function type whose bodies are native code, together with the registry of
 * declarations such functions are made from. Static initialisers call declare(), which stores each
 * declaration and indexes it by qualified name. Later ready_function_type() fills in the type,
 * make_function() creates objects of it, and set_defining_class() ties a member to its class once
 * that class exists. A call enters fn_vectorcall, which binds the arguments to one slot per
 * parameter, runs the body with a Call over those slots and turns C++ exceptions into Python ones.
 * The helpers at the end serve the bodies: interned names, submodule lookup, the parent call, and
 * a test of whether a callable is still the declared one.
 */
#include "_ext/function.hpp"
#include "py/errors.hpp"

#include <structmember.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace pv {

// Null means the module is not set up: sub() then raises ImportError instead of looking anything
// up.
PyObject* g_root_dict = nullptr;

namespace {

// Every declaration in the order made; a deque keeps their addresses while
// later static initialisers add more.
std::deque<Declaration>& made() {
    // Built at the first call, so declare() works from a static initialiser of another source file
    // whatever order those run in.
    static std::deque<Declaration> all;
    return all;
}

// Points into made(), so an element there must never be moved or erased.
std::unordered_map<std::string, const Declaration*>& by_qualname() {
    static std::unordered_map<std::string, const Declaration*> table;
    return table;
}

// An unchecked cast: the caller must already know that the object is a FunctionObject.
inline FunctionObject* F(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---- argument binding with the interpreter's own error texts ----

void quote_names(std::string& out, const std::vector<std::string>& names) {
    // 'a'  |  'a' and 'b'  |  'a', 'b', and 'c'
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2) out += " and ";
            else if (i == n - 1) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
}

// Gives an empty text when the string cannot be encoded; Python's error is then left set.
std::string utf8(PyObject* s) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &len);
    return p ? std::string(p, len) : std::string();
}

// Returns nullptr in every case, so the caller can return its result directly. With 3 parameters,
// 1 default and 4 arguments the text reads "takes from 2 to 3 positional arguments but 4 were
// given".
PyObject* too_many_positional(FunctionObject* f, Py_ssize_t given) {
    const Py_ssize_t np = PyTuple_GET_SIZE(f->params);
    const Py_ssize_t nd = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    std::string takes;
    bool plural;
    if (nd > 0) {
        takes = "from " + std::to_string(np - nd) + " to " + std::to_string(np);
        plural = true;
    } else {
        takes = std::to_string(np);
        plural = np != 1;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd %s given",
                 f->qualname, takes.c_str(), plural ? "s" : "", given,
                 given == 1 ? "was" : "were");
    return nullptr;
}

// Binds in a fixed order: positionals, keywords, defaults, then the check for missing names. The
// slots hold borrowed references, kept alive by the caller's arguments or by the function's
// defaults, so none is released on any return path.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = F(self);
    const Py_ssize_t np = PyTuple_GET_SIZE(f->params);
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n > np) return too_many_positional(f, n + (nkw ? 0 : 0));

    // Up to 24 parameters need no heap allocation. Either storage must outlive the body, since
    // Call only points at it.
    PyObject* small[24];
    std::vector<PyObject*> big;
    PyObject** bound = small;
    if (np > 24) {
        big.assign(np, nullptr);
        bound = big.data();
    }
    // A null slot means "not bound yet"; the checks for repeated and for missing arguments both
    // rest on it.
    for (Py_ssize_t i = 0; i < np; ++i) bound[i] = nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = args[i];

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t idx = -1;
        // Keyword names are usually interned, so comparing pointers finds most of them cheaply;
        // the comparison by text below catches an equal name held in another string object.
        for (Py_ssize_t i = 0; i < np; ++i) {
            if (PyTuple_GET_ITEM(f->params, i) == key) { idx = i; break; }
        }
        if (idx < 0) {
            for (Py_ssize_t i = 0; i < np; ++i) {
                int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), key);
                if (eq == 0) { idx = i; break; }
            }
        }
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        // The slot was filled by position or by an earlier keyword, as in f(1, a=2) where a is the
        // first parameter.
        if (bound[idx]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        // Keyword values follow the positional ones in args: with n = 2, the first keyword's value
        // is args[2].
        bound[idx] = args[n + k];
    }

    const Py_ssize_t nd = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < np; ++i) {
        if (bound[i]) continue;
        // Defaults belong to the last parameters. With np = 4 and nd = 1, slot 3 takes
        // defaults[0], while an empty slot 0 to 2 is missing.
        if (i >= np - nd) {
            bound[i] = PyTuple_GET_ITEM(f->defaults, i - (np - nd));
        } else {
            // Collected rather than raised at once, so that one error names every missing
            // argument.
            missing.push_back(utf8(PyTuple_GET_ITEM(f->params, i)));
        }
    }
    if (!missing.empty()) {
        std::string names;
        quote_names(names, missing);
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s",
                     f->qualname, (Py_ssize_t)missing.size(), missing.size() == 1 ? "" : "s",
                     names.c_str());
        return nullptr;
    }

    // Tested after binding, so a call with wrong arguments gets its TypeError even when there is
    // no body.
    if (!f->body) {
        PyErr_Format(PyExc_NotImplementedError, "%U is not implemented yet", f->qualname);
        return nullptr;
    }
    Call call{bound, np, f};
    // an order to stop that a clean-up of the body set aside is raised here, once the body is done
    pv::errors::Call scope;
    // Stays null on each path through a catch, which is how a failed call is told from one that
    // returned None.
    PyObject* out = nullptr;
    // No C++ exception may pass into the interpreter's C frames. The std::exception handler has to
    // stay last, because bad_alloc and invalid_argument derive from it and would otherwise become
    // RuntimeError.
    try {
        py::object result = f->body(call);
        // An empty result counts as None; otherwise the body's reference passes to the caller.
        out = result ? result.release().ptr() : Py_NewRef(Py_None);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::invalid_argument& e) {
        // a native check's refusal of a value (a merge step below 1 at a row walk)
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return scope.deliver(out);
}

// ---- type slots ----

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Read through the class, the function is returned as it is; read through an instance, it
    // becomes a bound method with that instance as first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", F(self)->qualname, self);
}

// A member forms a cycle with its class: the class's namespace holds the function and
// defining_class holds the class. The collector can free the pair only if that reference is
// visited here.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = F(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->defining_class);
    Py_VISIT(f->doc);
    return 0;
}

// Drops the references that may close a cycle, and leaves the names and params in place until
// fn_dealloc. Py_CLEAR nulls each field before releasing it, so code run by the release never sees
// a dead pointer.
int fn_clear(PyObject* self) {
    FunctionObject* f = F(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->defining_class);
    Py_CLEAR(f->doc);
    return 0;
}

// The order matters: untracking comes first so that the collector cannot visit a half-cleared
// object, and weak references are cleared while the fields are still there. The memory goes last.
void fn_dealloc(PyObject* self) {
    FunctionObject* f = F(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->params);
    Py_CLEAR(f->reduce_path);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
}

// Returns a new reference, with None standing for a null field such as absent defaults.
PyObject* get_str_field(PyObject* v) { return Py_NewRef(v ? v : Py_None); }

PyObject* fn_get_name(PyObject* s, void*) { return get_str_field(F(s)->name); }
PyObject* fn_get_qualname(PyObject* s, void*) { return get_str_field(F(s)->qualname); }
PyObject* fn_get_module(PyObject* s, void*) { return get_str_field(F(s)->module); }
PyObject* fn_get_doc(PyObject* s, void*) { return get_str_field(F(s)->doc); }
PyObject* fn_get_defaults(PyObject* s, void*) { return get_str_field(F(s)->defaults); }
PyObject* fn_get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// A null value means the attribute is being deleted, which is refused like a value of the wrong
// type.
int set_str(PyObject** slot, PyObject* v, const char* what, bool allow_none) {
    if (!v || (!PyUnicode_Check(v) && !(allow_none && v == Py_None))) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(v));
    return 0;
}
int fn_set_name(PyObject* s, PyObject* v, void*) { return set_str(&F(s)->name, v, "__name__", false); }
int fn_set_qualname(PyObject* s, PyObject* v, void*) { return set_str(&F(s)->qualname, v, "__qualname__", false); }
// Takes any object, unlike the name setters; deleting the attribute sets it to None.
int fn_set_module(PyObject* s, PyObject* v, void*) {
    Py_XSETREF(F(s)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
int fn_set_doc(PyObject* s, PyObject* v, void*) {
    Py_XSETREF(F(s)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}

// Built afresh at each read, so inspect is imported only when someone asks. Each parameter is
// POSITIONAL_OR_KEYWORD because fn_vectorcall accepts it either way, and defaults are aligned to
// the end as they are there.
PyObject* fn_get_signature(PyObject* s, void*) {
    FunctionObject* f = F(s);
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    py::object insp = py::reinterpret_steal<py::object>(inspect);
    try {
        py::object Parameter = insp.attr("Parameter");
        py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        const Py_ssize_t np = PyTuple_GET_SIZE(f->params);
        const Py_ssize_t nd = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        py::list ps;
        for (Py_ssize_t i = 0; i < np; ++i) {
            py::handle name(PyTuple_GET_ITEM(f->params, i));
            if (i >= np - nd) {
                py::handle dflt(PyTuple_GET_ITEM(f->defaults, i - (np - nd)));
                ps.append(Parameter(name, kind, py::arg("default") = dflt));
            } else {
                ps.append(Parameter(name, kind));
            }
        }
        return insp.attr("Signature")(ps).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* fn_get_text_signature(PyObject*, void*) { Py_RETURN_NONE; }

// Hands back what make_function was given. When that is a string, pickle stores the function by
// reference, as a global of that name.
PyObject* fn_reduce(PyObject* s, PyObject*) { return Py_NewRef(F(s)->reduce_path); }

// An entry without a setter is read-only from Python, __defaults__ and __signature__ among them.
PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__module__", fn_get_module, fn_set_module, nullptr, nullptr},
    {"__doc__", fn_get_doc, fn_set_doc, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", fn_get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Blank until ready_function_type() has succeeded, which must happen before make_function() is
// used.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Returns 0, or -1 with Python's error set. Repeated calls do nothing after a success, as the flag
// is set only then.
int ready_function_type() {
    static bool ready = false;
    if (ready) return 0;
    FunctionType.tp_name = "parvane._ext.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets the interpreter call obj.f(x) with obj as first argument and
    // no temporary bound method. That is valid because fn_descr_get would bind the same way.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Routes tp_call through the vectorcall slot, so both ways of calling share one argument
    // binding.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_methods = fn_methods;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    FunctionType.tp_getattro = PyObject_GenericGetAttr;
    FunctionType.tp_setattro = PyObject_GenericSetAttr;
    if (PyType_Ready(&FunctionType) < 0) return -1;
    ready = true;
    return 0;
}

// Returns a new reference and takes its own to the objects passed in. Only doc, defaults and body
// may be null: a null body makes calls raise NotImplementedError. params and defaults must be
// tuples, defaults no longer than params, and data is kept as a bare pointer that must outlive the
// function.
PyObject* make_function(PyObject* name, PyObject* qualname, PyObject* module, PyObject* doc,
                        PyObject* params, PyObject* defaults, PyObject* reduce_path, Body body,
                        const void* data) {
    // The allocation leaves the fields after the object header uninitialised, so a field added to
    // FunctionObject must also be set here.
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) return nullptr;
    f->vectorcall = fn_vectorcall;
    f->name = Py_NewRef(name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module);
    f->doc = Py_NewRef(doc ? doc : Py_None);
    f->params = Py_NewRef(params);
    f->defaults = defaults ? Py_NewRef(defaults) : nullptr;
    f->dict = nullptr;
    f->defining_class = nullptr;
    f->reduce_path = Py_NewRef(reduce_path);
    f->weakreflist = nullptr;
    f->body = body;
    f->data = data;
    // Tracked only once every field is set, since a collection may call fn_traverse from here on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
}

// Objects of other types are ignored. Until this has run for a function, super_of() in its body
// raises TypeError.
void set_defining_class(PyObject* fn, PyObject* cls) {
    if (Py_TYPE(fn) != &FunctionType) return;
    Py_XSETREF(F(fn)->defining_class, Py_NewRef(cls));
}

const Declaration* find_declaration(const std::string& qualname) {
    auto& t = by_qualname();
    auto it = t.find(qualname);
    return it == t.end() ? nullptr : it->second;
}

const std::deque<Declaration>& declarations() { return made(); }

// The qualified name is the signature up to its first parenthesis: "C.f(self, x)" is filed under
// "C.f". It is cut out before the signature is moved into the declaration.
void declare(Kind kind, std::string signature, TypedBody body, const void* data, const char* doc) {
    std::string qualname = signature.substr(0, signature.find('('));
    const Declaration& d = made().emplace_back(
        Declaration{kind, std::move(signature), std::move(qualname), body.body, body.arity, data, doc});
    by_qualname().emplace(d.qualname, &d);  // the first stays; the import check reports a repeat
}

// ---- Call helpers ----

py::handle Call::defining_class() const { return py::handle(fn->defining_class); }
const void* Call::data() const { return fn->data; }
// The text lives in the qualname string object, so the pointer is good only while that object is;
// assigning __qualname__ may free it.
const char* Call::qualname() const { return PyUnicode_AsUTF8(fn->qualname); }

py::handle name(const char* text) {
    // Keyed by the text, not the address: texts may be built at run time.
    static std::unordered_map<std::string, PyObject*> by_text;
    // A new entry starts as null and stays so if interning fails, so the next call tries again.
    // The table keeps the reference, and callers get a borrowed handle.
    PyObject*& s = by_text[text];
    if (!s) {
        s = PyUnicode_InternFromString(text);
        if (!s) throw py::error_already_set();
    }
    return py::handle(s);
}

// Reads the root namespace at each call, so a rebound alias is seen at once; only the key is
// cached.
py::object sub(const char* group) {
    if (!g_root_dict) throw py::import_error("parvane._ext is not initialised");
    // The alias names are fixed texts: intern them once, look them up every call.
    static std::unordered_map<const char*, PyObject*> keys;
    // Keyed by address, so group must be a text that stays in place unchanged, such as a literal.
    // Equal texts at two addresses merely get an entry each.
    PyObject*& key = keys[group];
    if (!key) key = name((std::string("_") + group).c_str()).ptr();
    PyObject* v = PyDict_GetItemWithError(g_root_dict, key);
    if (!v) {
        // A null result may be a failed lookup or an absent name; NameError is raised only for the
        // second.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Tells whether a callable still runs the body declared under qualname, looking inside a bound
// method first. Bodies are compared, not names, so assigning __name__ or __qualname__ does not
// change the answer, while a replacement written in Python is not own.
bool is_own(py::handle f, const std::string& qualname) {
    PyObject* fn = PyMethod_Check(f.ptr()) ? PyMethod_GET_FUNCTION(f.ptr()) : f.ptr();
    if (Py_TYPE(fn) != &FunctionType) return false;
    const Declaration* e = find_declaration(qualname);
    return e && F(fn)->body == e->body;
}

// An attribute that cannot be read counts as not own once clear_ordinary() returns.
bool is_own(py::handle owner, const char* attr, const std::string& qualname) {
    PyObject* raw = PyObject_GetAttrString(owner.ptr(), attr);
    if (!raw) {
        pv::errors::clear_ordinary();
        return false;
    }
    py::object found = py::reinterpret_steal<py::object>(raw);
    return is_own(found, qualname);
}

// The equivalent of super(C, self), with C the class that defined the method and args[0] as self.
// Using the type of self instead would make a method inherited by a subclass find itself again and
// recurse without end.
py::object super_of(const Call& c) {
    if (!c.fn->defining_class || c.nargs < 1) throw py::type_error("super(): no defining class");
    PyObject* r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                               c.fn->defining_class, c.args[0], nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace pv
