// int64 arithmetic on stamps and durations the way NumPy computes it: a
// difference wraps around, and a double becomes an int64 as the processor's
// conversion makes it (NaN and values outside the int64 range give the int64
// minimum, NumPy's "invalid value" result). In C++ an overflowing difference or
// an out-of-range conversion is undefined behaviour, so a table holding NaN
// (read as the int64 minimum) or stamps far apart must go through these.
// Python-free.
#pragma once

#include <cstdint>
#include <limits>

namespace pv {

inline int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// v truncated toward zero when it lies in [-2^63, 2^63), else the int64 minimum.
inline int64_t int64_of(double v) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (v >= -kTwo63 && v < kTwo63) return static_cast<int64_t>(v);
    return std::numeric_limits<int64_t>::min();
}

}  // namespace pv
