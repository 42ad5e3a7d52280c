// The model directory a `ModelEvaluator` writes: "<output_dir>/<model_name>",
// joined as given like every path of a model directory. Shared by the
// evaluator's steps, each in its own file.
#pragma once

#include "model/store_text.hpp"

namespace pv::model {

inline py::str model_root(py::handle self) { return cat(self.attr("output_dir"), "/", self.attr("model_name")); }

}  // namespace pv::model
