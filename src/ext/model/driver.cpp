// The training run: `run_model` and its per-label step
// `prepare_data_and_models`, and the folding of initial scores into model
// texts. Every step of the run is looked up on the `model` submodule at call
// time; the statistics of features, labels and predictions are computed
// natively for all symbols of a label column at once (rows grouped by symbol
// once per sample set), with the interpreter lock released.
#include "loss/params.hpp"
#include "model/checks.hpp"
#include "scaler/params.hpp"
#include "weight/params.hpp"
#include "model/evaluate.hpp"

#include "_ext/function.hpp"

#include "model/native/describe.hpp"
#include "model/native/model_text.hpp"
#include "model/native/rows.hpp"
#include "model/store_text.hpp"

#include <cmath>
#include <limits>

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
    py::handle raw_model = c[0], init_score_dict = c[1];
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
PV_BODY("integrate_init_score_into_raw_model", integrate_init_score_into_raw_model);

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

py::object prepare_data_and_models(const pv::Call& c) {
    py::handle info = c[0], last_insample_ts = c[1], first_outsample_ts = c[2], df = c[3], feature_cols = c[4],
               ret_col = c[5], ret_decay_cols = c[6], num_boost_round = c[7], log_evaluation_period = c[8],
               training_params = c[9], stats_x = c[10], scale_x = c[11], stats_y = c[12], scale_y = c[13],
               calculate_init_score = c[14], calculate_weight = c[15], feval = c[16];
    py::object model = model_sub();

    // rows whose features and label are all finite, split at the two instants
    py::list tested;
    for (py::handle f : feature_cols) tested.append(f);
    tested.append(ret_col);
    Columns values = table_columns(df, tested);
    Columns decay = table_columns(df, ret_decay_cols);
    RowIndex r = row_index(df.attr("index"));
    split_rows(df, r, as_int64(last_insample_ts), as_int64(first_outsample_ts));
    std::vector<int64_t> train_rows, test_rows;
    {
        py::gil_scoped_release nogil;
        native::finite_split(values.ptr, r.ts.data(), r.n, as_int64(last_insample_ts), as_int64(first_outsample_ts),
                             train_rows, test_rows);
    }

    py::object columns = df.attr("columns");
    py::object feature_labels = columns.attr("take")(columns.attr("get_indexer")(to_list(feature_cols)));
    py::object decay_labels = columns.attr("take")(columns.attr("get_indexer")(to_list(ret_decay_cols)));
    const std::vector<const double*> feature_ptr(values.ptr.begin(), values.ptr.end() - 1);
    const std::vector<const double*> label_ptr{values.ptr.back()};
    auto make_set = [&](const std::vector<int64_t>& rows) {
        py::object index = r.index.attr("take")(int_array(rows));
        py::object X = gathered_frame(feature_ptr, rows, index, feature_labels);
        py::array_t<double> y_values(static_cast<py::ssize_t>(rows.size()));
        {
            double* out = y_values.mutable_data();
            py::gil_scoped_release nogil;
            native::gather_columns(label_ptr, rows.data(), rows.size(), out);
        }
        py::object y = pd().attr("Series")(y_values, py::arg("index") = index, py::arg("name") = ret_col,
                                           py::arg("copy") = false);
        py::object decay_frame = gathered_frame(decay.ptr, rows, index, decay_labels);
        return py::make_tuple(X, y, decay_frame);
    };
    py::tuple train = make_set(train_rows), test = make_set(test_rows);
    py::object X_raw_train = train[0], y_raw_train = train[1], y_decay_train = train[2];
    py::object X_raw_test = test[0], y_raw_test = test[1], y_decay_test = test[2];

    pv::print(concat_text({py::str("scale "), ret_col, py::str(" data")}));
    const auto fitted = unpack(model.attr("get_scaler_fitted_stats_dict")(info, ret_col), 2);
    py::list train_symbols;
    {
        std::vector<int64_t> codes(train_rows.size());
        for (std::size_t i = 0; i < train_rows.size(); ++i) codes[i] = r.codes.data()[train_rows[i]];
        train_symbols = level_values(r.level, native::first_appearance(codes.data(), 0, codes.size(), r.levels));
    }
    py::object X_stats = stats_x(fitted[0], X_raw_train);
    const auto X_scaled = unpack(scale_x(model.attr("align_to_symbols")(X_stats, train_symbols), X_raw_train, X_raw_test), 2);
    py::object y_stats = stats_y(fitted[1], y_raw_train);
    const auto y_scaled = unpack(scale_y(model.attr("align_to_symbols")(y_stats, train_symbols), y_raw_train, y_raw_test), 2);
    py::object X_train = X_scaled[0], X_test = X_scaled[1], y_train = y_scaled[0], y_test = y_scaled[1];

    py::object raw_model, init_score_dict, model_dict, metrics;
    py::module_ lightgbm = lgb();
    if (truth(info)) {
        pv::print(concat_text({py::str("load "), ret_col, py::str(" model")}));
        py::object meta = getitem(getitem(info, "results"), "meta");
        init_score_dict = getitem(getitem(meta, "init_score"), ret_col);
        py::object stored = getitem(getitem(info, "results"), ret_col);
        // a stored model text is checked before LightGBM reads it (a cut text aborts the process there);
        // any failure of the load names the file
        auto load = [&](py::handle path) {
            return noted([&] { return lightgbm.attr("Booster")(py::arg("model_file") = native::checked_model_file(path)); },
                         [&] { return "raised while loading the stored model text " + std::string(py::repr(path)); });
        };
        raw_model = load(getitem(getitem(getitem(stored, "overall"), "boosters"), "raw_ni0"));
        py::dict models;
        for (py::handle key : init_score_dict) models[key] = load(getitem(getitem(getitem(stored, key), "boosters"), "ni0"));
        model_dict = models;
        metrics = getitem(getitem(meta, "metric_over_iterations"), ret_col);
    } else {
        pv::print(concat_text({py::str("train "), ret_col, py::str(" model")}));
        py::dict recorded;
        py::object train_index = y_train.attr("index"), test_index = y_test.attr("index");
        py::object y_values = y_train.attr("values");
        py::object weight = calculate_weight(y_values, train_index.attr("get_level_values")(0).attr("values"),
                                             train_index.attr("get_level_values")(1).attr("values"));
        init_score_dict = calculate_init_score(y_values, train_index.attr("get_level_values")(1).attr("values"), weight);

        auto rows_init = [&](py::handle index) {
            RowIndex rows = row_index(index, false);
            py::object aligned = model.attr("align_to_symbols")(init_score_dict, distinct_symbols(rows));
            return row_init_scores(aligned, rows);
        };
        py::object train_data = lightgbm.attr("Dataset")(py::arg("data") = X_train, py::arg("label") = y_values,
                                                         py::arg("weight") = weight,
                                                         py::arg("init_score") = rows_init(train_index));
        py::object test_data = lightgbm.attr("Dataset")(py::arg("data") = X_test, py::arg("label") = y_test.attr("values"),
                                                        py::arg("reference") = train_data,
                                                        py::arg("init_score") = rows_init(test_index));
        py::list callbacks;
        callbacks.append(lightgbm.attr("log_evaluation")(log_evaluation_period, true));
        callbacks.append(lightgbm.attr("record_evaluation")(recorded));
        py::list valid_sets;
        valid_sets.append(train_data);
        valid_sets.append(test_data);
        raw_model = lightgbm.attr("train")(training_params, train_data, py::arg("num_boost_round") = num_boost_round,
                                           py::arg("valid_sets") = valid_sets, py::arg("feval") = feval,
                                           py::arg("callbacks") = callbacks);
        model_dict = model.attr("integrate_init_score_into_raw_model")(raw_model, init_score_dict);
        py::dict m;
        m["train"] = py::module_::import("builtins").attr("dict")(getitem(recorded, "training"));
        m["test"] = py::module_::import("builtins").attr("dict")(getitem(recorded, "valid_1"));
        metrics = m;
        raw_model.attr("free_dataset")();
    }
    return py::make_tuple(X_stats, y_stats, raw_model, init_score_dict, model_dict, metrics, X_raw_train, y_raw_train,
                          y_decay_train, X_train, y_train, X_raw_test, y_raw_test, y_decay_test, X_test, y_test);
}
PV_BODY("prepare_data_and_models", prepare_data_and_models);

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

