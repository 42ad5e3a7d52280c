// The figure workers of this process: how many a run of figures may use, and
// the pool that keeps them from one run of figures to the next.
#pragma once

#include "model/store_text.hpp"

#include <cstdint>

namespace pv::model {

// The workers of a run of `figures` figures (-1: unknown): one per core this
// process may run on, no more than the free memory holds sheets, and no more
// than there are figures.
Py_ssize_t figure_workers(Py_ssize_t figures);

// Whether the figures of this evaluator may be drawn by the workers: only
// what the system's own figure methods and writer draw, never from a
// daemonic process.
bool figures_travel(py::handle self);

// The figure workers of this process, from the start of a summary to the end
// of its figures: starting them (a fresh interpreter each, which imports this
// module) takes seconds, about as long as a performance sheet, so the summary
// run starts them before it writes the meta files and model texts, and its
// figures find them ready. Workers are fresh interpreters (loky starts them by
// fork and exec), never forks of this process, whose OpenMP runtime may hold
// threads that a forked child would wait for forever; each draws without a
// display (its numeric libraries on one thread) and imports the module as it
// starts. A run of figures ends the pool and its workers when it ends, done or
// failed (a failed one before its error goes on): a worker that has drawn a
// sheet holds its memory, over a gigabyte, for as long as it lives, and a later
// summary drew no faster with kept workers. Workers idle for kIdleSeconds (a
// long wait before the figures) end on their own, and the interpreter ends the
// pool as it exits.
class FigurePool {
public:
    // A pool of at least `workers` workers (and no more than the machine now
    // holds): the running one, or a new one in its place, started at once.
    static py::object get(Py_ssize_t workers);

    // Ends the running pool: tasks not started are cancelled, running ones finish
    // unless `now`, and the workers are gone when this returns.
    static void end(bool now);

private:
    static constexpr int kIdleSeconds = 300;
    static py::object borrowed();
    static PyObject* pool_;
    static Py_ssize_t size_;
    static std::uint64_t generation_;  // the fork generation that started the pool
};

}  // namespace pv::model
