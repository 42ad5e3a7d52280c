// The preparation of one label column (prepare_data_and_models): its raw
// sample sets gathered from the caller's table (the finite rows, split at the
// two instants, read column-major once) and scaled, and its models got from
// the run's ModelSource: the stored ones of a reused model directory loaded
// (each text checked before LightGBM reads it), or new ones trained, with the
// initial scores folded into the raw model's text once per symbol.
#include "loss/params.hpp"
#include "model/driver/checks.hpp"
#include "model/driver/evaluate.hpp"
#include "model/driver/prepared.hpp"

#include "model/native/model_text.hpp"
#include "model/native/rows.hpp"
#include "model/store_text.hpp"
#include "py/keys.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace pv::model_glue;
namespace native = pv::model;

// ---- the sample sets and their scaling ----------------------------------------

// One sample set's raw tables: the given columns of the given rows, column-major.
py::object gathered_frame(const std::vector<const double*>& cols, const std::vector<int64_t>& rows, py::handle index,
                          py::handle columns) {
    py::array_t<double, py::array::f_style> values(
        {static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(cols.size())});
    double* out = values.mutable_data();
    {
        py::gil_scoped_release nogil;
        native::gather_columns(cols, rows.data(), rows.size(), out);
    }
    return frame(values, index, columns);
}

// A label column's raw sample sets: the rows whose features and label are
// all finite, split at the two instants, each set's features, label and
// decay labels gathered column-major from the caller's table.
struct RawSets {
    RowIndex rows;
    std::vector<int64_t> train_rows, test_rows;
    py::object X_raw_train, y_raw_train, y_decay_train, X_raw_test, y_raw_test, y_decay_test;

    // the symbols of the training rows, in order of first appearance
    py::list train_symbols() const {
        std::vector<int64_t> codes(train_rows.size());
        for (std::size_t i = 0; i < train_rows.size(); ++i) codes[i] = rows.codes.data()[train_rows[i]];
        return level_values(rows.level, native::first_appearance(codes.data(), 0, codes.size(), rows.levels));
    }
};

RawSets raw_sample_sets(py::handle df, py::handle feature_cols, py::handle ret_col, py::handle ret_decay_cols,
                        bool reuse, py::handle last_insample_ts, py::handle first_outsample_ts) {
    RawSets raw;
    py::list tested;
    for (py::handle f : feature_cols) tested.append(f);
    tested.append(ret_col);
    Columns values = table_columns(df, tested);
    Columns decay = table_columns(df, ret_decay_cols);
    RowIndex& r = raw.rows;
    r = row_index(df.attr("index"));
    // A reused model was trained on none of the table's rows: every row is out of sample
    // and the instants are not read. As bounds, the 0 and 0 resolve_existing_model gives
    // there would put the rows up to 1970 in sample and a row stamped 0 in both sets.
    // (The instants are read while the GIL is held: reading one calls the interpreter.)
    constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
    const int64_t last = reuse ? kEarliest : index64(last_insample_ts);
    const int64_t first = reuse ? kEarliest : index64(first_outsample_ts);
    split_rows(df, r, last, first);
    {
        py::gil_scoped_release nogil;
        native::finite_split(values.ptr, r.ts.data(), r.n, last, first, raw.train_rows, raw.test_rows);
    }
    if (reuse) raw.train_rows.clear();

    py::object columns = df.attr("columns");
    py::object feature_labels = columns.attr("take")(columns.attr("get_indexer")(to_list(feature_cols)));
    py::object decay_labels = columns.attr("take")(columns.attr("get_indexer")(to_list(ret_decay_cols)));
    const std::vector<const double*> feature_ptr(values.ptr.begin(), values.ptr.end() - 1);
    const std::vector<const double*> label_ptr{values.ptr.back()};
    auto make_set = [&](const std::vector<int64_t>& rows, py::object& X, py::object& y, py::object& decay_frame) {
        py::object index = r.index.attr("take")(int_array(rows));
        X = gathered_frame(feature_ptr, rows, index, feature_labels);
        py::array_t<double> y_values(static_cast<py::ssize_t>(rows.size()));
        {
            double* out = y_values.mutable_data();
            py::gil_scoped_release nogil;
            native::gather_columns(label_ptr, rows.data(), rows.size(), out);
        }
        y = pd().attr("Series")(y_values, py::arg("index") = index, py::arg("name") = ret_col, py::arg("copy") = false);
        decay_frame = gathered_frame(decay.ptr, rows, index, decay_labels);
    };
    make_set(raw.train_rows, raw.X_raw_train, raw.y_raw_train, raw.y_decay_train);
    make_set(raw.test_rows, raw.X_raw_test, raw.y_raw_test, raw.y_decay_test);
    return raw;
}

