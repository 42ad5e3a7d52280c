// exp, log and tanh of a run of values, from the C library: its vector
// variants (libmvec, four lanes at once under AVX2) where the build found them
// and the processor has AVX2, its scalar functions otherwise. Each lane is
// computed alone, so a value's result depends neither on its neighbours nor
// on where a run starts. The vector variants may differ from the scalar ones
// in the last bits (both stay within a few units in the last place), as the
// C library's functions may from NumPy's. out may be x. Python-free.
#pragma once

#include <cstdint>

namespace pv::vmath {

void exp(const double* x, double* out, int64_t n);
void log(const double* x, double* out, int64_t n);
void tanh(const double* x, double* out, int64_t n);

}  // namespace pv::vmath
