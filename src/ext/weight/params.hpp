// The sample weight parameters (`weight_sub_params`) by name: read and checked
// by `setup_weight`, and by the training run at its door under their place in
// `model_params_dict`.
#pragma once

#include "py/schema.hpp"

namespace pv::weight {

struct WeightParams {
    py::object recency_method, recency_limit, max_min_ratio, vlimits, qlimits, is_qlimits_shared, is_clipped,
        is_sign_balanced, is_scale_adjusting, is_pos_neg_shared;
};

extern const pv::schema::Schema<WeightParams> kWeightParams;

}  // namespace pv::weight