py::object prepare_data_and_models(const pv::Args<17>& c) {
    const auto [existing_model_info_dict, last_insample_ts, first_outsample_ts, full_features_df, feature_cols, ret_col, ret_decay_cols, num_boost_round, log_evaluation_period, training_params, calculate_scaler_stats_dict_X, calculate_scaled_data_X, calculate_scaler_stats_dict_y, calculate_scaled_data_y, calculate_init_score, calculate_weight, feval] =
        c.bind();
    py::object model = model_sub();
    const RawSets raw = raw_sample_sets(full_features_df, feature_cols, ret_col, ret_decay_cols,
                                        truth(existing_model_info_dict), last_insample_ts, first_outsample_ts);
    // Nothing to fit the scalers, weights and initial scores on, nor to train with, and
    // no evaluation set for the training (LightGBM refuses an empty one): refused by name
    // here. A stored model is reused as it is, and needs neither.
    // the rounds as the training run's door takes them: 2**64 would train without end
    py::object rounds = truth(existing_model_info_dict)
                            ? py::reinterpret_borrow<py::object>(num_boost_round)
                            : checked_num_boost_round(pv::schema::Path("num_boost_round"), num_boost_round);
    if (!truth(existing_model_info_dict)) {
        const std::string label = pv::ops::str_text(ret_col);
        const std::string rows = " (" + std::to_string(raw.rows.n) + " rows in the table)";
        if (raw.train_rows.empty())
            throw py::value_error(label +
                                  " has no row to train on: no row of full_features_df with a finite label and "
                                  "finite features is stamped up to last_insample_ts = " +
                                  stamp_text(index64(last_insample_ts)) + rows);
        if (raw.test_rows.empty())
            throw py::value_error(label +
                                  " has no row to evaluate out of sample: no row of full_features_df with a finite "
                                  "label and finite features is stamped from first_outsample_ts = " +
                                  stamp_text(index64(first_outsample_ts)) + " on" + rows);
    }

    // scaled with the stored statistics in reuse mode, fitted on the training rows otherwise
    pv::print(concat_text({py::str("scale "), ret_col, py::str(" data")}));
    py::object X_fitted, y_fitted, X_train, X_test, y_train, y_test;
    unpack_into(model.attr("get_scaler_fitted_stats_dict")(existing_model_info_dict, ret_col), {&X_fitted, &y_fitted});
    const py::list train_symbols = raw.train_symbols();
    py::object X_stats = calculate_scaler_stats_dict_X(X_fitted, raw.X_raw_train);
    unpack_into(calculate_scaled_data_X(model.attr("align_to_symbols")(X_stats, train_symbols), raw.X_raw_train,
                                        raw.X_raw_test),
                {&X_train, &X_test});
    py::object y_stats = calculate_scaler_stats_dict_y(y_fitted, raw.y_raw_train);
    unpack_into(calculate_scaled_data_y(model.attr("align_to_symbols")(y_stats, train_symbols), raw.y_raw_train,
                                        raw.y_raw_test),
                {&y_train, &y_test});

    TrainingInputs in{ret_col, rounds, log_evaluation_period, training_params, calculate_init_score,
                      calculate_weight, feval, X_train, y_train, X_test, y_test, feature_cols};
    const LabelModels m = model_source(existing_model_info_dict)->models(in);
    return Prepared{X_stats,         y_stats,           m.raw_model,       m.init_score_dict, m.model_dict,
                    m.metrics,       raw.X_raw_train,   raw.y_raw_train,   raw.y_decay_train, X_train,
                    y_train,         raw.X_raw_test,    raw.y_raw_test,    raw.y_decay_test,  X_test,
                    y_test}
        .tuple();
}
PV_FUNCTION("prepare_data_and_models(existing_model_info_dict, last_insample_ts, first_outsample_ts, full_features_df, feature_cols, ret_col, ret_decay_cols, num_boost_round, log_evaluation_period, training_params, calculate_scaler_stats_dict_X, calculate_scaled_data_X, calculate_scaler_stats_dict_y, calculate_scaled_data_y, calculate_init_score, calculate_weight, feval)",
            prepare_data_and_models);

