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
    py::object mp = py::module_::import("multiprocessing");
    py::object signal = py::module_::import("signal");
    // SIGTERM ends the service the way its shutdown request does: the server
    // loop takes KeyboardInterrupt as its stop, and the process then runs its
    // exit clean-up (its listening socket and temporary folder)
    py::object on_sigterm = py::module_::import("functools")
                                .attr("partial")(signal.attr("signal"), signal.attr("SIGTERM"),
                                                 signal.attr("default_int_handler"));
    py::object manager =
        py::module_::import("multiprocessing.managers").attr("SyncManager")(py::arg("ctx") = mp.attr("get_context")());
    manager.attr("start")(run_helper_for(on_sigterm));
    return manager;
}

py::object worker_initializer(py::handle initializer) {
    // The pool keeps its workers from one run to the next only when it is given
    // an equal initializer; the wrapper of the same initializer is kept for that.
    // Never destroyed, so nothing is released after the interpreter has gone.
    static auto* last = new std::pair<py::object, py::object>();
    const pid_t self = getpid();
    static pid_t last_pid = 0;
    if (last->second && last_pid == self) {
        const int eq = PyObject_RichCompareBool(last->first.ptr(), initializer.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return last->second;
    }
    py::object wrapper = run_helper_for(initializer);
    *last = {py::reinterpret_borrow<py::object>(initializer), wrapper};
    last_pid = self;
    return wrapper;
}

}  // namespace pv::parallel

namespace {

// The first call in a helper process of a run owned by `owner_pid`; then the
// run's own initializer, if any.
py::object run_helper(const pv::Args<2>& c) {
    const auto [owner_pid, initializer] = c.bind();
    if (!pv::parallel::watch_owner(static_cast<pid_t>(owner_pid.cast<long long>()))) {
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

}  // namespace
