// The lock that keeps two writers out of one model directory: a hidden file at
// its root (".parvane_lock") that one writer at a time holds an exclusive
// flock on for its whole write.
#pragma once

#include "py/api.hpp"

namespace pv::model {

inline constexpr const char* kLockFile = ".parvane_lock";

// An exclusive lock on a directory for one writer: a hidden lock file in it
// (never removed, so no race on its removal exists) holding the holder's
// process id. A second writer fails at once with a BlockingIOError naming the
// directory and the holder's process id. Released when destroyed.
class WriteLock {
public:
    explicit WriteLock(py::handle dir);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int fd_ = -1;
};

// Whether another open file description holds the lock of `dir` now: a reader
// that finds a record "being written" tells a write at work from a stopped one.
bool lock_held(py::handle dir);

}  // namespace pv::model