// ---- folding initial scores into a model text --------------------------------

[[noreturn]] void raise_fold_error(const native::FoldError& e) {
    if (e.kind == native::FoldError::Index) throw py::index_error(e.text);
    if (e.kind == native::FoldError::Parse) {
        // the number parser's own error for the field
        steal(PyFloat_FromString(py::str(e.text).ptr()));
        throw py::value_error("could not convert string to float: " + std::string(py::repr(py::str(e.text))));
    }
    throw py::value_error(e.text);
}

py::object integrate_init_score_into_raw_model(const pv::Args<2>& c) {
    const auto [raw_model, init_score_dict] = c.bind();
    // one model per key: anything but a dictionary would give no model at all
    if (!PyDict_Check(init_score_dict.ptr()))
        throw py::type_error("integrate_init_score_into_raw_model: init_score_dict must be a dictionary of initial "
                             "scores (a list of numbers per symbol, or under \"overall\"), got " +
                             pv::schema::shown(init_score_dict));
    const std::string text = raw_model.attr("model_to_string")().cast<std::string>();
    native::FoldError error;
    const native::ModelText base(text, error);
    if (error.kind != native::FoldError::None) raise_fold_error(error);
    py::object booster = lgb().attr("Booster");
    py::dict out;
    for (const auto& item : pv::ops::dict_items(init_score_dict)) {
        std::vector<double> scores;
        for (py::handle s : item.second) scores.push_back(as_double(s));
        std::string folded;
        {
            py::gil_scoped_release nogil;
            folded = base.fold(scores, error);
        }
        if (error.kind != native::FoldError::None) raise_fold_error(error);
        out[item.first] = booster(py::arg("model_str") = py::str(folded));
    }
    return out;
}
PV_FUNCTION("integrate_init_score_into_raw_model(raw_model, init_score_dict)", integrate_init_score_into_raw_model);

}  // namespace

// ---- a label column's models: loaded from the stored model, or trained --------

