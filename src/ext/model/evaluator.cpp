// The model evaluator: turns a model evaluation record into the results tree of
// a model directory (folders, JSON meta files, LightGBM model texts, figures).
// Every step is a method looked up on the instance, so a caller can override
// any of them; every file goes through the shared writer.
#include "model/checks.hpp"
#include "model/store_text.hpp"

#include <array>

namespace {

using namespace pv::model;

py::str model_root(py::handle self) { return cat(self.attr("output_dir"), "/", self.attr("model_name")); }

// ModelEvaluator.__init__(self, output_dir, model_name)
py::object evaluator_init(const pv::Call& c) {
    c[0].attr("output_dir") = c[1];
    c[0].attr("model_name") = c[2];
    return py::none();
}
PV_BODY("ModelEvaluator.__init__", evaluator_init);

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
    py::str root = model_root(c[0]);
    py::object basic = getitem(c[1], "basic");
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
PV_BODY("ModelEvaluator.make_results_dirs", make_results_dirs);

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
    py::str root = model_root(c[0]);
    py::object ret_cols = getitem(getitem(c[1], "basic"), "ret_cols");
    std::array<py::object, kMetaFiles.size()> tables;
    for (auto& t : tables) t = py::dict();
    for (py::handle ret_col : ret_cols) {
        py::object details = getitem(getitem(c[1], "details"), ret_col);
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
PV_BODY("ModelEvaluator.save_meta", save_meta);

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
    py::str root = model_root(c[0]);
    py::object basic = getitem(c[1], "basic");
    for (py::handle ret_col : getitem(basic, "ret_cols")) {
        py::object raw_model = getitem(getitem(getitem(c[1], "details"), ret_col), "raw_model");
        save_booster(raw_model, cat(root, "/results/", ret_col, "/overall/boosters"), "raw_model", ret_col,
                     " raw model", getitem(basic, "num_iterations"));
    }
    return py::none();
}
PV_BODY("ModelEvaluator.save_raw_model", save_raw_model);

// ModelEvaluator.save_models(self, model_evaluations): per label column and key
// of its "model" entry, the model with the initial scores folded in.
py::object save_models(const pv::Call& c) {
    py::str root = model_root(c[0]);
    py::object basic = getitem(c[1], "basic");
    for (py::handle ret_col : getitem(basic, "ret_cols")) {
        py::object models = getitem(getitem(getitem(c[1], "details"), ret_col), "model");
        for (py::handle key : py::list(models))
            save_booster(getitem(models, key), cat(root, "/results/", ret_col, "/", key, "/boosters"), "model",
                         cat(ret_col, " ", key), " model", getitem(basic, "num_iterations"));
    }
    return py::none();
}
PV_BODY("ModelEvaluator.save_models", save_models);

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

// ModelEvaluator.save_plots(self, model_evaluations): every figure of the
// record, label column by label column.
py::object save_plots(const pv::Call& c) {
    py::handle self = c[0], record = c[1];
    py::object output_dir = self.attr("output_dir"), model_name = self.attr("model_name");
    py::object basic = getitem(record, "basic");
    py::object ret_cols = getitem(basic, "ret_cols");
    py::object num_iterations = getitem(basic, "num_iterations");
    py::object signal_idxs = getitem(basic, "signal_idxs");
    py::object evaluated_symbols = getitem(basic, "evaluated_symbols");
    std::string subject;  // the figure being drawn, for the note of an error
    pv::model_glue::noted([&] {
    for (py::handle ret_col : ret_cols) {
        subject = "label column " + py::str(ret_col).cast<std::string>();
        py::object details = getitem(getitem(record, "details"), ret_col);
        py::object metrics = getitem(details, "metric_over_iterations");
        py::object train_df = frame_of(getitem(metrics, "train"));
        py::object test_df = frame_of(getitem(metrics, "test"));
        self.attr("plot_metric_over_iterations")(train_df, test_df, output_dir, model_name, ret_col, num_iterations);
        py::object insample = getitem(details, "insample"), outsample = getitem(details, "outsample");
        for (py::handle k : num_iterations) {
            py::str ik = cat("ni", k);
            py::object importance_df = pd().attr("DataFrame")(getitem(getitem(details, "importance"), ik))
                                           .attr("T")
                                           .attr("sort_values")("gain", py::arg("ascending") = false);
            self.attr("plot_feature_importance")(importance_df, output_dir, model_name, ret_col, k);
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
                                              ", iteration count " + py::str(k).cast<std::string>() + ", signal " +
                                              py::str(i).cast<std::string>() + ", symbol ";
                subject = at_signal + "overall";
                self.attr("plot_model_performance")(insample_df, outsample_df, stats_of(insample, overall),
                                                    stats_of(outsample, overall), output_dir, model_name, ret_col,
                                                    k, i, overall);
                for (py::handle symbol : evaluated_symbols) {
                    subject = at_signal + py::str(symbol).cast<std::string>();
                    py::object insample_df_symbol = symbol_rows(insample_df, symbol);
                    py::object outsample_df_symbol = symbol_rows(outsample_df, symbol);
                    self.attr("plot_model_performance")(insample_df_symbol, outsample_df_symbol,
                                                        stats_of(insample, symbol), stats_of(outsample, symbol),
                                                        output_dir, model_name, ret_col, k, i, symbol);
                }
            }
        }
    }
    }, [&] { return "raised while drawing the figures of " + subject; });
    return py::none();
}
PV_BODY("ModelEvaluator.save_plots", save_plots);

// ModelEvaluator.summarize_and_save_results(self, model_evaluations)
py::object evaluator_summarize(const pv::Call& c) {
    call_steps(c[0], {"make_results_dirs", "save_meta", "save_raw_model", "save_models", "save_plots"}, c[1]);
    return py::none();
}
PV_BODY("ModelEvaluator.summarize_and_save_results", evaluator_summarize);

// summarize_and_save_results(output_dir, model_name, model_evaluations)
py::object summarize_and_save_results(const pv::Call& c) {
    py::object evaluator = pv::call(pv::sub("model").attr("ModelEvaluator"), c[0], c[1]);
    pv::call(evaluator.attr("summarize_and_save_results"), c[2]);
    return py::none();
}
PV_BODY("summarize_and_save_results", summarize_and_save_results);

}  // namespace
