// A dataset run's stops (stop.cpp): a Ctrl-C that a finalizer swallows
// during the run, and the interrupts held while its pool starts.
#pragma once

#include "py/api.hpp"

#include <memory>

namespace pv::parallel {

// A Ctrl-C that lands while a finalizer runs (a connection or a proxy left to
// the garbage collector during the run) is raised inside it, where the
// interpreter reports it as unraisable and goes on: the run would end as if
// none had come. While a run lives, the interpreter's unraisable hook is
// wrapped: a KeyboardInterrupt reported on a thread in a run is noted by that
// thread's innermost run instead of printed; one reported on a thread in no
// run, and every other report, goes to the hook that was set.
//
// A noted stop belongs to its run alone. When the run ends, normally or not,
// the stop is set aside for the run's call (pv::errors::set_aside), which
// raises it once the run's clean-up is done: in place of the run's result,
// or, when the run fails, with the run's error as its `__context__`, as Python
// chains an exception raised in a `finally`. Nothing of it is left for a later
// run of this thread or of another.
//
// Held by the driver for the length of a run, declared before the run's state
// so that a stop noted during the run's clean-up is still its own.
class RunStop {
public:
    RunStop();
    ~RunStop();
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;

private:
    friend struct RunStopHook;
    RunStop* outer_;      // the run this thread was in when this one began
    bool noted_ = false;
};

}  // namespace pv::parallel

namespace pv::parallel {

// An interrupt held back while a pool of worker processes builds its
// executor and starts its workers. The executor's queues and each worker's
// exit lock are named semaphores, each made first and only then given to the
// clean-up that removes its name: a Ctrl-C that lands between the two (loky's
// resource tracker may be starting then) leaves the semaphore in /dev/shm for
// good. While held, a SIGINT (whatever its handler) and any signal whose
// handler is `signal.default_int_handler` (a SIGTERM mapped to it) is noted
// instead of handled; once the pool is whole (`release_once_pool_whole`: its
// workers and its executor's manager thread started), or
// when the hold goes, the handlers are put back and each one noted is handed
// to its handler then, as the interpreter would have, where every semaphore
// is in its clean-up's hands. A second interrupt while one is held is not
// held: a start that hangs still yields to a user who presses Ctrl-C twice.
//
// Only the main thread, where signal handlers run, holds; elsewhere this does
// nothing. An interrupt raised as the hold goes (the pool failed before it
// was whole) is set aside for the run's call (pv::errors::set_aside).
class InterruptsHeld {
public:
    // Holds for the start of joblib's `pool` (None: nothing to hold).
    explicit InterruptsHeld(py::handle pool);
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

    // Ends this thread's hold, if one is on, once the pool's executor has
    // every worker it wants, counting `starting` workers being started now,
    // and its manager thread is started (an executor that is not loky's is
    // not waited for): an interrupt held meanwhile is raised here.
    static void release_once_pool_whole(int starting);

private:
    struct State;
    void release();
    std::shared_ptr<State> state_;  // shared with the noting handler, which may outlive the hold
    InterruptsHeld* outer_ = nullptr;
    bool holding_ = false;
};

}  // namespace pv::parallel
