// The evaluator's meta files: six JSON files under results/meta, each a
// dictionary from label column to that column's entry of the record.
#include "model/driver/checks.hpp"
#include "model/evaluation/evaluator.hpp"

#include <array>

namespace {

using namespace pv::model;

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
                              [&] { return "raised while writing " + path.cast<std::string>(); });
    }
    return py::none();
}
PV_METHOD("ModelEvaluator.save_meta(self, model_evaluations)", save_meta);

}  // namespace
