// The figure workers of this process: how many a run of figures may use, and
// the pool that keeps them from one run of figures to the next.
#pragma once

#include "model/native/figure_workers.hpp"
#include "model/store_text.hpp"
#include "native/control_groups.hpp"

#include <cstdint>

namespace pv::model {

class FigurePool;

// A figure worker drawing a performance sheet (24 x 72 in at 300 dpi) peaks
// at about 1,008 MiB resident (bench/bench_plots.py --memory): its interpreter
// with the libraries, the sheet's figure, and while it saves, the canvas of
// its last sheet beside the new one (each some 400 MB once cropped to the
// sheet's tight box). The estimate is two canvases of the whole sheet,
// 1,187 MiB (1.16 GiB). An idle worker holds its interpreter (some 170 MiB)
// and, while the room holds it, its last sheet's figure (some 400 MB more).
constexpr double kSheetCanvasBytes = 24.0 * 72.0 * 300.0 * 300.0 * 4.0;
constexpr double kWorkerBytes = 2.0 * kSheetCanvasBytes;
// The calling process grows by about 150 MB while its figures are drawn (the
// small figures it draws itself, the results it collects).
constexpr double kCallerBytes = 256.0 * 1024.0 * 1024.0;

// The room the process has now (native/control_groups.hpp).
pv::cgroups::MemoryRoom room_now();

// The workers of a run of `figures` figures (-1: unknown) that would use
// `pool`: one per core this process may use (its affinity and its control
// groups' CPU quota), less the workers of the process's other pools (a
// summary on another thread) and of other processes' pools in its control
// group, no more than the room holds workers beside the calling process and
// what the other processes' workers will still take, and no more than there
// are figures; at least one. None (0: this process draws them) where the
// process may use one core and the room holds a sheet beside the calling
// process: where it does not, a worker draws them, so that the kernel, short
// of memory, ends that worker and never this process.
Py_ssize_t figure_workers(Py_ssize_t figures, const FigurePool& pool);

// The same, at least one, for a pool that runs already: how far it may grow
// now that other processes' workers have ended. (Counting only the others'
// workers drawing a sheet grew pools into the others' last sheets, idle
// interpreters then holding the room: two summaries at once in a 6 GiB group
// took 1.10x their time one after the other, against 1.02x.)
Py_ssize_t figure_workers_now(Py_ssize_t figures, const FigurePool& pool);

// Sizes (figure_workers) and starts the pool of a summary's `figures` sheets,
// one process of the control group at a time: a pool sized at the same moment
// as another process's would not see its workers. The turn is held until the
// new workers can be seen in /proc (at most 5 s; a turn not had within 15 s
// is gone without). Returns the
// workers (0: none, the figures are drawn in this process).
Py_ssize_t start_summary_pool(Py_ssize_t figures, FigurePool& pool);

// Whether the figures of this evaluator may be drawn by the workers: only
// what the system's own figure methods and writer draw, never from a
// daemonic process.
bool figures_travel(py::handle self);

// The figure workers of one summary, from its start to the end of its
// figures: starting them (a fresh interpreter each, which imports this
// module) takes seconds, about as long as a performance sheet, so the summary
// starts them before it writes the meta files and model texts, and its
// figures find them ready. Each summary (each thread's) has a pool of its
// own, which no other summary ends or replaces; a run of figures outside a
// summary (save_plots called alone) has its own too. Workers are fresh
// interpreters (loky starts them by fork and exec), never forks of this
// process, whose OpenMP runtime may hold threads that a forked child would
// wait for forever; each draws without a display (its numeric libraries on
// one thread) and imports the module as it starts. A run of figures ends the
// pool and its workers when it ends, done or failed (a failed one before its
// error goes on): a worker that has drawn a sheet holds part of its memory
// (see kWorkerBytes) for as long as it lives, and a later summary drew no
// faster with kept workers. Workers idle for kIdleSeconds (a long wait before the
// figures) end on their own, and the interpreter ends the pool as it exits.
class FigurePool {
public:
    // With `summary`, the pool of the summary running on this thread until it
    // is destroyed (the one its run of figures takes, see of_summary).
    explicit FigurePool(bool summary);
    FigurePool(const FigurePool&) = delete;
    FigurePool& operator=(const FigurePool&) = delete;
    // Kills the workers of a pool that is still running (never ended).
    ~FigurePool();

    // The pool of the summary running on this thread, or nullptr.
    static FigurePool* of_summary();

    // A pool of at least `workers` workers: the running one, or a new one in
    // its place, started at once.
    py::object get(Py_ssize_t workers);

    // A new pool of `workers` workers in place of the running one, which is
    // ended at once (a pool broken by a lost worker).
    py::object replace(Py_ssize_t workers);

    // More workers for the running pool (a pool started small beside another
    // summary's workers, which have ended since): its size after.
    Py_ssize_t grow(Py_ssize_t workers);

    // Ends the running pool: tasks not started are cancelled, running ones finish
    // unless `now`, and the workers are gone when this returns.
    void end(bool now);

    // The workers this pool runs (0 when it runs none).
    Py_ssize_t size() const;

    // The workers of every running pool of this process.
    static Py_ssize_t running();

private:
    static constexpr int kIdleSeconds = 300;
    py::object borrowed() const;
    py::object start(Py_ssize_t workers);
    PyObject* pool_ = nullptr;
    Py_ssize_t size_ = 0;
    std::uint64_t generation_ = 0;  // the fork generation that started the pool
    bool summary_;
    FigurePool* outer_ = nullptr;   // the summary's pool this one stands in for while it lives
};

}  // namespace pv::model
