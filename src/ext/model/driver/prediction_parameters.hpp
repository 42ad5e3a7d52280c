// The parameters of a run that decide its predictions: what a record stores of
// them, and the checks that a reuse of a stored model predicts with what that
// model was trained with.
#pragma once

#include "py/api.hpp"

namespace pv::model {

// The parameters of a run that decide its predictions, as a record stores
// them: {"X_scaler_sub_params": {...}, "y_scaler_sub_params": {...},
// "loss_sub_params": {...}, "feature_cols": {label column: [...]}}. Of each
// sub-dictionary only the keys its chosen kind reads to compute predictions.
py::dict prediction_parameters(py::handle x_params, py::handle y_params, py::handle loss_params,
                               py::handle feature_cols, py::handle ret_cols);

// A reuse of the model at `model_dir` (whose complete record is `record`) must
// predict with what that model was trained with: the first difference raises
// a ValueError naming the key in model_params_dict, the stored and the given
// value. A record without parameters passes.
void check_reuse_parameters(py::handle record, py::handle model_dir, py::handle given);

// A reuse's loss must give as many outputs per row as the stored model (the
// count of its initial scores); else a ValueError says that the loss's outputs
// don't match the stored model. Stored values of another shape are left to the
// stored model's own checks.
void check_loss_outputs(py::handle info, py::handle model_dir, py::handle ret_cols, py::handle outputs,
                        py::handle loss_name);

}  // namespace pv::model
