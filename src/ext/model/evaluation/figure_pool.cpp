#include "model/evaluation/figure_pool.hpp"

#include "model/native/figure_workers.hpp"
#include "model/native/sizing_turn.hpp"
#include "native/forks.hpp"
#include "native/system_files.hpp"

#include "parallel/helpers.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace pv::model {
namespace {

// How many workers the cores hold beside the workers of the process's other
// pools and those of other processes in its control group (another summary, in
// a process of its own), and the room beside the calling process: 0 where the
// room holds none. The room counts what the other processes' workers will
// still take, up to a worker's estimate each: they were sized within the room
// of their own start, which their sheets take as they grow. A pool that now
// runs `own` workers counts them as its own; it was sized within the room of
// its start, which its idle workers now take a part of.
Py_ssize_t figure_worker_limit(Py_ssize_t own) {
    const long self = static_cast<long>(getpid());
    Py_ssize_t others = 0;
    double reserved = 0;
    for (const FigureWorker& w : figure_workers_beside(true))
        if (w.parent != self) {
            ++others;
            reserved += std::max(0.0, kWorkerBytes - w.resident);
        }
    Py_ssize_t n = static_cast<Py_ssize_t>(pv::cgroups::usable_cores()) - (FigurePool::running() - own) - others;
    const pv::cgroups::MemoryRoom room = room_now();
    if (room.bytes != UINT64_MAX) {
        const double beside = static_cast<double>(room.bytes) - kCallerBytes - reserved;
        const auto held = static_cast<Py_ssize_t>(std::max(0.0, std::floor(beside / kWorkerBytes)));
        n = std::min(n, std::max(held, own));
    }
    return std::max<Py_ssize_t>(n, 0);
}

constexpr std::array<const char*, 3> kFigureMethods{"plot_metric_over_iterations", "plot_feature_importance",
                                                    "plot_model_performance"};

// Two summaries of one memory control group that size their pools at the
// same moment see none of each other's workers, and each takes the room of
// the whole group: twice the workers the room holds, whose idle interpreters
// then keep the sheets from drawing as many at once as one summary's pool
// would. So the processes of a memory group (of one user) take turns: each
// sizes and starts its pool, and holds the turn until its workers can be
// seen, so that the next one sizes beside them and grows as they end. The
// turn is a lock on a file of the user's own folder (model/native/
// sizing_turn.hpp), keyed by the memory group alone (their other groups, pids
// or cpu, may differ), which the kernel frees when its holder ends and no
// other user can hold; a turn not had within kTurnSeconds by the clock (a
// holder stuck) is gone without.
constexpr double kTurnSeconds = 15.0;
// How long the holder waits for its workers to be seen: they exec within moments.
constexpr double kVisibleSeconds = 5.0;
constexpr double kTurnLookSeconds = 0.02;

// Sleeps for a look's time with the GIL released; an interruption is raised.
void wait_a_look() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    py::gil_scoped_release unlocked;
    ::usleep(static_cast<useconds_t>(kTurnLookSeconds * 1e6));
}

// The turn of this process's memory group, in the temporary folder the
// process uses (TMPDIR, as tempfile gives it).
class SummaryTurn {
public:
    SummaryTurn() {
        const std::string group = memory_group_of(pv::sysfiles::text_of("/proc/self/cgroup"));
        if (group.empty()) return;
        std::string folder;
        try {
            folder = pv::ops::fs_path(py::module_::import("tempfile").attr("gettempdir")());
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);  // no temporary folder: no turn
            return;
        }
        turn_.emplace(folder, group, kTurnSeconds, wait_a_look);
    }
    bool had() const { return turn_ && turn_->had(); }

private:
    std::optional<SizingTurn> turn_;
};

}  // namespace

Py_ssize_t start_summary_pool(Py_ssize_t figures, FigurePool& pool) {
    SummaryTurn turn;
    const Py_ssize_t workers = figure_workers(figures, pool);
    if (workers == 0) return 0;
    const bool started = pool.size() < workers;
    pool.get(workers);
    if (!started || !turn.had()) return workers;
    // the turn is held until the workers have their environment (they are started by fork and exec)
    const long self = static_cast<long>(getpid());
    for (double waited = 0; waited < kVisibleSeconds; waited += kTurnLookSeconds) {
        Py_ssize_t seen = 0;
        for (const FigureWorker& w : figure_workers_beside(true))
            if (w.parent == self) ++seen;
        if (seen >= workers) break;
        wait_a_look();
    }
    return workers;
}

pv::cgroups::MemoryRoom room_now() { return pv::cgroups::memory_room(); }

