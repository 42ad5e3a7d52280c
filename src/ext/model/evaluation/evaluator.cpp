// The model evaluator: turns a model evaluation record into the results tree of
// a model directory (folders, JSON meta files, LightGBM model texts, figures).
// Every step is a method looked up on the instance, so a caller can override
// any of them; every file goes through the shared writer. Here the class, the
// folders, the meta files and the model texts, and the summary that runs the
// steps; the figures have their own file (figures.cpp).
#include "model/driver/checks.hpp"
#include "model/evaluation/evaluator.hpp"
#include "model/evaluation/figure_pool.hpp"
#include "model/evaluation/figure_run.hpp"
#include "model/store/record_fields.hpp"
#include "parallel/run/full_folders.hpp"
#include "py/keys.hpp"

#include <array>
#include <optional>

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

// The meta files: six JSON files under results/meta, each a dictionary from
// label column to that column's entry of the record.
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

// A scaler file is left out when no label column has statistics for that scaler.
py::object save_meta(const pv::Args<2>& c) {
    const auto [self, model_evaluations] = c.bind();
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
                              [&] { return "raised while writing " + pv::ops::str_text(path); });
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.save_meta(self, model_evaluations)", save_meta);

// The model texts: per label column the raw model and the models with the
// initial scores folded in, each with every iteration and cut to every
// iteration count of the record.
// One booster as <folder>/<stem>.txt with every iteration and as
// <folder>/<stem>_ni<k>.txt cut to each iteration count k, announced as
// "<head><tail>" and "<head> ni<k><tail>".
void save_booster(py::handle booster, py::handle folder, const char* stem, py::handle head, const char* tail,
                  py::handle num_iterations) {
    py::object save_data = pv::sub("tools").attr("save_data");
    auto write = [&](py::handle content, py::str path, py::handle k) {
        pv::model_glue::noted([&] { save_data(booster, content, "lightgbm", path, k); },
                              [&] { return "raised while writing " + pv::ops::str_text(path); });
    };
    write(cat(head, tail), cat(folder, "/", stem, ".txt"), py::int_(-1));
    for (py::handle k : num_iterations) {
        py::str ik = pv::keys::iteration(k);
        write(cat(head, " ", ik, tail), cat(folder, "/", stem, "_", ik, ".txt"), k);
    }
}

py::object save_raw_model(const pv::Args<2>& c) {
    const auto [self, model_evaluations] = c.bind();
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

// One model per key of the label column's "model" entry, under that key's folder.
py::object save_models(const pv::Args<2>& c) {
    const auto [self, model_evaluations] = c.bind();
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

// The summary as a note on a full folder tells it, when its pool fails to
// start before anything of it is written.
const pv::parallel::NoRoomRun kSummaryBeforeFiles{"the summary", "nothing of the summary was written", ""};

// Starts the figure workers of a record's figures, when workers will draw
// them, so that they start while the meta files and model texts are written.
// A record that cannot be read here starts nothing (its steps report it); a
// full /dev/shm ends the summary at once, naming it.
void start_figure_workers(py::handle self, py::handle record, FigurePool& pool) {
    try {
        if (!pv::is_own(self.attr("save_plots"), "ModelEvaluator.save_plots") || !figures_travel(self)) return;
        py::object basic = getitem(record, "basic");
        const FigureCounts counts =
            figure_counts(getitem(basic, "ret_cols"), getitem(basic, "num_iterations"), getitem(basic, "signal_idxs"),
                          getitem(basic, "evaluated_symbols"));
        start_summary_pool(counts.sheets, pool);
    } catch (py::error_already_set& e) {
        // a full /dev/shm fails the figures' pool as surely later: said now, before anything is written
        const std::string note = pv::parallel::no_room_note(e, kSummaryBeforeFiles, py::none());
        if (!note.empty()) {
            pv::model_glue::add_note(e, note);
            throw;
        }
        pv::errors::only_ordinary(e);
    }
}

// The summary's arguments, before anything is written: the folders are joined
// as text, so a record given as output_dir (the arguments in another order)
// would name a folder by the record's text, and the record's place would hold
// a text that fails on its first lookup in the interpreter's bare words.
void check_folder_given(py::handle output_dir, py::handle model_evaluations) {
    if (PyUnicode_Check(output_dir.ptr()) ||
        (pv::ops::is_path_like(output_dir) && PyUnicode_Check(pv::ops::fspath_text(output_dir).ptr())))
        return;
    const std::string order =
        pv::schema::is_mapping(output_dir) && !pv::schema::is_mapping(model_evaluations)
            ? " (a record? the arguments are (output_dir, model_name, model_evaluations): the record goes last)"
            : "";
    PyErr_Format(PyExc_TypeError,
                 "summarize_and_save_results: output_dir must be a path (a text or an os.PathLike such as "
                 "pathlib.Path), got %s%s",
                 pv::schema::shown(output_dir).c_str(), order.c_str());
    throw py::error_already_set();
}

// A record that cannot hold the record's entries at all (None, a number, a
// text) is refused naming the argument, as a record missing its entries is,
// rather than failing on the first lookup with the interpreter's bare words.
void check_record_given(py::handle model_evaluations) {
    if (pv::schema::is_mapping(model_evaluations)) return;
    PyErr_Format(PyExc_TypeError,
                 "summarize_and_save_results: model_evaluations is %R, not a model evaluation record: the record "
                 "given to summarize_and_save_results is the dictionary run_model returns",
                 model_evaluations.ptr());
    throw py::error_already_set();
}

// Each evaluated symbol names folders of the directory and an entry of its
// record: one without a UTF-8 form is refused before anything is written (a
// record that has no such list is named by the step that reads it).
void check_record_symbols(py::handle model_evaluations) {
    py::object symbols;
    try {
        symbols = getitem(getitem(model_evaluations, "basic"), "evaluated_symbols");
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return;
    }
    if (!PyList_Check(symbols.ptr()) && !PyTuple_Check(symbols.ptr())) return;
    for (py::handle s : symbols)
        pv::model_glue::check_symbol_encodable(
            s, "summarize_and_save_results: model_evaluations[\"basic\"][\"evaluated_symbols\"]: the symbol");
}

// The record of the run (model/store/run_record.hpp) is marked "being written" before
// the first step and completed after the last; the directory stays locked
// against a second writer in between.
py::object evaluator_summarize(const pv::Args<2>& c) {
    const auto [self, model_evaluations] = c.bind();
    check_folder_given(self.attr("output_dir"), model_evaluations);
    pv::model_glue::check_model_name(self.attr("output_dir"), self.attr("model_name"), "summarize_and_save_results");
    check_record_given(model_evaluations);
    check_record_symbols(model_evaluations);
    FigurePool pool(true);  // this summary's figure workers, which its figures take
    // taken after the workers start, so that a pool that cannot start leaves the directory as it was; held
    // until the workers have ended, so that no other writer starts while one still writes a sheet
    std::optional<SummaryRecord> record;
    try {
        start_figure_workers(self, model_evaluations, pool);
        record.emplace(model_root(self), model_evaluations);
        call_steps(self, {"make_results_dirs", "save_meta", "save_raw_model", "save_models", "save_plots"},
                   model_evaluations);
        record->complete(model_evaluations);
        // the figures have ended the workers; a pool started for figures that a
        // replaced step did not draw ends here
        pool.end(false);
    } catch (py::error_already_set& e) {
        pool.end(!e.matches(PyExc_Exception));
        throw;
    } catch (...) {
        pool.end(true);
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
