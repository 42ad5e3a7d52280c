// The session's shared-state service of the dataset run (service.cpp).
#pragma once

#include "py/api.hpp"

#include <string>

namespace pv::parallel {

// The run's helper processes end with the process that owns the run
// (service.cpp). The shared-state service is started once and kept for the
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

// A note for a run's failure when its shared-state service has ended under it
// (its process id and how it ended, where known; a new run starts a new one);
// empty while the service runs.
std::string service_end_note(py::handle manager, const py::error_already_set& e);

// Whether the service process of `manager` has ended (waiting a moment for a
// process killed just now to end).
bool service_ended(py::handle manager);

// How a child process ended, from its exit code: "killed by SIGKILL",
// "exited with code 1".
std::string ended_how(long long exit_code);

// Empty when the kept service `manager` has room under its address-space
// limit for a thread per connection of a run with `workers` worker processes
// (or no limit, or nothing known of it); else why not, for the run's refusal.
std::string service_room_refusal(py::handle manager, std::size_t workers);

}  // namespace pv::parallel
