// The exit and fork hooks of the dataset run's kept helpers: the kept workers
// never hold their owner's exit, and a child of a plain fork forgets its
// parent's helpers.
#include "parallel/run/exit_hooks.hpp"

#include "native/forks.hpp"
#include "parallel/records.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"

#include <cstdint>

#include <unistd.h>

namespace pv::parallel {

using namespace pv::ops;

namespace {

// The runs of this process whose pool is at work, by whether the thread that
// runs each is one the interpreter's exit joins (a thread neither main nor a
// daemon).
struct PoolRuns {
    std::uint64_t generation = 0;
    long joined = 0, not_joined = 0;
};
PoolRuns& pool_runs() {
    static auto* runs = new PoolRuns();  // never destroyed: read at exit
    // a forked child runs none of its parent's runs
    if (runs->generation != pv::forks::generation()) *runs = PoolRuns{pv::forks::generation()};
    return *runs;
}

// The executor whose workers joblib keeps (one per process, in loky's reusable
// slot), when it serves this process: one inherited through a fork has no
// manager thread here, and its workers are the parent's.
py::object kept_executor() {
    py::object executor =
        pv::errors::attr_or_none(py::module_::import("joblib.externals.loky.reusable_executor"), "_executor");
    if (executor.is_none()) return executor;
    py::object manager = pv::errors::attr_or_none(executor, "_executor_manager_thread");
    if (manager.is_none() || !truth(manager.attr("is_alive")())) return py::none();
    return executor;
}

// How long the exit waits for an abandoned run to come out of the driver:
// its clean-up takes up to about three seconds (the progress thread's join,
// the service's shutdown).
constexpr int kAbandonedRunWaitSteps = 500;  // of 20 ms

void end_kept_workers() noexcept {
    try {
        const PoolRuns& runs = pool_runs();
        if (runs.joined) return;  // the exit waits for that run, which needs its workers
        py::object executor = kept_executor();
        if (executor.is_none()) return;
        const bool kill = runs.not_joined > 0;  // a run the exit abandons: its tasks would hold the exit
        // joblib's executor also removes its memory-mapping folders (otherwise
        // left to the resource tracker, which warns of them)
        if (pv::errors::has_attr(executor, "terminate"))
            executor.attr("terminate")(py::arg("kill_workers") = kill);
        else
            executor.attr("shutdown")(py::arg("wait") = true, py::arg("kill_workers") = kill);
        // The abandoned run now fails in its thread and cleans up (its progress
        // thread, its service). Let it come out of the driver first: a daemon
        // thread that is still in native code when the interpreter finalizes is
        // ended by unwinding its stack without the interpreter lock, a crash.
        py::object sleep = py::module_::import("time").attr("sleep");
        for (int i = 0; kill && pool_runs().not_joined > 0 && i < kAbandonedRunWaitSteps; ++i) sleep(0.02);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending the dataset run's kept workers");
    } catch (...) {
    }
}

// Registers end_kept_workers, once per process, on both exit paths. A
// multiprocessing child runs its finalizers of priority 0 and above, then
// joins its child processes, and only then its threading exit hooks: the
// finalizer (priority 20, before the queues' own at 10) serves there. The
// interpreter's exit runs the threading exit hooks before it joins the
// threads, the last registered first: registered once the executor runs, the
// hook comes before loky's own, which waits for the tasks of a run at work.
void watch_exit() {
    static std::uint64_t finalizer = UINT64_MAX, thread_hook = UINT64_MAX;  // the generations registered in
    const std::uint64_t self = pv::forks::generation();
    if (finalizer == self && thread_hook == self) return;
    py::object hook = py::cpp_function([] { end_kept_workers(); }, py::name("end_kept_workers"));
    if (finalizer != self) {
        py::module_::import("multiprocessing.util")
            .attr("Finalize")(py::none(), hook, py::arg("exitpriority") = 20);
        finalizer = self;
    }
    if (thread_hook != self && !kept_executor().is_none()) {
        try {
            py::module_::import("threading").attr("_register_atexit")(hook);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;  // the interpreter is exiting already
        }
        thread_hook = self;
    }
}

// A child made by a plain fork (os.fork, not a multiprocessing start) ends
// through the interpreter's own exit, with what it inherited: the parent's
// record of its child processes, which its exit joins (the kept service and
// workers there are the parent's, which the child may not join: the exit
// stops at them with an AssertionError, before the child's own), and the
// parent's atexit list, where joblib's clean-ups of the parent's memory-mapping
// folders would remove them and make loky's resource tracker, which the
// parent shares, count them off twice. At its exit, before both, the child
// forgets the processes it did not start, and the clean-ups of folders in
// another owner's pool folder: once per process.
void forget_parents_helpers() noexcept {
    static std::uint64_t forgotten = UINT64_MAX;  // the generation that has
    if (forgotten == pv::forks::generation()) return;
    forgotten = pv::forks::generation();
    try {
        py::object children = pv::errors::attr_or_none(py::module_::import("multiprocessing.process"), "_children");
        if (PySet_Check(children.ptr())) {
            py::object self = py::module_::import("os").attr("getpid")();
            for (py::handle child : py::list(children))
                if (!equals(pv::errors::attr_or_none(child, "_parent_pid"), self)) children.attr("discard")(child);
        }
        take_folder_cleanups(false);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("forgetting the parent's helper processes in a forked child");
    } catch (...) {
    }
}

}  // namespace

void watch_forks() {
    // A threading exit hook, once per process: it runs before the atexit list
    // and multiprocessing's joins, and finds by the fork generation whether
    // this is a child of the process that registered it.
    static std::uint64_t registered = UINT64_MAX;
    const std::uint64_t self = pv::forks::generation();
    if (registered == self) return;
    try {
        py::module_::import("threading").attr("_register_atexit")(py::cpp_function(
            [self] {
                if (pv::forks::generation() != self) forget_parents_helpers();
            },
            py::name("forget_parents_helpers")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // the interpreter is exiting already
    }
    registered = self;
}

namespace {

// The lock that pool runs of this process take in turn (re-entrant: a run
// inside a run of the same thread, which can only run its tasks here, never
// waits for itself). A forked child gets its own: its parent's may have been
// held by a thread that the child does not have.
py::object pool_turn_lock() {
    static PyObject* lock = nullptr;  // never freed
    static std::uint64_t made_in = 0;
    if (!lock || made_in != pv::forks::generation()) {
        lock = py::module_::import("threading").attr("RLock")().release().ptr();
        made_in = pv::forks::generation();
    }
    return py::reinterpret_borrow<py::object>(lock);
}

}  // namespace

PoolAtWork::PoolAtWork() {
    turn_ = pool_turn_lock();
    turn_.attr("acquire")();  // let go of the interpreter lock while it waits; an interrupt ends the wait
    try {
        start();
    } catch (...) {
        turn_.attr("release")();
        throw;
    }
}

void PoolAtWork::start() {
    py::object threading = py::module_::import("threading");
    py::object thread = threading.attr("current_thread")();
    waited_for_ = !thread.is(threading.attr("main_thread")()) && !truth(thread.attr("daemon"));
    watch_exit();
    PoolRuns& runs = pool_runs();
    ++(waited_for_ ? runs.joined : runs.not_joined);
}

void PoolAtWork::pool_ran() { watch_exit(); }

PoolAtWork::~PoolAtWork() {
    PoolRuns& runs = pool_runs();
    long& count = waited_for_ ? runs.joined : runs.not_joined;
    if (count > 0) --count;
    try {
        watch_exit();  // a failed pool's executor runs too
    } catch (py::error_already_set& e) {
        // the run's end: an interrupt here reaches the run's caller after it
        pv::errors::set_aside(e, "watching the exit for the dataset run's kept workers");
    } catch (const std::exception&) {
    }
    try {
        turn_.attr("release")();
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "ending the dataset run's turn at the pool");
    } catch (const std::exception&) {
    }
}

}  // namespace pv::parallel
