// The memory a dataset run's loaded windows take together, weighed by the
// run's door before its workers start (window.cpp).
#pragma once

#include "py/api.hpp"

#include <cstddef>

namespace pv::data_glue {

// Refuses (MemoryError) a run whose workers reading at once (the least of the
// workers joblib starts for `n_jobs` and the `dates` of the run) cannot hold
// their loaded windows together in the machine's room (MemAvailable and the
// control group's limit, its reclaimable cache counted as room; an
// address-space limit is each process's own and weighed by each reading).
// `data_params` has passed its schema. A date reads at most the static
// symbols and the dynamic count, and no more than its symbol map holds, so
// that is the window weighed. Nothing is weighed while the raw files are read
// by functions a caller put in place, or when the symbol map cannot be read
// (every date then stops on that).
void check_run_memory(py::handle data_params, py::handle n_jobs, std::size_t dates);

}  // namespace pv::data_glue
