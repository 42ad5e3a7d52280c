// A dataset run's stops (stop.hpp): a Ctrl-C that a finalizer swallows,
// noted for the run it came in, and the interrupts held while the pool starts.
#include "parallel/run/stop.hpp"

#include "py/errors.hpp"

#include <optional>
#include <vector>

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
        // held for the call: the last run of another thread may end while the hook's Python runs
        if (!previous) return;
        const py::object held = *previous;
        held(unraisable);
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
    RunStopHook::release();  // still this thread's innermost run meanwhile
    innermost = outer_;
    if (!noted_) return;
    noted_ = false;
    // raised by the run's own call once its clean-up is done, with the run's
    // error (if any) as its context
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    py::error_already_set stop;
    pv::errors::set_aside(stop, "ending the dataset run");
}

}  // namespace pv::parallel

namespace pv::parallel {

namespace {

thread_local InterruptsHeld* holding = nullptr;  // this thread's hold, if one is on

bool on_main_thread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// The frame a signal handler is given: the one running now, or None.
py::object current_frame() {
    PyFrameObject* f = PyEval_GetFrame();
    return f ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(f)) : py::object(py::none());
}

}  // namespace

struct InterruptsHeld::State {
    struct Held {
        int signum;
        py::object handler;  // the handler put back once the hold ends
    };
    std::vector<Held> held;
    std::vector<int> noted;  // the signals that came while held, in order
    py::object noting;       // the handler set meanwhile
    py::object pool;         // joblib's pool whose start is held

    py::object handler_of(int signum) const {
        for (const Held& h : held)
            if (h.signum == signum) return h.handler;
        return py::none();
    }
};

InterruptsHeld::InterruptsHeld(py::handle pool) {
    if (pool.is_none() || !on_main_thread()) return;
    state_ = std::make_shared<State>();
    state_->pool = py::reinterpret_borrow<py::object>(pool);
    std::weak_ptr<State> weak = state_;
    state_->noting = py::cpp_function(
        [weak](int signum, py::object frame) {
            const std::shared_ptr<State> s = weak.lock();
            if (!s) {  // left in place by a hold that could not put the handler back: an interrupt as ever
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw py::error_already_set();
            }
            if (s->noted.empty()) {
                s->noted.push_back(signum);
                return;
            }
            py::object handler = s->handler_of(signum);  // the second one is handled as it comes
            if (!handler.is_none()) handler(signum, frame);
        },
        py::name("interrupt_held_while_the_pool_starts"));
    py::module_ signal = py::module_::import("signal");
    py::object default_int = signal.attr("default_int_handler");
    py::object sigint = signal.attr("SIGINT");
    holding_ = true;
    outer_ = holding;
    holding = this;
    try {
        for (py::handle s : signal.attr("valid_signals")()) {
            py::object handler = signal.attr("getsignal")(s);
            const bool held = handler.is(default_int) || (s.equal(sigint) && PyCallable_Check(handler.ptr()) &&
                                                           !PyLong_Check(handler.ptr()));
            if (!held) continue;
            const int signum = s.cast<int>();
            // an interrupt that came before this one is handled (and raised) here, before any is held
            signal.attr("signal")(s, state_->noting);
            state_->held.push_back({signum, handler});
        }
    } catch (...) {
        try {
            release();
        } catch (py::error_already_set& e) {
            pv::errors::set_aside(e, "putting back the signal handlers");
        }
        throw;
    }
}

void InterruptsHeld::release() {
    if (!holding_) return;
    holding_ = false;
    holding = outer_;
    py::module_ signal = py::module_::import("signal");
    // Putting a handler back first handles signals that came meanwhile: the
    // noting handler notes those of signals still held, and one of a signal
    // already put back raises through it (the step is then done again).
    std::optional<py::error_already_set> first;
    for (const State::Held& h : state_->held) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            try {
                if (signal.attr("getsignal")(h.signum).is(state_->noting)) signal.attr("signal")(h.signum, h.handler);
                break;
            } catch (py::error_already_set& e) {
                if (!first) first.emplace(e);
            }
        }
    }
    if (first) throw *first;
    const std::vector<int> noted = std::move(state_->noted);
    state_->noted.clear();
    for (int signum : noted) {
        py::object handler = state_->handler_of(signum);
        if (!handler.is_none()) handler(signum, current_frame());
    }
}

InterruptsHeld::~InterruptsHeld() {
    try {
        release();
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "handling an interrupt held while the pool started");
    } catch (...) {
    }
}

void InterruptsHeld::release_once_pool_whole(int starting) {
    if (!holding) return;
    // joblib's loky backend hands its tasks to the executor it made for the
    // pool, which starts the workers it lacks as the first task comes, each
    // with its exit lock made just before it starts
    py::object backend = pv::errors::attr_or_none(holding->state_->pool, "_backend");
    py::object executor = backend.is_none() ? backend : pv::errors::attr_or_none(backend, "_workers");
    py::object processes = executor.is_none() ? executor : pv::errors::attr_or_none(executor, "_processes");
    py::object wanted = executor.is_none() ? executor : pv::errors::attr_or_none(executor, "_max_workers");
    // an executor of another shape (another backend's) is not waited for
    const bool known = PyDict_Check(processes.ptr()) && PyLong_Check(wanted.ptr());
    if (known && static_cast<long long>(PyDict_Size(processes.ptr())) + starting < wanted.cast<long long>()) return;
    // nor is it whole before its manager thread is started, which it starts once its workers are: a stop
    // before that thread's start would leave the kept executor a thread that never started
    if (known && pv::errors::has_attr(executor, "_executor_manager_thread")) {
        py::object manager = executor.attr("_executor_manager_thread");
        if (manager.is_none() || pv::errors::attr_or_none(manager, "ident").is_none()) return;
    }
    holding->release();
}

}  // namespace pv::parallel
