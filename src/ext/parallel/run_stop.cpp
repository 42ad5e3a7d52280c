// A Ctrl-C that a finalizer swallows during a dataset run, noted for the run
// it came in (run_stop.hpp).
#include "parallel/run_stop.hpp"

#include "py/errors.hpp"

namespace pv::parallel {

namespace {

// The innermost run of this thread (a per-date function may start a run of its own).
thread_local RunStop* innermost = nullptr;

}  // namespace

// The wrapped hook, set while at least one run of any thread lives; the
// interpreter's lock guards it.
struct RunStopHook {
    static inline int runs = 0;
    static inline py::object* previous = nullptr;
    static inline py::object* hook = nullptr;

    static void report(py::object unraisable) {
        if (innermost && PyErr_GivenExceptionMatches(unraisable.attr("exc_type").ptr(), PyExc_KeyboardInterrupt)) {
            innermost->noted_ = true;
            return;
        }
        if (previous) (*previous)(unraisable);
    }

    static void hold() {
        if (runs > 0) {
            ++runs;
            return;
        }
        py::module_ sys = py::module_::import("sys");
        py::object was = sys.attr("unraisablehook");
        py::object wrapped = py::cpp_function(&report, py::name("unraisablehook"));
        sys.attr("unraisablehook") = wrapped;
        previous = new py::object(std::move(was));
        hook = new py::object(std::move(wrapped));
        runs = 1;
    }

    static void release() noexcept {
        if (--runs > 0) return;
        try {
            py::module_ sys = py::module_::import("sys");
            // a hook the caller set meanwhile stays
            py::object current = sys.attr("unraisablehook");
            if (current.is(*hook)) sys.attr("unraisablehook") = *previous;
        } catch (py::error_already_set& e) {
            pv::errors::set_aside(e, "putting back the interpreter's unraisable hook");
        }
        delete hook;
        delete previous;
        hook = previous = nullptr;
    }
};

RunStop::RunStop() : outer_(innermost) {
    RunStopHook::hold();
    innermost = this;
}

RunStop::~RunStop() {
    innermost = outer_;
    RunStopHook::release();
    if (!noted_) return;
    noted_ = false;
    // raised by the run's own call once its clean-up is done, with the run's
    // error (if any) as its context
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    py::error_already_set stop;
    pv::errors::set_aside(stop, "ending the dataset run");
}

}  // namespace pv::parallel
