// The raw model of a run carries what the summary records and guards: the
// parameters that decide its predictions ("parvane_parameters") and, in a
// reuse, the stored model it was loaded from ("parvane_source"). They ride on
// the booster as attributes, since the evaluation record's keys are fixed.
//
// LightGBM's own copy (`copy.copy`, `copy.deepcopy`) makes a new booster from
// the model text and drops every attribute, so a copied record would be
// written without its parameters and over its own source. A raw model of
// LightGBM's booster type is therefore given a type of its own, a subclass
// of lightgbm.Booster whose copies keep both attributes (and its type);
// pickling keeps them too, and unpickles into the same type.
#pragma once

#include "py/api.hpp"

namespace pv::model {

// Sets both attributes on `raw_model` (`source` None unless reused) and, for
// a booster of LightGBM's own type, gives it the type that keeps them. A model
// object that takes no attributes (one a replaced step made) carries nothing.
void keep_run_guards(py::handle raw_model, py::handle parameters, py::handle source);

}  // namespace pv::model
