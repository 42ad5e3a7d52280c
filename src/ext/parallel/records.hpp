// The record of what this process made for its runs, and the sweep of killed
// runs' leftovers (records.cpp, parallel/native/leftovers.hpp).
#pragma once

#include "py/api.hpp"

#include <vector>

namespace pv::parallel {

// Before a run's helpers start: removes what the helpers of earlier runs left
// when every process of theirs was killed at once (loky's semaphores, the
// run's memory-mapping folders, the service's folder), as their owners
// recorded it, once that owner has ended; nothing else.
void sweep_leftovers();

// This process's record of what its runs' pools made, kept up to date while a
// run goes on (for a run of `n_jobs` other than one worker, or once a record
// exists). Returns whether the run began recording; such a run calls
// `end_run_record` at its end.
bool begin_run_record(py::handle n_jobs);
void end_run_record();

// An object that, pickled to start a pool's worker in this process (it rides
// in the workers' initializer), first records the semaphores the pool has made
// so far (`record_semaphores_now`), and arrives in the worker as None. The
// last worker's start ends the hold of interrupts (InterruptsHeld).
py::object semaphores_recorded_on_send();

// The run's tasks as a list that, as the pool starts to take them (joblib has
// just made its executor, whose queues' semaphores exist, and no worker has
// started), first records the semaphores made so far; where the executor was
// kept with all its workers, it ends the hold of interrupts (InterruptsHeld).
py::object tasks_recording_semaphores(const py::list& tasks);

// The folder for the memory-mapping folders of the runs' pools (joblib's
// temp_folder): "parvane-pool-<owner tag>-<random>" where joblib would put
// them, made and recorded once per process and kept until its exit. None where
// it could not be made (joblib then chooses).
py::object run_temp_folder();

// A private folder of one pool run in the temporary folder, where its workers
// store the results that find no room in the pool folder: mode 0700 (from
// mkdtemp), "parvane-pool-<owner tag>-<random>" and recorded as the pool
// folder is (so a run killed whole leaves it to the next run's sweep), or
// "parvane-results-<random>" where this process keeps no record. `why` says
// what failed where none could be made (None).
py::object new_run_folder(std::string& why);

// Removes a run's folder (new_run_folder) and everything in it, at the run's
// end.
void remove_run_folder(py::handle folder) noexcept;

// A new folder for a shared-state service, "pymp-<random>" in the temporary
// folder, made and recorded by this process before the service starts. None
// where it could not be made.
py::object new_service_folder();

// Joblib's exit clean-ups of the memory-mapping folders in this process's
// pool folder (`own`), or in another owner's (the parent's, in a forked
// child), taken off the atexit list and handed back.
std::vector<py::object> take_folder_cleanups(bool own);

}  // namespace pv::parallel
