// The stage timer and the console progress display of a dataset run.
#include "parallel/common.hpp"

#include <algorithm>
#include <vector>

namespace pv::parallel {

namespace {
// Events whose progress thread should stop at its next pass (the driver asks
// for this when a run ends or fails), each with the count of dates to show
// before it stops (-1: none more), and whether that thread is printing now.
// Held by strong reference, so that an entry never matches a later object at
// the same address; never destroyed, so nothing is released after the
// interpreter has gone. Only touched with the interpreter lock held.
struct Entry {
    py::object event;
    long long through = -1;
};
std::vector<Entry>& stop_requests() {
    static auto* events = new std::vector<Entry>();
    return *events;
}
std::vector<py::object>& printing_threads() {
    static auto* events = new std::vector<py::object>();
    return *events;
}
Entry* find(std::vector<Entry>& v, py::handle event) {
    for (Entry& e : v)
        if (e.event.is(event)) return &e;
    return nullptr;
}
// the count a stopped thread shows up to, -1 when none more (or no stop was asked)
long long stop_through(py::handle event) {
    const Entry* e = find(stop_requests(), event);
    return e ? e->through : -1;
}
}  // namespace

void request_progress_stop(py::handle event, long long through) {
    if (Entry* e = find(stop_requests(), event)) {
        e->through = std::max(e->through, through);
        return;
    }
    stop_requests().push_back({py::reinterpret_borrow<py::object>(event), through});
}
void clear_progress_stop(py::handle event) {
    auto& v = stop_requests();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Entry& e) { return e.event.is(event); }), v.end());
}
bool progress_stop_requested(py::handle event) { return find(stop_requests(), event) != nullptr; }
bool progress_printing(py::handle event) {
    const auto& v = printing_threads();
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

// The whole part of 100 * n / N, the quotient taken exactly (truncated towards
// zero) for integers of any size; other numbers go through the interpreter's
// division. A count with no whole percent (an infinity, NaN) is named.
py::object percent_of(py::handle n, py::handle N) {
    auto own = [](py::handle o) { return py::reinterpret_borrow<py::object>(o); };
    if (PyLong_Check(n.ptr()) && PyLong_Check(N.ptr())) {
        if (!truth(own(N))) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw py::error_already_set();
        }
        // exact on the interpreter's integers: a count beyond 64 bits is a count too
        py::object num = py::int_(100) * own(n);
        py::object q = steal(PyNumber_FloorDivide(steal(PyNumber_Absolute(num.ptr())).ptr(),
                                                  steal(PyNumber_Absolute(N.ptr())).ptr()));
        const bool negative = (num < py::int_(0)) != (own(N) < py::int_(0));
        return negative ? steal(PyNumber_Negative(q.ptr())) : q;
    }
    py::object q = py::int_(100) * own(n) / own(N);
    try {
        return steal(PyNumber_Long(q.ptr()));
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        pv::ops::raise(PyExc_ValueError, "ProgressBar.update: n must be a count of the bar's steps (0 to N = " +
                                             pv::ops::str_text(py::repr(own(N))) + "), got " +
                                             pv::ops::str_text(py::repr(own(n))) + ", which has no whole percent");
    }
}

// One bar line for the count n: the percent, its blocks (0 to 100 of them,
// the bar always 100 characters wide), the count and the steps.
py::object bar_update(const pv::Args<2>& c) {
    const auto [self, n] = c.bind();
    py::object N = self.attr("N");
    const py::object percent = percent_of(n, N);
    const long long blocks = percent < py::int_(0)     ? 0
                             : percent > py::int_(100) ? 100
                                                              : percent.cast<long long>();
    std::string progress;
    progress.reserve(300);
    for (long long i = 0; i < blocks; ++i) progress += "\xe2\x96\x88";  // U+2588 FULL BLOCK
    progress.append(static_cast<std::size_t>(100 - blocks), ' ');
    py::object text = py::str(percent);
    for (py::object part : {py::object(py::str("% |" + progress + "| ")), py::object(py::str(n)),
                            py::object(py::str("/")), py::object(py::str(N))})
        text = add(text, part);
    const int below = PyObject_RichCompareBool(n.ptr(), N.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    py::module_::import("builtins").attr("print")(text, py::arg("end") = below ? "\r" : "\n");
    return py::none();
}
PV_METHOD("ProgressBar.update(self, n)", bar_update);

// The progress thread. Shows every count from 0 to N once and in order, catching up when several
// dates finish between two reads; ends after the line for N, or, when the run
// stops it, after the lines the stop still asks for (a run that ended) and
// ending the line it was at. Once stopped it asks the run's shared objects
// nothing more: the run gives them back as it ends, while a print of the
// thread may still be blocked (standard output that blocks: a pipe read late,
// a paused terminal). A lost connection to the run's shared-state service
// (killed, say) ends it the same way, quietly: the run's own error names the
// service's end.
py::object update_progress_bar(const pv::Args<2>& c) {
    const auto [task_runs, progress_update_event] = c.bind();
    // however the thread ends, the run's stop request for it goes with it
    struct TakeBack {
        py::handle event;
        ~TakeBack() { clear_progress_stop(event); }
    } take_back{progress_update_event};
    long long total = 0, last_n = -1;
    py::object progress_bar;
    // each line as one print, marked as printing meanwhile (the run waits for a print that blocks)
    auto show = [&](long long k) {
        struct Printing {
            py::handle event;
            explicit Printing(py::handle e) : event(e) {
                printing_threads().push_back(py::reinterpret_borrow<py::object>(e));
            }
            ~Printing() {
                auto& v = printing_threads();
                for (auto it = v.begin(); it != v.end(); ++it)
                    if (it->is(event)) {
                        v.erase(it);
                        break;
                    }
            }
        } printing{progress_update_event};
        progress_bar.attr("update")(py::int_(k));
    };
    auto show_through = [&](long long n) {
        for (long long k = last_n + 1; k <= std::min(n, total); ++k) {
            show(k);
            last_n = k;
        }
    };
    // the lines a stop still asks for, then the line shown so far (it ends with a carriage return) is ended
    // before the next printed line
    auto stop = [&] {
        if (progress_bar) show_through(stop_through(progress_update_event));
        if (last_n >= 0 && last_n < total) py::module_::import("builtins").attr("print")();
    };
    try {
        py::object N = getitem(getitem(task_runs, "overall"), "N");
        progress_bar = pv::sub("parallel").attr("ProgressBar")(N);
        total = N.cast<long long>();
        while (true) {
            if (progress_stop_requested(progress_update_event)) break;
            progress_update_event.attr("wait")(0.1);
            if (progress_stop_requested(progress_update_event)) break;
            progress_update_event.attr("clear")();
            const long long n = getitem(getitem(task_runs, "overall"), "n_completed").cast<long long>();
            for (long long k = last_n + 1; k <= n; ++k) {
                // a stop that came during a print (the run ended meanwhile) takes over
                if (progress_stop_requested(progress_update_event)) break;
                show(k);
                last_n = k;
            }
            if (last_n == total) return py::none();
        }
    } catch (py::error_already_set& e) {
        // a run that stopped the thread may have given its shared objects back while the thread asked them
        if (!lost_connection(e) && !progress_stop_requested(progress_update_event)) throw;
    }
    stop();
    return py::none();
}
PV_FUNCTION("update_progress_bar(task_runs, progress_update_event)", update_progress_bar);

}  // namespace
