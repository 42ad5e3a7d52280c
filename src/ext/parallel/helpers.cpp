// The helper processes of a dataset run (the shared-state service and the pool's
// workers) end with the process that owns the run. A run normally ends them
// itself; when its owner is killed instead, nothing would: the service serves
// and the workers wait for work for ever, and with them stay the resource
// trackers (which clean up the run's semaphores and memory-mapping folders only
// once every process holding their pipe has ended) and the service's temporary
// folder. So each helper runs `_parallel_run_helper` first, which watches the
// owner from a native thread and ends the helper once the owner is gone.
#include "parallel/common.hpp"
#include "parallel/helpers.hpp"

#include "_ext/function.hpp"
#include "parallel/native/leftovers.hpp"
#include "native/pages.hpp"
#include "parallel/native/owner_watch.hpp"
#include "py/schema.hpp"
#include "tools/settings.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace pv::parallel {

namespace {

py::object run_helper_function() {
    PyObject* f = PyDict_GetItemString(pv::g_root_dict, "_parallel_run_helper");
    if (!f) throw py::import_error("parvane._ext has no _parallel_run_helper");
    return py::reinterpret_borrow<py::object>(f);
}

}  // namespace

// functools.partial(_parallel_run_helper, this process, initializer)
py::object run_helper_for(py::handle initializer) {
    return py::module_::import("functools")
        .attr("partial")(run_helper_function(), py::int_(getpid()), initializer);
}

namespace {

// The service's first step, run from its source text: it needs nothing but the
// standard library, so the service never imports this module (whose import
// alone costs over a second, several times the rest of the service's start).
// It does what `_parallel_run_helper` does for the pool's workers:
// a daemon thread waits for the owner's end, through a process descriptor
// where the kernel has one (a reused process id cannot fool it), else polling
// the owner four times a second (a zombie counting as ended, and a service
// handed to another parent counting its owner gone), then sends the service
// SIGTERM and, five seconds later, ends it outright. SIGTERM raises
// KeyboardInterrupt, which the server loop takes as its stop: the service then
// runs its exit clean-up (its listening socket and temporary folder).
//
// Its temporary folder (where its listening socket goes) gets a mark that
// carries its writer tag (process id, start time, the scope of the boot and
// PID namespace, as tools/native/staging.hpp writes it), so that
// a later run can tell it from the folders of living processes, of other
// namespaces and of other programs once a kill of every process of the run has
// left it behind; its exit clean-up removes the folder with the mark. The
// service is the owner's child: should the owner have ended while the service's
// interpreter started, the process its id names by the time the descriptor is
// opened may be another one, so the parent is looked at once more then.
constexpr const char* kServiceStart = R"PY(import os, signal, threading, time
from multiprocessing import util
signal.signal(signal.SIGTERM, signal.default_int_handler)
parent = os.getppid()

def tag():
    # the writer tag of this process (its id, start time and the owner's scope,
    # which is this process's too): "" when /proc shows another namespace
    try:
        with open("/proc/self/stat") as f:
            stat = f.read()
        if int(stat.split(None, 1)[0]) != os.getpid():
            return ""
        return f"{os.getpid()}-{stat.rsplit(')', 1)[1].split()[19]}-{scope}" if scope else ""
    except (OSError, ValueError, IndexError):
        return ""

with open(os.path.join(util.get_temp_dir(), f"{mark}{os.getpid()}"), "w") as f:
    f.write(tag())

def ended():
    try:
        os.kill(owner, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass
    if parent == owner and os.getppid() != owner:
        return True
    try:
        with open(f"/proc/{owner}/stat") as f:
            return f.read().rsplit(")", 1)[1][1:2] in ("Z", "X")
    except (OSError, IndexError):
        return False

def watch():
    try:
        fd = os.pidfd_open(owner)
    except ProcessLookupError:
        fd = -1
    except (AttributeError, OSError):
        fd = None
    if fd is not None and fd >= 0 and os.getppid() != owner:
        os.close(fd)
        fd = -1
    if fd is None:
        while not ended():
            time.sleep(0.25)
    elif fd >= 0:
        import select
        while True:
            try:
                select.select([fd], [], [])
                break
            except InterruptedError:
                pass
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(grace)
    os._exit(1)

threading.Thread(target=watch, name="owner watch", daemon=True).start()
)PY";

// The service kept for the session (the one this process started; a forked
// child starts its own) and the number of runs that hold it; never destroyed,
// so nothing is released after the interpreter has gone.
struct KeptService {
    py::object manager;
    pid_t pid = 0;
    int holders = 0;
};
KeptService& kept_service() {
    static auto* kept = new KeptService();
    return *kept;
}

// Held while a run finds or starts the service: runs of several threads would
// otherwise each start one (the start lets other threads run while it waits).
// A forked child gets it free.
std::mutex* starting = nullptr;
std::mutex& starting_lock() {
    static const bool once = [] {
        starting = new std::mutex();
        pthread_atfork(nullptr, nullptr, [] { starting = new std::mutex(); });
        return true;
    }();
    (void)once;
    return *starting;
}

// The service process a manager started (None before its start).
py::object service_process(py::handle manager) {
    return pv::errors::attr_or_none(manager, "_process");
}

bool serves(py::handle manager) {
    py::object process = service_process(manager);
    if (process.is_none() || !truth(process.attr("is_alive")())) return false;
    py::object state = pv::errors::attr_or_none(manager, "_state");
    if (state.is_none()) return false;
    py::object started = py::module_::import("multiprocessing.managers").attr("State").attr("STARTED");
    return equals(state.attr("value"), started);
}

// Ends the process of a service whose start did not complete (an interrupt or
// an error while it was waiting for the service's address). No finalizer of
// the manager is there yet, so nothing else would end it, and the interpreter
// would wait at its exit for a service that waits for its owner. SIGTERM first
// (its clean-up runs once its first step has), then, after a second, SIGKILL;
// should the clean-up itself be interrupted, SIGKILL at once.
void end_half_started(py::handle manager) noexcept {
    pid_t pid = 0;
    try {
        py::object process = service_process(manager);
        if (process.is_none() || process.attr("pid").is_none()) return;
        pid = process.attr("pid").cast<pid_t>();
        process.attr("terminate")();
        process.attr("join")(1.0);
        if (process.attr("exitcode").is_none()) {
            process.attr("kill")();
            process.attr("join")(1.0);
        }
        return;
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "ending a shared-state service whose start failed");
    } catch (...) {
    }
    if (pid > 0) kill(pid, SIGKILL);  // the interpreter's exit then reaps it at once
}

}  // namespace

