// How a loaded ModelInfo travels (pickle, and the copy module, which reads
// the same registry): whole, as its attributes, rebuilt into an instance of
// the system's own class. The class keeps the face's names (its bare name as
// its qualified name, hidden by the restricted root), so pickle cannot find it
// by reference; a reducer in the interpreter's copy registry names instead a
// private helper of the root, which pickle finds ("_model_info_restore").
#pragma once

#include "py/api.hpp"

namespace pv::model {

// Registers the reducer of `cls` (ModelInfo, once made) with copyreg: an
// instance reduces to (_model_info_restore, (), its __getstate__()), as the
// interpreter's own reduction does with the class in place of the helper, so
// deep and shallow copies come out as they did without the reducer; an
// opened instance passes the record it was opened with as the one argument.
void register_model_info_reducer(py::handle cls);

}  // namespace pv::model
