#include "model/evaluation/figure_run.hpp"

#include "_ext/function.hpp"
#include "model/evaluation/figure_pool.hpp"
#include "model/evaluation/threads_lock.hpp"
#include "native/forks.hpp"
#include "parallel/run/full_folders.hpp"
#include "py/schema.hpp"

#include <algorithm>
#include <chrono>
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

// The sheets of every run of figures of this process (each summary's, on its
// thread) handed to the workers and not yet completed, by run: plain numbers,
// which a run publishes and the others read with the GIL held and without a
// call into Python meanwhile. A run never reads another run's own entries,
// which change under it as soon as it calls into Python. A forked child's
// copies of its parent's runs are not its own.
struct HandedSheets {
    const void* run;
    std::vector<long long> sheets;
};
std::vector<HandedSheets>& handed_sheets() {
    static std::vector<HandedSheets> all;
    static std::uint64_t generation = 0;
    if (generation != pv::forks::generation()) {
        generation = pv::forks::generation();
        all.clear();
    }
    return all;
}

void publish(const void* run, std::vector<long long> sheets) {
    std::vector<HandedSheets>& all = handed_sheets();
    for (HandedSheets& h : all)
        if (h.run == run) {
            h.sheets = std::move(sheets);
            return;
        }
    all.push_back({run, std::move(sheets)});
}

void withdraw(const void* run) {
    std::vector<HandedSheets>& all = handed_sheets();
    all.erase(std::remove_if(all.begin(), all.end(), [run](const HandedSheets& h) { return h.run == run; }),
              all.end());
}

// The next sheet number of this process (read with the GIL held): unique among
// the sheets of all its runs, so that a worker's name tells whose sheet it
// draws; within the six digits a process name has room for.
long long next_sheet_number() {
    static long long n = 0;
    n = n % 999999 + 1;
    return n;
}

// What the sheets being drawn beside a new one will still take, each up to a
// worker's estimate: those of the figure workers in the process's control
// group that draw one now (`drawing`: whichever process they work for), by
// their resident memory, and the sheets this process's runs handed over that
// no worker has started yet, whole.
double still_to_grow(const std::vector<FigureWorker>& drawing) {
    const long self = static_cast<long>(getpid());
    std::vector<long long> started;
    double sum = 0;
    for (const FigureWorker& w : drawing) {
        sum += std::max(0.0, kWorkerBytes - w.resident);
        if (w.parent == self) started.push_back(w.sheet);
    }
    for (const HandedSheets& h : handed_sheets())
        for (long long s : h.sheets)
            if (std::find(started.begin(), started.end(), s) == started.end()) sum += kWorkerBytes;
    return sum;
}

// How long a broken pool's futures' callbacks are waited for: loky's manager
// thread runs them right after it wakes the waiters.
constexpr double kCallbacksSeconds = 5.0;

// How a lost worker ended, for the messages: a signal's name, or its exit code.
std::string how_it_ended(py::handle code) {
    if (!PyLong_Check(code.ptr())) return "an end loky did not report";
    const long c = code.cast<long>();
    if (c < 0) {
        try {
            return pv::ops::str_text(py::module_::import("signal").attr("Signals")(-c).attr("name"));
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        }
        return "signal " + std::to_string(-c);
    }
    return "exit code " + std::to_string(c);
}

// Whether a future failed with the pool broken by a lost worker.
bool broken(py::handle future) {
    if (!future || !truth(future.attr("done")()) || truth(future.attr("cancelled")())) return false;
    py::object error = future.attr("exception")();
    return py::isinstance(error, broken_pool_type());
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
}

FigureRun::~FigureRun() {
    try {
        if (pool_) stop(true);  // neither finished nor settled
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "stopping the figure workers");
    } catch (...) {
    }
    withdraw(this);  // after stop, which publishes the run's (empty) list
}

FigureRun::Pending* FigureRun::find(long long seq) {
    for (Pending& p : pending_)
        if (p.seq == seq) return &p;
    return nullptr;
}

