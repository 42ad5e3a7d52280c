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
#include <algorithm>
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
    Dense from(int64_t lo) const { return {p + lo}; }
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
    const double* column(int64_t c) const { return data + c * ld; }
};

// np.sign: -1, 0 or +1, NaN for NaN (branch-free, so loops vectorise).
inline double sign_of(double x) {
    const double s = static_cast<double>(x > 0.0) - static_cast<double>(x < 0.0);
    return x == x ? s : x;
}

// Rows go through a loss a block at a time (a leaf of the pairwise sums), so
// its exp, log and tanh run over whole blocks through the C library's vector
// functions.
constexpr int64_t kBlock = pairwise::kBlock;

// Runs fn(lo, len) over blocks of at most kBlock rows: long vectors on several
// threads, each through the AVX2 build of its loops where the processor has
// it. The teams run on the OpenMP runtime's threads, as LightGBM calls a loss
// between its own parallel regions (OpenMPTeams). Every row is computed alone,
// so the result does not depend on the split.
template <typename Fn>
void for_blocks(int64_t n, Fn&& fn) {
    constexpr int64_t kParallelFrom = int64_t{1} << 16;
    const int threads = n >= kParallelFrom ? static_cast<int>(default_threads()) : 1;
    const OpenMPTeams on_learners_threads;
    const auto blocks = [&](int64_t b, int64_t e) {
        for (int64_t lo = b; lo < e; lo += kBlock) fn(lo, std::min(kBlock, e - lo));
    };
    for_column_ranges(n, threads, [&](int64_t b, int64_t e) { run_vectorised(blocks, b, e); });
}

// The weighted mean of NumPy's `average`: sum(w * x) / sum(w), both sums
// pairwise (float32 weights summed through NumPy's cast buffers); without
// weights the plain mean sum(x) / n. `zero_weights` reports a weight sum of
// zero, which NumPy refuses ("Weights sum to zero, can't be normalized").
struct Mean2 {
    double first = kNaN, second = kNaN;
    bool zero_weights = false;
};

// Two weighted means over the same rows, formed a block at a time:
// values(lo, len, a, b) writes the pairs of rows [lo, lo + len) to a[j], b[j].
template <typename Values>
Mean2 weighted_means(int64_t n, const Values& values, const Column* weight) {
    const OpenMPTeams on_learners_threads;
    Mean2 m;
    // the block's pairs into v[0..), v[kBlock..), times their weights when
    // weighted, the weights themselves (when summed here) into v[2 kBlock..);
    // each block through the AVX2 build of the loops
    const auto fill = [&](const auto* w, int64_t lo, int64_t len, double* v, bool keep_weights) {
        run_vectorised([&](int64_t b, int64_t e) {
            values(b, e - b, v, v + kBlock);
            if (!w) return;
            for (int64_t j = 0; j < len; ++j) {
                const double wj = (*w)[lo + j];
                v[j] = v[j] * wj;
                v[kBlock + j] = v[kBlock + j] * wj;
                if (keep_weights) v[2 * kBlock + j] = wj;
            }
        }, lo, lo + len);
    };
    if (!weight) {
        const Dense<double>* none = nullptr;
        double s[2];
        pairwise::block_sums<2>(n, [&](int64_t lo, int64_t len, double* v) { fill(none, lo, len, v, false); }, s);
        m.first = s[0] / static_cast<double>(n);
        m.second = s[1] / static_cast<double>(n);
        return m;
    }
    double total;
    double s[2];
    if (weight->f32) {
        const Dense<float> w{static_cast<const float*>(weight->data)};
        pairwise::block_sums<2>(n, [&](int64_t lo, int64_t len, double* v) { fill(&w, lo, len, v, false); }, s);
        total = pairwise::cast_sum(n, [&](int64_t i) { return w[i]; });
    } else {
        const Dense<double> w{static_cast<const double*>(weight->data)};
        double s3[3];
        pairwise::block_sums<3>(n, [&](int64_t lo, int64_t len, double* v) { fill(&w, lo, len, v, true); }, s3);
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

// One weighted mean of value(i) (the initial scores' mean label, mean
// absolute label, variance).
template <typename Value>
Mean2 weighted_mean(int64_t n, const Value& value, const Column* weight) {
    return weighted_means(n, [&](int64_t lo, int64_t len, double* a, double* b) {
        for (int64_t j = 0; j < len; ++j) {
            a[j] = value(lo + j);
            b[j] = 0.0;
        }
    }, weight);
}

}  // namespace pv::loss