Py_ssize_t figure_workers(Py_ssize_t figures, const FigurePool& pool) {
    if (figures == 0) return 0;
    Py_ssize_t n = std::max<Py_ssize_t>(figure_worker_limit(pool.size()), 1);
    if (figures > 0) n = std::min(n, figures);
    // one worker beside others' (cores or room they take now) grows as they end (FigurePool::grow)
    if (n > 1 || pool.size() > 1 || (figures != 1 && pv::cgroups::usable_cores() > 1)) return n;
    // one worker would draw them: this process does, where the room holds a sheet beside it
    const pv::cgroups::MemoryRoom room = room_now();
    const bool holds = room.bytes == UINT64_MAX || static_cast<double>(room.bytes) >= kCallerBytes + kWorkerBytes;
    return holds ? 0 : 1;
}

// A figure method or a writer that a caller replaced runs in this process,
// where the replacement lives, and so does everything in a daemonic process
// (a worker of a multiprocessing pool), which may not start any.
bool figures_travel(py::handle self) {
    if (truth(py::module_::import("multiprocessing").attr("current_process")().attr("daemon"))) return false;
    for (const char* method : kFigureMethods)
        if (!pv::is_own(self.attr(method), std::string("ModelEvaluator.") + method)) return false;
    return pv::is_own(pv::sub("tools").attr("save_data"), "save_data");
}

namespace {

// The summary's pool of each thread, and the workers of every running pool
// (of this fork generation; the pools of a forked child's parent are not its
// own). Both are read and changed with the GIL held.
thread_local FigurePool* summary_pool = nullptr;
Py_ssize_t running_workers = 0;
std::uint64_t running_generation = 0;

Py_ssize_t& running_now() {
    const std::uint64_t generation = pv::forks::generation();
    if (running_generation != generation) {
        running_generation = generation;
        running_workers = 0;
    }
    return running_workers;
}

// How long one wait for the manager thread of an executor ended after an
// interruption lasts: told to stop and woken, it kills the workers and ends
// within moments.
constexpr double kThreadJoinSeconds = 10.0;

// SIGKILL to each of these worker processes that still runs, and the child
// reaped; nothing here may fail.
void kill_workers(const std::vector<py::object>& workers) noexcept {
    for (const py::object& p : workers) {
        try {
            if (!truth(p.attr("is_alive")())) continue;
            p.attr("kill")();
            p.attr("join")(1.0);
        } catch (py::error_already_set& e) {
            if (!pv::errors::ordinary(e)) pv::errors::set_aside(e, "killing a figure worker");
            // the process object could not be asked: its pid, if known, is killed at least
            try {
                py::object pid = pv::errors::attr_or_none(p, "pid");
                if (PyLong_Check(pid.ptr())) ::kill(static_cast<pid_t>(pid.cast<long>()), SIGKILL);
            } catch (py::error_already_set& again) {
                if (!pv::errors::ordinary(again)) pv::errors::set_aside(again, "killing a figure worker");
            } catch (...) {
            }
        } catch (...) {
        }
    }
}

// Ends an executor and everything it started, whatever point its start or its
// work reached when it is ended: its manager thread is told to stop and joined,
// and its workers finish their tasks (or, `now`, are killed). Workers started
// before the manager thread was (a start cut short) have nobody else to end
// them and are ended here. Should the ending itself be interrupted, the workers
// are killed, the manager thread is told to stop at once and waited for, and
// the interruption goes on.
void end_executor(const py::object& pool, bool now) {
    std::vector<py::object> workers;
    py::object thread = py::none();
    bool known = false;
    auto look = [&] {
        thread = pv::errors::attr_or_none(pool, "_executor_manager_thread");
        py::object processes = pv::errors::attr_or_none(pool, "_processes");
        // (a copy: loky's manager thread changes the executor's dict whenever the GIL lets it)
        if (PyDict_Check(processes.ptr()))
            for (py::handle p : py::list(steal(PyDict_Values(processes.ptr()))))
                workers.push_back(py::reinterpret_borrow<py::object>(p));
        known = true;
    };
    try {
        look();
        pool.attr("shutdown")(py::arg("wait") = true, py::arg("kill_workers") = now);
        for (const py::object& p : workers) {
            if (!truth(p.attr("is_alive")())) continue;
            p.attr("terminate")();
            p.attr("join")(1.0);
        }
    } catch (py::error_already_set&) {
        if (!known) {
            workers.clear();
            look();
        }
        kill_workers(workers);
        try {
            // flags the executor as ending with its workers killed, and wakes its manager thread
            pool.attr("shutdown")(py::arg("wait") = false, py::arg("kill_workers") = true);
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        }
        if (!thread.is_none() && truth(thread.attr("is_alive")()))
            thread.attr("join")(py::arg("timeout") = kThreadJoinSeconds);
        throw;
    }
}

}  // namespace

