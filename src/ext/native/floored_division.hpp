// Floored division of floats as Python and NumPy do it (their divmod
// algorithm): the quotient rounded toward minus infinity and the remainder
// with the divisor's sign, so both agree with the table library's // and %
// bit for bit, signed zeros and special values included. Python-free.
#pragma once

#include <cmath>

namespace pv {

// a % b. A zero divisor gives fmod's NaN (the sign fix-up below never fires
// on a NaN, whose comparisons are all false), as NumPy's remainder does.
inline double floored_mod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// a // b. A zero divisor gives a / b (±inf or NaN), as NumPy's floor_divide does.
inline double floored_div(double a, double b) {
    if (b == 0.0) return a / b;
    const double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
    if (div == 0.0) return std::copysign(0.0, a / b);
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
}

}  // namespace pv
