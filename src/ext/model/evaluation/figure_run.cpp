#include "model/evaluation/figure_run.hpp"

#include "_ext/function.hpp"
#include "model/evaluation/figure_pool.hpp"
#include "model/evaluation/threads_lock.hpp"

#include <string>
#include <string_view>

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
}

void FigureRun::draw(const char* method, py::tuple args, py::str path) {
    if (workers_ <= 1) {
        draw_here(method, args, path);
        return;
    }
    const bool first = !pool_;
    if (first) start();
    if (std::string_view(method) != "plot_model_performance") {
        pending_.push_back({py::object(), path, method, args, py::object()});
        while (pending_.size() > static_cast<std::size_t>(2 * workers_)) complete_first();
        return;
    }
    auto submit = [&] {
        return pool_.attr("submit")(task_, self_.attr("output_dir"), self_.attr("model_name"), py::str(method),
                                    args, rc_params_);
    };
    py::object future;
    try {
        future = submit();
    } catch (py::error_already_set& e) {
        // a pool started before the figures that broke while it waited (a worker killed from outside): a new one
        if (!first || !e.matches(PyExc_RuntimeError)) throw;
        figure_pool_.end(true);
        pool_ = figure_pool_.get(workers_);
        future = submit();
    }
    pending_.push_back({future, path, method, args, py::object()});
    while (pending_.size() > static_cast<std::size_t>(2 * workers_)) complete_first();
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
    Pending& front = pending_.front();
    if (front.future) {
        // while the workers draw it, the figures kept for this process are drawn here, in order
        for (Pending& p : pending_) {
            if (truth(front.future.attr("done")())) break;
            if (!p.future && !p.result) draw_kept(p);
        }
    } else if (!front.result) {
        draw_kept(front);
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
