// Order statistics by selection, shared by the scaler's limits and the
// magnitude weight's quantile limits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace pv {

// The two order statistics a pair of quantile levels reads from the k values
// in v: the value at floor(lo x (k - 1)) and the one at ceil(hi x (k - 1)),
// positions clamped to [0, k - 1]; both NaN when v is empty. v is reordered in
// place; the caller leaves missing values out.
inline void order_pair(std::vector<double>& v, double lo, double hi, double& lower, double& upper) {
    const int64_t k = static_cast<int64_t>(v.size());
    if (k == 0) {
        lower = upper = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const double last = static_cast<double>(k - 1);
    const auto clampi = [k](double p) { return std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(p), 0), k - 1); };
    const int64_t il = clampi(std::floor(lo * last));
    const int64_t iu = clampi(std::ceil(hi * last));
    std::nth_element(v.begin(), v.begin() + il, v.end());
    lower = v[il];
    // after the first selection everything from il on is >= v[il]
    if (iu >= il) {
        std::nth_element(v.begin() + il, v.begin() + iu, v.end());
    } else {
        std::nth_element(v.begin(), v.begin() + iu, v.begin() + il);
    }
    upper = v[iu];
}

}  // namespace pv
