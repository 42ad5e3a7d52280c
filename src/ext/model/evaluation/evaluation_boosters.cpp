// The evaluator's model texts: per label column the raw model and the models
// with the initial scores folded in, each with every iteration and cut to
// every iteration count of the record.
#include "model/driver/checks.hpp"
#include "model/evaluation/evaluator.hpp"

namespace {

using namespace pv::model;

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

}  // namespace
