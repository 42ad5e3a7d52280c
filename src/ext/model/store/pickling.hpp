// How a loaded ModelInfo, or an instance of a class derived from it, travels
// (pickle, and the copy module, which asks the same reduction): whole, as its
// attributes, with the record it was opened with. ModelInfo's own class keeps
// the face's names (its bare name as its qualified name, hidden by the
// restricted root), so pickle cannot find it by reference; the reducer,
// registered with the interpreter's copy registry, names instead a private
// helper of the root, which pickle finds ("_model_info_restore"), and a
// derived class by reference, as pickle finds any class of the caller's own.
// The registry is looked up by an instance's exact class and the class's
// namespace stays as it is given, so a derived class is registered when one of
// its instances first holds a record.
#pragma once

#include "py/api.hpp"

namespace pv::model {

// Remembers `cls` (ModelInfo, once made): the class a restore makes its
// instance of when the reduction names none, and what a named class must
// derive from.
void register_model_info_class(py::handle cls);

// Registers the reducer for `cls`, a class derived from ModelInfo, unless it
// is registered already or reduces its instances its own way (a __reduce__ or
// __reduce_ex__ of its own or of a class between it and ModelInfo).
void carry_record_with_class(py::handle cls);

}  // namespace pv::model