void FigureRun::draw(const char* method, py::tuple args, py::str path) {
    if (workers_ == 0) {
        draw_here(method, args, path);
        return;
    }
    if (!pool_) start();
    Pending p{py::object(), path, method, args, py::object()};
    p.sheet = std::string_view(method) == "plot_model_performance";
    p.seq = next_sheet_number();
    pending_.push_back(std::move(p));
    hand_over();
    while (pending_.size() > static_cast<std::size_t>(2 * workers_)) complete_first();
}

void FigureRun::learn_workers(const std::vector<FigureWorker>& drawing) {
    const long self = static_cast<long>(getpid());
    for (const FigureWorker& w : drawing)
        if (w.parent == self && find(w.sheet)) drawn_by_[py::int_(w.sheet)] = py::int_(w.pid);
}

std::vector<long long> FigureRun::in_flight() {
    std::vector<std::pair<long long, py::object>> handed;
    for (const Pending& p : pending_)
        if (p.handed && p.future) handed.emplace_back(p.seq, p.future);
    std::vector<long long> out;
    for (const auto& [seq, future] : handed)
        if (!truth(future.attr("done")())) out.push_back(seq);
    return out;
}

py::object FigureRun::submit(long long seq) {
    py::object method, args;
    {
        const Pending* p = find(seq);
        method = py::str(p->method);
        args = p->args;
    }
    py::object future = pool_.attr("submit")(task_, self_.attr("output_dir"), self_.attr("model_name"), method,
                                             args, rc_params_, py::int_(seq), py::bool_(workers_ == 1));
    // runs on loky's manager thread as the pool breaks, while the workers that were not lost still run: which
    // workers have ended, and which sheets the others draw
    py::dict dead = dead_, drawn_by = drawn_by_, live = live_, called = called_;
    py::object executor = pool_;
    future.attr("add_done_callback")(py::cpp_function([dead, drawn_by, live, called, executor, seq](py::handle f) {
        try {
            if (!truth(f.attr("cancelled")()) && py::isinstance(f.attr("exception")(), broken_pool_type())) {
                py::object processes = pv::errors::attr_or_none(executor, "_processes");
                if (PyDict_Check(processes.ptr())) {
                    py::list items = steal(PyDict_Items(processes.ptr()));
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
                }
            }
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        } catch (...) {  // a pid or an exit code of another kind: the sheet is drawn again all the same
        }
        try {
            called[py::int_(seq)] = py::bool_(true);
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        }
    }));
    return future;
}

void FigureRun::grow() {
    // a pool that lost workers keeps the size it was left with; a look at most once a second: it reads every
    // process's environment
    if (lost_workers_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_growth_look_ < std::chrono::seconds(1)) return;
    last_growth_look_ = now;
    Py_ssize_t waiting = 0;
    for (const Pending& p : pending_)
        if (p.sheet && !p.handed) ++waiting;
    if (waiting == 0) return;
    const Py_ssize_t n = std::min(figure_workers_now(-1, figure_pool_), workers_ + waiting);
    if (n > workers_) workers_ = std::max(workers_, figure_pool_.grow(n));
}

void FigureRun::hand_over() {
    grow();
    std::vector<long long> flying = in_flight();
    publish(this, flying);
    const std::vector<FigureWorker> drawing = figure_workers_beside(false);
    learn_workers(drawing);
    for (;;) {
        if (flying.size() >= static_cast<std::size_t>(2 * workers_)) break;
        long long next = 0;
        for (const Pending& p : pending_)
            if (p.sheet && !p.handed) {
                next = p.seq;
                break;
            }
        if (next == 0) break;
        const pv::cgroups::MemoryRoom room = room_now();
        if (!flying.empty() && room.bytes != UINT64_MAX &&
            static_cast<double>(room.bytes) - still_to_grow(drawing) < kWorkerBytes)
            break;
        py::object future;
        try {
            future = submit(next);
        } catch (py::error_already_set& e) {
            // a pool broken while no sheet of it ran (a worker lost between sheets): a new one
            if (!e.matches(broken_pool_type().ptr())) throw;
            recover();
            return;
        }
        Pending* p = find(next);
        if (!p) throw std::logic_error("a sheet left the run as it was handed over");
        p->future = future;
        p->handed = true;
        p->room = room;
        flying.push_back(next);
        publish(this, flying);
    }
}

