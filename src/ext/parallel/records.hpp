// The run's record of what its pool made, and the sweep of killed runs'
// leftovers (records.cpp, parallel/native/leftovers.hpp).
#pragma once

#include "py/api.hpp"

namespace pv::parallel {

// Before a run's helpers start: removes what the helpers of earlier runs left
// when every process of theirs was killed at once (loky's semaphores, joblib's
// memory-mapping folders, the service's temporary folder), as recorded by
// their owners, whose owner has ended (parallel/native/leftovers.hpp); nothing
// else.
void sweep_leftovers();

// This process's record of what its runs' pools made, kept while a run goes
// on (for a run of `n_jobs` other than one worker, or once a record exists):
// see parallel/native/leftovers.hpp. Returns whether the run began recording;
// such a run calls `end_run_record` at its end.
bool begin_run_record(py::handle n_jobs);
void end_run_record();

}  // namespace pv::parallel
