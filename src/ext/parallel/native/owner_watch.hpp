// The end of a dataset run's helper processes when the process that owns the
// run ends without shutting them down (killed, or crashed). No Python here: the
// watch is a native thread that needs no interpreter lock, so it acts even
// while the process's own threads are busy in a long native loop.
#pragma once

#include <sys/types.h>

namespace pv::parallel {

// How long a helper asked to stop (SIGTERM) may take to end on its own before
// it is ended outright.
inline constexpr int kOwnerGoneGraceMs = 5000;

// Starts a detached thread in this process that waits for the process `owner`
// to end, then sends this process SIGTERM and, should it still run after the
// grace period, ends it with _exit. A no-op when `owner` is this process or
// when this process already watches it. Returns false when no thread could be
// started.
bool watch_owner(pid_t owner);

// Blocks until the process `owner` has ended (exited, even if not yet reaped):
// the owner is known by its start time too (tools/native/staging.hpp), so its
// id given to a later process counts as its end.
// Through a process descriptor, which wakes exactly at the owner's exit and
// cannot be fooled by a reused process id; without one (kernels before 5.3,
// filtered system calls, or `use_descriptor` false) by polling the owner four
// times a second. `parent_at_start` is this process's parent when the watch
// began: a process that the owner started is handed to another parent when
// the owner ends.
void wait_for_owner_end(pid_t owner, pid_t parent_at_start, bool use_descriptor = true);

}  // namespace pv::parallel
