// The training run: `run_model` (its steps at the end: resolve, set up, then
// one LabelRun per label column), its per-label step `prepare_data_and_models`
// with the two ways to a label column's models (loaded or trained, as its
// ModelSource says), and the folding of initial scores into model texts.
// Every step of the run is looked up on the `model` submodule at call time;
// the statistics of features, labels and predictions are computed natively
// for all symbols of a label column at once (rows grouped by symbol once per
// sample set), with the interpreter lock released.
#include "loss/params.hpp"
#include "model/checks.hpp"
#include "model/evaluate.hpp"

#include "_ext/function.hpp"

#include "model/native/describe.hpp"
#include "model/native/model_text.hpp"
#include "model/native/rows.hpp"
#include "model/run_record.hpp"
#include "model/store_text.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace {

using namespace pv::model_glue;
namespace native = pv::model;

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

py::object integrate_init_score_into_raw_model(const pv::Call& c) {
    const auto [raw_model, init_score_dict] = c.bind<2>();
    const std::string text = raw_model.attr("model_to_string")().cast<std::string>();
    native::FoldError error;
    const native::ModelText base(text, error);
    if (error.kind != native::FoldError::None) raise_fold_error(error);
    py::object booster = lgb().attr("Booster");
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(init_score_dict)) {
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

// ---- per-label preparation and training -------------------------------------

py::object concat_text(std::initializer_list<py::handle> parts) {
    py::object out = py::str("");
    for (py::handle p : parts) out = add(out, p);
    return out;
}

py::object int_array(const std::vector<int64_t>& v) {
    return py::array_t<int64_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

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

// What prepare_data_and_models gives back for a label column, by name. Its
// result is a tuple in this order (callers may replace the function, so the
// run reads whatever tuple comes back through `read`).
struct Prepared {
    py::object X_stats, y_stats, raw_model, init_score_dict, model_dict, metrics, X_raw_train, y_raw_train,
        y_decay_train, X_train, y_train, X_raw_test, y_raw_test, y_decay_test, X_test, y_test;

    static constexpr py::object Prepared::*kOrder[] = {
        &Prepared::X_stats,     &Prepared::y_stats,       &Prepared::raw_model,   &Prepared::init_score_dict,
        &Prepared::model_dict,  &Prepared::metrics,       &Prepared::X_raw_train, &Prepared::y_raw_train,
        &Prepared::y_decay_train, &Prepared::X_train,     &Prepared::y_train,     &Prepared::X_raw_test,
        &Prepared::y_raw_test,  &Prepared::y_decay_test,  &Prepared::X_test,      &Prepared::y_test};

    py::tuple tuple() const {
        py::tuple t(std::size(kOrder));
        for (std::size_t i = 0; i < std::size(kOrder); ++i) t[i] = this->*kOrder[i];
        return t;
    }
    // The interpreter's own unpacking errors for a tuple of another length.
    static Prepared read(py::handle result) {
        const std::vector<py::object> v = unpack(result, std::size(kOrder));
        Prepared p;
        for (std::size_t i = 0; i < std::size(kOrder); ++i) p.*kOrder[i] = v[i];
        return p;
    }
};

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
                        py::handle last_insample_ts, py::handle first_outsample_ts) {
    RawSets raw;
    py::list tested;
    for (py::handle f : feature_cols) tested.append(f);
    tested.append(ret_col);
    Columns values = table_columns(df, tested);
    Columns decay = table_columns(df, ret_decay_cols);
    RowIndex& r = raw.rows;
    r = row_index(df.attr("index"));
    split_rows(df, r, as_int64(last_insample_ts), as_int64(first_outsample_ts));
    {
        py::gil_scoped_release nogil;
        native::finite_split(values.ptr, r.ts.data(), r.n, as_int64(last_insample_ts), as_int64(first_outsample_ts),
                             raw.train_rows, raw.test_rows);
    }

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

py::object prepare_data_and_models(const pv::Call& c) {
    const auto [existing_model_info_dict, last_insample_ts, first_outsample_ts, full_features_df, feature_cols, ret_col, ret_decay_cols, num_boost_round, log_evaluation_period, training_params, calculate_scaler_stats_dict_X, calculate_scaled_data_X, calculate_scaler_stats_dict_y, calculate_scaled_data_y, calculate_init_score, calculate_weight, feval] =
        c.bind<17>();
    py::object model = model_sub();
    const RawSets raw =
        raw_sample_sets(full_features_df, feature_cols, ret_col, ret_decay_cols, last_insample_ts, first_outsample_ts);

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

    TrainingInputs in{ret_col, num_boost_round, log_evaluation_period, training_params, calculate_init_score,
                      calculate_weight, feval, X_train, y_train, X_test, y_test};
    const LabelModels m = model_source(existing_model_info_dict)->models(in);
    return Prepared{X_stats,         y_stats,           m.raw_model,       m.init_score_dict, m.model_dict,
                    m.metrics,       raw.X_raw_train,   raw.y_raw_train,   raw.y_decay_train, X_train,
                    y_train,         raw.X_raw_test,    raw.y_raw_test,    raw.y_decay_test,  X_test,
                    y_test}
        .tuple();
}
PV_FUNCTION("prepare_data_and_models(existing_model_info_dict, last_insample_ts, first_outsample_ts, full_features_df, feature_cols, ret_col, ret_decay_cols, num_boost_round, log_evaluation_period, training_params, calculate_scaler_stats_dict_X, calculate_scaled_data_X, calculate_scaler_stats_dict_y, calculate_scaled_data_y, calculate_init_score, calculate_weight, feval)",
            prepare_data_and_models);

}  // namespace

namespace pv::model_glue {

LabelModels load_stored_models(py::handle info, py::handle ret_col) {
    LabelModels m;
    py::module_ lightgbm = lgb();
    pv::print(concat_text({py::str("load "), ret_col, py::str(" model")}));
    py::object meta = getitem(getitem(info, "results"), "meta");
    m.init_score_dict = getitem(getitem(meta, "init_score"), ret_col);
    py::object stored = getitem(getitem(info, "results"), ret_col);
    // a stored model text is checked before LightGBM reads it (a cut text aborts the process there);
    // any failure of the load names the file
    auto load = [&](py::handle path) {
        return noted([&] { return lightgbm.attr("Booster")(py::arg("model_file") = native::checked_model_file(path)); },
                     [&] { return "raised while loading the stored model text " + std::string(py::repr(path)); });
    };
    m.raw_model = load(getitem(getitem(getitem(stored, "overall"), "boosters"), "raw_ni0"));
    py::dict models;
    for (py::handle key : m.init_score_dict) models[key] = load(getitem(getitem(getitem(stored, key), "boosters"), "ni0"));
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

namespace {

// ---- the run ---------------------------------------------------------------

bool same_rows(py::handle a, py::handle b) { return pv::table::same_axis(a, b); }

// One sample set (the train or the test rows) of a label column: its rows
// grouped by symbol once, the labels as arrays, and where its rows sit in the
// caller's table (for the prediction columns).
struct SampleSet {
    RowIndex rows;
    native::Groups groups;  // "overall", then each evaluated symbol
    py::array_t<double> y_raw, y_scaled;
    py::object index;
    std::vector<int64_t> at;  // row of the full table of each row; empty: align with the table library
};

SampleSet sample_set(py::handle y_raw, py::handle y_scaled, py::handle symbol_list_tail) {
    SampleSet s;
    s.index = y_raw.attr("index");
    s.rows = row_index(s.index);
    if (!same_rows(s.index, y_scaled.attr("index")))
        throw py::value_error("the scaled label must have the rows of the raw label");
    const std::vector<int64_t> wanted = codes_of(s.rows.level, symbol_list_tail);
    {
        py::gil_scoped_release nogil;
        s.groups = native::group_rows(s.rows.codes.data(), s.rows.n, s.rows.levels, wanted, true);
    }
    s.y_raw = pv::table::series_values(y_raw, "the raw label");
    s.y_scaled = pv::table::series_values(y_scaled, "the scaled label");
    return s;
}

// The caller's table: its rows as (ts, symbol code) once per run, for placing
// the rows of a sample set.
struct FullRows {
    bool ready = false, sorted = false;
    RowIndex rows;
};

void locate(FullRows& full, py::handle df, SampleSet& s) {
    if (!full.ready) {
        full.rows = row_index(df.attr("index"));
        full.sorted = native::non_decreasing(full.rows.ts.data(), full.rows.n);
        full.ready = true;
    }
    s.at.clear();
    if (!full.sorted || !native::non_decreasing(s.rows.ts.data(), s.rows.n)) return;
    std::vector<int64_t> codes(s.rows.n);
    if (s.rows.level.is(full.rows.level)) {
        std::copy(s.rows.codes.data(), s.rows.codes.data() + s.rows.n, codes.begin());
    } else {
        const std::vector<int64_t> map = codes_of(full.rows.level, s.rows.level);
        for (std::size_t i = 0; i < s.rows.n; ++i) {
            const int64_t code = s.rows.codes.data()[i];
            codes[i] = code < 0 ? -2 : map[static_cast<std::size_t>(code)];
        }
    }
    py::gil_scoped_release nogil;
    s.at = native::locate_rows(full.rows.ts.data(), full.rows.codes.data(), full.rows.n, s.rows.ts.data(),
                               codes.data(), s.rows.n);
}

// Column `name` of the caller's table = the train signal on the train rows and
// the test signal on the test rows, NaN elsewhere, as assigning the joined
// series (aligned on the table's index) would give.
void write_prediction(py::handle df, py::handle name, const FullRows& full, const SampleSet& train,
                      const SampleSet& test, py::handle train_signal, py::handle test_signal, bool same_index) {
    const bool fast = same_index && full.ready && full.sorted && train.at.size() == train.rows.n &&
                      test.at.size() == test.rows.n;
    if (fast) {
        const py::array_t<double> a = pv::table::series_values(train_signal, "the train signal");
        const py::array_t<double> b = pv::table::series_values(test_signal, "the test signal");
        py::array_t<double> col(static_cast<py::ssize_t>(full.rows.n));
        double* out = col.mutable_data();
        bool twice = false;
        {
            py::gil_scoped_release nogil;
            std::fill(out, out + full.rows.n, std::numeric_limits<double>::quiet_NaN());
            std::vector<unsigned char> set(full.rows.n, 0);
            auto place = [&](const SampleSet& s, const double* v) {
                for (std::size_t i = 0; i < s.rows.n; ++i) {
                    const int64_t k = s.at[i];
                    if (k < 0) continue;
                    twice = twice || set[static_cast<std::size_t>(k)];
                    set[static_cast<std::size_t>(k)] = 1;
                    out[k] = v[i];
                }
            };
            place(train, a.data());
            place(test, b.data());
        }
        if (!twice) {
            pv::table::set_column(df, name, col);
            return;
        }
    }
    py::list parts;
    parts.append(train_signal);
    parts.append(test_signal);
    pv::table::set_column(df, name, pd().attr("concat")(parts));
}

py::object all_slice() { return steal(PySlice_New(nullptr, nullptr, nullptr)); }

// The statistics entries of one column per group (overall, then each
// evaluated symbol), the scores included where y was given.
struct GroupStats {
    std::vector<double> values;
    std::size_t width = 0, groups = 0;
    const double* at(std::size_t col, std::size_t g) const { return values.data() + (col * groups + g) * width; }
};

GroupStats group_stats(const std::vector<const double*>& cols, const SampleSet& s, bool with_y, bool prediction,
                       const std::vector<double>& qs) {
    GroupStats g;
    g.groups = s.groups.count();
    g.width = native::group_width(qs.size(), with_y, prediction);
    g.values.resize(cols.size() * g.groups * g.width);
    py::gil_scoped_release nogil;
    native::describe_groups(cols, s.groups, with_y ? s.y_scaled.data() : nullptr, prediction, qs, g.values.data());
    return g;
}

std::size_t group_size(const SampleSet& s, std::size_t g) {
    return g == 0 ? s.rows.n : s.groups.size(g);
}

py::dict entry(const EntryKeys& keys, const GroupStats& stats, std::size_t col, std::size_t g, int kind,
               std::size_t rows, py::handle loss = py::handle()) {
    const double* row = stats.at(col, g);
    py::dict d = describe_dict(keys, row);
    if (kind == 1) add_scores(keys, d, false, row + py::len(keys.describe), rows == 0);
    if (kind == 2) add_scores(keys, d, true, row + py::len(keys.describe), rows == 0, loss);
    return d;
}

// One statistics entry through the submodule's own (possibly replaced)
// functions: the group's slice of `data` described, then scored against the
// same slice of `y` (kind 1: a feature, kind 2: a prediction with the loss).
// A symbol without rows in the set is described as an empty slice.
py::dict entry_through_functions(py::handle model, py::handle percentiles, py::handle data, py::handle y,
                                 const SampleSet& s, std::size_t g, py::handle symbol, int kind, py::handle raw,
                                 py::handle calculate_loss) {
    auto cut = [&](py::handle series) -> py::object {
        if (g == 0) return py::reinterpret_borrow<py::object>(series);
        if (s.groups.size(g) == 0)
            return getitem(series.attr("iloc"), steal(PySlice_New(nullptr, py::int_(0).ptr(), nullptr)));
        return model.attr("slice_symbol_data")(series, symbol);
    };
    py::object part = cut(data);
    py::dict d = py::reinterpret_steal<py::dict>(
        steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                  model.attr("calculate_descriptive_stats")(part, percentiles).ptr()))
            .release());
    if (kind == 0) return d;
    py::object raw_rows = py::none(), loss = py::none();
    if (kind == 2) {
        loss = py::reinterpret_borrow<py::object>(calculate_loss);
        if (g == 0) {
            raw_rows = py::reinterpret_borrow<py::object>(raw);
        } else {
            std::vector<int64_t> rows(s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.begin[g]),
                                      s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.end[g]));
            raw_rows = np().attr("take")(raw, int_array(rows), py::arg("axis") = 0);
        }
    }
    d.attr("update")(model.attr("calculate_scores")(cut(y).attr("values"), part.attr("values"), raw_rows, loss,
                                                    py::bool_(kind == 2)));
    return d;
}

