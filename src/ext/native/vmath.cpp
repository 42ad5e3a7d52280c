#include "native/vmath.hpp"
#include "native/vector.hpp"

#include <cmath>

// the AVX2 variants exist on x86-64 only
#if PARVANE_LIBMVEC && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PV_VECTOR_MATH 1
#include <immintrin.h>
#else
#define PV_VECTOR_MATH 0
#endif

namespace pv::vmath {
namespace {

template <double (*F)(double)>
void scalar_run(const double* x, double* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = F(x[i]);
}

double exp1(double v) { return std::exp(v); }
double log1(double v) { return std::log(v); }
double tanh1(double v) { return std::tanh(v); }

#if PV_VECTOR_MATH
#pragma GCC push_options
#pragma GCC target("avx2")
// libmvec's four-lane AVX2 variants, named by the vector function ABI.
extern "C" __m256d _ZGVdN4v_exp(__m256d);
extern "C" __m256d _ZGVdN4v_log(__m256d);
extern "C" __m256d _ZGVdN4v_tanh(__m256d);

template <__m256d (*F)(__m256d)>
void vector_run(const double* x, double* out, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, F(_mm256_loadu_pd(x + i)));
    if (i == n) return;
    // the last few values go through the same function, the spare lanes
    // filled with a copy of the last value
    alignas(32) double lanes[4];
    for (int k = 0; k < 4; ++k) lanes[k] = x[i + k < n ? i + k : n - 1];
    _mm256_store_pd(lanes, F(_mm256_load_pd(lanes)));
    for (int k = 0; i < n; ++i, ++k) out[i] = lanes[k];
}
#pragma GCC pop_options
#endif

}  // namespace

#if PV_VECTOR_MATH
#define PV_VMATH(name, vector_fn, scalar_fn)                          \
    void name(const double* x, double* out, int64_t n) {              \
        if (pv::detail::has_avx2()) vector_run<vector_fn>(x, out, n); \
        else scalar_run<scalar_fn>(x, out, n);                        \
    }
#else
#define PV_VMATH(name, vector_fn, scalar_fn) \
    void name(const double* x, double* out, int64_t n) { scalar_run<scalar_fn>(x, out, n); }
#endif

PV_VMATH(exp, _ZGVdN4v_exp, exp1)
PV_VMATH(log, _ZGVdN4v_log, log1)
PV_VMATH(tanh, _ZGVdN4v_tanh, tanh1)

}  // namespace pv::vmath