namespace pv::model_glue {

namespace {

// The outputs per row of the run's loss, as setup_loss gives them to LightGBM
// ("num_class"); none asked when the parameters hold no whole count.
native::ExpectedOutputs loss_outputs(py::handle training_params) {
    if (!PyDict_Check(training_params.ptr())) return {};
    PyObject* n = PyDict_GetItemString(training_params.ptr(), "num_class");
    if (!n || !PyLong_Check(n) || PyBool_Check(n)) return {};
    const long long count = PyLong_AsLongLong(n);
    if (count < 1) {
        PyErr_Clear();
        return {};
    }
    return {count, "the run's loss gives " + std::to_string(count)};
}

}  // namespace

LabelModels load_stored_models(py::handle info, py::handle ret_col, py::handle feature_cols,
                               py::handle training_params) {
    LabelModels m;
    py::module_ lightgbm = lgb();
    pv::print(concat_text({py::str("load "), ret_col, py::str(" model")}));
    py::object meta = getitem(getitem(info, "results"), "meta");
    m.init_score_dict = getitem(getitem(meta, "init_score"), ret_col);
    py::object stored = getitem(getitem(info, "results"), ret_col);
    // the columns the run feeds the model, by the names LightGBM keeps
    std::vector<std::string> fed;
    for (py::handle f : feature_cols) fed.push_back(native::lightgbm_name(pv::ops::str_text(f)));
    // a stored model text is read once and checked before LightGBM reads it (a cut text aborts the process
    // there), and LightGBM builds the model from the very text that was checked; any failure of the load
    // names the file
    // checked against the record the stored model was opened with (refused when it was written again since)
    const py::object record = pv::model::held_reuse_record(info);
    const native::ExpectedOutputs outputs = loss_outputs(training_params);
    auto load = [&](py::handle path) {
        return noted(
            [&] {
                std::string text = native::checked_model_text(path, record, outputs);
                // the features were taken from this file's header before: a text put in its place since
                // would be fed columns in another model's order
                const auto names = native::header_feature_names(text);
                if (!names || *names != fed)
                    throw py::value_error("'" + pv::ops::str_text(path) +
                                          "' names other feature columns than those the reuse took from the stored "
                                          "model (it changed while the reuse read it): run the reuse again");
                py::str model_str(text);
                std::string().swap(text);  // a large text is held once, as LightGBM's argument
                return lightgbm.attr("Booster")(py::arg("model_str") = model_str);
            },
            [&] { return "raised while loading the stored model text " + std::string(py::repr(path)); });
    };
    // the whole model (iteration count 0): what a reuse predicts with
    const py::str raw_whole = pv::keys::raw_iteration(py::int_(0)), whole = pv::keys::iteration(py::int_(0));
    m.raw_model = load(getitem(getitem(getitem(stored, "overall"), "boosters"), raw_whole));
    py::dict models;
    for (py::handle key : m.init_score_dict)
        models[key] = load(getitem(getitem(getitem(stored, key), "boosters"), whole));
    m.model_dict = models;
    m.metrics = getitem(getitem(meta, "metric_over_iterations"), ret_col);
    return m;
}

LabelModels train_models(const TrainingInputs& in) {
    LabelModels m;
    py::module_ lightgbm = lgb();
    py::object model = model_sub();
    pv::print(concat_text({py::str("train "), in.ret_col, py::str(" model")}));
    py::dict recorded;
    py::object train_index = in.y_train.attr("index"), test_index = in.y_test.attr("index");
    py::object y_values = in.y_train.attr("values");
    py::object weight = in.calculate_weight(y_values, train_index.attr("get_level_values")(0).attr("values"),
                                            train_index.attr("get_level_values")(1).attr("values"));
    m.init_score_dict = in.calculate_init_score(y_values, train_index.attr("get_level_values")(1).attr("values"), weight);

    auto rows_init = [&](py::handle index) {
        RowIndex rows = row_index(index, false);
        py::object aligned = model.attr("align_to_symbols")(m.init_score_dict, distinct_symbols(rows));
        return row_init_scores(aligned, rows);
    };
    py::object train_data = lightgbm.attr("Dataset")(py::arg("data") = in.X_train, py::arg("label") = y_values,
                                                     py::arg("weight") = weight,
                                                     py::arg("init_score") = rows_init(train_index));
    py::object test_data = lightgbm.attr("Dataset")(py::arg("data") = in.X_test, py::arg("label") = in.y_test.attr("values"),
                                                    py::arg("reference") = train_data,
                                                    py::arg("init_score") = rows_init(test_index));
    py::list callbacks;
    callbacks.append(lightgbm.attr("log_evaluation")(in.log_evaluation_period, true));
    callbacks.append(lightgbm.attr("record_evaluation")(recorded));
    py::list valid_sets;
    valid_sets.append(train_data);
    valid_sets.append(test_data);
    // LightGBM trusts an interaction index; one past the columns crashes the process
    pv::loss::check_lightgbm_texts("model_params_dict[\"training_sub_params\"]", in.training_params);
    pv::loss::check_feature_keys("model_params_dict[\"training_sub_params\"]", in.training_params,
                                 in.X_train.attr("columns"), "the label column " + pv::ops::str_text(in.ret_col));
    try {
        m.raw_model = lightgbm.attr("train")(in.training_params, train_data,
                                             py::arg("num_boost_round") = in.num_boost_round,
                                             py::arg("valid_sets") = valid_sets, py::arg("feval") = in.feval,
                                             py::arg("callbacks") = callbacks);
    } catch (py::error_already_set& e) {
        pv::loss::note_lightgbm_error(e, in.training_params, "model_params_dict[\"training_sub_params\"]");
        throw;
    }
    m.model_dict = model.attr("integrate_init_score_into_raw_model")(m.raw_model, m.init_score_dict);
    // LightGBM records nothing for a set without metrics ("metric": "None", or a name it does not know)
    py::dict metrics;
    metrics["train"] = py::module_::import("builtins").attr("dict")(recorded.attr("get")("training", py::dict()));
    metrics["test"] = py::module_::import("builtins").attr("dict")(recorded.attr("get")("valid_1", py::dict()));
    m.metrics = metrics;
    m.raw_model.attr("free_dataset")();
    return m;
}

}  // namespace pv::model_glue
