// The stage timer and the console progress display of a dataset run.
#include "parallel/common.hpp"

#include <algorithm>
#include <vector>

namespace pv::parallel {

namespace {
// Events whose progress thread should stop at its next pass (the driver asks
// for this when a run fails). Held by strong reference, so that an entry never
// matches a later object at the same address; never destroyed, so nothing is
// released after the interpreter has gone. Only touched with the interpreter
// lock held.
std::vector<py::object>& stop_requests() {
    static auto* events = new std::vector<py::object>();
    return *events;
}
}  // namespace

void request_progress_stop(py::handle event) {
    if (!progress_stop_requested(event)) stop_requests().push_back(py::reinterpret_borrow<py::object>(event));
}
void clear_progress_stop(py::handle event) {
    auto& v = stop_requests();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const py::object& e) { return e.is(event); }), v.end());
}
bool progress_stop_requested(py::handle event) {
    const auto& v = stop_requests();
    return std::any_of(v.begin(), v.end(), [&](const py::object& e) { return e.is(event); });
}

}  // namespace pv::parallel

namespace {

using namespace pv::parallel;

py::object recorder_init(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    self.attr("last_time") = current_time(false);
    self.attr("durations") = py::dict();
    return py::none();
}
PV_METHOD("DurationRecorder.__init__(self)", recorder_init);

// Seconds since the previous mark, under `stage` (a repeated stage keeps its
// first position and takes the new value).
py::object recorder_record(const pv::Args<2>& c) {
    const auto [self, stage] = c.bind();
    py::object now = current_time(false);
    py::object elapsed = now - self.attr("last_time");
    setitem(self.attr("durations"), stage, elapsed);
    self.attr("last_time") = now;
    return py::none();
}
PV_METHOD("DurationRecorder.record(self, stage)", recorder_record);

py::object bar_init(const pv::Args<2>& c) {
    const auto [self, N] = c.bind();
    self.attr("N") = N;
    return py::none();
}
PV_METHOD("ProgressBar.__init__(self, N)", bar_init);

// The whole part of 100 * n / N, the quotient taken exactly (integer division
// truncates towards zero); other numbers go through the interpreter's division.
long long percent_of(py::handle n, py::handle N) {
    if (PyLong_Check(n.ptr()) && PyLong_Check(N.ptr())) {
        const long long num = 100 * n.cast<long long>(), den = N.cast<long long>();
        if (den == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw py::error_already_set();
        }
        return num / den;
    }
    py::object q = py::int_(100) * py::reinterpret_borrow<py::object>(n) / py::reinterpret_borrow<py::object>(N);
    return py::int_(q).cast<long long>();
}

// One bar line for the count n.
py::object bar_update(const pv::Args<2>& c) {
    const auto [self, n] = c.bind();
    py::object N = self.attr("N");
    const long long percent = percent_of(n, N);
    const long long blocks = std::clamp(percent, 0LL, 100LL);
    std::string progress;
    progress.reserve(300);
    for (long long i = 0; i < blocks; ++i) progress += "\xe2\x96\x88";  // U+2588 FULL BLOCK
    progress.append(static_cast<std::size_t>(std::max(0LL, 100 - percent)), ' ');
    const std::string text = std::to_string(percent) + "% |" + progress + "| " + py::str(n).cast<std::string>() +
                             "/" + py::str(N).cast<std::string>();
    const int below = PyObject_RichCompareBool(n.ptr(), N.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    py::module_::import("builtins").attr("print")(py::str(text), py::arg("end") = below ? "\r" : "\n");
    return py::none();
}
PV_METHOD("ProgressBar.update(self, n)", bar_update);

// The progress thread. Shows every count from 0 to N once and in order, catching up when several
// dates finish between two reads; ends after the line for N, or, when the run
// stops it, after ending the line it was at. A lost connection to the run's
// shared-state service (killed, say) ends it the same way, quietly: the run's
// own error names the service's end.
py::object update_progress_bar(const pv::Args<2>& c) {
    const auto [task_runs, progress_update_event] = c.bind();
    // however the thread ends, the run's stop request for it goes with it
    struct TakeBack {
        py::handle event;
        ~TakeBack() { clear_progress_stop(event); }
    } take_back{progress_update_event};
    long long total = 0, last_n = -1;
    // the line shown so far ends with a carriage return: it is ended before the next printed line
    auto end_line = [&] {
        if (last_n >= 0 && last_n < total) py::module_::import("builtins").attr("print")();
    };
    try {
        py::object N = getitem(getitem(task_runs, "overall"), "N");
        py::object progress_bar = pv::sub("parallel").attr("ProgressBar")(N);
        total = N.cast<long long>();
        while (true) {
            progress_update_event.attr("wait")(0.1);
            if (progress_stop_requested(progress_update_event)) {
                end_line();  // the run failed or was interrupted
                return py::none();
            }
            progress_update_event.attr("clear")();
            const long long n = getitem(getitem(task_runs, "overall"), "n_completed").cast<long long>();
            if (n > last_n) {
                for (long long k = last_n + 1; k <= n; ++k) progress_bar.attr("update")(py::int_(k));
                last_n = n;
            }
            if (n == total) return py::none();
        }
    } catch (py::error_already_set& e) {
        if (!lost_connection(e)) throw;
    }
    end_line();
    return py::none();
}
PV_FUNCTION("update_progress_bar(task_runs, progress_update_event)", update_progress_bar);

}  // namespace
