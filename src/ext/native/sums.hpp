// The two summations results must match operation by operation, written once
// so that every sum agrees bit for bit with the library it follows (the build
// never contracts or reassociates these operations):
// - compensated (Kahan) summation as the table library does it in its grouped
//   and rolling sums: y = v - comp; t = sum + y; comp = (t - sum) - y; sum = t;
// - NumPy's pairwise summation of a contiguous run.
#pragma once

#include "native/parallel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pv {

// One compensated step: adds v to sum, carrying the lost low-order part in
// comp. A rolling window keeps one compensation for additions and another for
// removals over the same sum, so both are passed in.
inline double kahan_add(double& sum, double& comp, double v) {
    const double y = v - comp;
    const double t = sum + y;
    comp = t - sum - y;
    sum = t;
    return t;
}

// A running compensated sum.
struct KahanSum {
    double sum = 0.0, comp = 0.0;

    // Adds v; the compensation keeps whatever the step gives, NaN included
    // (a cumulative sum after an infinity stays NaN from there on).
    double add(double v) { return kahan_add(sum, comp, v); }

    // Adds v; a NaN compensation (left by an infinite value) is reset, so the
    // total stays infinite, as the grouped sum does.
    double add_reset(double v) {
        kahan_add(sum, comp, v);
        if (comp != comp) comp = 0.0;
        return sum;
    }
};

}  // namespace pv

// The general form of NumPy's pairwise summation: the values come from an
// accessor `f(i, out)` writing K doubles for row i, so K sums over the same
// rows (a weighted loss, a weighted square, the weights) are formed in one
// pass without materialising the products, each rounded exactly as NumPy
// rounds it. A vector that NumPy casts on the way (float32 summed as float64)
// goes through its 8192-element buffers: each summed pairwise, the buffer sums
// added in order (`cast_sum`).
namespace pv::pairwise {

constexpr int64_t kBlock = 128;        // NumPy's PW_BLOCKSIZE
constexpr int64_t kCastBuffer = 8192;  // NumPy's default ufunc buffer size

template <int K, typename F>
void sum_range(int64_t lo, int64_t n, const F& f, double* out) {
    double v[K];
    if (n < 8) {
        double res[K];
        for (int k = 0; k < K; ++k) res[k] = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            f(lo + i, v);
            for (int k = 0; k < K; ++k) res[k] += v[k];
        }
        for (int k = 0; k < K; ++k) out[k] = res[k];
    } else if (n <= kBlock) {
        double r[K][8];
        for (int j = 0; j < 8; ++j) {
            f(lo + j, v);
            for (int k = 0; k < K; ++k) r[k][j] = v[k];
        }
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) {
                f(lo + i + j, v);
                for (int k = 0; k < K; ++k) r[k][j] += v[k];
            }
        }
        double res[K];
        for (int k = 0; k < K; ++k)
            res[k] = ((r[k][0] + r[k][1]) + (r[k][2] + r[k][3])) + ((r[k][4] + r[k][5]) + (r[k][6] + r[k][7]));
        for (; i < n; ++i) {
            f(lo + i, v);
            for (int k = 0; k < K; ++k) res[k] += v[k];
        }
        for (int k = 0; k < K; ++k) out[k] = res[k];
    } else {
        int64_t n2 = n / 2;
        n2 -= n2 % 8;
        double a[K], b[K];
        sum_range<K>(lo, n2, f, a);
        sum_range<K>(lo + n2, n - n2, f, b);
        for (int k = 0; k < K; ++k) out[k] = a[k] + b[k];
    }
}

namespace detail {

// The split points of the pairwise tree down to `depth` levels: the subtrees
// are independent, so they can be summed on several threads and combined in
// the tree's own order, with the very same result as one thread.
inline void leaves(int64_t lo, int64_t n, int depth, std::vector<std::array<int64_t, 2>>& out) {
    if (depth == 0 || n <= kBlock) {
        out.push_back({lo, n});
        return;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    leaves(lo, n2, depth - 1, out);
    leaves(lo + n2, n - n2, depth - 1, out);
}

template <int K>
void combine(int64_t n, int depth, const std::vector<double>& sums, size_t& next, double* out) {
    if (depth == 0 || n <= kBlock) {
        for (int k = 0; k < K; ++k) out[k] = sums[next * K + k];
        ++next;
        return;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    double a[K], b[K];
    combine<K>(n2, depth - 1, sums, next, a);
    combine<K>(n - n2, depth - 1, sums, next, b);
    for (int k = 0; k < K; ++k) out[k] = a[k] + b[k];
}

}  // namespace detail

// K pairwise sums over rows [0, n), as NumPy sums a contiguous float64 vector.
// Large inputs whose values are costly to form (`parallel`) are split along the
// pairwise tree over a few threads; cheap values are memory-bound and stay on
// the calling thread.
template <int K, typename F>
void sums(int64_t n, const F& f, double* out, bool parallel = true) {
    constexpr int64_t kParallelFrom = int64_t{1} << 16;
    const unsigned threads = parallel && n >= kParallelFrom ? default_threads() : 1;
    if (threads <= 1) {
        sum_range<K>(0, n, f, out);
        return;
    }
    std::vector<std::array<int64_t, 2>> parts;
    detail::leaves(0, n, 3, parts);
    std::vector<double> part_sums(parts.size() * K);
    parallel_for(parts.size(), threads, [&](size_t p, unsigned) {
        sum_range<K>(parts[p][0], parts[p][1], f, part_sums.data() + p * K);
    });
    size_t next = 0;
    detail::combine<K>(n, 3, part_sums, next, out);
}

// One pairwise sum on the calling thread.
template <typename F>
double sum(int64_t n, const F& f) {
    double out[1];
    sum_range<1>(0, n, [&](int64_t i, double* v) { v[0] = f(i); }, out);
    return out[0];
}

// The sum of a vector that NumPy casts to float64 on the way (float32 weights
// summed with dtype float64): pairwise within each 8192-element buffer, the
// buffer sums added in order.
template <typename F>
double cast_sum(int64_t n, const F& f) {
    double acc = 0.0;
    for (int64_t lo = 0; lo < n; lo += kCastBuffer) {
        const int64_t len = n - lo < kCastBuffer ? n - lo : kCastBuffer;
        double part[1];
        sum_range<1>(lo, len, [&](int64_t i, double* v) { v[0] = f(i); }, part);
        acc += part[0];
    }
    return acc;
}

}  // namespace pv::pairwise

namespace pv {

// NumPy's pairwise summation of n contiguous values: runs under 8 added in
// order, up to 128 in eight interleaved partial sums, longer ones split in two
// at a multiple of 8.
inline double pairwise_sum(const double* a, std::size_t n) {
    double out[1];
    pairwise::sum_range<1>(0, static_cast<int64_t>(n), [a](int64_t i, double* v) { v[0] = a[i]; }, out);
    return out[0];
}

}  // namespace pv
