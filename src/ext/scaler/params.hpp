// The scaler parameters (`X_scaler_sub_params`, `y_scaler_sub_params`) by
// name: read and checked by `setup_scaler`, and by the training run at its
// door under their place in `model_params_dict`.
#pragma once

#include "py/schema.hpp"

namespace pv::scaler {

struct ScalerParams {
    py::object name, vlimits, qlimits, is_limits_shared, inner_scale, outer_scale;
};

extern const pv::schema::Schema<ScalerParams> kScalerParams;

}  // namespace pv::scaler