// A shallow copy of a statistics entry.
// A shallow copy of a statistics entry.
py::dict copy_dict(py::handle d) { return py::reinterpret_steal<py::dict>(steal(PyDict_Copy(d.ptr())).release()); }

// True when `name` on the model submodule is still this module's own function
// (not replaced by a caller), so that its computation may run natively.
bool is_own(py::handle model, const char* name) {
    py::object f = model.attr(name);
    const pv::BodyEntry* own = pv::find_body(name);
    return own && Py_TYPE(f.ptr()) == &pv::FunctionType &&
           reinterpret_cast<pv::FunctionObject*>(f.ptr())->body == own->body;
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

// ---- the model parameters --------------------------------------------------

struct ModelParams {
    py::object existing_model_dir, sample_split_date, stats_percentiles, num_boost_round, log_evaluation_period,
        num_iterations, signal_idxs, X_scaler_sub_params, y_scaler_sub_params, loss_sub_params, weight_sub_params,
        training_sub_params;
};

namespace ps = pv::schema;

bool training_mode(const ps::Values& v) { return !truth(v["existing_model_dir"]); }

// A whole number written as an integer (int or a NumPy integer, not bool):
// counts that become keys ("ni50") and LightGBM arguments.
ps::Rule integer(std::string must, ps::Range r) {
    ps::Rule base = ps::whole(must, r);
    ps::CheckFn check = base.check;
    const std::string full = base.allowed;
    base.check = [check, full](const ps::Path& at, py::handle v) {
        const bool is_int = !PyBool_Check(v.ptr()) &&
                            (PyLong_Check(v.ptr()) || py::isinstance(v, np().attr("integer")));
        if (!is_int) ps::fail(PyExc_TypeError, at, full, v);
        check(at, v);
    };
    return base;
}

ps::Rule sub_dictionary() {
    return ps::custom("dictionary", "see below", [](const ps::Path& at, py::handle v) {
        if (!PyDict_Check(v.ptr())) ps::fail(PyExc_TypeError, at, "a dictionary", v);
    });
}

const ps::Schema<ModelParams> kModelParams{
    "model_params_dict",
    "model.run_model",
    {{{"existing_model_dir",
       ps::custom("path text or a false value", "", [](const ps::Path& at, py::handle v) {
           if (!truth(v)) return;
           if (!PyUnicode_Check(v.ptr()) && !py::isinstance(v, py::module_::import("os").attr("PathLike")))
               ps::fail(PyExc_TypeError, at, "the path of a model directory, or a false value", v);
       }),
       {.meaning = "false: train new models; a model directory written by an earlier run (or an export of "
                   "`model.load_and_save_model_info`): reuse its models, columns, symbols, scaler limits and initial "
                   "scores without training; every row is then out of sample (a model text that is empty, cut or "
                   "malformed is a `ValueError` naming the file)",
        .allowed = "a false value, or a model directory; a reuse asks only for the iteration counts and signals "
                   "the directory holds (an export keeps only the ones it was made with)",
        .example = "`None`"}},
      &ModelParams::existing_model_dir},
     {{"sample_split_date", ps::any("date text"),
       {.meaning = "first out-of-sample date: rows stamped up to its midnight are in sample, rows from one dump "
                   "interval later out of sample (not read when reusing)",
        .allowed = "anything `pandas.to_datetime` reads, as a rule \"%Y%m%d\"; in and out of sample each need "
                   "a row with a finite label and features",
        .example = "`\"20240312\"`"}},
      &ModelParams::sample_split_date},
     {{"stats_percentiles", ps::list_of(ps::number("a fraction", {.lo = 0, .hi = 1}), "a list of fractions"),
       {.meaning = "percentiles of every statistics entry, besides 1, 5, 10, 50, 90, 95 and 99 %, which are always "
                   "there",
        .allowed = "a list (not a tuple) of numbers in [0, 1]",
        .example = "`[0.25, 0.75]`"}},
      &ModelParams::stats_percentiles},
     {{"num_boost_round", integer("a whole number of rounds", {.lo = 1}),
       {.meaning = "boosting rounds",
        .allowed = ">= 1; one round is enough (a model of a single tree per output is folded like any other)",
        .example = "`100`"}},
      &ModelParams::num_boost_round},
     {{"log_evaluation_period", integer("a whole number of rounds", {.lo = 0}),
       {.meaning = "rounds between two lines of LightGBM's evaluation log", .allowed = ">= 1; 0: no log",
        .example = "`10`"}},
      &ModelParams::log_evaluation_period},
     {{"num_iterations", ps::list_of(integer("an iteration count", {.lo = 0}), "a list of iteration counts", true),
       {.meaning = "iteration counts at which predictions, importances and statistics are produced (0: all rounds)",
        .allowed = "a list (may be empty: no predictions) of whole numbers from 0 to \"num_boost_round\"",
        .example = "`[0, 50]`"}},
      &ModelParams::num_iterations},
     {{"signal_idxs",
       ps::or_false(ps::list_of(integer("a signal index", {.lo = 0}), "a list of signal indices", true)),
       {.meaning = "which signals of the loss become prediction columns; false: all (one for most losses, two for "
                   "\"normal_nll\" and \"t_nll\")",
        .allowed = "indices below the loss's signal count",
        .example = "`None`"}},
      &ModelParams::signal_idxs},
     {{"X_scaler_sub_params", sub_dictionary(), {.meaning = "scaler of the features", .example = ""}},
      &ModelParams::X_scaler_sub_params},
     {{"y_scaler_sub_params", sub_dictionary(), {.meaning = "scaler of the label", .example = ""}},
      &ModelParams::y_scaler_sub_params},
     {{"loss_sub_params", sub_dictionary(), {.meaning = "the loss", .example = ""}}, &ModelParams::loss_sub_params},
     {{"weight_sub_params", sub_dictionary(), {.meaning = "sample weights", .example = ""}},
      &ModelParams::weight_sub_params},
     {{"training_sub_params", sub_dictionary(),
       {.meaning = "LightGBM parameters, passed to `lightgbm.train` (the loss sets \"objective\" and \"num_class\")",
        .allowed = "any LightGBM parameters, with \"objective\", \"alpha\" and \"fair_c\" always present",
        .example = "see below"}},
      &ModelParams::training_sub_params}},
    {{"in training mode \"sample_split_date\" must be a date `pandas.to_datetime` reads",
      [](const ps::Path& at, const ps::Values& v) {
          if (!training_mode(v)) return;
          py::handle date = v["sample_split_date"];
          const ps::Path where = at.key("sample_split_date");
          py::object when = noted([&] { return pd().attr("to_datetime")(py::str(date)); },
                                  [&] { return where.text() + " = " + ps::shown(date); });
          if (truth(pd().attr("isna")(when))) ps::fail(PyExc_ValueError, where, "a date such as \"20240312\"", date);
      }},
     {"in training mode every iteration count is at most \"num_boost_round\"",
      [](const ps::Path& at, const ps::Values& v) {
          if (!training_mode(v)) return;
          const double rounds = as_double(v["num_boost_round"]);
          std::size_t i = 0;
          for (py::handle k : v["num_iterations"]) {
              if (as_double(k) > rounds)
                  ps::fail(PyExc_ValueError, at.key("num_iterations").index(i),
                           "an iteration count from 0 (all rounds) to \"num_boost_round\" = " +
                               py::str(v["num_boost_round"]).cast<std::string>(),
                           k);
              ++i;
          }
      }}}};

// The model parameters and their five sub-dictionaries, read and checked in
// the order the run reads them (the feature scaler, the label scaler, the
// loss with the built-in loss's keys, the weights), each error naming its
// place in the model parameters.
ModelParams bind_model_params(py::handle params) {
    const ModelParams p = kModelParams.bind(params);
    const ps::Path root(kModelParams.dict().id);
    pv::scaler::kScalerParams.bind(p.X_scaler_sub_params, root.key("X_scaler_sub_params"));
    pv::scaler::kScalerParams.bind(p.y_scaler_sub_params, root.key("y_scaler_sub_params"));
    const auto loss = pv::loss::kLossParams.bind(p.loss_sub_params, root.key("loss_sub_params"));
    const auto training = pv::loss::kTrainingParams.bind(p.training_sub_params, root.key("training_sub_params"));
    pv::loss::check_loss_choice(loss, training, root.key("loss_sub_params"), root.key("training_sub_params"));
    pv::weight::kWeightParams.bind(p.weight_sub_params, root.key("weight_sub_params"));
    return p;
}

py::object run_model(const pv::Call& c) {
    py::handle output_dir = c[0], model_name = c[1], is_dumping = c[2], df = c[3], params = c[4];
    const ModelParams p = bind_model_params(params);
    const py::object& num_iterations = p.num_iterations;
    py::object model = model_sub();

    // a table the run cannot use is refused before anything is made or trained
    check_full_table(df);

    const auto resolved = unpack(model.attr("resolve_existing_model")(p.existing_model_dir, p.sample_split_date), 3);
    py::object info = resolved[0], last_insample_ts = resolved[1], first_outsample_ts = resolved[2];

    py::list extra;
    for (double q : {0.01, 0.05, 0.1, 0.9, 0.95, 0.99}) extra.append(py::float_(q));
    py::module_ builtins = py::module_::import("builtins");
    py::object percentiles = builtins.attr("sorted")(builtins.attr("set")(add(p.stats_percentiles, extra)));

    const bool reuse = truth(info);
    if (reuse) check_stored_labels(info, p.existing_model_dir, df, pv::sub("tools").attr("get_required_cols")(df.attr("columns"), "label"));
    const auto cols = unpack(model.attr("resolve_model_cols")(info, df, last_insample_ts), 4);
    py::object ret_cols = cols[0], dropped_dict = cols[1], feature_dict = cols[2], decay_dict = cols[3];
    check_label_rows(df, ret_cols, feature_dict, dropped_dict, as_int64(last_insample_ts),
                     as_int64(first_outsample_ts), reuse);
    const auto symbols = unpack(model.attr("resolve_symbols")(info, last_insample_ts, first_outsample_ts, df, p.X_scaler_sub_params,
                                                              p.y_scaler_sub_params, p.loss_sub_params),
                               4);
    py::object evaluated_symbols = symbols[3];

    py::object scaler = pv::sub("scaler");
    const auto scaler_x = unpack(scaler.attr("setup_scaler")(symbols[0]), 2);
    const auto scaler_y = unpack(scaler.attr("setup_scaler")(symbols[1]), 2);
    const auto loss = unpack(pv::sub("loss").attr("setup_loss")(p.training_sub_params, symbols[2]), 6);
    py::object calculate_weight = pv::sub("weight").attr("setup_weight")(p.weight_sub_params);
    py::object training_params = loss[0], signal_count = loss[1], calculate_init_score = loss[2], feval = loss[3],
               calculate_loss = loss[4], calculate_signals = loss[5];
    py::object signal_idxs = model.attr("get_signal_idxs")(p.signal_idxs, signal_count);
    check_signal_idxs(signal_idxs, signal_count, getitem(symbols[2], "name"));
    if (reuse) check_stored_model(info, p.existing_model_dir, ret_cols, num_iterations, signal_idxs);

    // the dump folder is made once the run is known to be sound, before any
    // model: a run must not fail for it at the end
    py::object dump_path;
    if (truth(is_dumping)) {
        py::object model_dir = concat_text({output_dir, py::str("/"), model_name});
        py::module_::import("os").attr("makedirs")(add(model_dir, "/dump"), py::arg("exist_ok") = true);
        dump_path = add(model_dir, "/dump/full_features.csv");
    }

    py::dict details;
    for (py::handle lc : ret_cols) details[lc] = py::none();
    const py::dict record = dict_of({{"basic", dict_of({{"ret_cols", ret_cols},
                                                         {"num_iterations", num_iterations},
                                                         {"signal_idxs", signal_idxs},
                                                         {"evaluated_symbols", evaluated_symbols}})},
                                     {"details", details}});

    // the statistics run natively unless a caller replaced one of their functions
    const bool native_stats = is_own(model, "calculate_descriptive_stats") && is_own(model, "slice_symbol_data") &&
                              is_own(model, "calculate_scores");
    const PercentileSet ps = percentile_set(percentiles);
    const EntryKeys keys(ps);
    py::list symbol_list;
    symbol_list.append(py::str("overall"));
    for (py::handle s : evaluated_symbols) symbol_list.append(s);
    py::str insample_key("insample"), outsample_key("outsample");
    FullRows full;

    // where the run is, for the note of an error from inside
    std::string subject;
    for (py::handle lc : ret_cols) noted([&] {
        const std::string label = "label column " + lc.cast<std::string>();
        subject = label + ", step \"prepare and train\"";
        pv::print(concat_text({py::str("===================="), py::str("run "), lc, py::str(" model"),
                               py::str("====================")}));
        py::object dropped = getitem(dropped_dict, lc);
        py::object feature_cols = getitem(feature_dict, lc);
        py::object decay_cols = getitem(decay_dict, lc);
        py::dict decay_names;
        for (py::handle dc : decay_cols)
            setitem(decay_names, dc,
                    add(py::str("y_true_decay-"), getitem(getitem(dc.attr("split")("-"), 1).attr("split")(","), 1)));

        const auto r = unpack(model.attr("prepare_data_and_models")(
                                 info, last_insample_ts, first_outsample_ts, df, feature_cols, lc, decay_cols,
                                 p.num_boost_round, p.log_evaluation_period, training_params, scaler_x[0], scaler_x[1], scaler_y[0], scaler_y[1],
                                 calculate_init_score, calculate_weight, feval),
                             16);
        py::object X_stats = r[0], y_stats = r[1], raw_model = r[2], init_score_dict = r[3], model_dict = r[4],
                   metrics = r[5], X_raw_train = r[6], y_raw_train = r[7], y_decay_train = r[8], X_train = r[9],
                   y_train = r[10], X_raw_test = r[11], y_raw_test = r[12], y_decay_test = r[13], X_test = r[14],
                   y_test = r[15];


        py::list tail;
        for (py::handle s : evaluated_symbols) tail.append(s);
        SampleSet train = sample_set(y_raw_train, y_train, tail);
        SampleSet test = sample_set(y_raw_test, y_test, tail);
        const std::size_t ng = train.groups.count();

        // features: every column of every group at once, per sample set
        auto feature_columns = [&](py::handle X_raw, const SampleSet& s, pv::table::Values<double>& fv) {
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
        };
        pv::table::Values<double> fv_train, fv_test;
        const std::vector<const double*> xtr = feature_columns(X_raw_train, train, fv_train);
        const std::vector<const double*> xte = feature_columns(X_raw_test, test, fv_test);
        subject = label + ", step \"describe features and label\"";
        const GroupStats ftr = native_stats ? group_stats(xtr, train, true, false, ps.qs) : GroupStats();
        const GroupStats fte = native_stats ? group_stats(xte, test, true, false, ps.qs) : GroupStats();
        py::dict feature_stats;
        std::size_t fi = 0;
        for (py::handle f : feature_cols) {
            py::dict by_symbol;
            for (std::size_t g = 0; g < ng; ++g) {
                py::dict pair;
                if (native_stats) {
                    pair[insample_key] = entry(keys, ftr, fi, g, 1, group_size(train, g));
                    pair[outsample_key] = entry(keys, fte, fi, g, 1, group_size(test, g));
                } else {
                    py::object symbol = getitem(symbol_list, g);
                    pair[insample_key] = entry_through_functions(model, percentiles, getitem(X_raw_train, f), y_train,
                                                                 train, g, symbol, 1, py::none(), py::none());
                    pair[outsample_key] = entry_through_functions(model, percentiles, getitem(X_raw_test, f), y_test,
                                                                  test, g, symbol, 1, py::none(), py::none());
                }
                setitem(by_symbol, getitem(symbol_list, g), pair);
            }
            setitem(feature_stats, f, by_symbol);
            ++fi;
        }

        const GroupStats ltr = native_stats ? group_stats({train.y_raw.data()}, train, false, false, ps.qs) : GroupStats();
        const GroupStats lte = native_stats ? group_stats({test.y_raw.data()}, test, false, false, ps.qs) : GroupStats();
        py::dict label_stats;
        for (std::size_t g = 0; g < ng; ++g) {
            py::dict pair;
            if (native_stats) {
                pair[insample_key] = entry(keys, ltr, 0, g, 0, group_size(train, g));
                pair[outsample_key] = entry(keys, lte, 0, g, 0, group_size(test, g));
            } else {
                py::object symbol = getitem(symbol_list, g);
                pair[insample_key] = entry_through_functions(model, percentiles, y_raw_train, py::none(), train, g,
                                                             symbol, 0, py::none(), py::none());
                pair[outsample_key] = entry_through_functions(model, percentiles, y_raw_test, py::none(), test, g,
                                                              symbol, 0, py::none(), py::none());
            }
            setitem(label_stats, getitem(symbol_list, g), pair);
        }

        py::dict prediction_stats;
        for (py::handle k : num_iterations) {
            py::dict by_signal;
            for (py::handle i : signal_idxs) {
                py::dict by_symbol;
                for (py::handle s : symbol_list) {
                    py::dict pair;
                    pair[insample_key] = py::none();
                    pair[outsample_key] = py::none();
                    setitem(by_symbol, s, pair);
                }
                setitem(by_signal, add(py::str("s"), text(i)), by_symbol);
            }
            setitem(prediction_stats, add(py::str("ni"), text(k)), by_signal);
        }

        py::object aligned_models = model.attr("align_to_symbols")(model_dict, symbol_list);
        py::dict importance;
        for (py::handle k : num_iterations) setitem(importance, add(py::str("ni"), text(k)), py::none());

        auto sample_part = [&](py::handle y_raw, py::handle y_decay, const py::dict& labels_by_symbol,
                               py::handle half) {
            py::dict part, true_stats, preds, pred_stats;
            part["y_true"] = y_raw.attr("rename")("y_true");
            part["y_true_decay"] = y_decay.attr("rename")(py::arg("columns") = decay_names);
            for (py::handle s : symbol_list)
                setitem(true_stats, s, copy_dict(getitem(getitem(labels_by_symbol, s), half)));
            part["y_true_stats"] = true_stats;
            for (py::handle k : num_iterations) {
                py::dict by_signal, stats_by_signal;
                for (py::handle i : signal_idxs) {
                    py::object sk = add(py::str("s"), text(i));
                    setitem(by_signal, sk, py::none());
                    py::dict by_symbol;
                    for (py::handle s : symbol_list) setitem(by_symbol, s, py::none());
                    setitem(stats_by_signal, sk, by_symbol);
                }
                py::object ik = add(py::str("ni"), text(k));
                setitem(preds, ik, by_signal);
                setitem(pred_stats, ik, stats_by_signal);
            }
            part["y_pred"] = preds;
            part["y_pred_stats"] = pred_stats;
            return part;
        };
        py::object insample = sample_part(y_raw_train, y_decay_train, label_stats, insample_key);
        py::dict outsample = sample_part(y_raw_test, y_decay_test, label_stats, outsample_key);

        // where the rows of both sets sit in the caller's table
        const bool same_train = same_rows(X_train.attr("index"), train.index);
        const bool same_test = same_rows(X_test.attr("index"), test.index);
        locate(full, df, train);
        locate(full, df, test);

        for (py::handle k : num_iterations) {
            py::object ik = add(py::str("ni"), text(k));
            pv::print(concat_text({py::str("evaluate "), lc, py::str(" ni"), text(k)}));
            const std::string at_count = label + ", iteration count " + py::str(k).cast<std::string>();
            subject = at_count + ", step \"evaluate\"";
            py::object gain = raw_model.attr("feature_importance")(py::arg("importance_type") = "gain",
                                                                   py::arg("iteration") = k);
            py::object split = raw_model.attr("feature_importance")(py::arg("importance_type") = "split",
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

            const auto tr = unpack(model.attr("calculate_predictions")(raw_model, init_score_dict, X_train, k, calculate_signals), 2);
            const auto te = unpack(model.attr("calculate_predictions")(raw_model, init_score_dict, X_test, k, calculate_signals), 2);
            py::object tr_raw = tr[0], tr_preds = tr[1], te_raw = te[0], te_preds = te[1];
            const bool preds_rows = same_rows(tr_preds.attr("index"), train.index) &&
                                    same_rows(te_preds.attr("index"), test.index);

            for (py::handle i : signal_idxs) {
                py::object sk = add(py::str("s"), text(i));
                py::object tr_signal = getitem(tr_preds, i), te_signal = getitem(te_preds, i);
                py::object column = concat_text({py::str("y_pred_"), lc, py::str("_ni"), text(k), py::str("_s"), text(i)});
                write_prediction(df, column, full, train, test, tr_signal, te_signal, same_train && same_test && preds_rows);

                GroupStats ptr_, pte;
                if (native_stats) {
                    if (!preds_rows) throw py::value_error("the predictions must have the rows of the feature tables");
                    const py::array_t<double> a = pv::table::series_values(tr_signal, "the train signal");
                    const py::array_t<double> b = pv::table::series_values(te_signal, "the test signal");
                    ptr_ = group_stats({a.data()}, train, true, true, ps.qs);
                    pte = group_stats({b.data()}, test, true, true, ps.qs);
                }

                py::object by_symbol = getitem(getitem(prediction_stats, ik), sk);
                auto fill = [&](std::size_t g) {
                    py::object s = getitem(symbol_list, g);
                    subject = at_count + ", signal " + py::str(i).cast<std::string>() + ", symbol " +
                              py::str(s).cast<std::string>() + ", step \"evaluate\"";
                    py::dict in, out;
                    if (native_stats) {
                        in = entry(keys, ptr_, 0, g, 2, group_size(train, g), group_loss(calculate_loss, tr_raw, train, g));
                        out = entry(keys, pte, 0, g, 2, group_size(test, g), group_loss(calculate_loss, te_raw, test, g));
                    } else {
                        in = entry_through_functions(model, percentiles, tr_signal, y_train, train, g, s, 2, tr_raw,
                                                     calculate_loss);
                        out = entry_through_functions(model, percentiles, te_signal, y_test, test, g, s, 2, te_raw,
                                                      calculate_loss);
                    }
                    py::object pair = getitem(by_symbol, s);
                    setitem(pair, insample_key, in);
                    setitem(pair, outsample_key, out);
                    if (g == 0) {
                        setitem(getitem(getitem(insample, "y_pred"), ik), sk, tr_signal.attr("rename")("y_pred"));
                        setitem(getitem(getitem(outsample, "y_pred"), ik), sk, te_signal.attr("rename")("y_pred"));
                    }
                    setitem(getitem(getitem(getitem(insample, "y_pred_stats"), ik), sk), s, copy_dict(in));
                    setitem(getitem(getitem(getitem(outsample, "y_pred_stats"), ik), sk), s, copy_dict(out));
                    insample = model.attr("update_insample_dict")(info, lc, k, i, s, insample);
                };
                for (std::size_t g = 0; g < ng; ++g) fill(g);
            }
        }

        const py::dict ffs = dict_of(
            {{"spec", dict_of({{"dropped_features", dropped}})},
             {"stats", dict_of({{"feature", feature_stats}, {"label", label_stats}, {"prediction", prediction_stats}})}});
        setitem(details, lc,
                dict_of({{"full_features_stats", ffs}, {"X_scaler_stats", X_stats}, {"y_scaler_stats", y_stats},
                         {"raw_model", raw_model}, {"init_score", init_score_dict}, {"model", aligned_models},
                         {"metric_over_iterations", metrics}, {"importance", importance}, {"insample", insample},
                         {"outsample", outsample}}));
    }, [&] { return "raised by the training run at " + subject; });

    if (dump_path)
        noted([&] { pv::sub("tools").attr("save_data")(df, "full features", "dataframe", dump_path); },
              [&] { return "raised while writing the full features dump to " + py::str(dump_path).cast<std::string>(); });
    return record;
}
PV_BODY("run_model", run_model);

}  // namespace
