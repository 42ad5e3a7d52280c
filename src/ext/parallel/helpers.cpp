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
#include "_ext/import_state.hpp"
#include "data/native/kept_days.hpp"
#include "native/forks.hpp"
#include "native/pages.hpp"
#include "parallel/native/owner_watch.hpp"
#include "parallel/service.hpp"
#include "parallel/records.hpp"
#include "parallel/run/stop.hpp"
#include "py/schema.hpp"
#include "tools/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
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
    // a forked child's workers watch the child: the parent's wrapper names the parent
    const std::uint64_t self = pv::forks::generation();
    static std::uint64_t last_generation = 0;
    // owned copies: the comparison calls the initializers' __eq__, which may let
    // another thread's run replace `last` and free what it held
    const py::object kept = last->first, kept_wrapper = last->second;
    if (kept_wrapper && last_generation == self && same_initializer(kept, initializer)) return kept_wrapper;
    // its initializer argument records the pool's semaphores as each worker is
    // started (before the first task is sent) and is None in the worker
    py::object wrapper = py::module_::import("functools")
                             .attr("partial")(run_helper_function(), py::int_(getpid()),
                                              semaphores_recorded_on_send());
    *last = {py::reinterpret_borrow<py::object>(initializer), wrapper};
    last_generation = self;
    return wrapper;
}

