// The worker side of a pool: the watch of an owner process for helper
// processes of any pool (the dataset run's, the figure workers'), and the
// dataset run's worker initializer, task checks and task wrapper: see
// helpers.cpp.
#pragma once

#include "py/api.hpp"

#include <string>

namespace pv::parallel {

// functools.partial(_parallel_run_helper, this process, initializer): given
// to a pool as its workers' initializer, it makes each worker end within
// seconds of this process's end (killed or crashed included), then runs
// `initializer` (None: nothing).
py::object run_helper_for(py::handle initializer);

// The pool workers' initializer for a run given the caller's `initializer`:
// the same object for an equal one, so the pool keeps its workers (helpers.cpp).
py::object worker_initializer(py::handle initializer);

// Whether the run's pool sends its tasks to worker processes, as joblib decides
// for `n_jobs` under the active backend (one job, or a backend of threads, runs
// them in this process, where nothing is pickled).
bool pool_uses_processes(py::handle n_jobs);
// What a task carries must reach the worker processes: `value` is pickled as
// the pool pickles its tasks, and one that cannot be is a pickle.PicklingError
// naming `argument`, with `advice`, raised before the run starts anything
// (the pool's own error names neither the argument nor what went wrong).
void check_travels(const char* argument, py::handle value, const std::string& advice);

// A run's tasks go through `_parallel_run_task(run, initializer, function,
// args)`, which runs the caller's initializer once per worker and run before
// the worker's first task of that run (a worker kept from an earlier run puts
// the system's settings back as a fresh import has them first); `run` is the
// run's token, (this process's id, a number no earlier run of this process had).
// `_parallel_run_tasks(run, initializer, function, args_list)` (dates true)
// runs the tasks of consecutive dates one after the other in one worker.
py::object new_run_token();
py::object run_task_function(bool dates = false);

}  // namespace pv::parallel