py::object shared_state_service() {
    std::unique_lock<std::mutex> lock(starting_lock(), std::defer_lock);
    {
        py::gil_scoped_release unlocked;
        lock.lock();
    }
    KeptService& kept = kept_service();
    const pid_t self = getpid();
    if (kept.manager && kept.pid == self && serves(kept.manager)) {
        ++kept.holders;
        return kept.manager;
    }
    if (kept.pid != self) kept.manager.release();  // a parent's service: this process may not end it
    end_shared_state_service();
    // The service is a fresh interpreter, started by fork and exec as the pool's
    // workers are: by now this process may run threads (the reader's, a
    // caller's), and a plain fork copies their locks held but not the threads
    // that would release them. Unlike the "spawn" start, this one does not run
    // the caller's main script again in the service.
    py::object manager = py::module_::import("multiprocessing.managers")
                             .attr("SyncManager")(py::arg("ctx") = py::module_::import("joblib.externals.loky.backend.context")
                                                                       .attr("get_context")("loky"));
    py::dict names;
    names["owner"] = py::int_(self);
    names["grace"] = py::float_(kOwnerGoneGraceMs / 1000.0);
    names["mark"] = py::str(kServiceMark);
    // the service shares this process's boot and PID namespace, so its scope
    const std::string tag = own_tag();
    names["scope"] = py::str(tag.empty() ? std::string() : tag.substr(tag.find('-', tag.find('-') + 1) + 1));
    py::object first_step = py::module_::import("functools")
                                .attr("partial")(py::module_::import("builtins").attr("exec"), py::str(kServiceStart), names);
    try {
        manager.attr("start")(first_step);
    } catch (...) {
        end_half_started(manager);
        throw;
    }
    kept.manager = manager;
    kept.pid = self;
    kept.holders = 1;
    return manager;
}

