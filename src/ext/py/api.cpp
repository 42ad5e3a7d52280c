// The glue's shared answers about function objects (py/api.hpp).
#include "py/api.hpp"

#include "_ext/function.hpp"

namespace pv {

bool is_own(py::handle f, const char* qualname) {
    if (Py_TYPE(f.ptr()) != &FunctionType) return false;
    const Declaration* e = find_declaration(qualname);
    return e && reinterpret_cast<FunctionObject*>(f.ptr())->body == e->body;
}

}  // namespace pv