namespace {

// The name the caller configured a backend by (its name among joblib's
// registered backends), else its class's.
std::string backend_name(py::handle backend) {
    py::object registered = pv::errors::attr_or_none(py::module_::import("joblib.parallel"), "BACKENDS");
    if (PyDict_Check(registered.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(registered))
            if (item.second.is(py::type::of(backend))) return "\"" + pv::ops::str_text(item.first) + "\"";
    return pv::ops::str_text(py::type::of(backend).attr("__name__"));
}

}  // namespace

bool pool_uses_processes(py::handle n_jobs) {
    py::object backend = py::module_::import("joblib.parallel").attr("get_active_backend")()[py::int_(0)];
    if (truth(pv::errors::attr_or_none(backend, "uses_threads"))) return false;
    // one job runs in this process under every backend (joblib runs it there)
    if (equals(py::module_::import("joblib").attr("effective_n_jobs")(n_jobs), py::int_(1))) return false;
    // The run's workers share its claims file and result files in the pool folder, are started with the
    // initializer that watches their owner, and end the run when one of them is lost; joblib's
    // "multiprocessing" pool, say, runs that initializer as it was made (unpickled) and replaces a worker
    // that failed in it, or was killed, without end, and waits for ever for a task whose worker was lost.
    const int loky = PyObject_IsInstance(
        backend.ptr(), py::module_::import("joblib._parallel_backends").attr("LokyBackend").ptr());
    if (loky < 0) throw py::error_already_set();
    if (loky) return true;
    PyErr_SetString(PyExc_ValueError,
                    ("the dataset run cannot run its dates under joblib's backend " + backend_name(backend) +
                     " (" + pv::ops::str_text(py::type::of(backend).attr("__qualname__")) +
                     ", set by joblib.parallel_config or parallel_backend): its worker processes are joblib's "
                     "\"loky\" ones (the default); it takes the backends \"loky\", \"threading\" (the dates run "
                     "in threads of this process) and \"sequential\", or n_jobs = 1 under any backend")
                        .c_str());
    py::error_already_set e;
    pv::schema::add_note(e, "checked by the dataset run before its workers started");
    throw e;
}

namespace {

// Whether `value` pickles as the pool pickles its tasks (cloudpickle: a
// function of the caller's main script, a local one or a lambda travels by
// value, with the globals and closure values it uses).
bool travels(py::handle value) {
    try {
        py::module_::import("joblib.externals.loky.backend.reduction").attr("dumps")(value);
        return true;
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return false;
    }
}

void names_used(py::handle code, py::set& names) {
    for (py::handle name : code.attr("co_names")) names.add(name);
    for (py::handle constant : code.attr("co_consts"))
        if (PyCode_Check(constant.ptr())) names_used(constant, names);
}

// What a function that travels by value cannot take along: the first of its
// globals or closure values that does not pickle, named, with why; empty when
// all do (or `value` is no plain function).
std::string what_stays_behind(py::handle value) {
    if (!PyFunction_Check(value.ptr())) return "";
    py::object globals = value.attr("__globals__");
    py::set names;
    names_used(value.attr("__code__"), names);
    struct Used {
        std::string what, name;
        py::object object;
    };
    std::vector<Used> used;
    for (py::handle name : names)
        if (PyDict_Contains(globals.ptr(), name.ptr()) == 1)
            used.push_back({"the global ", pv::ops::str_text(name), globals[name]});
    py::object closure = value.attr("__closure__");
    py::object free = value.attr("__code__").attr("co_freevars");
    if (!closure.is_none())
        for (std::size_t i = 0; i < py::len(closure); ++i)
            used.push_back({"the closure value ", pv::ops::str_text(free[py::int_(i)]),
                            pv::errors::attr_or_none(closure[py::int_(i)], "cell_contents")});
    std::sort(used.begin(), used.end(), [](const Used& a, const Used& b) { return a.name < b.name; });
    for (const auto& [what, name, object] : used) {
        if (travels(object)) continue;
        const bool module = PyModule_Check(object.ptr());
        std::string text = "it travels by value, with what it uses, and " + what + name + " (" +
                           (module ? "the module " + pv::ops::str_text(object.attr("__name__"))
                                   : pv::schema::shown(object)) +
                           ") cannot be pickled";
        if (module)
            text += ": import the module inside the function (import " + pv::ops::str_text(object.attr("__name__")) +
                    " as " + name + "), use the submodules as globals (from parvane._ext import parallel, tools), or define the "
                    "function in a module of its own, which travels by reference";
        return text;
    }
    return "";
}

}  // namespace

void check_travels(const char* argument, py::handle value, const std::string& advice) {
    try {
        // the pickler the pool's tasks go through
        py::module_::import("joblib.externals.loky.backend.reduction").attr("dumps")(value);
        return;
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        const std::string why = std::string(Py_TYPE(e.value().ptr())->tp_name) + ": " + pv::ops::str_text(e.value());
        const std::string behind = what_stays_behind(value);
        const std::string text = std::string(argument) + " cannot be sent to the worker processes: pickling " +
                                 pv::schema::shown(value) + " failed (" + why + ")" +
                                 (behind.empty() ? "" : ": " + behind) + ". " + advice;
        py::object error = py::module_::import("pickle").attr("PicklingError")(text);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
    throw py::error_already_set();
}

py::object run_task_function() {
    PyObject* f = PyDict_GetItemString(pv::g_root_dict, "_parallel_run_task");
    if (!f) throw py::import_error("parvane._ext has no _parallel_run_task");
    return py::reinterpret_borrow<py::object>(f);
}

py::object new_run_token() {
    static long long runs = 0;
    return py::make_tuple(py::int_(getpid()), py::int_(++runs));
}

namespace {

// Worker processes found ended by the pool, (process id, exit code), as the
// pool's own note of their exit codes saw them: its note names no process.
std::vector<std::pair<long long, long long>>& ended_workers() {
    static auto* ended = new std::vector<std::pair<long long, long long>>();  // never destroyed
    return *ended;
}

}  // namespace

void give_process_handles_kill() {
    // The pool ends a worker it gives up on through `pgrep` and SIGKILL; when
    // that `pgrep` is itself stopped (a Ctrl-C to the process group that
    // reaches it too) it falls back on the worker's `kill`, which the pool's
    // process handle lacks: its thread then died with an AttributeError and
    // left the other workers running. The handle gets the `kill` it asks for
    // (the service's start, interrupted, ends it the same way).
    py::object handle = py::module_::import("joblib.externals.loky.backend.popen_loky_posix").attr("Popen");
    if (!pv::errors::has_attr(handle, "kill"))
        handle.attr("kill") = py::cpp_function(
            [](py::handle self) {
                if (!self.attr("returncode").is_none()) return;
                if (::kill(self.attr("pid").cast<pid_t>(), SIGKILL) != 0 && errno != ESRCH) {
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw py::error_already_set();
                }
            },
            py::name("kill"), py::is_method(handle));
}

void watch_worker_ends() {
    static bool watching = false;
    ended_workers().clear();
    if (watching) return;
    give_process_handles_kill();
    py::object executor = py::module_::import("joblib.externals.loky.process_executor");
    py::object own = executor.attr("get_exitcodes_terminated_worker");
    executor.attr("get_exitcodes_terminated_worker") = py::cpp_function(
        [own](py::handle processes) {
            py::object text = own(processes);  // it waits a moment for an exit code to come
            for (py::handle item : py::list(processes.attr("items")())) {
                py::object code = pv::errors::attr_or_none(item[py::int_(1)], "exitcode");
                if (PyLong_Check(code.ptr()))
                    ended_workers().emplace_back(item[py::int_(0)].cast<long long>(), code.cast<long long>());
            }
            return text;
        },
        py::name("get_exitcodes_terminated_worker"));
    watching = true;
}

namespace {

// A manager thread that a pool's executor made and never started (a Ctrl-C
// before the thread was started, or no room for a thread) is dropped with the
// workers it would have managed, and the executor marked broken: left as it
// is, the pool's abort would join a thread never started ("cannot join thread
// before it is started"), and the kept executor would fail every later run of
// the process the same way. Marked broken, it is replaced by the next run.
void drop_unstarted_manager(py::handle executor) {
    py::object thread = pv::errors::attr_or_none(executor, "_executor_manager_thread");
    if (thread.is_none()) return;
    // a thread that was started marks itself so at once
    py::object started = pv::errors::attr_or_none(thread, "_started");
    if (!started.is_none()) started.attr("wait")(1.0);
    if (!thread.attr("ident").is_none()) return;
    py::object limbo = pv::errors::attr_or_none(py::module_::import("threading"), "_limbo");
    if (PyDict_Check(limbo.ptr())) limbo.attr("pop")(thread, py::none());
    executor.attr("_executor_manager_thread") = py::none();
    py::object processes = pv::errors::attr_or_none(executor, "_processes");
    if (PyDict_Check(processes.ptr()))
        for (py::handle process : py::list(processes.attr("values")())) {
            process.attr("terminate")();
            process.attr("join")(1.0);
        }
    py::object flags = pv::errors::attr_or_none(executor, "_flags");
    if (!flags.is_none()) {
        // submit holds the flags' lock here: set directly
        flags.attr("broken") = py::module_::import("joblib.externals.loky.process_executor")
                                   .attr("BrokenProcessPool")("the pool's manager thread did not start");
        flags.attr("shutdown") = true;
    }
}

}  // namespace

void watch_executor_start() {
    static bool watching = false;  // the class's method, patched once per process (a forked child inherits it)
    if (watching) return;
    py::object executor = py::module_::import("joblib.externals.loky.process_executor").attr("ProcessPoolExecutor");
    py::object own = executor.attr("_start_executor_manager_thread");
    executor.attr("_start_executor_manager_thread") = py::cpp_function(
        [own](py::handle self) {
            try {
                own(self);
            } catch (py::error_already_set& e) {
                try {
                    drop_unstarted_manager(self);
                } catch (py::error_already_set& dropping) {
                    // the start's own error is what the run reports; an interrupt meanwhile reaches it later
                    pv::errors::set_aside(dropping, "dropping a pool manager thread that did not start");
                }
                throw;
            }
            // the executor is whole now: its workers and its manager thread are started
            InterruptsHeld::release_once_pool_whole(0);
        },
        py::name("_start_executor_manager_thread"), py::is_method(executor));
    watching = true;
}

std::string worker_end_note(const py::error_already_set& e, py::handle task_runs,
                            const std::vector<std::pair<long long, std::string>>& unstored) {
    const auto& ended = ended_workers();
    if (ended.empty() || !e.matches(py::module_::import("concurrent.futures.process").attr("BrokenProcessPool")))
        return "";
    std::string text = ended.size() == 1 ? "the pool's worker process " : "the pool's worker processes ";
    for (std::size_t i = 0; i < ended.size(); ++i) {
        const auto& [pid, code] = ended[i];
        text += (i == 0 ? "" : i + 1 == ended.size() ? " and " : ", ") + std::to_string(pid);
        std::string dates;
        try {
            // the dates it had begun and not ended, as the task runs record has them
            if (task_runs)
                for (py::handle key : py::list(task_runs.attr("keys")())) {
                    py::object entry = getitem(task_runs, key);
                    if (!PyDict_Check(entry.ptr()) || !contains(entry, py::str("pid"))) continue;
                    if (equals(getitem(entry, "pid"), py::int_(pid)) && getitem(entry, "end_time").is_none())
                        dates += (dates.empty() ? "" : ", ") + pv::ops::str_text(key);
                }
        } catch (py::error_already_set& looking) {
            pv::errors::only_ordinary(looking);  // the service may have gone with the run
            dates.clear();
        }
        for (const auto& [claimer, date] : unstored)
            if (claimer == pid && (", " + dates + ", ").find(", " + date + ", ") == std::string::npos)
                dates += (dates.empty() ? "" : ", ") + date;
        const std::string how = ended_how(code);
        if (ended.size() == 1)
            text += " ended during the run, " + how + (dates.empty() ? "" : ", while it ran the date " + dates);
        else
            text += " (" + how + (dates.empty() ? "" : ", running " + dates) + ")";
    }
    if (ended.size() > 1) text += " ended during the run";
    return text;
}

namespace {


// A process id given to the private helpers: a whole number (not a flag) of
// a process that can exist. Anything else would watch no process at all (0,
// a negative id, one cut down to the width of a process id) and so never end
// the helper.
pid_t process_id(py::handle value, const char* argument) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error(std::string(argument) + " must be a process id (an int), got " +
                             pv::ops::str_text(py::repr(value)) + " (" + Py_TYPE(value.ptr())->tp_name + ")");
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || id <= 0 || id > std::numeric_limits<pid_t>::max())
        throw py::value_error(std::string(argument) + " must be a process id above 0, got " +
                              pv::ops::str_text(py::repr(value)));
    return static_cast<pid_t>(id);
}

}  // namespace

