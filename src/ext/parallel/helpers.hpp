// The watch of an owner process for helper processes of any pool (the dataset
// run's, the figure workers'): see helpers.cpp.
#pragma once

#include "py/api.hpp"

namespace pv::parallel {

// functools.partial(_parallel_run_helper, this process, initializer): given
// to a pool as its workers' initializer, it makes each worker end within
// seconds of this process's end (killed or crashed included), then runs
// `initializer` (None: nothing).
py::object run_helper_for(py::handle initializer);

}  // namespace pv::parallel
