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
extern const char* const kBuiltinObjectives;
std::optional<Builtin::Kind> builtin_objective_kind(py::handle lowered);

// The checks that depend on the chosen loss (and, for the built-in loss, on
// the objective): the name ("only support ..."), then the values that loss
// reads. Raises naming the key (at `loss_at` or `training_at`) and the value.
void check_loss_choice(const LossParams& p, const TrainingParams& t, const pv::schema::Path& loss_at,
                       const pv::schema::Path& training_at);

}  // namespace pv::loss
