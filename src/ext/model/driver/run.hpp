// The state a training run shares between its steps (run_model.cpp) and the
// run of each label column (label_run.cpp).
#pragma once

#include "model/driver/checks.hpp"
#include "model/driver/sample_sets.hpp"

#include <memory>
#include <optional>
#include <string>

namespace pv::model_glue {

// What a run settles before its first label column.
struct Run {
    ModelParams p;
    py::object model, df;
    // where the models come from, and the split (or the stored model)
    std::unique_ptr<const ModelSource> source;
    py::object info, last_insample_ts, first_outsample_ts;
    py::object percentiles;
    py::object ret_cols, dropped_dict, feature_dict, decay_dict, evaluated_symbols;
    // the functions of the scalers, the loss and the weights, and the signals asked for
    py::object stats_x, scale_x, stats_y, scale_y;
    py::object training_params, signal_count, calculate_init_score, feval, calculate_loss, calculate_signals,
        calculate_weight, signal_idxs;
    py::object dump_path;
    py::object parameters;  // what decides the predictions (prediction_parameters.hpp)
    // the statistics: natively unless a caller replaced one of their functions
    bool native_stats = false;
    PercentileSet ps;
    std::optional<EntryKeys> keys;
    py::list symbol_list;  // "overall", then each evaluated symbol
    FullRows full;
    // where the run is, for the note of an error from inside
    std::string subject;
};

// One label column of the run: its data prepared and its models trained (or
// loaded), the statistics of its features, label and predictions, its
// prediction columns in the caller's table; gives its record.
py::dict run_label_column(Run& run, py::handle lc);

}  // namespace pv::model_glue
