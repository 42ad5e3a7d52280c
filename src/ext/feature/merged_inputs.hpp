// The table calculator's working map, whose merged inputs are built on first read.
#pragma once

#include "py/api.hpp"

namespace pv::feature {

// The dict subclass (created once).
py::object merged_inputs_type();
// Whether map is an instance of exactly that type.
bool is_merged_inputs(py::handle map);
// Makes the merged and current inputs of these merge steps readable from map.
void register_merge_steps(py::handle map, py::handle merge_steps);
// Whether merge_step was registered on map.
bool merge_step_registered(py::handle map, py::handle merge_step);

}  // namespace pv::feature
