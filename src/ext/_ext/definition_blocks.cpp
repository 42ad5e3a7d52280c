// The definition blocks: every submodule's outline (outline.hpp), step by step
// in binding order, bound in the root namespace. Imports and facade aliases
// bind their objects, functions are made from their declarations, and a
// class collects its members and settings up to its end, where it is made
// with type(name, bases, namespace).
#include <string>
#include <vector>

#include "_ext/function_making.hpp"
#include "_ext/import_state.hpp"
#include "_ext/import_steps.hpp"
#include "_ext/outline.hpp"

namespace pv::module_body {
namespace {

void do_import(const Entry& e) {
    py::dict g = ns();
    std::string module = e.text;
    if (e.kind == Step::Import) {
        PyObject* top = PyImport_ImportModuleLevel(module.c_str(), g.ptr(), nullptr, nullptr, 0);
        if (!top) throw py::error_already_set();
        py::object obj = py::reinterpret_steal<py::object>(top);
        // `import a.b as c` binds the submodule, reached attribute by attribute
        size_t pos = module.find('.');
        std::string path = module.substr(0, pos);
        while (pos != std::string::npos) {
            size_t next = module.find('.', pos + 1);
            std::string part = module.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            path += "." + part;
            if (pv::errors::has_attr(obj, part.c_str())) obj = obj.attr(part.c_str());
            else obj = sys_modules()[py::str(path)];
            pos = next;
        }
        g[e.extra] = obj;
    } else {
        py::tuple fromlist = py::make_tuple(py::str(e.extra));
        PyObject* m = PyImport_ImportModuleLevel(module.c_str(), g.ptr(), nullptr, fromlist.ptr(), 0);
        if (!m) throw py::error_already_set();
        py::object mod = py::reinterpret_steal<py::object>(m);
        if (pv::errors::has_attr(mod, e.extra)) {
            g[e.extra] = mod.attr(e.extra);
        } else {
            py::object table = sys_modules();
            py::str key(module + "." + e.extra);
            if (!table.contains(key)) throw py::import_error(std::string("cannot import name ") + e.extra);
            g[e.extra] = table[key];
        }
    }
}

void do_alias(const char* group) {
    py::dict g = ns();
    std::string dotted = std::string("_ext.") + group;
    PyObject* top = PyImport_ImportModuleLevel(dotted.c_str(), g.ptr(), nullptr, nullptr, 0);
    if (!top) throw py::error_already_set();
    py::object root = py::reinterpret_steal<py::object>(top);
    py::object sub;
    if (pv::errors::has_attr(root, group)) {
        sub = root.attr(group);
    } else {
        py::object table = sys_modules();
        std::string root_name = py::str(g["__name__"]);
        py::str key(root_name + "." + group);
        if (!table.contains(key)) throw py::import_error(std::string("cannot import name ") + group);
        sub = table[key];
    }
    g[py::str(std::string("_") + group)] = sub;
}

// A function, kernel or private helper, bound under its own name.
void bind_function(const Entry& e, const std::string& path) {
    py::object f = make_fn(declared(e.text), path);
    ns()[f.attr("__name__")] = f;
}

// The class a Class step opened, filled by the Settings and Member steps up to its EndClass.
struct OpenClass {
    std::string name;
    const char* base = nullptr;
    py::dict cns;
    std::vector<py::object> members;
};

// A class shows the face's names: module "parvane._ext" and its bare name as
// its qualified name. The restricted root hides it, so pickle cannot find a
// class by reference (nor, through it, an instance); a class whose instances
// must travel is given a reducer by its owner (the EndClass step's code).
void open_class(OpenClass& cls, const Entry& e) {
    cls.name = e.text;
    cls.base = e.extra;
    cls.cns = py::dict();
    cls.cns["__module__"] = py::str(kModuleName);
    cls.cns["__qualname__"] = py::str(cls.name);
    cls.members.clear();
}

// The settings the step's owner adds to the class (a step without its code is
// an outline's fault, named at import rather than a crash).
void add_settings(OpenClass& cls, const Entry& e) {
    if (!e.fill) throw py::import_error("the Settings step of class '" + cls.name + "' has no settings to add");
    e.fill(cls.cns);
}

void add_member(OpenClass& cls, const Placed& p) {
    const Declaration& d = declared(p.e.text);
    py::object f = make_fn(d, p.group);
    cls.members.push_back(f);
    py::object member = f;
    if (d.kind == Kind::Static) {
        member = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
    } else if (d.kind == Kind::ClassMethod) {
        member = py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
    }
    if (!member) throw py::error_already_set();
    cls.cns[f.attr("__name__")] = member;
}

py::object make_class(const std::string& name, const char* base, const py::dict& cns) {
    py::dict g = ns();
    py::tuple bases = base ? py::make_tuple(g[base]) : py::tuple();
    PyObject* cls = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                 py::str(name).ptr(), bases.ptr(), cns.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
}

void close_class(const OpenClass& open, const Entry& e) {
    py::object cls = make_class(open.name, open.base, open.cns);
    // the defining class is what a parameterless parent call uses
    for (auto& f : open.members) set_defining_class(f.ptr(), cls.ptr());
    ns()[py::str(open.name)] = cls;
    if (e.made) e.made(cls);
}

}  // namespace

void run_blocks() {
    OpenClass cls;
    for (const Placed& p : all_entries()) {
        const Entry& e = p.e;
        switch (e.kind) {
            case Step::Import:
            case Step::ImportFrom: do_import(e); break;
            case Step::Alias: do_alias(e.text); break;
            case Step::Kernel:
            case Step::Function: bind_function(e, p.group); break;
            case Step::Private: bind_function(e, ""); break;
            case Step::Class: open_class(cls, e); break;
            case Step::Settings: add_settings(cls, e); break;
            case Step::Member: add_member(cls, p); break;
            case Step::EndClass: close_class(cls, e); break;
        }
    }
}

}  // namespace pv::module_body
