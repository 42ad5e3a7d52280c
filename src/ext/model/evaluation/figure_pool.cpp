#include "model/evaluation/figure_pool.hpp"

#include "parallel/helpers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <string>

#include <unistd.h>

namespace pv::model {
namespace {

// A performance sheet is 24 x 72 inches at 300 dpi: its RGBA canvas alone is
// about 620 MB, and drawing and encoding it takes about as much again. A worker
// process needs that on top of its interpreter with the libraries loaded.
constexpr double kSheetCanvasBytes = 24.0 * 72.0 * 300.0 * 300.0 * 4.0;
constexpr double kWorkerBytes = 2.0 * kSheetCanvasBytes + 256.0 * 1024.0 * 1024.0;

// Free memory as the kernel estimates it (MemAvailable), or -1 when unknown.
double available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, rest;
    double kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024.0;
        std::getline(meminfo, rest);
    }
    return -1;
}

// How many figures can be drawn at once: one per core this process may run
// on, and no more than the free memory holds sheets, so that a long run never
// swaps.
Py_ssize_t figure_worker_limit() {
    Py_ssize_t n = py::len(os().attr("sched_getaffinity")(0));
    const double memory = available_memory_bytes();
    if (memory >= 0) n = std::min(n, static_cast<Py_ssize_t>(std::max(1.0, std::floor(memory / kWorkerBytes))));
    return std::max<Py_ssize_t>(n, 1);
}

constexpr std::array<const char*, 3> kFigureMethods{"plot_metric_over_iterations", "plot_feature_importance",
                                                    "plot_model_performance"};

}  // namespace

Py_ssize_t figure_workers(Py_ssize_t figures) {
    Py_ssize_t n = figure_worker_limit();
    if (figures >= 0) n = std::min(n, figures);
    return std::max<Py_ssize_t>(n, 1);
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

PyObject* FigurePool::pool_ = nullptr;
Py_ssize_t FigurePool::size_ = 0;
long FigurePool::pid_ = 0;

py::object FigurePool::borrowed() { return py::reinterpret_borrow<py::object>(pool_); }

py::object FigurePool::get(Py_ssize_t workers) {
    const long pid = static_cast<long>(getpid());
    if (pool_ && pid_ != pid) pool_ = nullptr;  // a forked child: the pool is its parent's
    if (pool_ && !(size_ >= workers && size_ <= figure_worker_limit())) end(false);
    if (!pool_) {
        py::dict env;
        // the numeric libraries on one thread each; the module's own threads (the PNG encoder's bands)
        // follow the cores, so that a sheet finishing while others idle encodes on all of them
        for (const char* key : {"OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"}) env[key] = "1";
        env["MPLBACKEND"] = "agg";
        // each worker imports the module (unpickling its initializer does) and watches this process: a
        // killed summary leaves no worker, and with the workers gone loky's resource tracker ends too and
        // removes the pool's semaphores
        py::object pool = py::module_::import("joblib.externals.loky")
                              .attr("ProcessPoolExecutor")(
                                  py::arg("max_workers") = workers, py::arg("timeout") = kIdleSeconds,
                                  py::arg("env") = env,
                                  py::arg("initializer") = pv::parallel::run_helper_for(py::none()));
        py::module_::import("atexit").attr("register")(pool.attr("shutdown"));
        pool_ = pool.release().ptr();  // kept until ended; never freed at exit, when the interpreter is gone
        size_ = workers;
        pid_ = pid;
        // the workers start now, not at the first figure
        borrowed().attr("submit")(os().attr("getpid"));
    }
    return borrowed();
}

void FigurePool::end(bool now) {
    if (!pool_ || pid_ != static_cast<long>(getpid())) {
        pool_ = nullptr;
        return;
    }
    py::object pool = py::reinterpret_steal<py::object>(pool_);
    pool_ = nullptr;
    py::module_::import("atexit").attr("unregister")(pool.attr("shutdown"));
    pool.attr("shutdown")(py::arg("wait") = true, py::arg("kill_workers") = now);
}

}  // namespace pv::model
