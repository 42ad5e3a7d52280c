// The model evaluator: turns a model evaluation record into the results tree of
// a model directory (folders, JSON meta files, LightGBM model texts, figures).
// Every step is a method looked up on the instance, so a caller can override
// any of them; every file goes through the shared writer. The steps live in
// files of their own: evaluation_meta.cpp, evaluation_boosters.cpp and
// figures.cpp.
#include "model/driver/checks.hpp"
#include "model/evaluation/evaluator.hpp"
#include "model/evaluation/figure_pool.hpp"
#include "model/evaluation/figure_run.hpp"
#include "model/store/record_fields.hpp"

namespace {

using namespace pv::model;

py::object evaluator_init(const pv::Args<3>& c) {
    const auto [self, output_dir, model_name] = c.bind();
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

// The symbol folders of every label column, each with "boosters" and "plots".
py::object make_results_dirs(const pv::Args<2>& c) {
    const auto [self, model_evaluations] = c.bind();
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

// The record of the run (model/store/run_record.hpp) is marked "being written" before
// the first step and completed after the last; the directory stays locked
// against a second writer in between.
py::object evaluator_summarize(const pv::Args<2>& c) {
    const auto [self, model_evaluations] = c.bind();
    pv::model_glue::check_model_name(self.attr("model_name"), "summarize_and_save_results");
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

py::object summarize_and_save_results(const pv::Args<3>& c) {
    const auto [output_dir, model_name, model_evaluations] = c.bind();
    py::object evaluator = pv::call(pv::sub("model").attr("ModelEvaluator"), output_dir, model_name);
    pv::call(evaluator.attr("summarize_and_save_results"), model_evaluations);
    return py::none();
}
PV_FUNCTION("summarize_and_save_results(output_dir, model_name, model_evaluations)", summarize_and_save_results);

}  // namespace
