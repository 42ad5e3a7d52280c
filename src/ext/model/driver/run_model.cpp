// The training run (`run_model`): its parameters bound and checked, the
// split (or the stored model) and the table's columns resolved, the symbols,
// scalers, loss, weights and signals set up, then one run per label column
// (label_run.cpp) and the dump. Every step of the run is looked up on the
// `model` submodule at call time; the statistics of features, labels and
// predictions are computed natively for all symbols of a label column at once
// (rows grouped by symbol once per sample set), with the interpreter lock
// released.
#include "model/driver/run.hpp"

#include "_ext/function.hpp"

#include "loss/params.hpp"
#include "model/driver/prediction_parameters.hpp"
#include "model/store/run_record.hpp"

#include <string>

namespace {

using namespace pv::model_glue;

// The split instants (or the stored model) and what the table holds: its
// label, feature and decay columns, the symbols evaluated. A table the run
// cannot use is refused before anything is made or trained.
void resolve(Run& run) {
    const ModelParams& p = run.p;
    check_full_table(run.df);
    warn_left_out_columns(run.df);
    unpack_into(run.model.attr("resolve_existing_model")(p.existing_model_dir, p.sample_split_date),
                {&run.info, &run.last_insample_ts, &run.first_outsample_ts});
    run.source = model_source(run.info);

    py::list extra;
    for (double q : {0.01, 0.05, 0.1, 0.9, 0.95, 0.99}) extra.append(py::float_(q));
    py::module_ builtins = py::module_::import("builtins");
    run.percentiles = builtins.attr("sorted")(builtins.attr("set")(add(p.stats_percentiles, extra)));

    const bool reuse = run.source->stored();
    if (reuse)
        check_stored_labels(run.info, p.existing_model_dir,
                            pv::sub("tools").attr("get_required_cols")(run.df.attr("columns"), "label"));
    unpack_into(run.model.attr("resolve_model_cols")(run.info, run.df, run.last_insample_ts),
                {&run.ret_cols, &run.dropped_dict, &run.feature_dict, &run.decay_dict});
    if (reuse) check_stored_features(p.existing_model_dir, run.df, run.ret_cols, run.feature_dict);
    check_label_rows(run.df, run.ret_cols, run.feature_dict, run.dropped_dict,
                     reuse ? 0 : index64(run.last_insample_ts), reuse ? 0 : index64(run.first_outsample_ts), reuse,
                     p.sample_split_date);
    // LightGBM's keys that point into the feature columns, against each label column's columns
    if (!reuse)
        for (py::handle lc : run.ret_cols)
            pv::loss::check_feature_keys("model_params_dict[\"training_sub_params\"]", p.training_sub_params,
                                         getitem(run.feature_dict, lc), "the label column " + pv::ops::str_text(lc));
}

// The symbols (which may ask the sub-dictionaries for shared limits and initial
// scores), then the scalers, the loss and the weights built from the
// dictionaries resolve_symbols gave back, and the signals.
void set_up(Run& run) {
    const ModelParams& p = run.p;
    py::object x_params, y_params, loss_params;
    unpack_into(run.model.attr("resolve_symbols")(run.info, run.last_insample_ts, run.first_outsample_ts, run.df,
                                                  p.X_scaler_sub_params, p.y_scaler_sub_params, p.loss_sub_params),
                {&x_params, &y_params, &loss_params, &run.evaluated_symbols});

    py::object scaler = pv::sub("scaler");
    unpack_into(scaler.attr("setup_scaler")(x_params), {&run.stats_x, &run.scale_x});
    unpack_into(scaler.attr("setup_scaler")(y_params), {&run.stats_y, &run.scale_y});
    unpack_into(pv::sub("loss").attr("setup_loss")(p.training_sub_params, loss_params),
                {&run.training_params, &run.signal_count, &run.calculate_init_score, &run.feval, &run.calculate_loss,
                 &run.calculate_signals});
    run.calculate_weight = pv::sub("weight").attr("setup_weight")(p.weight_sub_params);
    run.signal_idxs = run.model.attr("get_signal_idxs")(p.signal_idxs, run.signal_count);
    check_signal_idxs(run.signal_idxs, run.signal_count, getitem(loss_params, "name"));
    // what decides the predictions, kept with each raw model for the model directory's record; a reuse
    // must predict with what the stored model was trained with
    run.parameters = pv::model::prediction_parameters(x_params, y_params, loss_params, run.feature_dict, run.ret_cols);
    if (run.source->stored()) {
        pv::model::check_reuse_parameters(pv::model::reuse_record(run.info, p.existing_model_dir),
                                          p.existing_model_dir, run.parameters);
        check_reused_scaler_limits(run.info, p.existing_model_dir, run.ret_cols, x_params, y_params);
        // the loss's number of outputs, as setup_loss puts it into LightGBM's parameters
        py::object outputs = PyDict_Check(run.training_params.ptr()) ? py::object(run.training_params.attr("get")("num_class"))
                                                                     : py::object(py::none());
        if (!outputs.is_none())
            pv::model::check_loss_outputs(run.info, p.existing_model_dir, run.ret_cols, outputs,
                                          getitem(loss_params, "name"));
        check_stored_model(run.info, p.existing_model_dir, run.ret_cols, p.num_iterations, run.signal_idxs);
    }
}

// The dump folder is made once the run is known to be sound, before any
// model: a run must not fail for it at the end.
void make_dump_folder(Run& run, py::handle output_dir, py::handle model_name, bool dumping) {
    if (!dumping) return;
    py::object model_dir = concat_text({pv::ops::fspath_text(output_dir), py::str("/"), model_name});
    py::module_::import("os").attr("makedirs")(add(model_dir, "/dump"), py::arg("exist_ok") = true);
    run.dump_path = add(model_dir, "/dump/full_features.csv");
}

void prepare_statistics(Run& run) {
    auto own = [&](const char* name) { return pv::is_own(run.model.attr(name), name); };
    run.native_stats = own("calculate_descriptive_stats") && own("slice_symbol_data") && own("calculate_scores");
    run.ps = percentile_set(run.percentiles);
    run.keys.emplace(run.ps);
    run.symbol_list.append(py::str("overall"));
    for (py::handle s : run.evaluated_symbols) run.symbol_list.append(s);
}

py::object run_model(const pv::Args<5>& c) {
    const auto [output_dir, model_name, is_dumping, full_features_df, model_params_dict] = c.bind();
    // the training run takes its model's name as a text, dumping or not (the
    // summary and the dataset's records take any value by its text form)
    pv::schema::text("a text, the name of the model's folder inside output_dir")
        .check(pv::schema::Path("run_model: model_name"), model_name);
    check_model_name(output_dir, model_name, "run_model");
    const bool dumping = pv::ops::flag_truth("is_dumping", is_dumping);
    Run run;
    // the record a reuse opened its stored model with is held for this run only
    struct ReleaseReuse {
        Run& r;
        ~ReleaseReuse() { if (r.info) pv::model::release_reused_record(r.info); }
    } release_reuse{run};
    run.p = bind_model_params(model_params_dict);
    run.model = model_sub();
    run.df = py::reinterpret_borrow<py::object>(full_features_df);
    resolve(run);
    set_up(run);
    make_dump_folder(run, output_dir, model_name, dumping);

    py::dict details;
    for (py::handle lc : run.ret_cols) details[lc] = py::none();
    const py::dict record = dict_of({{"basic", dict_of({{"ret_cols", run.ret_cols},
                                                         {"num_iterations", run.p.num_iterations},
                                                         {"signal_idxs", run.signal_idxs},
                                                         {"evaluated_symbols", run.evaluated_symbols}})},
                                     {"details", details}});

    prepare_statistics(run);
    for (py::handle lc : run.ret_cols)
        noted([&] { setitem(details, lc, run_label_column(run, lc)); },
              [&] {
                  if (run.source->stored())
                      return "raised while reusing the stored model " + py::repr(run.p.existing_model_dir).cast<std::string>() +
                             " (existing_model_dir; nothing is trained), at " + run.subject;
                  return "raised by the training run at " + run.subject;
              });

    if (run.dump_path)
        noted([&] {
            pv::sub("tools").attr("save_data")(full_features_df, "full features", "dataframe", run.dump_path);
        },
              [&] { return "raised while writing the full features dump to " + pv::ops::str_text(run.dump_path); });
    return record;
}
PV_FUNCTION("run_model(output_dir, model_name, is_dumping, full_features_df, model_params_dict)", run_model);

}  // namespace
