// The model evaluator: turns a model evaluation record into the results tree of
// a model directory (folders, JSON meta files, LightGBM model texts, figures).
// Every step is a method looked up on the instance, so a caller can override
// any of them; every file goes through the shared writer.
#include "_ext/function.hpp"
#include "model/checks.hpp"
#include "model/figures.hpp"
#include "model/run_record.hpp"
#include "model/store_text.hpp"
#include "parallel/helpers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

using namespace pv::model;

py::str model_root(py::handle self) { return cat(self.attr("output_dir"), "/", self.attr("model_name")); }

// ModelEvaluator.__init__(self, output_dir, model_name)
py::object evaluator_init(const pv::Call& c) {
    const auto [self, output_dir, model_name] = c.bind<3>();
    self.attr("output_dir") = output_dir;
    self.attr("model_name") = model_name;
    return py::none();
}
PV_METHOD("ModelEvaluator.__init__(self, output_dir, model_name)", evaluator_init);

// ["overall"] followed by the evaluated symbols.
py::list symbol_folders(py::handle evaluated_symbols) {
    py::list out;
    out.append("overall");
    for (py::handle s : evaluated_symbols) out.append(s);
    return out;
}

// ModelEvaluator.make_results_dirs(self, model_evaluations): the symbol
// folders of every label column, each with "boosters" and "plots".
py::object make_results_dirs(const pv::Call& c) {
    const auto [self, model_evaluations] = c.bind<2>();
    py::str root = model_root(self);
    py::object basic = getitem(model_evaluations, "basic");
    py::object ret_cols = getitem(basic, "ret_cols");
    py::list symbols = symbol_folders(getitem(basic, "evaluated_symbols"));
    for (py::handle ret_col : ret_cols) {
        for (py::handle symbol : symbols) {
            py::str folder = cat(root, "/results/", ret_col, "/", symbol);
            makedirs(folder);
            makedirs(cat(folder, "/boosters"));
            makedirs(cat(folder, "/plots"));
        }
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.make_results_dirs(self, model_evaluations)", make_results_dirs);

struct MetaFile {
    const char* entry;    // key of the label column's details
    const char* file;     // file name under results/meta
    const char* content;  // what the writer announces
};
constexpr std::array<MetaFile, 6> kMetaFiles{{
    {"full_features_stats", "full_features_stats.json", "full features stats"},
    {"X_scaler_stats", "X_scaler_stats.json", "X scaler stats"},
    {"y_scaler_stats", "y_scaler_stats.json", "y scaler stats"},
    {"metric_over_iterations", "metric_over_iterations.json", "metric over iterations"},
    {"init_score", "init_score.json", "init score"},
    {"importance", "feature_importance.json", "feature importance"},
}};

// ModelEvaluator.save_meta(self, model_evaluations): six JSON files, each a
// dictionary from label column to that column's entry. A scaler file is left
// out when no label column has statistics for that scaler.
py::object save_meta(const pv::Call& c) {
    const auto [self, model_evaluations] = c.bind<2>();
    py::str root = model_root(self);
    py::object ret_cols = getitem(getitem(model_evaluations, "basic"), "ret_cols");
    std::array<py::object, kMetaFiles.size()> tables;
    for (auto& t : tables) t = py::dict();
    for (py::handle ret_col : ret_cols) {
        py::object details = getitem(getitem(model_evaluations, "details"), ret_col);
        for (std::size_t i = 0; i < kMetaFiles.size(); ++i) setitem(tables[i], ret_col, getitem(details, kMetaFiles[i].entry));
    }
    for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
        bool all_empty = true;
        for (py::handle ret_col : ret_cols) all_empty = all_empty && !truth(getitem(tables[i], ret_col));
        if (all_empty) tables[i] = py::none();
    }
    // The meta folder is created here rather than left to the caller: a run
    // that reaches this step after hours of training must not fail on it.
    py::str meta_dir = cat(root, "/results/meta");
    makedirs(meta_dir);
    for (std::size_t i = 0; i < kMetaFiles.size(); ++i) {
        py::str path = cat(meta_dir, "/", kMetaFiles[i].file);
        pv::model_glue::noted([&] { save_data(tables[i], py::str(kMetaFiles[i].content), "json", path); },
                              [&] { return "raised while writing " + path.cast<std::string>(); });
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.save_meta(self, model_evaluations)", save_meta);

// One booster as <folder>/<stem>.txt with every iteration and as
// <folder>/<stem>_ni<k>.txt cut to each iteration count k, announced as
// "<head><tail>" and "<head> ni<k><tail>".
void save_booster(py::handle booster, py::handle folder, const char* stem, py::handle head, const char* tail,
                  py::handle num_iterations) {
    py::object save_data = pv::sub("tools").attr("save_data");
    auto write = [&](py::handle content, py::str path, py::handle k) {
        pv::model_glue::noted([&] { save_data(booster, content, "lightgbm", path, k); },
                              [&] { return "raised while writing " + path.cast<std::string>(); });
    };
    write(cat(head, tail), cat(folder, "/", stem, ".txt"), py::int_(-1));
    for (py::handle k : num_iterations) write(cat(head, " ni", k, tail), cat(folder, "/", stem, "_ni", k, ".txt"), k);
}

// ModelEvaluator.save_raw_model(self, model_evaluations): per label column the
// raw model with all iterations and cut to every iteration count.
py::object save_raw_model(const pv::Call& c) {
    const auto [self, model_evaluations] = c.bind<2>();
    py::str root = model_root(self);
    py::object basic = getitem(model_evaluations, "basic");
    for (py::handle ret_col : getitem(basic, "ret_cols")) {
        py::object raw_model = getitem(getitem(getitem(model_evaluations, "details"), ret_col), "raw_model");
        save_booster(raw_model, cat(root, "/results/", ret_col, "/overall/boosters"), "raw_model", ret_col,
                     " raw model", getitem(basic, "num_iterations"));
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.save_raw_model(self, model_evaluations)", save_raw_model);

// ModelEvaluator.save_models(self, model_evaluations): per label column and key
// of its "model" entry, the model with the initial scores folded in.
py::object save_models(const pv::Call& c) {
    const auto [self, model_evaluations] = c.bind<2>();
    py::str root = model_root(self);
    py::object basic = getitem(model_evaluations, "basic");
    for (py::handle ret_col : getitem(basic, "ret_cols")) {
        py::object models = getitem(getitem(getitem(model_evaluations, "details"), ret_col), "model");
        for (py::handle key : py::list(models))
            save_booster(getitem(models, key), cat(root, "/results/", ret_col, "/", key, "/boosters"), "model",
                         cat(ret_col, " ", key), " model", getitem(basic, "num_iterations"));
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.save_models(self, model_evaluations)", save_models);

// ---- the figures of a record ------------------------------------------------------------------

py::object frame_of(py::handle mapping) {
    py::dict copy;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(mapping)) copy[k] = v;
    return pd().attr("DataFrame")(copy);
}

py::object stats_frame(py::handle y_true_entry, py::handle y_pred_entry) {
    py::dict rows;
    rows["y_true"] = y_true_entry;
    rows["y_pred"] = y_pred_entry;
    return pd().attr("DataFrame").attr("from_dict")(rows, py::arg("orient") = "index");
}

py::object sample_frame(py::handle part, py::handle ik, py::handle sk) {
    py::list pieces;
    pieces.append(getitem(part, "y_true"));
    pieces.append(getitem(part, "y_true_decay"));
    pieces.append(getitem(getitem(getitem(part, "y_pred"), ik), sk));
    return pd().attr("concat")(pieces, py::arg("axis") = 1);
}

// The rows of one symbol. A symbol without rows in the sample (not traded
// after the split, or no usable row there) is an empty table with the
// sample's columns: its sheet is drawn with empty panels and "nan"
// statistics instead of ending the run, since the slicing routine refuses a
// symbol it does not find. Where the slicing routine gives a series (a
// squeezed row or column) the figure still needs a table: the rows are then
// taken by mask.
py::object symbol_rows(py::handle frame, py::handle symbol) {
    py::object index = frame.attr("index");
    py::object mine = index.attr("get_level_values")(1).attr("__eq__")(symbol);
    if (py::len(index) != 0 && !truth(mine.attr("any")()))
        return getitem(frame.attr("iloc"), steal(PySlice_New(nullptr, py::int_(0).ptr(), nullptr)));
    py::object cut = pv::sub("model").attr("slice_symbol_data")(frame, symbol);
    if (py::isinstance(cut, pd().attr("DataFrame"))) return cut;
    return getitem(frame, mine);
}

// ---- the run of figures ------------------------------------------------------------------------

// A performance sheet is 24 x 72 inches at 300 dpi: its RGBA canvas alone is
// about 620 MB, and drawing and encoding it takes about as much again. A worker
// process needs that on top of its interpreter with the libraries loaded.
constexpr double kSheetCanvasBytes = 24.0 * 72.0 * 300.0 * 300.0 * 4.0;
constexpr double kWorkerBytes = 2.0 * kSheetCanvasBytes + 256.0 * 1024.0 * 1024.0;

// Free memory as the kernel estimates it (MemAvailable), or -1 when unknown.
double available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, rest;
    double kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024.0;
        std::getline(meminfo, rest);
    }
    return -1;
}

// How many figures can be drawn at once: one per core this process may run
// on, and no more than the free memory holds sheets, so that a long run never
// swaps.
Py_ssize_t figure_worker_limit() {
    Py_ssize_t n = py::len(os().attr("sched_getaffinity")(0));
    const double memory = available_memory_bytes();
    if (memory >= 0) n = std::min(n, static_cast<Py_ssize_t>(std::max(1.0, std::floor(memory / kWorkerBytes))));
    return std::max<Py_ssize_t>(n, 1);
}

// The workers of a run of `figures` figures (-1: unknown): the limit, and no
// more than there are figures.
Py_ssize_t figure_workers(Py_ssize_t figures) {
    Py_ssize_t n = figure_worker_limit();
    if (figures >= 0) n = std::min(n, figures);
    return std::max<Py_ssize_t>(n, 1);
}

// The figure workers of this process, kept from one run of figures to the
// next: starting them (a fresh interpreter each, which imports this module)
// takes seconds, about as long as a performance sheet, so a process that
// writes several model directories starts them once, and the summary run
// starts them before it writes the meta files and model texts. Workers are
// fresh interpreters (loky starts them by fork and exec), never forks of this
// process, whose OpenMP runtime may hold threads that a forked child would
// wait for forever; each draws without a display (its numeric libraries on one
// thread) and imports the module as it starts. A pool is kept while runs succeed: a
// failed run ends it (and its workers) before its error goes on, workers idle
// for kIdleSeconds end on their own (the pool starts new ones for the next
// run), and the interpreter ends the pool as it exits.
class FigurePool {
public:
    // A pool of at least `workers` workers (and no more than the machine now
    // holds): the kept one, or a new one in its place, started at once.
    static py::object get(Py_ssize_t workers) {
        const long pid = static_cast<long>(getpid());
        if (pool_ && pid_ != pid) pool_ = nullptr;  // a forked child: the pool is its parent's
        if (pool_ && !(size_ >= workers && size_ <= figure_worker_limit())) end(false);
        if (!pool_) {
            py::dict env;
            // the numeric libraries on one thread each; the module's own threads (the PNG encoder's bands)
            // follow the cores, so that a sheet finishing while others idle encodes on all of them
            for (const char* key : {"OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"}) env[key] = "1";
            env["MPLBACKEND"] = "agg";
            // each worker imports the module (unpickling its initializer does) and watches this process: a
            // killed summary leaves no worker, and with the workers gone loky's resource tracker ends too and
            // removes the pool's semaphores
            py::object pool = py::module_::import("joblib.externals.loky")
                                  .attr("ProcessPoolExecutor")(
                                      py::arg("max_workers") = workers, py::arg("timeout") = kIdleSeconds,
                                      py::arg("env") = env,
                                      py::arg("initializer") = pv::parallel::run_helper_for(py::none()));
            py::module_::import("atexit").attr("register")(pool.attr("shutdown"));
            pool_ = pool.release().ptr();  // kept until ended; never freed at exit, when the interpreter is gone
            size_ = workers;
            pid_ = pid;
            // the workers start now, not at the first figure
            borrowed().attr("submit")(os().attr("getpid"));
        }
        return borrowed();
    }

    // Ends the kept pool: tasks not started are cancelled, running ones finish
    // unless `now`, and the workers are gone when this returns.
    static void end(bool now) {
        if (!pool_ || pid_ != static_cast<long>(getpid())) {
            pool_ = nullptr;
            return;
        }
        py::object pool = py::reinterpret_steal<py::object>(pool_);
        pool_ = nullptr;
        py::module_::import("atexit").attr("unregister")(pool.attr("shutdown"));
        pool.attr("shutdown")(py::arg("wait") = true, py::arg("kill_workers") = now);
    }

private:
    static constexpr int kIdleSeconds = 300;
    static py::object borrowed() { return py::reinterpret_borrow<py::object>(pool_); }
    static inline PyObject* pool_ = nullptr;
    static inline Py_ssize_t size_ = 0;
    static inline long pid_ = 0;
};

constexpr std::array<const char*, 3> kFigureMethods{"plot_metric_over_iterations", "plot_feature_importance",
                                                    "plot_model_performance"};

// Worker processes draw what the system's own figure methods and writer would
// draw here; a figure method or a writer that a caller replaced runs in this
// process, where the replacement lives, and so does everything in a daemonic
// process (a worker of a multiprocessing pool), which may not start any.
bool figures_travel(py::handle self) {
    if (truth(py::module_::import("multiprocessing").attr("current_process")().attr("daemon"))) return false;
    for (const char* method : kFigureMethods)
        if (!pv::is_own(self.attr(method), std::string("ModelEvaluator.") + method)) return false;
    return pv::is_own(pv::sub("tools").attr("save_data"), "save_data");
}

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

// Whether a figure's error already carries the note naming its file.
bool names_a_file(py::handle exc) {
    if (!exc || !py::hasattr(exc, "__notes__")) return false;
    for (py::handle n : py::object(exc.attr("__notes__")))
        if (PyUnicode_Check(n.ptr()) && py::str(n).cast<std::string>().rfind("while drawing ", 0) == 0) return true;
    return false;
}

// The progress bar over the figures of a directory: the dataset run's bar,
// pointed at standard error and shown only when that is a terminal (a log
// gets the lines alone). The bar's line is cleared before anything else is
// printed, so that lines and bar never run into each other.
class FigureProgress {
public:
    explicit FigureProgress(Py_ssize_t total) {
        if (total <= 0) return;
        try {
            py::object err = sys().attr("stderr");
            if (err.is_none() || !truth(err.attr("isatty")())) return;
        } catch (py::error_already_set&) {
            return;  // a stream that cannot tell is no terminal
        }
        bar_ = pv::sub("parallel").attr("ProgressBar")(py::int_(total));
        show();
    }
    // Before anything is printed.
    void clear() {
        if (!bar_) return;
        sys().attr("stderr").attr("write")("\r\x1b[2K");
        sys().attr("stderr").attr("flush")();
    }
    void advance() {
        ++done_;
        if (bar_) show();
    }

private:
    static py::module_ sys() { return py::module_::import("sys"); }
    void show() {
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
    py::object bar_;
    long long done_ = 0;
};

// The numbers of figures and of performance sheets of a record, both -1 when
// a list has no length.
struct FigureCounts {
    Py_ssize_t figures = -1, sheets = -1;
};
FigureCounts figure_counts(py::handle ret_cols, py::handle num_iterations, py::handle signal_idxs,
                           py::handle evaluated_symbols) {
    Py_ssize_t n[4];
    py::handle lists[4] = {ret_cols, num_iterations, signal_idxs, evaluated_symbols};
    for (int i = 0; i < 4; ++i) {
        n[i] = PyObject_Length(lists[i].ptr());
        if (n[i] < 0) {
            PyErr_Clear();
            return {};
        }
    }
    return {n[0] * (1 + n[1] * (1 + n[2] * (1 + n[3]))), n[0] * n[1] * n[2] * (1 + n[3])};
}

// Calls draw(*args) with standard output captured and warnings recorded:
// (what it printed, its warnings as (message, category, file, line), its
// error or None, and with `trace` the error's traceback as text or None). An
// interruption or a failure outside Python goes on at once.
py::tuple draw_captured(py::handle draw, py::handle args, bool trace_text) {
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

// The figures of one record, drawn in the order of the record. With more than
// one worker, each figure is a task of the process's figure workers
// (FigurePool) that is handed its own tables only; at most two tasks per
// worker wait or run at a time, and each one's printed lines and warnings come
// out here as the figures complete in order, so the console shows exactly
// what drawing them one by one shows. The learning-curve and importance
// figures (a fraction of a sheet's work each) are drawn by this process
// instead, while it waits for the workers' sheets (and while the workers
// start), their output kept until their turn: the workers start on sheets at
// once, and no sheet waits behind a small figure. A figure that fails ends the run with
// its own error, noted with its file: the tasks not started are cancelled, the
// running ones finish (no file is left half written) and the workers end
// before the error goes on. An interruption ends the workers at once.
class FigureRun {
public:
    // Workers draw the sheets, one each at a time: as many as there are
    // sheets, within the limit; none when there are none.
    FigureRun(py::handle self, FigureCounts counts)
        : self_(py::reinterpret_borrow<py::object>(self)), progress_(counts.figures) {
        if (counts.sheets != 0 && figures_travel(self)) workers_ = figure_workers(counts.sheets);
    }
    FigureRun(const FigureRun&) = delete;
    FigureRun& operator=(const FigureRun&) = delete;
    ~FigureRun() {
        try {
            if (pool_) stop(true);  // neither finished nor settled
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("stopping the figure workers");
        } catch (...) {
        }
    }

    // Draws one figure (the method of that name with these arguments) or
    // hands it to the pool.
    void draw(const char* method, py::tuple args, py::str path) {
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
            // a kept pool that broke while it waited (a worker killed from outside): a new one
            if (!first || !e.matches(PyExc_RuntimeError)) throw;
            FigurePool::end(true);
            pool_ = FigurePool::get(workers_);
            future = submit();
        }
        pending_.push_back({future, path, method, args, py::object()});
        while (pending_.size() > static_cast<std::size_t>(2 * workers_)) complete_first();
    }

    // Completes every figure handed over, in order; the workers are kept for
    // the next run.
    void finish() {
        while (!pending_.empty()) complete_first();
        pool_ = py::object();
    }

    // The run stopped on an error (a figure's, already settled, or a key
    // missing from the record while the tables were built): the figures
    // handed over before it complete first, as they would have one by one,
    // and a failure among them is the error that goes on instead. An
    // interruption or a failure outside Python ends the workers at once.
    void settle(bool ordinary) {
        // whatever goes on, the traceback starts on a line of its own
        struct ClearBar {
            FigureProgress& bar;
            ~ClearBar() {
                try {
                    bar.clear();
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

private:
    // A figure handed to a worker (its future), or kept for this process
    // (no future; its result once drawn).
    struct Pending {
        py::object future;
        py::str path;
        const char* method;
        py::tuple args;
        py::object result;
    };

    void draw_kept(Pending& p) { p.result = draw_captured(self_.attr(p.method), p.args, false); }

    void draw_here(const char* method, py::tuple args, py::str path) {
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

    void start() {
        py::dict root = py::reinterpret_borrow<py::dict>(pv::g_root_dict);
        task_ = root["_model_draw_figure"];
        rc_params_ = changed_rc_params();
        pool_ = FigurePool::get(workers_);
    }

    // Waits for the first figure handed over and prints what it printed.
    void complete_first() {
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
            if (first.future) result = first.future.attr("result")();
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

    // Ends the run's workers: tasks not started are cancelled, running ones
    // finish unless `now`, and the workers are gone when this returns.
    void stop(bool now) {
        for (Pending& p : pending_)
            if (p.future) p.future.attr("cancel")();
        pending_.clear();
        pool_ = py::object();
        FigurePool::end(now);
    }

    py::object self_;
    FigureProgress progress_;
    Py_ssize_t workers_ = 1;
    py::object pool_, task_, rc_params_;
    py::dict registry_;  // warnings already shown in this run
    std::deque<Pending> pending_;
};

// ModelEvaluator.save_plots(self, model_evaluations): every figure of the
// record, label column by label column.
py::object save_plots(const pv::Call& c) {
    const auto [self, record] = c.bind<2>();
    py::object output_dir = self.attr("output_dir"), model_name = self.attr("model_name");
    py::object basic = getitem(record, "basic");
    py::object ret_cols = getitem(basic, "ret_cols");
    py::object num_iterations = getitem(basic, "num_iterations");
    py::object signal_idxs = getitem(basic, "signal_idxs");
    py::object evaluated_symbols = getitem(basic, "evaluated_symbols");
    // where the tables of the next figure were being built, for the note of an error raised here (an
    // error of a figure itself names its file instead)
    std::string subject;
    FigureRun run(self, figure_counts(ret_cols, num_iterations, signal_idxs, evaluated_symbols));
    try {
        for (py::handle ret_col : ret_cols) {
            subject = "label column " + py::str(ret_col).cast<std::string>();
            py::object details = getitem(getitem(record, "details"), ret_col);
            py::object metrics = getitem(details, "metric_over_iterations");
            py::object train_df = frame_of(getitem(metrics, "train"));
            py::object test_df = frame_of(getitem(metrics, "test"));
            run.draw("plot_metric_over_iterations",
                     py::make_tuple(train_df, test_df, output_dir, model_name, ret_col, num_iterations),
                     metric_figure_path(output_dir, model_name, ret_col));
            py::object insample = getitem(details, "insample"), outsample = getitem(details, "outsample");
            for (py::handle k : num_iterations) {
                py::str ik = cat("ni", k);
                py::object importance_df = pd().attr("DataFrame")(getitem(getitem(details, "importance"), ik))
                                               .attr("T")
                                               .attr("sort_values")("gain", py::arg("ascending") = false);
                run.draw("plot_feature_importance", py::make_tuple(importance_df, output_dir, model_name, ret_col, k),
                         importance_figure_path(output_dir, model_name, ret_col, k));
                for (py::handle i : signal_idxs) {
                    py::str sk = cat("s", i);
                    // joined once, cut per symbol
                    py::object insample_df = sample_frame(insample, ik, sk);
                    py::object outsample_df = sample_frame(outsample, ik, sk);
                    auto stats_of = [&](py::handle part, py::handle key) {
                        return stats_frame(getitem(getitem(part, "y_true_stats"), key),
                                           getitem(getitem(getitem(getitem(part, "y_pred_stats"), ik), sk), key));
                    };
                    py::str overall("overall");
                    const std::string at_signal = "label column " + py::str(ret_col).cast<std::string>() +
                                                  ", iteration count " + py::str(k).cast<std::string>() +
                                                  ", signal " + py::str(i).cast<std::string>() + ", symbol ";
                    subject = at_signal + "overall";
                    run.draw("plot_model_performance",
                             py::make_tuple(insample_df, outsample_df, stats_of(insample, overall),
                                            stats_of(outsample, overall), output_dir, model_name, ret_col, k, i,
                                            overall),
                             performance_figure_path(output_dir, model_name, ret_col, k, i, overall));
                    for (py::handle symbol : evaluated_symbols) {
                        subject = at_signal + py::str(symbol).cast<std::string>();
                        py::object insample_df_symbol = symbol_rows(insample_df, symbol);
                        py::object outsample_df_symbol = symbol_rows(outsample_df, symbol);
                        run.draw("plot_model_performance",
                                 py::make_tuple(insample_df_symbol, outsample_df_symbol, stats_of(insample, symbol),
                                                stats_of(outsample, symbol), output_dir, model_name, ret_col, k, i,
                                                symbol),
                                 performance_figure_path(output_dir, model_name, ret_col, k, i, symbol));
                    }
                }
            }
        }
        run.finish();
    } catch (py::error_already_set& e) {
        run.settle(e.matches(PyExc_Exception));
        if (!names_a_file(e.value())) pv::model_glue::add_note(e, "raised while drawing the figures of " + subject);
        throw;
    } catch (...) {
        run.settle(false);
        throw;
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.save_plots(self, model_evaluations)", save_plots);

// _model_draw_figure(output_dir, model_name, method, args, rc_params): one
// figure in a worker process, with the settings of the process that handed it
// over. Returns what the figure printed, the warnings it gave (message,
// category, file, line), and its error with the error's traceback (or None
// twice), so that the handing process shows them in the order of the record.
py::object draw_figure_task(const pv::Call& c) {
    const auto [output_dir, model_name, method, args, rc_params] = c.bind<5>();
    if (truth(rc_params)) py::module_::import("matplotlib").attr("rcParams").attr("update")(rc_params);
    py::object evaluator = pv::call(pv::sub("model").attr("ModelEvaluator"), output_dir, model_name);
    return draw_captured(getattr(evaluator, method), args, true);
}
PV_PRIVATE("_model_draw_figure(output_dir, model_name, method, args, rc_params)", draw_figure_task);

// Starts the figure workers of a record's figures, when workers will draw
// them, so that they start while the meta files and model texts are written.
// A record that cannot be read here starts nothing (its steps report it).
void start_figure_workers(py::handle self, py::handle record) {
    try {
        if (!pv::is_own(self.attr("save_plots"), "ModelEvaluator.save_plots") || !figures_travel(self)) return;
        py::object basic = getitem(record, "basic");
        const FigureCounts counts =
            figure_counts(getitem(basic, "ret_cols"), getitem(basic, "num_iterations"), getitem(basic, "signal_idxs"),
                          getitem(basic, "evaluated_symbols"));
        const Py_ssize_t workers = counts.sheets == 0 ? 1 : figure_workers(counts.sheets);
        if (workers > 1) FigurePool::get(workers);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The record of the run (model/run_record.hpp) is marked "being written" before
// the first step and completed after the last; the directory stays locked
// against a second writer in between.
py::object evaluator_summarize(const pv::Call& c) {
    const auto [self, model_evaluations] = c.bind<2>();
    SummaryRecord record(model_root(self), model_evaluations);
    start_figure_workers(self, model_evaluations);
    try {
        call_steps(self, {"make_results_dirs", "save_meta", "save_raw_model", "save_models", "save_plots"},
                   model_evaluations);
        record.complete(model_evaluations);
    } catch (py::error_already_set& e) {
        FigurePool::end(!e.matches(PyExc_Exception));
        throw;
    } catch (...) {
        FigurePool::end(true);
        throw;
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.summarize_and_save_results(self, model_evaluations)", evaluator_summarize);

py::object summarize_and_save_results(const pv::Call& c) {
    const auto [output_dir, model_name, model_evaluations] = c.bind<3>();
    py::object evaluator = pv::call(pv::sub("model").attr("ModelEvaluator"), output_dir, model_name);
    pv::call(evaluator.attr("summarize_and_save_results"), model_evaluations);
    return py::none();
}
PV_FUNCTION("summarize_and_save_results(output_dir, model_name, model_evaluations)", summarize_and_save_results);

}  // namespace