void release_shared_state_service(py::handle manager, bool end) {
    KeptService& kept = kept_service();
    if (kept.pid != getpid()) return;
    if (kept.manager && kept.manager.is(manager)) {
        if (kept.holders > 0) --kept.holders;
        if (end && kept.holders == 0) end_shared_state_service();
        return;
    }
    // a service replaced since the run took it (it had ended): its finalizer
    // reaps its process
    py::object shutdown = pv::errors::attr_or_none(manager, "shutdown");
    if (end && !shutdown.is_none()) shutdown();
}

std::string service_end_note(py::handle manager, const py::error_already_set& e) {
    py::object process = service_process(manager);
    if (process.is_none() || process.attr("pid").is_none()) return "";
    if (truth(process.attr("is_alive")())) {
        // a broken connection can reach the run a moment before the service's
        // end is complete
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_EOFError) &&
            !e.matches(py::module_::import("concurrent.futures.process").attr("BrokenProcessPool")))
            return "";
        process.attr("join")(0.2);
        if (truth(process.attr("is_alive")())) return "";
    }
    const std::string pid = py::str(process.attr("pid")).cast<std::string>();
    py::object code = process.attr("exitcode");
    std::string how;
    if (!code.is_none()) {
        const long long c = code.cast<long long>();
        if (c < 0) {
            how = "killed by signal " + std::to_string(-c);
            try {
                how = "killed by " + py::str(py::module_::import("signal").attr("Signals")(py::int_(-c)).attr("name"))
                                         .cast<std::string>();
            } catch (py::error_already_set& e) {
                pv::errors::only_ordinary(e);
            }
        } else {
            how = "exited with code " + std::to_string(c);
        }
    }
    return "the run's shared-state service (process " + pid + ") ended during the run" +
           (how.empty() ? "" : ", " + how) +
           ", and the run's task runs record, lock and event with it; a new run starts a new service";
}

namespace {

std::vector<std::string> shm_folders() {
    py::object os = py::module_::import("os");
    std::vector<std::string> shm;
    if (truth(os.attr("path").attr("isdir")("/dev/shm"))) shm.push_back("/dev/shm");
    return shm;
}

std::vector<std::string> temp_folders() {
    py::object os = py::module_::import("os");
    py::object abspath = os.attr("path").attr("abspath");
    std::vector<std::string> temp;
    temp.push_back(py::str(abspath(py::module_::import("tempfile").attr("gettempdir")())).cast<std::string>());
    py::object joblib_folder = os.attr("environ").attr("get")("JOBLIB_TEMP_FOLDER");
    if (!joblib_folder.is_none())
        temp.push_back(py::str(abspath(os.attr("path").attr("expanduser")(joblib_folder))).cast<std::string>());
    return temp;
}

// Registers the record with loky's resource tracker, which removes it with the
// pool's semaphores once every process of the run has ended (the owner killed
// alone included); at the owner's own exit the record goes and the tracker
// forgets it. Once per process.
constexpr const char* kRecordKeeping = R"PY(import atexit, os
from joblib.externals.loky.backend import resource_tracker

def forget(path, pid):
    if os.getpid() != pid:
        return
    try:
        resource_tracker.unregister(path, "file")
    except Exception:
        pass
    try:
        os.unlink(path)
    except OSError:
        pass

resource_tracker.register(path, "file")
atexit.register(forget, path, os.getpid())
)PY";

}  // namespace

void sweep_leftovers() {
    const std::vector<std::string> shm = shm_folders(), temp = temp_folders();
    py::gil_scoped_release unlocked;
    pv::parallel::sweep_leftovers(shm, temp);
}

