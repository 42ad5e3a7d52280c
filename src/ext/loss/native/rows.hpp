// What every loss reads and writes: row vectors of labels, weights and raw
// predictions as they arrive from LightGBM or the caller (float32 or float64,
// any stride, never copied), the weighted means of the metrics and initial
// scores, and the row loop that runs a loss's per-row formulas. Python-free.
#pragma once

#include "native/sums.hpp"
#include "native/parallel.hpp"
#include "native/vector.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pv::loss {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A contiguous read-only vector of float32 or float64 values (LightGBM's
// labels and weights are float32). The loops see it through `visit`, as a
// typed pointer, so each loop is compiled for its element type.
struct Column {
    const void* data = nullptr;
    int64_t size = 0;
    bool f32 = false;
};

template <typename T>
struct Dense {
    const T* p;
    double operator[](int64_t i) const { return static_cast<double>(p[i]); }
};

template <typename F>
decltype(auto) visit(const Column& c, F&& f) {
    if (c.f32) return f(Dense<float>{static_cast<const float*>(c.data)});
    return f(Dense<double>{static_cast<const double*>(c.data)});
}

// Raw predictions of a several-output model as LightGBM hands them over:
// rows x outputs float64, each output a contiguous column ld apart.
struct Matrix {
    const double* data = nullptr;
    int64_t rows = 0, cols = 0, ld = 0;

    double operator()(int64_t r, int64_t c) const { return data[r + c * ld]; }
};

// np.sign: -1, 0 or +1, NaN for NaN (branch-free, so loops vectorise).
inline double sign_of(double x) {
    const double s = static_cast<double>(x > 0.0) - static_cast<double>(x < 0.0);
    return x == x ? s : x;
}

// How costly a loss's per-row formulas are: Heavy ones (exp, log, tanh) run
// long vectors on several threads; Light ones are bound by memory, where more
// threads only compete with the learner's own idle workers.
enum class Work { Light, Heavy };

// Runs fn(begin, end) over row ranges, on several threads for long vectors of
// Heavy work, through the AVX2 build of the loop where the processor has it.
// Every row is computed alone, so the result depends neither on the split nor
// on the build.
template <typename Fn>
void for_rows(int64_t n, Work work, Fn&& fn) {
    constexpr int64_t kParallelFrom = int64_t{1} << 16;
    const int threads = work == Work::Heavy && n >= kParallelFrom ? static_cast<int>(default_threads()) : 1;
    for_column_ranges(n, threads, [&](int64_t b, int64_t e) { run_vectorised(fn, b, e); });
}

// The weighted mean of NumPy's `average`: sum(w * x) / sum(w), both sums
// pairwise (float32 weights summed through NumPy's cast buffers); without
// weights the plain mean sum(x) / n. `zero_weights` reports a weight sum of
// zero, which NumPy refuses ("Weights sum to zero, can't be normalized").
struct Mean2 {
    double first = kNaN, second = kNaN;
    bool zero_weights = false;
};

// Two weighted means over the same rows: values(i, a, b) writes row i's pair.
template <typename Values>
Mean2 weighted_means(int64_t n, const Values& values, const Column* weight, Work work = Work::Light) {
    const bool parallel = work == Work::Heavy;
    Mean2 m;
    if (!weight) {
        double s[2];
        pairwise::sums<2>(n, [&](int64_t i, double* v) { values(i, v[0], v[1]); }, s, parallel);
        m.first = s[0] / static_cast<double>(n);
        m.second = s[1] / static_cast<double>(n);
        return m;
    }
    // row i's pair times its weight into v[0], v[1]; returns the weight
    const auto weighted = [&](const auto& w, int64_t i, double* v) {
        const double wi = w[i];
        double a, b;
        values(i, a, b);
        v[0] = a * wi;
        v[1] = b * wi;
        return wi;
    };
    double total;
    double s[2];
    if (weight->f32) {
        const Dense<float> w{static_cast<const float*>(weight->data)};
        pairwise::sums<2>(n, [&](int64_t i, double* v) { weighted(w, i, v); }, s, parallel);
        total = pairwise::cast_sum(n, [&](int64_t i) { return w[i]; });
    } else {
        const Dense<double> w{static_cast<const double*>(weight->data)};
        double s3[3];
        pairwise::sums<3>(n, [&](int64_t i, double* v) { v[2] = weighted(w, i, v); }, s3, parallel);
        s[0] = s3[0];
        s[1] = s3[1];
        total = s3[2];
    }
    if (total == 0.0) {
        m.zero_weights = true;
        return m;
    }
    m.first = s[0] / total;
    m.second = s[1] / total;
    return m;
}

// One weighted mean (the initial scores' mean label, mean absolute label, variance).
template <typename Value>
Mean2 weighted_mean(int64_t n, const Value& value, const Column* weight) {
    return weighted_means(n, [&](int64_t i, double& a, double& b) {
        a = value(i);
        b = 0.0;
    }, weight);
}

}  // namespace pv::loss
