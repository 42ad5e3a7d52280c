// What every loss reads and writes: row vectors of labels, weights and raw
// predictions as they arrive from LightGBM or the caller (float32 or float64,
// any stride, never copied), the weighted means of the metrics and initial
// scores, and the row loop that runs a loss's per-row formulas. Python-free.
#pragma once

#include "native/pairwise.hpp"
#include "native/parallel.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pv::loss {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A read-only strided vector of float32 or float64 values, read as doubles.
struct Column {
    const char* data = nullptr;
    int64_t size = 0;
    int64_t stride = 0;  // bytes
    bool f32 = false;

    double operator[](int64_t i) const {
        const char* p = data + i * stride;
        if (f32) {
            float v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
};

// A read-only strided matrix of float64 raw predictions (rows x outputs).
struct Matrix {
    const char* data = nullptr;
    int64_t rows = 0, cols = 0;
    int64_t row_stride = 0, col_stride = 0;  // bytes

    double operator()(int64_t r, int64_t c) const {
        double v;
        std::memcpy(&v, data + r * row_stride + c * col_stride, sizeof v);
        return v;
    }
};

// np.sign: -1, 0 or +1, NaN for NaN.
inline double sign_of(double x) { return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : x == 0.0 ? 0.0 : x; }

// Runs fn(begin, end) over row ranges, on several threads for long vectors.
// Every row is computed alone, so the result does not depend on the split.
template <typename Fn>
void for_rows(int64_t n, Fn&& fn) {
    constexpr int64_t kParallelFrom = int64_t{1} << 16;
    const int threads = n >= kParallelFrom ? static_cast<int>(default_threads()) : 1;
    for_column_ranges(n, threads, fn);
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
Mean2 weighted_means(int64_t n, const Values& values, const Column* weight) {
    Mean2 m;
    if (!weight) {
        double s[2];
        pairwise::sums<2>(n, [&](int64_t i, double* v) { values(i, v[0], v[1]); }, s);
        m.first = s[0] / static_cast<double>(n);
        m.second = s[1] / static_cast<double>(n);
        return m;
    }
    const Column& w = *weight;
    double total;
    double s[2];
    if (w.f32) {
        pairwise::sums<2>(n, [&](int64_t i, double* v) {
            const double wi = w[i];
            double a, b;
            values(i, a, b);
            v[0] = a * wi;
            v[1] = b * wi;
        }, s);
        total = pairwise::cast_sum(n, [&](int64_t i) { return w[i]; });
    } else {
        double s3[3];
        pairwise::sums<3>(n, [&](int64_t i, double* v) {
            const double wi = w[i];
            double a, b;
            values(i, a, b);
            v[0] = a * wi;
            v[1] = b * wi;
            v[2] = wi;
        }, s3);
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