bool begin_run_record(py::handle n_jobs) {
    static pid_t kept_by = 0;           // the process whose record is registered
    static std::string* path = nullptr;  // never freed
    const pid_t self = getpid();
    if (kept_by != self) {
        if (py::module_::import("joblib").attr("effective_n_jobs")(n_jobs).cast<long long>() == 1) return false;
        const std::string tag = own_tag();
        if (tag.empty()) return false;
        const std::vector<std::string> shm = shm_folders(), temp = temp_folders();
        const std::string folder = shm.empty() ? temp.front() : shm.front();
        const std::string made = folder + "/" + kRecordPrefix + tag;
        // claimed before the interpreter lock is let go: a run of another
        // thread meanwhile takes the record as it is, and registers nothing
        path = new std::string(made);
        kept_by = self;
        bool begun = false;
        {
            py::gil_scoped_release unlocked;
            begun = pv::parallel::begin_recording(made, shm, temp);
        }
        if (!begun) {
            kept_by = 0;
            return false;
        }
        try {
            py::dict names;
            names["path"] = py::str(made);
            py::module_::import("builtins").attr("exec")(py::str(kRecordKeeping), names);
        } catch (...) {
            kept_by = 0;
            py::gil_scoped_release unlocked;
            end_recording();
            throw;
        }
        return true;
    }
    const std::vector<std::string> shm = shm_folders(), temp = temp_folders();
    py::gil_scoped_release unlocked;
    return pv::parallel::begin_recording(*path, shm, temp);
}

void end_run_record() {
    py::gil_scoped_release unlocked;
    pv::parallel::end_recording();
}

void end_shared_state_service() {
    KeptService& kept = kept_service();
    if (!kept.manager || kept.pid != getpid()) return;
    py::object manager = std::move(kept.manager);
    kept.manager = py::object();
    kept.holders = 0;
    try {
        // the manager's own finalizer: a shutdown request, then SIGTERM, then SIGKILL
        py::object shutdown = pv::errors::attr_or_none(manager, "shutdown");
        if (!shutdown.is_none()) shutdown();
    } catch (...) {
        end_half_started(manager);
        throw;
    }
}

namespace {

// a == b, where a comparison that fails or gives no truth (arrays, tables)
// counts as unequal; an interrupt goes on.
bool equal_values(py::handle a, py::handle b) {
    const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq >= 0) return eq == 1;
    pv::errors::clear_ordinary();
    return false;
}

// Whether two initializers do the same: equal callables, or partials of the
// same type over equal callables with equal arguments, keywords and
// attributes. A partial built afresh for each run (the usual
// functools.partial(tools.set_constants, CONSTANTS) written inline) is a new
// object that compares equal only to itself.
bool same_initializer(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    static PyObject* partial = py::object(py::module_::import("functools").attr("partial")).release().ptr();
    const int is_partial = PyObject_IsInstance(a.ptr(), partial);
    if (is_partial < 0) throw py::error_already_set();
    if (!is_partial || Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return equal_values(a, b);
    return same_initializer(a.attr("func"), b.attr("func")) && equal_values(a.attr("args"), b.attr("args")) &&
           equal_values(a.attr("keywords"), b.attr("keywords")) &&
           equal_values(pv::errors::attr_or_none(a, "__dict__"), pv::errors::attr_or_none(b, "__dict__"));
}

}  // namespace

py::object worker_initializer(py::handle initializer) {
    // The pool keeps its workers from one run to the next only when it is given
    // an equal initializer. Runs with an equal caller's initializer (the same
    // object, or one that does the same: see same_initializer) get the same
    // wrapper, so their workers are kept (the initializer then comes again with
    // each run's tasks, see run_task, so each run gets its own settings);
    // another initializer gets a new wrapper, and with it fresh workers, so
    // nothing an earlier initializer left in a worker (replaced stages,
    // settings it alone sets) reaches the run.
    // Never destroyed, so nothing is released after the interpreter has gone.
    static auto* last = new std::pair<py::object, py::object>();
    const pid_t self = getpid();
    static pid_t last_pid = 0;
    if (last->second && last_pid == self && same_initializer(last->first, initializer)) return last->second;
    py::object wrapper = run_helper_for(py::none());
    *last = {py::reinterpret_borrow<py::object>(initializer), wrapper};
    last_pid = self;
    return wrapper;
}

bool pool_uses_processes(py::handle n_jobs) {
    py::object backend = py::module_::import("joblib.parallel").attr("get_active_backend")()[py::int_(0)];
    if (truth(pv::errors::attr_or_none(backend, "uses_threads"))) return false;
    return !equals(py::module_::import("joblib").attr("effective_n_jobs")(n_jobs), py::int_(1));
}

