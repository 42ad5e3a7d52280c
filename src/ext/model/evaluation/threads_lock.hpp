// Locks between the threads of this process around what Python keeps once
// per process and a figure changes for the time it is drawn: pyplot's
// registry of figures, and the standard output and warning filters a figure's
// output is captured with. Two summaries running at once on two threads would
// otherwise take the same figure number, or each restore the other's
// captured output as the process's standard output.
#pragma once

#include "py/api.hpp"

#include <mutex>

namespace pv::model {

enum class Shared { pyplot, console };

// Holds the lock of `what` while it lives. It is waited for with the GIL
// released, since the thread holding it needs the GIL to finish. A forked
// child makes its own locks: its parent's may be held by a thread the child
// does not have.
class ThreadsLock {
public:
    explicit ThreadsLock(Shared what);
    ThreadsLock(const ThreadsLock&) = delete;
    ThreadsLock& operator=(const ThreadsLock&) = delete;

private:
    std::unique_lock<std::mutex> hold_;
};

}  // namespace pv::model
