// The first touch of either barrier from every row, shared by the first targets
// of barrier labels and the "hitting" selection on the path.
#pragma once

#include "py/api.hpp"

namespace pv::label_glue {

// np.minimum(hit(tvalues, values, threshold, 1), hit(tvalues, values, threshold, -1)):
// the first touch of either barrier from every row. With the engine's kernel
// both searches and the minimum run natively in one pass per column, with the
// kernel's own argument checks and errors; anything else is called as given.
py::object first_touch(py::handle hit, py::handle tvalues, py::handle values, py::handle threshold);

}  // namespace pv::label_glue
