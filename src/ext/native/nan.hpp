// The quiet NaN a missing value is, for the units that write one. Python-free.
#pragma once

#include <limits>

namespace pv {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace pv