// The checks of a task's run, initializer and function.
pid_t task_owner(py::handle run, py::handle initializer, py::handle parallel_function) {
    // the run's token: (the owner's process id, the run's number)
    if (!PyTuple_Check(run.ptr()) || PyTuple_GET_SIZE(run.ptr()) != 2)
        throw py::type_error("run must be the run's token, a tuple (owner process id, run number), got " +
                             pv::ops::str_text(py::repr(run)));
    const pid_t owner = process_id(PyTuple_GET_ITEM(run.ptr(), 0), "run[0]");
    if (!initializer.is_none() && !PyCallable_Check(initializer.ptr()))
        throw py::type_error("initializer must be a callable or None, got " + pv::ops::str_text(py::repr(initializer)));
    if (!PyCallable_Check(parallel_function.ptr()))
        throw py::type_error("parallel_function must be a callable, got " + pv::ops::str_text(py::repr(parallel_function)));
    return owner;
}

void check_task_args(py::handle args, const std::string& name) {
    if (!PyTuple_Check(args.ptr()))
        throw py::type_error(name + " must be a tuple of the per-date function's arguments, got " +
                             Py_TYPE(args.ptr())->tp_name);
}

namespace {

// A Ctrl-C goes to every process of the terminal's group, the run's owner
// among them, which ends the run and its pool (its workers are killed). So a
// worker leaves it to the owner: raised in the worker, it could only break the
// date's result on its way through the pool's queue, and a garbage collection
// after a send broken so may free the queue's buffer while it is still lent
// out (CPython 3.12.1 then crashes the worker). Once per worker process, and
// only over the interpreter's own handler: a handler of the run's initializer
// stays, as does SIGINT ignored (a run under nohup). A handler that does
// nothing, not SIG_IGN: the processes a date starts get the usual Ctrl-C.
void leave_interrupts_to_the_owner() {
    static std::uint64_t done = UINT64_MAX;
    if (done == pv::forks::generation()) return;
    py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;  // the main thread's to set
    done = pv::forks::generation();
    py::module_ signal = py::module_::import("signal");
    py::object sigint = signal.attr("SIGINT");
    if (!signal.attr("getsignal")(sigint).is(signal.attr("default_int_handler"))) return;
    signal.attr("signal")(sigint, py::cpp_function([](py::args) {}, py::name("interrupt_left_to_the_owner")));
}

}  // namespace

