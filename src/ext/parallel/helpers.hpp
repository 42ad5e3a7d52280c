// The worker side of a pool: the watch of an owner process for helper
// processes of any pool (the dataset run's, the figure workers'), and the
// dataset run's worker initializer, task checks and task wrapper: see
// helpers.cpp.
#pragma once

#include "py/api.hpp"

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace pv::parallel {

// functools.partial(_parallel_run_helper, this process, initializer): given
// to a pool as its workers' initializer, it makes each worker end within
// seconds of this process's end (killed or crashed included), then runs
// `initializer` (None: nothing).
py::object run_helper_for(py::handle initializer);

// The pool workers' initializer for a run given the caller's `initializer`:
// the same object for an equal one, so the pool keeps its workers (helpers.cpp).
py::object worker_initializer(py::handle initializer);

// A pool that broke because a worker process ended names no process: the
// pool's worker ends are noted from the run's start (`watch_worker_ends`) and
// `worker_end_note` names them, with how each ended and the dates of
// `task_runs` (the run's record, or null) each had begun and not ended, and
// the dates of `unstored` (worker process id, date) it had claimed and not
// stored the result of (a worker ended while it wrote a result has counted its
// date as ended). Empty when `e` is no broken pool or no worker ended.
// `give_process_handles_kill` (also called by `watch_worker_ends`) gives the
// pool's process handle the `kill` its clean-up falls back on; the run calls it
// before the service starts, whose interrupted start falls back on it too.
void watch_worker_ends();
void give_process_handles_kill();
std::string worker_end_note(const py::error_already_set& e, py::handle task_runs,
                            const std::vector<std::pair<long long, std::string>>& unstored = {});

// The pool's executor starts its manager thread once its workers are started:
// from the run's start (once per process) that start ends the hold of
// interrupts (run/stop.hpp) only once the thread is started, and a thread
// that did not start (a Ctrl-C before it was, no room for a thread) is dropped
// with the executor's workers, the executor marked broken, so that the pool's
// abort never joins a thread that never started and the next run makes a
// new executor.
void watch_executor_start();

// Whether the run's pool sends its tasks to worker processes, as joblib decides
// for `n_jobs` under the active backend (one job, or a backend of threads, runs
// them in this process, where nothing is pickled). Worker processes are
// loky's (joblib's default backend) or none: a backend of other worker
// processes (joblib's "multiprocessing", a caller's own) is a ValueError
// naming it and the backends the run takes, before anything starts.
bool pool_uses_processes(py::handle n_jobs);
// What a task carries must reach the worker processes: `value` is pickled as
// the pool pickles its tasks, and one that cannot be is a pickle.PicklingError
// naming `argument`, with `advice`, raised before the run starts anything
// (the pool's own error names neither the argument nor what went wrong).
void check_travels(const char* argument, py::handle value, const std::string& advice);

// A run's tasks go through `_parallel_run_task(run, initializer, function,
// args)` (a task run in this process) or `_parallel_run_date` (a pool's
// worker, dispatch.hpp), which run the caller's initializer once per worker
// and run before the worker's first task of that run (a worker kept from an
// earlier run puts the system's settings back as a fresh import has them
// first); `run` is the run's token, (this process's id, a number no earlier
// run of this process had).
py::object new_run_token();
py::object run_task_function();

// The pieces of a task: its checked token, initializer and function (the
// owner's process id), its checked argument tuple, the worker's readying for
// the run (the initializer at its first task of the run) and the call.
pid_t task_owner(py::handle run, py::handle initializer, py::handle parallel_function);
void check_task_args(py::handle args, const std::string& name);
void begin_worker_task(pid_t owner, py::handle run, py::handle initializer);
py::object call_task(py::handle parallel_function, py::handle args);

}  // namespace pv::parallel
