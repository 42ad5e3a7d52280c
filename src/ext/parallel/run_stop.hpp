// A Ctrl-C that a finalizer swallows during a dataset run (run_stop.cpp).
#pragma once

#include "py/api.hpp"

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

    // Whether a KeyboardInterrupt was noted during this run (and not yet handed on).
    bool noted() const { return noted_; }

private:
    friend struct RunStopHook;
    RunStop* outer_;      // the run this thread was in when this one began
    bool noted_ = false;
};

}  // namespace pv::parallel