// calculate_loss of the group's raw predictions against its scaled labels,
// with unit weights; None for a group without rows (the loss is not called).
py::object group_loss(py::handle calculate_loss, py::handle raw, const SampleSet& s, std::size_t g) {
    const std::size_t n = group_size(s, g);
    if (n == 0) return py::none();
    py::object y_true, raw_rows;
    if (g == 0) {
        y_true = py::reinterpret_borrow<py::object>(s.y_scaled);
        raw_rows = py::reinterpret_borrow<py::object>(raw);
    } else {
        std::vector<int64_t> rows(s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.begin[g]),
                                  s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.end[g]));
        py::array_t<double> y(static_cast<py::ssize_t>(n));
        for (std::size_t i = 0; i < n; ++i) y.mutable_data()[i] = s.y_scaled.data()[rows[i]];
        y_true = y;
        raw_rows = np().attr("take")(raw, int_array(rows), py::arg("axis") = 0);
    }
    py::object ones = np().attr("ones")(y_true.attr("shape"));
    py::object dataset = lgb().attr("Dataset")(py::none(), py::arg("label") = y_true, py::arg("weight") = ones);
    return calculate_loss(raw_rows, dataset);
}

// ---- the run, step by step ---------------------------------------------------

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
    py::object parameters;  // what decides the predictions (model/run_record.hpp)
    // the statistics: natively unless a caller replaced one of their functions
    bool native_stats = false;
    PercentileSet ps;
    std::optional<EntryKeys> keys;
    py::list symbol_list;  // "overall", then each evaluated symbol
    FullRows full;
    // where the run is, for the note of an error from inside
    std::string subject;
};