void check_travels(const char* argument, py::handle value, const std::string& advice) {
    try {
        // the pickler the pool's tasks go through (cloudpickle: a function of the
        // caller's main script or a local one travels by value, with what it refers to)
        py::module_::import("joblib.externals.loky.backend.reduction").attr("dumps")(value);
        return;
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        const std::string why = std::string(Py_TYPE(e.value().ptr())->tp_name) + ": " + py::str(e.value()).cast<std::string>();
        const std::string text = std::string(argument) + " cannot be sent to the worker processes: pickling " +
                                 pv::schema::shown(value) + " failed (" + why + "). " + advice;
        py::object error = py::module_::import("pickle").attr("PicklingError")(text);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
    throw py::error_already_set();
}

namespace {

// The runs of this process whose pool is at work, by whether the thread that
// runs each is one the interpreter's exit joins (a thread neither main nor a
// daemon).
struct PoolRuns {
    pid_t pid = 0;
    long joined = 0, not_joined = 0;
};
PoolRuns& pool_runs() {
    static auto* runs = new PoolRuns();  // never destroyed: read at exit
    if (runs->pid != getpid()) *runs = PoolRuns{getpid()};  // a forked child runs none of its parent's runs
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
    static pid_t finalizer = 0, thread_hook = 0;
    const pid_t self = getpid();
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

// A child made by a plain fork (os.fork, not a multiprocessing start) inherits
// the parent's record of its child processes, which its exit joins: the kept
// service and workers there are the parent's, which the child may not join
// (the exit stops at them with an AssertionError, before the child's own).
// The child forgets them, and leaves the parent's folders to the parent.
void forget_parents_helpers() noexcept {
    try {
        py::object children = pv::errors::attr_or_none(py::module_::import("multiprocessing.process"), "_children");
        if (children.is_none()) return;
        std::vector<py::object> helpers;
        KeptService& kept = kept_service();
        if (kept.manager) helpers.push_back(service_process(kept.manager));
        py::object executor =
            pv::errors::attr_or_none(py::module_::import("joblib.externals.loky.reusable_executor"), "_executor");
        py::object workers = executor.is_none() ? py::object(py::none()) : pv::errors::attr_or_none(executor, "_processes");
        if (PyDict_Check(workers.ptr()))
            for (auto item : py::reinterpret_borrow<py::dict>(workers)) helpers.push_back(py::reinterpret_borrow<py::object>(item.second));
        for (const py::object& helper : helpers)
            if (!helper.is_none()) children.attr("discard")(helper);
        // nor may its exit remove the parent's memory-mapping folders, which
        // joblib's exit clean-up (inherited with the parent's atexit list) would
        py::object folders = executor.is_none() ? py::object(py::none())
                                                : pv::errors::attr_or_none(executor, "_temp_folder_manager");
        py::object cleanups = folders.is_none() ? py::object(py::none()) : pv::errors::attr_or_none(folders, "_finalizers");
        if (PyDict_Check(cleanups.ptr())) {
            py::object unregister = py::module_::import("atexit").attr("unregister");
            for (auto item : py::reinterpret_borrow<py::dict>(cleanups)) unregister(item.second);
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("forgetting the parent's helper processes in a forked child");
    } catch (...) {
    }
}

}  // namespace

void watch_forks() {
    static bool registered = false;  // the hook is inherited by forked children
    if (registered) return;
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { forget_parents_helpers(); }, py::name("forget_parents_helpers")));
    registered = true;
}

PoolAtWork::PoolAtWork() {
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
        e.discard_as_unraisable("watching the exit for the dataset run's kept workers");
    } catch (const std::exception&) {
    }
}

py::object new_run_token() {
    static long long runs = 0;
    return py::make_tuple(py::int_(getpid()), py::int_(++runs));
}

py::object run_task_function() {
    PyObject* f = PyDict_GetItemString(pv::g_root_dict, "_parallel_run_task");
    if (!f) throw py::import_error("parvane._ext has no _parallel_run_task");
    return py::reinterpret_borrow<py::object>(f);
}

}  // namespace pv::parallel