// A worker (not the run's owner) readies itself for a task of `run`.
void begin_worker_task(pid_t owner, py::handle run, py::handle initializer) {
    if (owner == getpid()) return;
    leave_interrupts_to_the_owner();
    // a worker's dates repeat the same tables: the memory of one date's
    // freed tables serves the next rather than being faulted in anew
    pv::pages::keep_freed_files(true);
    static PyObject* last_run = nullptr;  // the run this worker last initialised for; never freed
    static bool used = false;             // whether any run has begun in this worker
    // held while compared: the comparison may run Python, which may begin another run here
    const py::object last = last_run ? py::reinterpret_borrow<py::object>(last_run) : py::object();
    const int same = last ? PyObject_RichCompareBool(last.ptr(), run.ptr(), Py_EQ) : 0;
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

py::object call_task(py::handle parallel_function, py::handle args) {
    PyObject* result = PyObject_Call(parallel_function.ptr(), args.ptr(), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace pv::parallel

namespace {

using pv::parallel::begin_worker_task;
using pv::parallel::call_task;
using pv::parallel::check_task_args;
using pv::parallel::process_id;
using pv::parallel::task_owner;

// The first call in a helper process of a run owned by `owner_pid`; then
// `initializer`, if any (the pool's workers get None: the run's own
// initializer comes with its tasks, see run_task).
py::object run_helper(const pv::Args<2>& c) {
    const auto [owner_pid, initializer] = c.bind();
    const pid_t owner = process_id(owner_pid, "owner_pid");
    if (!initializer.is_none() && !PyCallable_Check(initializer.ptr()))
        throw py::type_error("initializer must be a callable or None, got " + pv::ops::str_text(py::repr(initializer)));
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
    const pid_t owner = task_owner(run, initializer, parallel_function);
    check_task_args(args, "args");
    begin_worker_task(owner, run, initializer);
    // a worker's run ends when it has had no task for a moment: it then gives back its dates' memory
    std::optional<pv::pages::WorkerTask> busy;
    if (owner != getpid()) busy.emplace();
    return call_task(parallel_function, args);
}
PV_PRIVATE("_parallel_run_task(run, initializer, parallel_function, args)", run_task);

}  // namespace