// The split instants (or the stored model) and what the table holds: its
// label, feature and decay columns, the symbols evaluated. A table the run
// cannot use is refused before anything is made or trained.
void resolve(Run& run) {
    const ModelParams& p = run.p;
    check_full_table(run.df);
    unpack_into(run.model.attr("resolve_existing_model")(p.existing_model_dir, p.sample_split_date),
                {&run.info, &run.last_insample_ts, &run.first_outsample_ts});
    run.source = model_source(run.info);

    py::list extra;
    for (double q : {0.01, 0.05, 0.1, 0.9, 0.95, 0.99}) extra.append(py::float_(q));
    py::module_ builtins = py::module_::import("builtins");
    run.percentiles = builtins.attr("sorted")(builtins.attr("set")(add(p.stats_percentiles, extra)));

    const bool reuse = run.source->stored();
    if (reuse)
        check_stored_labels(run.info, p.existing_model_dir, run.df,
                            pv::sub("tools").attr("get_required_cols")(run.df.attr("columns"), "label"));
    unpack_into(run.model.attr("resolve_model_cols")(run.info, run.df, run.last_insample_ts),
                {&run.ret_cols, &run.dropped_dict, &run.feature_dict, &run.decay_dict});
    check_label_rows(run.df, run.ret_cols, run.feature_dict, run.dropped_dict, as_int64(run.last_insample_ts),
                     as_int64(run.first_outsample_ts), reuse, p.sample_split_date);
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
        pv::model::check_reuse_parameters(pv::model::read_run_record(p.existing_model_dir), p.existing_model_dir,
                                          run.parameters);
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
void make_dump_folder(Run& run, py::handle output_dir, py::handle model_name, py::handle is_dumping) {
    if (!truth(is_dumping)) return;
    py::object model_dir = concat_text({output_dir, py::str("/"), model_name});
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

py::object iteration_key(py::handle k) { return add(py::str("ni"), text(k)); }
py::object signal_key(py::handle i) { return add(py::str("s"), text(i)); }

// One label column: its data prepared and its models trained (or loaded),
// the statistics of its features, label and predictions, its prediction
// columns in the caller's table, and its record.
struct LabelRun {
    Run& run;
    py::handle lc;
    std::string label;  // "label column <lc>", for the notes
    py::object dropped, feature_cols;
    py::dict decay_names;
    Prepared d;
    SampleSet train, test;
    py::dict feature_stats, label_stats, prediction_stats, importance;
    py::object insample;
    py::dict outsample;
    bool same_train = false, same_test = false;

    LabelRun(Run& r, py::handle label_col) : run(r), lc(label_col), label("label column " + lc.cast<std::string>()) {}

    std::size_t groups() const { return train.groups.count(); }
    py::str in_key() const { return py::str("insample"); }
    py::str out_key() const { return py::str("outsample"); }

    void prepare() {
        // a stored model is loaded and its scaler limits applied, nothing is trained
        run.subject = label + (run.source->stored() ? ", step \"load and scale\"" : ", step \"prepare and train\"");
        pv::print(concat_text({py::str("===================="), py::str("run "), lc, py::str(" model"),
                               py::str("====================")}));
        dropped = getitem(run.dropped_dict, lc);
        feature_cols = getitem(run.feature_dict, lc);
        py::object decay_cols = getitem(run.decay_dict, lc);
        for (py::handle dc : decay_cols)
            setitem(decay_names, dc,
                    add(py::str("y_true_decay-"), getitem(getitem(dc.attr("split")("-"), 1).attr("split")(","), 1)));
        const ModelParams& p = run.p;
        d = Prepared::read(run.model.attr("prepare_data_and_models")(
            run.info, run.last_insample_ts, run.first_outsample_ts, run.df, feature_cols, lc, decay_cols,
            p.num_boost_round, p.log_evaluation_period, run.training_params, run.stats_x, run.scale_x,
            run.stats_y, run.scale_y, run.calculate_init_score, run.calculate_weight, run.feval));
        keep_with_raw_model();
        py::list tail;
        for (py::handle s : run.evaluated_symbols) tail.append(s);
        train = sample_set(d.y_raw_train, d.y_train, tail);
        test = sample_set(d.y_raw_test, d.y_test, tail);
    }

    // The raw model carries what the summary records of the run: the parameters
    // that decide its predictions, and the stored model it was loaded from (a
    // summary must not overwrite that one). A model object that takes no
    // attributes (one a replaced step made) carries nothing.
    void keep_with_raw_model() {
        try {
            d.raw_model.attr("parvane_parameters") = run.parameters;
            d.raw_model.attr("parvane_source") =
                run.source->stored() ? py::object(run.p.existing_model_dir) : py::object(py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
        }
    }

    // A sample set's feature columns, in the order of the label column's features.
    std::vector<const double*> feature_columns(py::handle X_raw, const SampleSet& s,
                                               pv::table::Values<double>& fv) const {
        if (!same_rows(X_raw.attr("index"), s.index))
            throw py::value_error("the raw features must have the rows of the raw label");
        fv = pv::table::read<double>(X_raw, "a sample table must be two-dimensional", pv::table::Layout::Columns);
        const py::array_t<int64_t> at = contiguous<int64_t>(X_raw.attr("columns").attr("get_indexer")(to_list(feature_cols)));
        std::vector<const double*> ptr;
        std::size_t j = 0;
        for (py::handle f : feature_cols) {
            const int64_t k = at.data()[j++];
            if (k < 0) getitem(X_raw, f);  // the table library's KeyError
            ptr.push_back(fv.col(k));
        }
        return ptr;
    }

    // features: every column of every group at once, per sample set
    void describe_features() {
        const Run& r = run;
        pv::table::Values<double> fv_train, fv_test;
        const std::vector<const double*> xtr = feature_columns(d.X_raw_train, train, fv_train);
        const std::vector<const double*> xte = feature_columns(d.X_raw_test, test, fv_test);
        run.subject = label + ", step \"describe features and label\"";
        const GroupStats ftr = r.native_stats ? group_stats(xtr, train, true, false, r.ps.qs) : GroupStats();
        const GroupStats fte = r.native_stats ? group_stats(xte, test, true, false, r.ps.qs) : GroupStats();
        std::size_t fi = 0;
        for (py::handle f : feature_cols) {
            py::dict by_symbol;
            for (std::size_t g = 0; g < groups(); ++g) {
                py::dict pair;
                if (r.native_stats) {
                    pair[in_key()] = entry(*r.keys, ftr, fi, g, 1, group_size(train, g));
                    pair[out_key()] = entry(*r.keys, fte, fi, g, 1, group_size(test, g));
                } else {
                    py::object symbol = getitem(r.symbol_list, g);
                    pair[in_key()] = entry_through_functions(r.model, r.percentiles, getitem(d.X_raw_train, f),
                                                             d.y_train, train, g, symbol, 1, py::none(), py::none());
                    pair[out_key()] = entry_through_functions(r.model, r.percentiles, getitem(d.X_raw_test, f),
                                                              d.y_test, test, g, symbol, 1, py::none(), py::none());
                }
                setitem(by_symbol, getitem(r.symbol_list, g), pair);
            }
            setitem(feature_stats, f, by_symbol);
            ++fi;
        }
    }

    void describe_label() {
        const Run& r = run;
        const GroupStats ltr = r.native_stats ? group_stats({train.y_raw.data()}, train, false, false, r.ps.qs) : GroupStats();
        const GroupStats lte = r.native_stats ? group_stats({test.y_raw.data()}, test, false, false, r.ps.qs) : GroupStats();
        for (std::size_t g = 0; g < groups(); ++g) {
            py::dict pair;
            if (r.native_stats) {
                pair[in_key()] = entry(*r.keys, ltr, 0, g, 0, group_size(train, g));
                pair[out_key()] = entry(*r.keys, lte, 0, g, 0, group_size(test, g));
            } else {
                py::object symbol = getitem(r.symbol_list, g);
                pair[in_key()] = entry_through_functions(r.model, r.percentiles, d.y_raw_train, py::none(), train, g,
                                                         symbol, 0, py::none(), py::none());
                pair[out_key()] = entry_through_functions(r.model, r.percentiles, d.y_raw_test, py::none(), test, g,
                                                          symbol, 0, py::none(), py::none());
            }
            setitem(label_stats, getitem(r.symbol_list, g), pair);
        }
    }

    // The records the evaluation fills: prediction statistics per iteration
    // count, signal and symbol, importances per iteration count, and the
    // in-sample and out-of-sample parts.
    void lay_out_records() {
        for (py::handle k : run.p.num_iterations) {
            py::dict by_signal;
            for (py::handle i : run.signal_idxs) {
                py::dict by_symbol;
                for (py::handle s : run.symbol_list) {
                    py::dict pair;
                    pair[in_key()] = py::none();
                    pair[out_key()] = py::none();
                    setitem(by_symbol, s, pair);
                }
                setitem(by_signal, signal_key(i), by_symbol);
            }
            setitem(prediction_stats, iteration_key(k), by_signal);
        }
    }

    py::dict sample_part(py::handle y_raw, py::handle y_decay, py::handle half) const {
        py::dict part, true_stats, preds, pred_stats;
        part["y_true"] = y_raw.attr("rename")("y_true");
        part["y_true_decay"] = y_decay.attr("rename")(py::arg("columns") = decay_names);
        for (py::handle s : run.symbol_list) setitem(true_stats, s, copy_dict(getitem(getitem(label_stats, s), half)));
        part["y_true_stats"] = true_stats;
        for (py::handle k : run.p.num_iterations) {
            py::dict by_signal, stats_by_signal;
            for (py::handle i : run.signal_idxs) {
                py::object sk = signal_key(i);
                setitem(by_signal, sk, py::none());
                py::dict by_symbol;
                for (py::handle s : run.symbol_list) setitem(by_symbol, s, py::none());
                setitem(stats_by_signal, sk, by_symbol);
            }
            py::object ik = iteration_key(k);
            setitem(preds, ik, by_signal);
            setitem(pred_stats, ik, stats_by_signal);
        }
        part["y_pred"] = preds;
        part["y_pred_stats"] = pred_stats;
        return part;
    }

    // the gain and split importance of each feature at iteration count k
    void record_importance(py::handle k, py::handle ik) {
        py::object gain = d.raw_model.attr("feature_importance")(py::arg("importance_type") = "gain",
                                                                 py::arg("iteration") = k);
        py::object split = d.raw_model.attr("feature_importance")(py::arg("importance_type") = "split",
                                                                  py::arg("iteration") = k);
        if (py::len(gain) != py::len(feature_cols))
            throw py::value_error("Length of values (" + std::to_string(py::len(gain)) +
                                  ") does not match length of index (" + std::to_string(py::len(feature_cols)) + ")");
        py::dict imp;
        std::size_t j = 0;
        for (py::handle f : feature_cols) {
            py::dict v;
            v["gain"] = py::float_(as_double(getitem(gain, j)));
            v["split"] = py::int_(getitem(split, j));
            setitem(imp, f, v);
            ++j;
        }
        setitem(importance, ik, imp);
    }

    // The predictions at iteration count k: importances, then per signal its
    // column in the caller's table and its statistics per symbol.
    void evaluate(py::handle k) {
        const Run& r = run;
        py::object ik = iteration_key(k);
        pv::print(concat_text({py::str("evaluate "), lc, py::str(" ni"), text(k)}));
        const std::string at_count = label + ", iteration count " + py::str(k).cast<std::string>();
        run.subject = at_count + ", step \"evaluate\"";
        record_importance(k, ik);

        py::object tr_raw, tr_preds, te_raw, te_preds;
        unpack_into(r.model.attr("calculate_predictions")(d.raw_model, d.init_score_dict, d.X_train, k,
                                                          r.calculate_signals),
                    {&tr_raw, &tr_preds});
        unpack_into(r.model.attr("calculate_predictions")(d.raw_model, d.init_score_dict, d.X_test, k,
                                                          r.calculate_signals),
                    {&te_raw, &te_preds});
        const bool preds_rows =
            same_rows(tr_preds.attr("index"), train.index) && same_rows(te_preds.attr("index"), test.index);

        for (py::handle i : r.signal_idxs) {
            py::object sk = signal_key(i);
            py::object tr_signal = getitem(tr_preds, i), te_signal = getitem(te_preds, i);
            py::object column = concat_text({py::str("y_pred_"), lc, py::str("_ni"), text(k), py::str("_s"), text(i)});
            write_prediction(r.df, column, run.full, train, test, tr_signal, te_signal,
                             same_train && same_test && preds_rows);

            GroupStats ptr_, pte;
            if (r.native_stats) {
                if (!preds_rows) throw py::value_error("the predictions must have the rows of the feature tables");
                const py::array_t<double> a = pv::table::series_values(tr_signal, "the train signal");
                const py::array_t<double> b = pv::table::series_values(te_signal, "the test signal");
                ptr_ = group_stats({a.data()}, train, true, true, r.ps.qs);
                pte = group_stats({b.data()}, test, true, true, r.ps.qs);
            }

            py::object by_symbol = getitem(getitem(prediction_stats, ik), sk);
            for (std::size_t g = 0; g < groups(); ++g) {
                py::object s = getitem(r.symbol_list, g);
                run.subject = at_count + ", signal " + py::str(i).cast<std::string>() + ", symbol " +
                              py::str(s).cast<std::string>() + ", step \"evaluate\"";
                py::dict in, out;
                if (r.native_stats) {
                    in = entry(*r.keys, ptr_, 0, g, 2, group_size(train, g),
                               group_loss(r.calculate_loss, tr_raw, train, g));
                    out = entry(*r.keys, pte, 0, g, 2, group_size(test, g),
                                group_loss(r.calculate_loss, te_raw, test, g));
                } else {
                    in = entry_through_functions(r.model, r.percentiles, tr_signal, d.y_train, train, g, s, 2, tr_raw,
                                                 r.calculate_loss);
                    out = entry_through_functions(r.model, r.percentiles, te_signal, d.y_test, test, g, s, 2, te_raw,
                                                  r.calculate_loss);
                }
                py::object pair = getitem(by_symbol, s);
                setitem(pair, in_key(), in);
                setitem(pair, out_key(), out);
                if (g == 0) {
                    setitem(getitem(getitem(insample, "y_pred"), ik), sk, tr_signal.attr("rename")("y_pred"));
                    setitem(getitem(getitem(outsample, "y_pred"), ik), sk, te_signal.attr("rename")("y_pred"));
                }
                setitem(getitem(getitem(getitem(insample, "y_pred_stats"), ik), sk), s, copy_dict(in));
                setitem(getitem(getitem(getitem(outsample, "y_pred_stats"), ik), sk), s, copy_dict(out));
                insample = r.model.attr("update_insample_dict")(r.info, lc, k, i, s, insample);
            }
        }
    }

    py::dict record(py::handle aligned_models) const {
        const py::dict ffs = dict_of(
            {{"spec", dict_of({{"dropped_features", dropped}})},
             {"stats", dict_of({{"feature", feature_stats}, {"label", label_stats}, {"prediction", prediction_stats}})}});
        return dict_of({{"full_features_stats", ffs}, {"X_scaler_stats", d.X_stats}, {"y_scaler_stats", d.y_stats},
                        {"raw_model", d.raw_model}, {"init_score", d.init_score_dict}, {"model", aligned_models},
                        {"metric_over_iterations", d.metrics}, {"importance", importance}, {"insample", insample},
                        {"outsample", outsample}});
    }

    py::dict run_all() {
        prepare();
        describe_features();
        describe_label();
        lay_out_records();
        py::object aligned_models = run.model.attr("align_to_symbols")(d.model_dict, run.symbol_list);
        for (py::handle k : run.p.num_iterations) setitem(importance, iteration_key(k), py::none());
        insample = sample_part(d.y_raw_train, d.y_decay_train, in_key());
        outsample = sample_part(d.y_raw_test, d.y_decay_test, out_key());
        // where the rows of both sets sit in the caller's table
        same_train = same_rows(d.X_train.attr("index"), train.index);
        same_test = same_rows(d.X_test.attr("index"), test.index);
        locate(run.full, run.df, train);
        locate(run.full, run.df, test);
        for (py::handle k : run.p.num_iterations) evaluate(k);
        return record(aligned_models);
    }
};

py::object run_model(const pv::Call& c) {
    const auto [output_dir, model_name, is_dumping, full_features_df, model_params_dict] = c.bind<5>();
    Run run;
    run.p = bind_model_params(model_params_dict);
    run.model = model_sub();
    run.df = py::reinterpret_borrow<py::object>(full_features_df);
    resolve(run);
    set_up(run);
    make_dump_folder(run, output_dir, model_name, is_dumping);

    py::dict details;
    for (py::handle lc : run.ret_cols) details[lc] = py::none();
    const py::dict record = dict_of({{"basic", dict_of({{"ret_cols", run.ret_cols},
                                                         {"num_iterations", run.p.num_iterations},
                                                         {"signal_idxs", run.signal_idxs},
                                                         {"evaluated_symbols", run.evaluated_symbols}})},
                                     {"details", details}});

    prepare_statistics(run);
    for (py::handle lc : run.ret_cols)
        noted([&] { setitem(details, lc, LabelRun(run, lc).run_all()); },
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
              [&] { return "raised while writing the full features dump to " + py::str(run.dump_path).cast<std::string>(); });
    return record;
}
PV_FUNCTION("run_model(output_dir, model_name, is_dumping, full_features_df, model_params_dict)", run_model);

}  // namespace
