// The run of a record's figures: drawn one by one in this process, or handed
// to the figure workers (figure_pool.hpp) with their output shown here in the
// order of the record; and what a figure worker runs to draw one.
#pragma once

#include "model/evaluation/figure_pool.hpp"
#include "model/native/figure_workers.hpp"
#include "model/store_text.hpp"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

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

// The figures of one record, drawn in the order of the record. With
// workers, each performance sheet is a task of the figure workers of the
// summary running on this thread, or of the run's own when there is none
// (FigurePool) that is handed its own tables only; each one's printed lines
// and warnings come out here as the figures complete in order, so the console
// shows exactly what drawing them one by one shows. The learning-curve and
// importance figures (a fraction of a sheet's work each) are drawn by this
// process instead, while it waits for the workers' sheets (and while the
// workers start), their output kept until their turn: the workers start on
// sheets at once, and no sheet waits behind a small figure.
//
// A sheet is handed over only when the room the process has holds it at that
// moment: the room now, less what the sheets being drawn beside it will still
// take (kWorkerBytes each, less what its worker already holds), those of every
// figure worker in the process's control group (another summary's, in this
// process or another) and this process's sheets handed over and not yet
// started; at most two per worker waiting or running. So two summaries, or a
// summary and a dataset run, share the room of one group or machine as their
// sheets start; when none of the run's sheets is being drawn, the next one is
// handed over whatever the room says, so nothing waits for ever. A pool
// started small beside another summary's workers grows as they end. A worker
// that is lost (killed by the kernel short of memory, or by anyone) costs its
// figure's time: the pool, which loky's executor leaves broken, is replaced
// by one with as many workers less as it lost (down to one), the sheets it
// had not completed are handed to it again, and a warning names each lost
// worker's figure, the signal that ended it and how many workers the pool
// lost; the files are those of a run where nothing was lost. Only when a
// figure lost once is lost again with a worker drawing alone does the run
// fail, naming the figure, the room it had and the signal.
//
// Nothing of the run's own state (its pending figures) is read by another
// thread, and no entry of it is held across a call into Python: such a call
// may switch threads, and loky's manager thread runs the futures' callbacks
// meanwhile. Entries are looked up again by their sheet number afterwards.
//
// A figure that fails ends the run with its own error, noted with its file:
// the tasks not started are cancelled, the running ones finish (no file is
// left half written) and the workers end before the error goes on. An
// interruption ends the workers at once.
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
    // holds part of a sheet's memory while it idles (see kWorkerBytes), and a
    // later run gains nothing from them that is worth that.
    void finish();

    // The run stopped on an error (a figure's, already settled, or a key
    // missing from the record while the tables were built): the figures
    // handed over before it complete first, as they would have one by one,
    // and a failure among them is the error that goes on instead. An
    // interruption or a failure outside Python ends the workers at once.
    void settle(bool ordinary);

private:
    // A figure handed to a worker (a sheet: its future once handed over), or
    // kept for this process (no future; its result once drawn).
    struct Pending {
        py::object future;
        py::str path;
        const char* method;
        py::tuple args;
        py::object result;
        bool sheet = false, handed = false, lost_before = false;
        long long seq = 0;              // the sheet's number in this process, which its worker takes as its name
        pv::cgroups::MemoryRoom room;   // the room when it was handed over
    };

    // The pending figure of that number, or nullptr: looked up again after
    // every call into Python, never held across one.
    Pending* find(long long seq);
    void draw_kept(long long seq);
    void draw_here(const char* method, py::tuple args, py::str path);
    void start();
    // Hands over the sheets whose turn it is while the room holds them.
    void hand_over();
    // A pool started small beside other summaries' workers grows as they end
    // (one that lost workers does not).
    void grow();
    // Hands sheet `seq` to the pool: its future.
    py::object submit(long long seq);
    // The sheets handed over whose futures are not done, which the process's
    // other runs count as still to grow (published with them).
    std::vector<long long> in_flight();
    // Learns which worker draws which of this run's sheets (from their names).
    void learn_workers(const std::vector<FigureWorker>& drawing);
    // A pool broken by a lost worker: a smaller one in its place and the sheets
    // it had not completed handed over again.
    void recover();
    // Waits for the first figure handed over and prints what it printed.
    void complete_first();
    // Ends the run's workers: tasks not started are cancelled, running ones
    // finish unless `now`, and the workers are gone when this returns.
    void stop(bool now);

    py::object self_;
    FigureProgress progress_;
    FigurePool own_pool_{false};
    FigurePool& figure_pool_;
    Py_ssize_t workers_ = 0;  // 0: drawn here
    bool lost_workers_ = false;  // a pool that lost workers never grows again
    py::object pool_, task_, rc_params_;
    py::dict registry_;  // warnings already shown in this run
    std::deque<Pending> pending_;
    std::chrono::steady_clock::time_point last_growth_look_{};
    // Filled by the futures' callbacks, which run on loky's manager thread as
    // the pool breaks (before it kills the remaining workers): the workers
    // found ended (pid: exit code), the sheets the workers still running drew
    // then, and each sheet whose callback has run; and, learnt here and there,
    // the worker drawing each sheet. New dictionaries for each pool, so that a
    // late callback of a replaced pool writes into none the run still reads.
    py::dict dead_, live_, called_, drawn_by_;
};

}  // namespace pv::model
