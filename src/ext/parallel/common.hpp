// Small helpers shared by the glue files of the dataset pipeline: item access
// with the container's own errors, copies of entries, and the stop flag that
// the driver raises to end a progress thread when a run fails.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"

#include <string>

namespace pv::parallel {

using namespace pv::ops;

// {**obj}: a new plain dictionary from any mapping, with the interpreter's own
// error for anything else.
inline py::dict unpack_mapping(py::handle obj) {
    py::dict out;
    if (PyDict_Update(out.ptr(), obj.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object is not a mapping");
        }
        throw py::error_already_set();
    }
    return out;
}

// A day whose long table has no rows carries, in the table's `attrs` under
// this key, where its cells went (daily.cpp): a dictionary of counts that the
// driver takes off again before it joins the days, to name the cause of a run
// or a date without rows.
inline constexpr const char* kRowsByStage = "parvane_rows_by_stage";

inline py::object current_time(bool is_log) {
    return pv::sub("tools").attr("get_current_time")(py::bool_(is_log));
}

// The run's helper processes end with the process that owns the run
// (helpers.cpp). The shared-state service is started once and kept for the
// session, each run taking a new dictionary, lock and event of it; it watches
// its owner from its first step. Each run holds it from
// `shared_state_service` to `release_shared_state_service`; a run that fails
// or is interrupted ends it (`end` true) unless another run (another thread's)
// still holds it; the next run starts another. The pool workers' initializer
// gives each worker the watch (the same object for an equal caller's
// initializer, so the pool keeps its workers from run to run; a new one, and
// fresh workers, for another).
py::object shared_state_service();
void release_shared_state_service(py::handle manager, bool end);
void end_shared_state_service();

// A note for a run's failure when its shared-state service has ended under it
// (its process id and how it ended, where known; a new run starts a new one);
// empty while the service runs.
std::string service_end_note(py::handle manager, const py::error_already_set& e);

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
py::object worker_initializer(py::handle initializer);

// Makes a child of a plain fork forget this process's kept helpers (its exit
// would try to join them); once per process, before the first helper starts.
void watch_forks();

// Whether the run's pool sends its tasks to worker processes, as joblib decides
// for `n_jobs` under the active backend (one job, or a backend of threads, runs
// them in this process, where nothing is pickled).
bool pool_uses_processes(py::handle n_jobs);
// What a task carries must reach the worker processes: `value` is pickled as
// the pool pickles its tasks, and one that cannot be is a pickle.PicklingError
// naming `argument`, with `advice`, raised before the run starts anything
// (the pool's own error names neither the argument nor what went wrong).
void check_travels(const char* argument, py::handle value, const std::string& advice);

// The pool's workers are kept for the next run, but never hold the exit of the
// process that owns them: they end when it exits, at the interpreter's exit
// before its threads are joined and in a multiprocessing child's own exit
// path (which joins every child process it started before it ends, and the
// kept workers would wait for their idle timeout of minutes). Idle workers are
// shut down; those of a run still at work in a thread the exit will not wait
// for are killed, and the exit then waits a few seconds for that run to come
// out of the driver (a daemon thread still in native code when the
// interpreter finalizes would crash the process); a run in a thread the exit
// waits for keeps its workers. Held by the driver for the length of a run
// whose pool uses worker processes.
class PoolAtWork {
public:
    PoolAtWork();
    ~PoolAtWork();
    // Once the pool has run: its executor is running now.
    void pool_ran();
    PoolAtWork(const PoolAtWork&) = delete;
    PoolAtWork& operator=(const PoolAtWork&) = delete;

private:
    bool waited_for_;  // whether the run's thread is one the interpreter's exit joins
};

// A run's tasks go through `_parallel_run_task(run, initializer, function,
// args)`, which runs the caller's initializer once per worker and run before
// the worker's first task of that run (a worker kept from an earlier run puts
// the system's settings back as a fresh import has them first); `run` is the
// run's token, (this process's id, a number no earlier run of this process had).
py::object new_run_token();
py::object run_task_function();

// Whether `e` is what a proxy of the shared-state service raises once the
// service has gone (killed, say): the connection to it ended (EOFError) or
// could not be made or used (an OSError: the socket refused, removed, reset).
inline bool lost_connection(const py::error_already_set& e) {
    return e.matches(PyExc_EOFError) || e.matches(PyExc_OSError);
}

// The stop flag of a progress thread, keyed by the identity of its event. Used
// with the interpreter lock held.
void request_progress_stop(py::handle event);
void clear_progress_stop(py::handle event);
bool progress_stop_requested(py::handle event);

}  // namespace pv::parallel
