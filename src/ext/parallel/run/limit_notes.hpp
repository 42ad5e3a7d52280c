// Notes for a run that a limit of the machine ended with an error that does
// not name the limit (limit_notes.cpp): a worker killed under a control group's
// memory limit or under the user's process limit, and descriptors run out
// under the open-files limit.
#pragma once

#include "data/native/memory.hpp"
#include "py/api.hpp"

#include <string>

namespace pv::parallel {

// Whether `match` holds for the error or one of the errors it was raised from
// or while handling (its cause, else its context), the first 16 of the chain.
// Each link is held while `match` looks at it and while the next is taken from
// it: a match runs Python (a link's text, its errno), which may change the
// chain and so drop the only other reference to the link in hand. `match` gets
// a pointer valid for its call; one it keeps must be taken as a reference.
template <class Match>
bool in_chain(const py::error_already_set& e, Match match) {
    py::object link = e.value();
    for (int depth = 0; link && depth < 16; ++depth) {
        if (match(link.ptr())) return true;
        PyObject* next = PyException_GetCause(link.ptr());  // a new reference
        if (!next) next = PyException_GetContext(link.ptr());
        link = py::reinterpret_steal<py::object>(next);
    }
    return false;
}

// "this user's limit of processes and threads RLIMIT_NPROC (ulimit -u) of N"
// where that limit binds this process (set, and the user is not root, whom
// the kernel does not hold to it); else empty.
std::string process_limit();

// Why a process killed by `signal` died where the process limit binds: a
// library that cannot start its threads ends its process with SIGINT
// (OpenBLAS) or SIGABRT. Empty for another signal or without that limit.
std::string killed_under_process_limit(int signal);

// A worker the pool lost (loky's TerminatedWorkerError, which says only how it
// ended): killed by SIGKILL by the out-of-memory killer, where the control
// group's count of such kills rose since `oom_at_start` (read at the run's
// start) and a memory limit binds (the limit's file and value), or by SIGINT
// or SIGABRT under the process limit (OpenBLAS ends its process with SIGINT
// when its threads cannot start), or ended by SIGSEGV or with exit code 1
// under that limit, named as what it may be (a worker loading its libraries
// exits on OpenBLAS's SIGINT, another may crash on its missing threads).
// Empty otherwise: a SIGKILL sent by hand or by a scheduler is named by the
// signal alone.
std::string terminated_worker_note(const py::error_already_set& e, const pv::data::OomKills& oom_at_start);

// A run that failed where the user's process limit binds, met by this user's
// processes outside the run as much as by the run's own, for a failure a
// process or thread that could not start gives and no other note names: a
// process or thread refused (an OSError EAGAIN, BlockingIOError: the fork of
// the service, the resource tracker or a worker; the interpreter's "can't
// start new thread"), or a helper lost as one ends that could not start its
// threads (a connection ended, EOFError, BrokenPipeError or
// ConnectionResetError; a pool broken, BrokenProcessPool or a worker ended).
// The limit named with how many processes and threads the user runs now.
// Empty where the limit does not bind or the error is of another kind.
std::string process_limit_note(const py::error_already_set& e);

// Descriptors run out (EMFILE) in the run's own steps (its service's and
// pool's pipes and connections), which the interpreter and loky report bare:
// the open-files limit named. Empty otherwise, and where the error names the
// limit itself (the reader's).
std::string open_files_note(const py::error_already_set& e);

}  // namespace pv::parallel
