#include "model/evaluation/figure_run.hpp"

#include "_ext/function.hpp"
#include "model/evaluation/figure_pool.hpp"
#include "model/evaluation/threads_lock.hpp"
#include "native/forks.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace pv::model {
namespace {

// The Matplotlib settings this process changed from its configuration files:
// a worker starts from the same files and takes these over, so that it draws
// what this process would. The backend stays each process's own.
py::dict changed_rc_params() {
    py::module_ mpl = py::module_::import("matplotlib");
    py::object current = mpl.attr("rcParams"), loaded = mpl.attr("rcParamsOrig");
    py::dict changed;
    for (py::handle item : current.attr("items")()) {
        py::object key = getitem(item, py::int_(0)), value = getitem(item, py::int_(1));
        if (is_text(key, "backend")) continue;
        if (!contains(loaded, key) || !equals(value, getitem(loaded, key))) changed[key] = value;
    }
    return changed;
}

void name_the_file(py::handle exc, py::handle path) { exc.attr("add_note")(cat("while drawing ", path)); }

// How long one wait for a figure's future lasts before the signals are looked
// at again.
constexpr double kWaitSeconds = 0.1;

// The result of a figure's future. The wait is cut into short ones with the
// signals' handlers run between them, so that a Ctrl-C is raised here however
// the wait on the future's lock treats a signal.
py::object result_of(py::handle future) {
    for (;;) {
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        try {
            return future.attr("result")(py::arg("timeout") = kWaitSeconds);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
        }
        // The wait gave up; the figure may have completed since (or raised a
        // TimeoutError of its own): a done future gives its own result or
        // error, never the wait's timeout.
        if (truth(future.attr("done")())) return future.attr("result")();
    }
}

// What loky's executor raises for every task it held once a worker is lost
// (its TerminatedWorkerError among them), and for a task handed to it after.
py::object broken_pool_type() { return py::module_::import("concurrent.futures.process").attr("BrokenProcessPool"); }

// The runs of figures of this process (each summary's, on its thread), whose
// sheets still to grow count against the room of each; read and changed with
// the GIL held. A forked child's copies of its parent's runs are not its own.
std::vector<FigureRun*>& runs() {
    static std::vector<FigureRun*> all;
    static std::uint64_t generation = 0;
    if (generation != pv::forks::generation()) {
        generation = pv::forks::generation();
        all.clear();
    }
    return all;
}

// The number of the sheet a figure worker draws now, by the name it takes
// while it draws one ("pv-sheet-<number>"); 0 when it draws none or is gone.
long long sheet_of_worker(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(in, name) || name.rfind(kSheetName, 0) != 0) return 0;
    try {
        return std::stoll(name.substr(std::char_traits<char>::length(kSheetName)));
    } catch (...) {
        return 0;
    }
}

