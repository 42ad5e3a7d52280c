// The figures of a record: the tables each figure is handed, built in the
// order of the record, and the run that draws them (figure_run.hpp); and the
// task a figure worker runs to draw one.
#include "model/driver/checks.hpp"
#include "model/evaluation/evaluator.hpp"
#include "model/evaluation/figure_run.hpp"
#include "py/keys.hpp"

#include <algorithm>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include <sys/prctl.h>

namespace {

using namespace pv::model;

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

// What every figure of a record shares, and where the tables of the next
// figure are being built, for the note of an error raised there (an error of
// a figure itself names its file instead).
struct RecordFigures {
    FigureRun& run;
    py::object output_dir, model_name, num_iterations, signal_idxs, evaluated_symbols;
    std::string subject;
};

// The performance sheets of one signal: overall, then each evaluated symbol.
void draw_signal_sheets(RecordFigures& f, py::handle ret_col, py::handle k, py::handle ik, py::handle i,
                        py::handle insample, py::handle outsample) {
    py::str sk = pv::keys::signal(i);
    // joined once, cut per symbol
    py::object insample_df = sample_frame(insample, ik, sk);
    py::object outsample_df = sample_frame(outsample, ik, sk);
    auto stats_of = [&](py::handle part, py::handle key) {
        return stats_frame(getitem(getitem(part, "y_true_stats"), key),
                           getitem(getitem(getitem(getitem(part, "y_pred_stats"), ik), sk), key));
    };
    py::str overall("overall");
    const std::string at_signal = "label column " + pv::ops::str_text(ret_col) +
                                  ", iteration count " + pv::ops::str_text(k) +
                                  ", signal " + pv::ops::str_text(i) + ", symbol ";
    f.subject = at_signal + "overall";
    f.run.draw("plot_model_performance",
               py::make_tuple(insample_df, outsample_df, stats_of(insample, overall), stats_of(outsample, overall),
                              f.output_dir, f.model_name, ret_col, k, i, overall),
               performance_figure_path(f.output_dir, f.model_name, ret_col, k, i, overall));
    for (py::handle symbol : f.evaluated_symbols) {
        f.subject = at_signal + pv::ops::str_text(symbol);
        py::object insample_df_symbol = symbol_rows(insample_df, symbol);
        py::object outsample_df_symbol = symbol_rows(outsample_df, symbol);
        f.run.draw("plot_model_performance",
                   py::make_tuple(insample_df_symbol, outsample_df_symbol, stats_of(insample, symbol),
                                  stats_of(outsample, symbol), f.output_dir, f.model_name, ret_col, k, i, symbol),
                   performance_figure_path(f.output_dir, f.model_name, ret_col, k, i, symbol));
    }
}

// The importance figure of one iteration count, then the sheets of every signal.
void draw_iteration_figures(RecordFigures& f, py::handle ret_col, py::handle details, py::handle k,
                            py::handle insample, py::handle outsample) {
    // (the subject of the sheets before it is another iteration count's)
    f.subject = "label column " + pv::ops::str_text(ret_col) + ", iteration count " + pv::ops::str_text(k);
    py::str ik = pv::keys::iteration(k);
    py::object importance_df = pd().attr("DataFrame")(getitem(getitem(details, "importance"), ik))
                                   .attr("T")
                                   .attr("sort_values")("gain", py::arg("ascending") = false);
    f.run.draw("plot_feature_importance", py::make_tuple(importance_df, f.output_dir, f.model_name, ret_col, k),
               importance_figure_path(f.output_dir, f.model_name, ret_col, k));
    for (py::handle i : f.signal_idxs) draw_signal_sheets(f, ret_col, k, ik, i, insample, outsample);
}

// The learning curves of one label column, then the figures of every iteration count.
void draw_label_column_figures(RecordFigures& f, py::handle record, py::handle ret_col) {
    f.subject = "label column " + pv::ops::str_text(ret_col);
    py::object details = getitem(getitem(record, "details"), ret_col);
    py::object metrics = getitem(details, "metric_over_iterations");
    py::object train_df = frame_of(getitem(metrics, "train"));
    py::object test_df = frame_of(getitem(metrics, "test"));
    f.run.draw("plot_metric_over_iterations",
               py::make_tuple(train_df, test_df, f.output_dir, f.model_name, ret_col, f.num_iterations),
               metric_figure_path(f.output_dir, f.model_name, ret_col));
    py::object insample = getitem(details, "insample"), outsample = getitem(details, "outsample");
    for (py::handle k : f.num_iterations) draw_iteration_figures(f, ret_col, details, k, insample, outsample);
}

// Every figure of the record, label column by label column.
py::object save_plots(const pv::Args<2>& c) {
    const auto [self, model_evaluations] = c.bind();
    py::object output_dir = self.attr("output_dir"), model_name = self.attr("model_name");
    py::object basic = getitem(model_evaluations, "basic");
    py::object ret_cols = getitem(basic, "ret_cols");
    py::object num_iterations = getitem(basic, "num_iterations");
    py::object signal_idxs = getitem(basic, "signal_idxs");
    py::object evaluated_symbols = getitem(basic, "evaluated_symbols");
    KeptSheets keeping;  // the sheets drawn here go into the figure of the sheet before
    FigureRun run(self, figure_counts(ret_cols, num_iterations, signal_idxs, evaluated_symbols));
    RecordFigures figures{run, output_dir, model_name, num_iterations, signal_idxs, evaluated_symbols, {}};
    try {
        try {
            for (py::handle ret_col : ret_cols) draw_label_column_figures(figures, model_evaluations, ret_col);
            run.finish();
        } catch (py::error_already_set&) {
            throw;
        } catch (py::builtin_exception& e) {
            e.set_error();
            throw py::error_already_set();
        } catch (std::bad_alloc&) {
            PyErr_NoMemory();
            throw py::error_already_set();
        } catch (std::exception& e) {
            // a failure of the run's own native code: an error like any other, noted with where the run was
            PyErr_SetString(PyExc_RuntimeError, e.what());
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        run.settle(e.matches(PyExc_Exception));
        if (!names_a_file(e.value()))
            pv::model_glue::add_note(e, "raised while drawing the figures of " + figures.subject);
        throw;
    } catch (...) {
        run.settle(false);
        throw;
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.save_plots(self, model_evaluations)", save_plots);

// A figure worker's name while it draws sheet `seq` of its run, or its own
// again (seq 0).
void name_worker(long long seq) {
    static char own[17] = {0};
    if (!own[0]) prctl(PR_GET_NAME, own, 0, 0, 0);
    const std::string name = seq ? kSheetName + std::to_string(seq) : std::string(own);
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

// The kernel, short of memory, ends the process it scores highest: a figure
// worker, whose figure is drawn again, before the process that holds the
// caller's data, and a worker drawing alone after the others.
void score_for_the_kernel(bool alone) {
    std::ofstream adj("/proc/self/oom_score_adj");
    adj << (alone ? 500 : 1000);
}

// An idle figure worker holds no room that a drawing one needs: where the
// room, less what the sheets being drawn beside it will still take, holds no
// other sheet, its kept figure goes (some 400 MB), the garbage collector runs
// and the memory freed goes back to the system (the allocator keeps it
// otherwise, counted against the group). It keeps its interpreter.
void give_back_when_short() {
    const pv::cgroups::MemoryRoom room = room_now();
    if (room.bytes == UINT64_MAX) return;
    double growing = 0;
    for (const FigureWorker& w : figure_workers_beside(false)) growing += std::max(0.0, kWorkerBytes - w.resident);
    if (static_cast<double>(room.bytes) - growing >= kWorkerBytes) return;
    KeptSheets::let_go();
    py::module_::import("gc").attr("collect")();
    give_back_freed_memory();
}

// One figure in a worker process, with the settings of the process that
// handed it over. Returns what the figure printed, the warnings it gave
// (message, category, file, line), and its error with the error's traceback
// (or None twice), so that the handing process shows them in the order of the
// record. While it draws, the worker is named by the sheet's number (`seq`).
// A worker keeps its last sheet's figure to draw the next one into (one
// sheet's canvas, some 400 MB) only while the room holds another sheet beside
// it: where it does not, the figure goes, and the room with it
// (give_back_when_short).
py::object draw_figure_task(const pv::Args<7>& c) {
    const auto [output_dir, model_name, method, args, rc_params, seq, alone] = c.bind();
    if (truth(rc_params)) py::module_::import("matplotlib").attr("rcParams").attr("update")(rc_params);
    KeptSheets::keep_for_good();  // a worker draws each sheet into the figure of its last one
    score_for_the_kernel(truth(alone));
    name_worker(seq.cast<long long>());
    struct Unname {
        ~Unname() { name_worker(0); }
    } unname;
    py::object evaluator = pv::call(pv::sub("model").attr("ModelEvaluator"), output_dir, model_name);
    py::object result = draw_captured(getattr(evaluator, method), args, true);
    give_back_when_short();
    return result;
}
PV_PRIVATE("_model_draw_figure(output_dir, model_name, method, args, rc_params, seq, alone)", draw_figure_task);

}  // namespace
