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
#include "parallel/native/owner_watch.hpp"
#include "tools/settings.hpp"

#include <limits>
#include <string>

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

py::object start_shared_state_service() {
    py::object signal = py::module_::import("signal");
    // SIGTERM ends the service the way its shutdown request does: the server
    // loop takes KeyboardInterrupt as its stop, and the process then runs its
    // exit clean-up (its listening socket and temporary folder)
    py::object on_sigterm = py::module_::import("functools")
                                .attr("partial")(signal.attr("signal"), signal.attr("SIGTERM"),
                                                 signal.attr("default_int_handler"));
    // The service is a fresh interpreter, started by fork and exec as the pool's
    // workers are: by now this process may run threads (the reader's, a
    // caller's), and a plain fork copies their locks held but not the threads
    // that would release them. Unlike the "spawn" start, this one does not run
    // the caller's main script again in the service.
    py::object manager = py::module_::import("multiprocessing.managers")
                             .attr("SyncManager")(py::arg("ctx") = py::module_::import("joblib.externals.loky.backend.context")
                                                                       .attr("get_context")("loky"));
    manager.attr("start")(run_helper_for(on_sigterm));
    return manager;
}

py::object worker_initializer(py::handle initializer) {
    // The pool keeps its workers from one run to the next only when it is given
    // an equal initializer. Runs with an equal caller's initializer get the same
    // wrapper, so their workers are kept (the initializer then comes again with
    // each run's tasks, see run_task); another initializer gets a new wrapper,
    // and with it fresh workers, so nothing an earlier initializer left in a
    // worker (replaced stages, settings it alone sets) reaches the run.
    // Never destroyed, so nothing is released after the interpreter has gone.
    static auto* last = new std::pair<py::object, py::object>();
    const pid_t self = getpid();
    static pid_t last_pid = 0;
    if (last->second && last_pid == self) {
        const int eq = PyObject_RichCompareBool(last->first.ptr(), initializer.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return last->second;
    }
    py::object wrapper = run_helper_for(py::none());
    *last = {py::reinterpret_borrow<py::object>(initializer), wrapper};
    last_pid = self;
    return wrapper;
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
