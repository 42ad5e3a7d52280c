// The hyperbolic tangent for long loops: within a few units in the last place
// of the exact value, built from adds, multiplies and one divide without
// branches or library calls, so that a loop over it vectorises. The C
// library's tanh goes through a scalar expm1 with branches and costs several
// times as much per value. Python-free.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace pv {

// All ones when a < b, else zero (both below 2^63).
inline uint64_t below_mask(uint64_t a, uint64_t b) { return uint64_t{0} - ((a - b) >> 63); }

// tanh(x) = -t / (t + 2) with t = expm1(-2|x|), the sign of x put back.
// expm1(u) for u <= 0: u = k ln2 + r with |r| <= ln2 / 2 (k = 0 near zero, so
// small arguments keep their full relative precision), expm1(u) =
// 2^k expm1(r) + (2^k - 1), expm1(r) by its Taylor series to r^14 (the first
// term left out is below 1e-18 of the sum). From |x| = 22 on tanh is 1 to the
// last bit; NaN stays NaN and -0 stays -0.
inline double tanh_fast(double x) {
    constexpr double kInvLn2 = 1.44269504088896338700e+00;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low 32 bits zero: k * kLn2Hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kRound = 0x1.8p52;  // adding it rounds to an integer held in the low bits
    // |x| clamped to 22 and NaN marked by integer masks on the bits: selects
    // on float compares would keep the loop from vectorising
    const uint64_t xb = std::bit_cast<uint64_t>(x);
    const uint64_t ab = xb & ~(uint64_t{1} << 63);
    const uint64_t small = below_mask(ab, std::bit_cast<uint64_t>(22.0));
    const uint64_t number = below_mask(ab, std::bit_cast<uint64_t>(HUGE_VAL) + 1);
    const double a = std::bit_cast<double>((ab & small) | (std::bit_cast<uint64_t>(22.0) & ~small));
    const double u = -2.0 * a;
    const double shifted = u * kInvLn2 + kRound;
    const double k = shifted - kRound;
    const double r = (u - k * kLn2Hi) - k * kLn2Lo;
    double p = 1.0 / 87178291200.0;  // 1 / 14!
    p = p * r + 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    const double e = p * r;
    // 2^k from k's integer bits placed in the exponent field
    const int64_t ki = std::bit_cast<int64_t>(shifted) - std::bit_cast<int64_t>(kRound);
    const double scale = std::bit_cast<double>(static_cast<uint64_t>(ki + 1023) << 52);
    const double t = scale * e + (scale - 1.0);
    const uint64_t yb = std::bit_cast<uint64_t>(-t / (t + 2.0));
    const double y = std::bit_cast<double>((yb & number) | (xb & ~number));
    return std::copysign(y, x);
}

}  // namespace pv
