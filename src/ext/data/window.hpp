// The memory a dataset run's loaded windows take together, weighed by the
// run's door before its workers start (window.cpp).
#pragma once

#include "py/api.hpp"

#include <cstddef>

namespace pv::data_glue {

// Refuses (MemoryError) a run that cannot fit in the machine's room
// (MemAvailable and the control group's limit, the file cache the kernel
// drops counted as room; an address-space limit is each process's own and weighed by each
// reading): its peak (data/native/run_peak.hpp) from the loaded window of a
// date, the feature parameter sets of `feature_params` (absent: a replaced
// feature stage), the rows `sampler_params` keeps, the run's `dates` and the
// workers joblib starts for `n_jobs` (one: the dates run in this process).
// `data_params` has passed its schema. A date reads at most the static
// symbols and the dynamic count, and no more than its symbol map holds, so
// that is the window weighed. Nothing is weighed while the raw files are read
// by functions a caller put in place, or when the symbol map cannot be read
// (every date then stops on that).
void check_run_memory(py::handle data_params, py::handle feature_params, py::handle sampler_params,
                      py::handle n_jobs, std::size_t dates);

}  // namespace pv::data_glue