void FigureRun::recover() {
    // every sheet the broken pool held fails at once: wait for all of them to say so, and for their callbacks
    // to have noted which workers had ended
    std::vector<std::pair<long long, py::object>> handed;
    for (const Pending& p : pending_)
        if (p.handed && p.future) handed.emplace_back(p.seq, p.future);
    for (const auto& [seq, future] : handed) {
        try {
            future.attr("exception")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    std::vector<long long> failed;
    for (const auto& [seq, future] : handed)
        if (broken(future)) failed.push_back(seq);
    py::object sleep = py::module_::import("time").attr("sleep");
    for (double waited = 0; waited < kCallbacksSeconds; waited += 0.005) {
        bool all = true;
        for (long long seq : failed) all = all && PyDict_Contains(called_.ptr(), py::int_(seq).ptr()) == 1;
        if (all) break;
        sleep(0.005);
    }
    // what the callbacks noted, copied: late ones of this pool write into dictionaries no longer read
    py::dict dead = steal(PyDict_Copy(dead_.ptr())), live = steal(PyDict_Copy(live_.ptr()));
    py::dict drawn_by = steal(PyDict_Copy(drawn_by_.ptr()));
    dead_ = py::dict();
    live_ = py::dict();
    called_ = py::dict();
    drawn_by_ = py::dict();

    // The figure of each worker that ended: the sheet it was known to draw, and for a worker lost before its
    // sheet was learnt, the first sheet the pool held that no worker still running drew as it broke (loky
    // gives them out in turn), so that a sheet lost again and again ends the run at last.
    struct Lost {
        long long seq;
        py::object code;
    };
    std::vector<Lost> lost;
    std::vector<long long> matched;  // the pids of the ended workers whose sheet is known
    for (long long seq : failed) {
        PyObject* pid = PyDict_GetItem(drawn_by.ptr(), py::int_(seq).ptr());
        if (!pid) continue;
        PyObject* code = PyDict_GetItem(dead.ptr(), pid);
        if (!code) continue;
        lost.push_back({seq, py::reinterpret_borrow<py::object>(code)});
        matched.push_back(PyLong_AsLongLong(pid));
    }
    std::vector<py::object> unmatched;  // the exit codes of the other ended workers
    for (auto item : dead)
        if (std::find(matched.begin(), matched.end(), item.first.cast<long long>()) == matched.end())
            unmatched.push_back(py::reinterpret_borrow<py::object>(item.second));
    for (long long seq : failed) {
        if (unmatched.empty()) break;
        const bool named = std::any_of(lost.begin(), lost.end(), [seq](const Lost& l) { return l.seq == seq; });
        if (named || PyDict_Contains(live.ptr(), py::int_(seq).ptr()) == 1 ||
            PyDict_Contains(drawn_by.ptr(), py::int_(seq).ptr()) == 1)
            continue;
        lost.push_back({seq, unmatched.front()});
        unmatched.erase(unmatched.begin());
    }
    const Py_ssize_t lost_workers = std::max<Py_ssize_t>(py::len(dead), 1);
    std::sort(lost.begin(), lost.end(), [](const Lost& a, const Lost& b) { return a.seq < b.seq; });

    // the run's own entries, changed with no call into Python among them; the messages are made here too
    struct Notice {
        py::str path;
        std::string text;
    };
    std::vector<Notice> notices;
    for (long long seq : failed) {
        Pending* p = find(seq);
        if (!p) continue;
        p->future = py::object();
        p->handed = false;
    }
    std::string fatal;
    py::str fatal_path;
    const Py_ssize_t left = std::max<Py_ssize_t>(workers_ - lost_workers, 1);
    for (const Lost& l : lost) {
        Pending* p = find(l.seq);
        if (!p) continue;
        const std::string path = pv::ops::str_text(p->path);
        const std::string how = how_it_ended(l.code);  // (no call into Python holds p: it is not used after)
        p = find(l.seq);
        if (!p) continue;
        const std::string room = pv::cgroups::memory_text(static_cast<double>(p->room.bytes)) + " (" + p->room.what + ")";
        if (p->lost_before && workers_ == 1) {
            if (fatal.empty()) {
                fatal = "the figure worker drawing " + path + " alone was ended by " + how +
                        ", as the worker drawing it before was: the room it had was " + room +
                        "; a sheet needs about " + pv::cgroups::memory_text(kWorkerBytes) +
                        " (a higher memory limit, or fewer processes beside it, fit)";
                fatal_path = p->path;
            }
            continue;
        }
        p->lost_before = true;
        const std::string workers = lost_workers == 1 ? "one worker" : std::to_string(lost_workers) + " workers";
        notices.push_back({p->path, "the figure worker drawing " + path + " was ended by " + how +
                                        " (the room it had: " + room + "); the pool lost " + workers +
                                        ", and the figure is drawn again by " +
                                        (left == 1 ? std::string("one worker") : std::to_string(left) + " workers")});
    }
    if (!fatal.empty()) {
        stop(true);
        PyErr_SetString(PyExc_RuntimeError, fatal.c_str());
        py::error_already_set e;
        name_the_file(e.value(), fatal_path);
        throw e;
    }
    workers_ = left;
    lost_workers_ = true;
    publish(this, {});
    pool_ = figure_pool_.replace(workers_);
    // Each lost figure is named once; a warning turned into an error (a filter) names the figure it is about
    // and ends the run as any figure's error does.
    py::object warn = py::module_::import("warnings").attr("warn");
    for (const Notice& n : notices) {
        try {
            warn(py::str(n.text), py::arg("stacklevel") = 2);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) name_the_file(e.value(), n.path);
            throw;
        }
    }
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

void FigureRun::draw_kept(long long seq) {
    py::object draw, args;
    {
        const Pending* p = find(seq);
        draw = self_.attr(p->method);
        args = p->args;
    }
    py::object result = draw_captured(draw, args, false);
    if (Pending* p = find(seq)) p->result = result;
}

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
    try {
        pool_ = figure_pool_.get(workers_);
    } catch (py::error_already_set& e) {
        // the pool starts with the first figure: the files before the figures are written, no figure is
        static const pv::parallel::NoRoomRun kSummaryAtFigures{
            "the summary", "none of its figures was written (its folders, meta files and model texts were, before them)",
            ""};
        const std::string note = pv::parallel::no_room_note(e, kSummaryAtFigures, py::none());
        if (!note.empty()) pv::schema::add_note(e, note);
        throw;
    }
}

void FigureRun::complete_first() {
    long long seq = 0;
    for (;;) {
        const Pending& front = pending_.front();
        seq = front.seq;
        const py::object future = front.future;
        const bool sheet = front.sheet, drawn = static_cast<bool>(front.result);
        if (!future) {
            if (sheet) {
                // its turn: with none of the run's sheets before it left, it is handed over whatever the room says
                hand_over();
                const Pending* p = find(seq);
                if (!p || !p->future) throw std::logic_error("a sheet was not handed over");
                continue;
            }
            if (!drawn) draw_kept(seq);
            break;
        }
        if (broken(future)) {
            recover();
            continue;
        }
        if (truth(future.attr("done")())) break;
        // while the workers draw, the figures kept for this process are drawn here, in order
        long long kept = 0;
        for (const Pending& p : pending_)
            if (!p.sheet && !p.result) {
                kept = p.seq;
                break;
            }
        if (kept != 0) {
            draw_kept(kept);
            hand_over();
            continue;
        }
        // a wait for any sheet, so that the next one is handed over as soon as one completes
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        // (only sheets still running: a later one already done would end every wait at once)
        std::vector<py::object> futures;
        for (const Pending& p : pending_)
            if (p.future) futures.push_back(p.future);
        py::list running;
        bool any_broken = false;
        for (const py::object& f : futures) {
            if (!truth(f.attr("done")()))
                running.append(f);
            else if (!any_broken && broken(f))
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
    if (pending_.empty() || pending_.front().seq != seq) throw std::logic_error("the first figure left its place");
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
    std::vector<py::object> futures;
    for (const Pending& p : pending_)
        if (p.future) futures.push_back(p.future);
    pending_.clear();
    publish(this, {});
    pool_ = py::object();
    try {
        for (const py::object& f : futures) f.attr("cancel")();
    } catch (py::error_already_set&) {
        try {
            figure_pool_.end(true);
        } catch (py::error_already_set& again) {
            pv::errors::only_ordinary(again);
        }
        throw;
    }
    figure_pool_.end(now);
}

}  // namespace pv::model
