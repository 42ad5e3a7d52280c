// The loss parameters (`loss_sub_params`) and the three keys of the LightGBM
// parameters that the built-in loss reads (`training_sub_params`), by name.
//
// `setup_loss` reads the six loss keys, then the three training keys (the
// built-in loss is built first, whatever loss is named), and only then tests
// the choices: the loss name, and the values the chosen loss uses. The
// training run binds both at its door the same way, under their place in
// `model_params_dict`.
#pragma once

#include "loss/native/losses.hpp"
#include "py/schema.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pv::loss {

struct LossParams {
    py::object name, init_method, is_init_score_shared, dof, fee, sensitivity;
};
struct TrainingParams {
    py::object objective, alpha, fair_c;
};

extern const pv::schema::Schema<LossParams> kLossParams;
extern const pv::schema::Schema<TrainingParams> kTrainingParams;

// The built-in objectives: the text that refuses any other name, and the
// family of a lower-cased name (nothing for a name outside the table).
const std::string& builtin_objectives_text();
std::optional<Builtin::Kind> builtin_objective_kind(py::handle lowered);

// One custom loss: everything about it but its maths (its struct in
// loss/native/losses.hpp). The table (loss/custom.cpp) drives `setup_loss`'s
// choice and its "only support ..." text, the checks of the keys each loss
// takes, the classes' declarations on the `loss` submodule and the bodies of
// their methods.
struct CustomLoss {
    const char* name;                 // loss_sub_params["name"]
    const char* cls;                  // its class on the loss submodule (a subclass of Loss)
    const char* reads;                // what its outputs and signals are, in the reference's words; the
                                      // reference names the rows of one text together, before the text
    std::vector<const char*> fields;  // keys of loss_sub_params the constructor takes after
                                      // is_init_score_shared, stored on the object under the same names
    int outputs;                      // pred_count and signal_count
    pv::TypedBody init, init_score_analytical, objective, feval;
    pv::TypedBody signals;            // its own calculate_signals, or no body (the raw predictions)
};

// The custom losses, in the order the "only support ..." text names them.
const std::vector<CustomLoss>& custom_losses();
// The row of a name, or nullptr.
const CustomLoss* find_custom_loss(py::handle name);
// The value of a loss key in the bound parameters (one of a row's fields).
const py::object& loss_field(const LossParams& p, const char* key);

// The relation of `training_sub_params` that refuses a key LightGBM does not
// know (neither a parameter nor an alias), naming the closest known names, and
// a key that sets what the training run owns (the number of rounds, early
// stopping), naming the key of model_params_dict to use.
const pv::schema::Relation& lightgbm_keys_relation();
// The values of `training_sub_params` run through LightGBM's own parser (as
// training parses them, with no data; the objective and the class count, which
// the loss sets, left out): a value it refuses raises LightGBM's error with a
// note naming the key (its own checks refuse a learning rate of 0 or less);
// then a number that is not finite is refused naming the key. Called after the
// loss's own checks of its three keys.
void check_lightgbm_values(const pv::schema::Path& at, py::handle training_sub_params);
// The texts of `training_params` as LightGBM would read them: a key or a text
// value (alone or in a list) holding a NUL or a line break, which LightGBM's
// parameter text would cut, or one without a UTF-8 form, raises a ValueError
// naming the key under `at`. The training run's door checks the same on
// training_sub_params; this is the check for a caller of the inner steps.
void check_lightgbm_texts(const std::string& at, py::handle training_params);
// The keys of LightGBM parameters that point into the feature columns
// (interaction constraints and categorical indices: each index below the count;
// monotone constraints and feature contributions: one value per column)
// checked against a label column's feature columns (`subject` names it);
// raises a ValueError naming the key under `at`, the count and the columns.
void check_feature_keys(const std::string& at, py::handle training_params, py::handle feature_cols,
                        const std::string& subject);
// Adds to a LightGBM error about a parameter's value (raised while training) a
// note naming the key of `training_params` it came from, under `at` (the
// place of the LightGBM parameters, "model_params_dict[\"training_sub_params\"]").
void note_lightgbm_error(const py::error_already_set& e, py::handle training_params, const std::string& at);

// The checks that depend on the chosen loss (and, for the built-in loss, on
// the objective): the name ("only support ..."), then the values that loss
// reads. Raises naming the key (at `loss_at` or `training_at`) and the value.
void check_loss_choice(const LossParams& p, const TrainingParams& t, const pv::schema::Path& loss_at,
                       const pv::schema::Path& training_at);

}  // namespace pv::loss
