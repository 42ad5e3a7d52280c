// What a training run refuses before it trains (its parameters first), and the
// notes that tell which label column (and symbol) an error inside the run came
// from.
#pragma once

#include "model/driver/glue.hpp"
#include "py/model_dir.hpp"
#include "py/schema.hpp"

#include <string>
#include <utility>

namespace pv::model_glue {

using pv::schema::add_note;

// Runs body(); an error leaving it gains the PEP 678 note note() (built only
// then), so its own type and text travel on unchanged.
template <typename Body, typename Note>
decltype(auto) noted(Body&& body, Note&& note) {
    try {
        return std::forward<Body>(body)();
    } catch (py::error_already_set& e) {
        add_note(e, note());
        throw;
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set err;
        add_note(err, note());
        throw err;
    }
}

// The model name's check of every door that writes a model directory.
using pv::model_dirs::check_model_name;

// run_model's parameters by name.
struct ModelParams {
    py::object existing_model_dir, sample_split_date, stats_percentiles, num_boost_round, log_evaluation_period,
        num_iterations, signal_idxs, X_scaler_sub_params, y_scaler_sub_params, loss_sub_params, weight_sub_params,
        training_sub_params;
};

// The model parameters and their five sub-dictionaries, read and checked in
// the order the run reads them; an error names its place in model_params_dict.
ModelParams bind_model_params(py::handle params);

// The instant of an integer nanosecond stamp as text ("2024-01-03 00:00:00").
std::string stamp_text(int64_t ns);

// The full features table of a run: not empty, with a feature and a label
// column, numbers in every feature and label column, rows sorted by time and
// no (ts, symbol) pair twice. Raises naming the columns or rows at fault.
void check_full_table(py::handle df);

// A symbol holding a lone surrogate (how Python decodes a file name that is
// not UTF-8) has no UTF-8 form: the records of a model directory hold each
// symbol as UTF-8 text and LightGBM writes its model texts under UTF-8 paths,
// so such a symbol is refused as `what` (the table's or the record's symbol).
void check_symbol_encodable(py::handle symbol, const std::string& what);

// A UserWarning, once, naming the table's columns that the run leaves out:
// neither features, labels, decay labels, basic features
// (Constants.get_basic_features()) nor prediction columns.
void warn_left_out_columns(py::handle df);

// Every label column must have a row to train on (ts <= last, training mode
// only) and a row to evaluate (ts >= first; any row in reuse mode, where the
// instants are not used) whose label and features are all finite; the error names the label column, the instants and what is missing
// (and, when the split leaves a side without any row, the split date given as
// `sample_split_date`). A label column without feature columns is refused too.
void check_label_rows(py::handle df, py::handle ret_cols, py::handle feature_dict, py::handle dropped_dict,
                      int64_t last, int64_t first, bool reuse, py::handle sample_split_date);

// The signals asked for must be ones the loss gives (indices below its
// signal count); the error names model_params_dict["signal_idxs"] and the loss.
void check_signal_idxs(py::handle signal_idxs, py::handle signal_count, py::handle loss_name);

// Reuse mode: the stored model at `dir` must hold every label column of the
// table (whose features, as resolved from the stored model, the table must
// carry), the asked iteration counts and signals, and sound stored values
// (finite initial scores, limits in order), else the error names the file and
// what it holds.
void check_stored_labels(py::handle info, py::handle dir, py::handle ret_cols);
void check_stored_features(py::handle dir, py::handle df, py::handle ret_cols, py::handle feature_dict);
void check_stored_model(py::handle info, py::handle dir, py::handle ret_cols, py::handle num_iterations,
                        py::handle signal_idxs);

// The number of boosting rounds at `at`, as the training run's door checks
// model_params_dict["num_boost_round"]: a whole number >= 1 that fits LightGBM's
// C int (beyond it LightGBM would train without end or fail on its own check);
// the Python int it holds.
py::object checked_num_boost_round(const pv::schema::Path& at, py::handle value);

}  // namespace pv::model_glue