// The resident memory of a process, 0 when it is gone.
double resident_bytes(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    unsigned long long size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

FigureCounts figure_counts(py::handle ret_cols, py::handle num_iterations, py::handle signal_idxs,
                           py::handle evaluated_symbols) {
    Py_ssize_t n[4];
    py::handle lists[4] = {ret_cols, num_iterations, signal_idxs, evaluated_symbols};
    for (int i = 0; i < 4; ++i) {
        n[i] = PyObject_Length(lists[i].ptr());
        if (n[i] < 0) {
            pv::errors::clear_ordinary();
            return {};
        }
    }
    return {n[0] * (1 + n[1] * (1 + n[2] * (1 + n[3]))), n[0] * n[1] * n[2] * (1 + n[3])};
}

py::tuple draw_captured(py::handle draw, py::handle args, bool trace_text) {
    // standard output and the warning filters are the process's: one thread captures at a time
    ThreadsLock console(Shared::console);
    py::module_ sys = py::module_::import("sys");
    py::object captured = py::module_::import("io").attr("StringIO")();
    py::object catcher = py::module_::import("warnings").attr("catch_warnings")(py::arg("record") = true);
    py::object caught = catcher.attr("__enter__")();
    py::object error = py::none(), trace = py::none();
    py::object stdout = sys.attr("stdout");
    sys.attr("stdout") = captured;
    try {
        py::module_::import("warnings").attr("simplefilter")("always");
        PyObject* r = PyObject_Call(draw.ptr(), args.ptr(), nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            sys.attr("stdout") = stdout;
            catcher.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        error = e.value();
        if (trace_text) {
            py::list lines = py::module_::import("traceback").attr("format_exception")(error);
            trace = py::str("").attr("join")(lines);
        }
    }
    sys.attr("stdout") = stdout;
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    py::list warnings;
    for (py::handle w : caught)
        warnings.append(py::make_tuple(w.attr("message"), w.attr("category"), w.attr("filename"), w.attr("lineno")));
    return py::make_tuple(captured.attr("getvalue")(), warnings, error, trace);
}

bool names_a_file(py::handle exc) {
    if (!exc || !pv::errors::has_attr(exc, "__notes__")) return false;
    for (py::handle n : py::object(exc.attr("__notes__")))
        if (PyUnicode_Check(n.ptr()) && pv::ops::str_text(n).rfind("while drawing ", 0) == 0) return true;
    return false;
}

FigureProgress::FigureProgress(Py_ssize_t total) {
    if (total <= 0) return;
    try {
        py::object err = sys().attr("stderr");
        if (err.is_none() || !truth(err.attr("isatty")())) return;
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return;  // a stream that cannot tell is no terminal
    }
    bar_ = pv::sub("parallel").attr("ProgressBar")(py::int_(total));
    show();
}

void FigureProgress::clear() {
    if (!bar_) return;
    sys().attr("stderr").attr("write")("\r\x1b[2K");
    sys().attr("stderr").attr("flush")();
}

void FigureProgress::advance() {
    ++done_;
    if (bar_) show();
}

void FigureProgress::show() {
    // the bar prints to standard output, pointed at standard error meanwhile: one thread at a time
    ThreadsLock console(Shared::console);
    py::module_ s = sys();
    s.attr("stdout").attr("flush")();
    py::object out = s.attr("stdout");
    s.attr("stdout") = s.attr("stderr");
    try {
        bar_.attr("update")(py::int_(done_));
    } catch (...) {
        s.attr("stdout") = out;
        throw;
    }
    s.attr("stdout") = out;
    s.attr("stderr").attr("flush")();
}

FigureRun::FigureRun(py::handle self, FigureCounts counts)
    : self_(py::reinterpret_borrow<py::object>(self)), progress_(counts.figures),
      figure_pool_(FigurePool::of_summary() ? *FigurePool::of_summary() : own_pool_) {
    if (counts.sheets != 0 && figures_travel(self)) workers_ = figure_workers(counts.sheets, figure_pool_);
    runs().push_back(this);
}

FigureRun::~FigureRun() {
    std::vector<FigureRun*>& all = runs();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    try {
        if (pool_) stop(true);  // neither finished nor settled
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "stopping the figure workers");
    } catch (...) {
    }
}

void FigureRun::draw(const char* method, py::tuple args, py::str path) {
    if (workers_ == 0) {
        draw_here(method, args, path);
        return;
    }
    if (!pool_) start();
    Pending p{py::object(), path, method, args, py::object()};
    p.sheet = std::string_view(method) == "plot_model_performance";
    p.seq = ++next_seq_;
    pending_.push_back(std::move(p));
    hand_over();
    while (pending_.size() > static_cast<std::size_t>(2 * workers_)) complete_first();
}

void FigureRun::learn_workers() {
    py::object processes = pv::errors::attr_or_none(pool_, "_processes");
    if (!PyDict_Check(processes.ptr())) return;
    py::list pids = py::reinterpret_borrow<py::dict>(processes).attr("keys")();
    for (py::handle pid : pids) {
        const long long seq = sheet_of_worker(pid.cast<long>());
        if (seq > 0) drawn_by_[py::int_(seq)] = pid;
    }
}

double FigureRun::still_to_grow() {
    double sum = 0;
    for (const Pending& p : pending_) {
        if (!p.handed || !p.future || truth(p.future.attr("done")())) continue;
        PyObject* pid = PyDict_GetItem(drawn_by_.ptr(), py::int_(p.seq).ptr());
        const double rss = pid ? resident_bytes(PyLong_AsLong(pid)) : 0;
        sum += std::max(0.0, kWorkerBytes - rss);
    }
    return sum;
}

void FigureRun::submit(Pending& p, const pv::cgroups::MemoryRoom& room) {
    py::object future = pool_.attr("submit")(task_, self_.attr("output_dir"), self_.attr("model_name"),
                                             py::str(p.method), p.args, rc_params_, py::int_(p.seq),
                                             py::bool_(workers_ == 1));
    // runs on loky's manager thread as the pool breaks, while the workers that were not lost still run:
    // the sheet's worker, if it has ended, is the one lost
    py::dict lost = lost_, dead = dead_, drawn_by = drawn_by_, live = live_;
    py::object executor = pool_;
    const long long seq = p.seq;
    future.attr("add_done_callback")(py::cpp_function([lost, dead, drawn_by, live, executor, seq](py::handle f) {
        try {
            if (truth(f.attr("cancelled")())) return;
            py::object error = f.attr("exception")();
            if (!py::isinstance(error, broken_pool_type())) return;
            py::object processes = pv::errors::attr_or_none(executor, "_processes");
            if (!PyDict_Check(processes.ptr())) return;
            py::list items = py::reinterpret_borrow<py::dict>(processes).attr("items")();
            for (py::handle item : items) {
                py::object pid = getitem(item, py::int_(0));
                py::object code = getitem(item, py::int_(1)).attr("exitcode");
                if (!code.is_none()) {
                    dead[pid] = code;
                } else {
                    const long long on = sheet_of_worker(pid.cast<long>());
                    if (on > 0) {
                        drawn_by[py::int_(on)] = pid;
                        live[py::int_(on)] = pid;
                    }
                }
            }
            PyObject* pid = PyDict_GetItem(drawn_by.ptr(), py::int_(seq).ptr());
            if (pid && PyDict_Contains(dead.ptr(), pid) == 1) lost[py::int_(seq)] = dead[py::handle(pid)];
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        } catch (...) {  // a pid or an exit code of another kind: the sheet is drawn again all the same
        }
    }));
    p.future = future;
    p.handed = true;
    p.room = room;
}

void FigureRun::hand_over() {
    learn_workers();
    std::size_t in_flight = 0;
    for (const Pending& p : pending_)
        if (p.handed && p.future && !truth(p.future.attr("done")())) ++in_flight;
    for (Pending& p : pending_) {
        if (!p.sheet || p.handed) continue;
        if (in_flight >= static_cast<std::size_t>(2 * workers_)) break;
        const pv::cgroups::MemoryRoom room = room_now();
        if (in_flight > 0 && room.bytes != UINT64_MAX) {
            double growing = 0;
            for (FigureRun* run : runs()) growing += run->still_to_grow();
            if (static_cast<double>(room.bytes) - growing < kWorkerBytes) break;
        }
        try {
            submit(p, room);
        } catch (py::error_already_set& e) {
            // a pool broken while no sheet of it ran (a worker lost between sheets): a new one
            if (!e.matches(broken_pool_type().ptr())) throw;
            recover();
            return;
        }
        ++in_flight;
    }
}

bool FigureRun::broken(const Pending& p) const {
    if (!p.future || !truth(p.future.attr("done")()) || truth(p.future.attr("cancelled")())) return false;
    py::object error = p.future.attr("exception")();
    return py::isinstance(error, broken_pool_type());
}

void FigureRun::recover() {
    // every sheet the broken pool held fails at once: wait for the rest of them to say so
    for (Pending& p : pending_)
        if (p.future && p.handed) {
            try {
                p.future.attr("exception")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    py::object signals = py::module_::import("signal");
    auto ended = [&](py::handle code) -> std::string {
        if (!PyLong_Check(code.ptr())) return "an end loky did not report";
        const long c = code.cast<long>();
        if (c < 0) {
            try {
                return pv::ops::str_text(signals.attr("Signals")(-c).attr("name"));
            } catch (py::error_already_set& e) {
                pv::errors::only_ordinary(e);
            }
            return "signal " + std::to_string(-c);
        }
        return "exit code " + std::to_string(c);
    };
    Py_ssize_t lost_workers = std::max<Py_ssize_t>(py::len(dead_), 1);
    // A worker lost before its sheet's number was learnt leaves no sheet named: the first sheet the pool
    // held that no worker still running drew as it broke (loky gives them out in turn) is taken for its figure, so that a sheet lost again and again
    // ends the run at last.
    if (py::len(lost_) == 0)
        for (Pending& p : pending_)
            if (p.handed && p.future && broken(p) && PyDict_Contains(live_.ptr(), py::int_(p.seq).ptr()) != 1) {
                py::object code = py::none();
                for (auto item : dead_) {
                    code = py::reinterpret_borrow<py::object>(item.second);
                    break;
                }
                lost_[py::int_(p.seq)] = code;
                break;
            }
    for (Pending& p : pending_) {
        if (!p.handed || !p.future || !broken(p)) continue;
        PyObject* code = PyDict_GetItem(lost_.ptr(), py::int_(p.seq).ptr());
        p.future = py::object();
        p.handed = false;
        if (!code) continue;  // its worker was ended with the pool: drawn again, nothing lost
        const std::string how = ended(code);
        const std::string room = pv::cgroups::memory_text(static_cast<double>(p.room.bytes)) + " (" + p.room.what + ")";
        if (p.lost_before && workers_ == 1) {
            stop(true);
            PyErr_SetString(PyExc_RuntimeError,
                            ("the figure worker drawing " + pv::ops::str_text(p.path) + " alone was ended by " + how +
                             ", as the worker drawing it before was: the room it had was " + room +
                             "; a sheet needs about " + pv::cgroups::memory_text(kWorkerBytes) +
                             " (a higher memory limit, or fewer processes beside it, fit)")
                                .c_str());
            throw py::error_already_set();
        }
        p.lost_before = true;
        py::module_::import("warnings").attr("warn")(
            py::str("the figure worker drawing " + pv::ops::str_text(p.path) + " was ended by " + how +
                    " (the room it had: " + room + "); the figure is drawn again, by one worker less"),
            py::arg("stacklevel") = 2);
    }
    lost_.clear();
    dead_.clear();
    live_.clear();
    drawn_by_.clear();
    workers_ = std::max<Py_ssize_t>(workers_ - lost_workers, 1);
    pool_ = figure_pool_.replace(workers_);
    hand_over();
}

void FigureRun::finish() {
    while (!pending_.empty()) complete_first();
    stop(false);
}

void FigureRun::settle(bool ordinary) {
    // whatever goes on, the traceback starts on a line of its own
    struct ClearBar {
        FigureProgress& bar;
        ~ClearBar() {
            try {
                bar.clear();
            } catch (py::error_already_set& e) {
                pv::errors::set_aside(e, "clearing the progress bar");
            } catch (...) {
            }
        }
    } clear_bar{progress_};
    if (ordinary) {
        while (!pending_.empty()) complete_first();
        stop(false);
    } else {
        stop(true);
    }
}

void FigureRun::draw_kept(Pending& p) { p.result = draw_captured(self_.attr(p.method), p.args, false); }

void FigureRun::draw_here(const char* method, py::tuple args, py::str path) {
    progress_.clear();
    try {
        py::object f = self_.attr(method);
        PyObject* r = PyObject_Call(f.ptr(), args.ptr(), nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) name_the_file(e.value(), path);
        throw;
    }
    progress_.advance();
}

void FigureRun::start() {
    py::dict root = py::reinterpret_borrow<py::dict>(pv::g_root_dict);
    task_ = root["_model_draw_figure"];
    rc_params_ = changed_rc_params();
    pool_ = figure_pool_.get(workers_);
}

void FigureRun::complete_first() {
    for (;;) {
        Pending& front = pending_.front();
        if (!front.future) {
            if (front.sheet) {
                // its turn: with none of the run's sheets before it left, it is handed over whatever the room says
                hand_over();
                if (!pending_.front().future) throw std::logic_error("a sheet was not handed over");
                continue;
            }
            if (!front.result) draw_kept(front);
            break;
        }
        if (broken(front)) {
            recover();
            continue;
        }
        if (truth(front.future.attr("done")())) break;
        // while the workers draw, the figures kept for this process are drawn here, in order
        bool drew = false;
        for (Pending& p : pending_)
            if (!p.sheet && !p.result) {
                draw_kept(p);
                drew = true;
                break;
            }
        if (drew) {
            hand_over();
            continue;
        }
        // a wait for any sheet, so that the next one is handed over as soon as one completes
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        // (only sheets still running: a later one already done would end every wait at once)
        py::list running;
        bool any_broken = false;
        for (const Pending& p : pending_)
            if (p.future) {
                if (!truth(p.future.attr("done")()))
                    running.append(p.future);
                else if (!any_broken && broken(p))
                    any_broken = true;
            }
        if (any_broken) {
            recover();
            continue;
        }
        py::module_::import("concurrent.futures")
            .attr("wait")(running, py::arg("timeout") = kWaitSeconds, py::arg("return_when") = "FIRST_COMPLETED");
        hand_over();
    }
    Pending first = std::move(pending_.front());
    pending_.pop_front();
    py::object result = first.result;
    try {
        if (first.future) result = result_of(first.future);
    } catch (py::error_already_set& e) {
        // a worker that died, or a result that could not travel back
        const bool ordinary = e.matches(PyExc_Exception);
        if (ordinary) name_the_file(e.value(), first.path);
        stop(!ordinary);
        throw;
    }
    py::object output = getitem(result, py::int_(0)), caught = getitem(result, py::int_(1));
    py::object error = getitem(result, py::int_(2));
    progress_.clear();
    if (truth(output)) py::module_::import("builtins").attr("print")(output, py::arg("end") = "");
    py::object warnings = py::module_::import("warnings");
    for (py::handle w : caught) {
        warnings.attr("warn_explicit")(getitem(w, py::int_(0)), getitem(w, py::int_(1)), getitem(w, py::int_(2)),
                                       getitem(w, py::int_(3)), py::arg("registry") = registry_);
    }
    if (!error.is_none()) {
        name_the_file(error, first.path);
        py::object trace = getitem(result, py::int_(3));
        if (truth(trace)) error.attr("add_note")(cat("in the figure worker:\n", trace));
        stop(false);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    progress_.advance();
}

void FigureRun::stop(bool now) {
    for (Pending& p : pending_)
        if (p.future) p.future.attr("cancel")();
    pending_.clear();
    pool_ = py::object();
    figure_pool_.end(now);
}

}  // namespace pv::model