FigurePool::FigurePool(bool summary) : summary_(summary) {
    if (!summary_) return;
    outer_ = summary_pool;
    summary_pool = this;
}

FigurePool::~FigurePool() {
    if (summary_) summary_pool = outer_;
    if (!pool_) return;
    try {
        end(true);
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "ending the figure workers");
    } catch (...) {
    }
}

FigurePool* FigurePool::of_summary() { return summary_pool; }

Py_ssize_t FigurePool::size() const { return pool_ && generation_ == pv::forks::generation() ? size_ : 0; }

Py_ssize_t FigurePool::running() { return running_now(); }

py::object FigurePool::borrowed() const { return py::reinterpret_borrow<py::object>(pool_); }

py::object FigurePool::get(Py_ssize_t workers) {
    if (pool_ && generation_ != pv::forks::generation()) pool_ = nullptr;  // a forked child: the pool is its parent's
    // a pool started for this summary was sized within the room of its start; each sheet is started
    // within the room of its own start (figure_run.cpp)
    if (pool_ && size_ < workers) end(false);
    if (pool_) return borrowed();
    return start(workers);
}

Py_ssize_t figure_workers_now(Py_ssize_t figures, const FigurePool& pool) {
    Py_ssize_t n = std::max<Py_ssize_t>(figure_worker_limit(pool.size()), 1);
    return figures > 0 ? std::min(n, figures) : n;
}

Py_ssize_t FigurePool::grow(Py_ssize_t workers) {
    if (!pool_ || generation_ != pv::forks::generation() || workers <= size_) return size();
    py::object pool = borrowed();
    try {
        // what loky's own resizing does when it grows: more workers started under the lock that keeps the
        // manager thread from starting or ending any meanwhile
        py::object lock = pool.attr("_processes_management_lock");
        lock.attr("acquire")();
        try {
            pool.attr("_max_workers") = py::int_(workers);
            pool.attr("_adjust_process_count")();
        } catch (...) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);  // an executor of another make: it keeps its size
        return size_;
    }
    running_now() += workers - size_;
    size_ = workers;
    return size_;
}

py::object FigurePool::replace(Py_ssize_t workers) {
    end(true);
    return start(std::max<Py_ssize_t>(workers, 1));
}

py::object FigurePool::start(Py_ssize_t workers) {
    const std::uint64_t generation = pv::forks::generation();
    py::dict env;
    // the numeric libraries on one thread each; the module's own threads (the PNG encoder's bands)
    // follow the cores, so that a sheet finishing while others idle encodes on all of them
    for (const char* key : {"OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"}) env[key] = "1";
    env["MPLBACKEND"] = "agg";
    env[kFigureWorkerMark] = "1";  // how a pool starting beside these workers, in any process, counts them
    // each worker imports the module (unpickling its initializer does) and watches this process: a
    // killed summary leaves no worker, and with the workers gone loky's resource tracker ends too and
    // removes the pool's semaphores
    py::object pool = py::module_::import("joblib.externals.loky")
                          .attr("ProcessPoolExecutor")(
                              py::arg("max_workers") = workers, py::arg("timeout") = kIdleSeconds,
                              py::arg("env") = env,
                              py::arg("initializer") = pv::parallel::run_helper_for(py::none()));
    // From here an interruption or an error (most likely while the first task starts the workers and the
    // manager thread, which the interpreter's exit would wait for before any exit hook could end it)
    // ends the executor and all it started before it leaves this call.
    py::object atexit = py::module_::import("atexit");
    try {
        atexit.attr("register")(pool.attr("shutdown"));
        // the workers start now, not at the first figure
        pool.attr("submit")(os().attr("getpid"));
    } catch (...) {
        try {
            end_executor(pool, true);
            atexit.attr("unregister")(pool.attr("shutdown"));
        } catch (py::error_already_set& e) {
            // a second interruption while ending it: that one goes on, the executor is ended as far as it could be
            pv::errors::only_ordinary(e);
        }
        throw;
    }
    pool_ = pool.release().ptr();  // kept until ended; never freed at exit, when the interpreter is gone
    size_ = workers;
    generation_ = generation;
    running_now() += workers;
    return borrowed();
}

void FigurePool::end(bool now) {
    if (!pool_ || generation_ != pv::forks::generation()) {
        pool_ = nullptr;
        return;
    }
    py::object pool = py::reinterpret_steal<py::object>(pool_);
    pool_ = nullptr;
    running_now() -= size_;
    end_executor(pool, now);
    py::module_::import("atexit").attr("unregister")(pool.attr("shutdown"));
}

}  // namespace pv::model
