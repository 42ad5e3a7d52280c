// The run of a record's figures: drawn one by one in this process, or handed
// to the figure workers (figure_pool.hpp) with their output shown here in the
// order of the record; and what a figure worker runs to draw one.
#pragma once

#include "model/evaluation/figure_pool.hpp"
#include "model/store_text.hpp"

#include <deque>
#include <string>

namespace pv::model {

// The numbers of figures and of performance sheets of a record, both -1 when
// a list has no length.
struct FigureCounts {
    Py_ssize_t figures = -1, sheets = -1;
};
FigureCounts figure_counts(py::handle ret_cols, py::handle num_iterations, py::handle signal_idxs,
                           py::handle evaluated_symbols);

// Calls draw(*args) with standard output captured and warnings recorded:
// (what it printed, its warnings as (message, category, file, line), its
// error or None, and with `trace` the error's traceback as text or None). An
// interruption or a failure outside Python goes on at once.
py::tuple draw_captured(py::handle draw, py::handle args, bool trace_text);

// Whether a figure's error already carries the note naming its file.
bool names_a_file(py::handle exc);

// The progress bar over the figures of a directory: the dataset run's bar,
// pointed at standard error and shown only when that is a terminal (a log
// gets the lines alone). The bar's line is cleared before anything else is
// printed, so that lines and bar never run into each other.
class FigureProgress {
public:
    explicit FigureProgress(Py_ssize_t total);
    // Before anything is printed.
    void clear();
    void advance();

private:
    static py::module_ sys() { return py::module_::import("sys"); }
    void show();
    py::object bar_;
    long long done_ = 0;
};

// The figures of one record, drawn in the order of the record. With more than
// one worker, each figure is a task of the figure workers of the summary
// running on this thread, or of the run's own when there is none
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
    FigureRun(py::handle self, FigureCounts counts);
    FigureRun(const FigureRun&) = delete;
    FigureRun& operator=(const FigureRun&) = delete;
    ~FigureRun();

    // Draws one figure (the method of that name with these arguments) or
    // hands it to the pool.
    void draw(const char* method, py::tuple args, py::str path);

    // Completes every figure handed over, in order, and ends the workers: each
    // holds up to a sheet's memory (1.5 GB and more) while it idles, and a later
    // run gains nothing from them that is worth that.
    void finish();

    // The run stopped on an error (a figure's, already settled, or a key
    // missing from the record while the tables were built): the figures
    // handed over before it complete first, as they would have one by one,
    // and a failure among them is the error that goes on instead. An
    // interruption or a failure outside Python ends the workers at once.
    void settle(bool ordinary);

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

    void draw_kept(Pending& p);
    void draw_here(const char* method, py::tuple args, py::str path);
    void start();
    // Waits for the first figure handed over and prints what it printed.
    void complete_first();
    // Ends the run's workers: tasks not started are cancelled, running ones
    // finish unless `now`, and the workers are gone when this returns.
    void stop(bool now);

    py::object self_;
    FigureProgress progress_;
    FigurePool own_pool_{false};
    FigurePool& figure_pool_;
    Py_ssize_t workers_ = 1;
    py::object pool_, task_, rc_params_;
    py::dict registry_;  // warnings already shown in this run
    std::deque<Pending> pending_;
};

}  // namespace pv::model