namespace {

// A process id given to the private helpers: a whole number (not a flag) of
// a process that can exist. Anything else would watch no process at all (0,
// a negative id, one cut down to the width of a process id) and so never end
// the helper.
pid_t process_id(py::handle value, const char* argument) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error(std::string(argument) + " must be a process id (an int), got " +
                             py::repr(value).cast<std::string>() + " (" + Py_TYPE(value.ptr())->tp_name + ")");
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || id <= 0 || id > std::numeric_limits<pid_t>::max())
        throw py::value_error(std::string(argument) + " must be a process id above 0, got " +
                              py::repr(value).cast<std::string>());
    return static_cast<pid_t>(id);
}

// The first call in a helper process of a run owned by `owner_pid`; then
// `initializer`, if any (the pool's workers get None: the run's own
// initializer comes with its tasks, see run_task).
py::object run_helper(const pv::Args<2>& c) {
    const auto [owner_pid, initializer] = c.bind();
    const pid_t owner = process_id(owner_pid, "owner_pid");
    if (!initializer.is_none() && !PyCallable_Check(initializer.ptr()))
        throw py::type_error("initializer must be a callable or None, got " + py::repr(initializer).cast<std::string>());
    if (!pv::parallel::watch_owner(owner)) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning,
                         "could not start the watch of the run's owner: this process will outlive the owner if "
                         "the owner is killed",
                         1) < 0)
            throw py::error_already_set();
    }
    if (!initializer.is_none()) pv::call(initializer);
    return py::none();
}
PV_PRIVATE("_parallel_run_helper(owner_pid, initializer)", run_helper);

// One task of a run in a pool worker: the run's initializer first, once per
// worker and run, then the per-date function. The pool keeps its workers from
// one run to the next while the caller passes an equal initializer, and such
// an initializer reads the caller's settings as they were when it was sent:
// the dates or the dump interval may have changed since. So it comes with the
// run's tasks and runs before the worker's first task of each run. A worker
// kept from an earlier run first gets the system's settings back as a fresh
// import has them: what the earlier run's initializer (or per-date function)
// set stays out of this run, which gets what its own initializer sets, as a
// fresh worker would. A task in the owner itself (a pool of one runs there) has
// the owner's settings already and changes nothing.
py::object run_task(const pv::Args<4>& c) {
    const auto [run, initializer, parallel_function, args] = c.bind();
    // the run's token: (the owner's process id, the run's number)
    if (!PyTuple_Check(run.ptr()) || PyTuple_GET_SIZE(run.ptr()) != 2)
        throw py::type_error("run must be the run's token, a tuple (owner process id, run number), got " +
                             py::repr(run).cast<std::string>());
    const pid_t owner = process_id(PyTuple_GET_ITEM(run.ptr(), 0), "run[0]");
    if (!initializer.is_none() && !PyCallable_Check(initializer.ptr()))
        throw py::type_error("initializer must be a callable or None, got " + py::repr(initializer).cast<std::string>());
    if (!PyCallable_Check(parallel_function.ptr()))
        throw py::type_error("parallel_function must be a callable, got " + py::repr(parallel_function).cast<std::string>());
    if (!PyTuple_Check(args.ptr()))
        throw py::type_error(std::string("args must be a tuple of the per-date function's arguments, got ") +
                             Py_TYPE(args.ptr())->tp_name);
    if (owner != getpid()) {
        // a worker's dates repeat the same tables: the memory of one date's
        // freed tables serves the next rather than being faulted in anew
        pv::pages::keep_freed_files(true);
        static PyObject* last_run = nullptr;  // the run this worker last initialised for; never freed
        static bool used = false;             // whether any run has begun in this worker
        const int same = last_run ? PyObject_RichCompareBool(last_run, run.ptr(), Py_EQ) : 0;
        if (same < 0) throw py::error_already_set();
        if (!same) {
            if (used) pv::tools::reset_settings();
            used = true;
            if (!initializer.is_none()) pv::call(initializer);
            PyObject* previous = last_run;
            last_run = Py_NewRef(run.ptr());
            Py_XDECREF(previous);
        }
    }
    PyObject* result = PyObject_Call(parallel_function.ptr(), args.ptr(), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
PV_PRIVATE("_parallel_run_task(run, initializer, parallel_function, args)", run_task);

}  // namespace
