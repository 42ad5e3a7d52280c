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

// K pairwise sums of the values a leaf of the tree holds: v[k * kBlock + j] is
// value k of the leaf's row j, n <= kBlock.
template <int K>
void leaf_sums(int64_t n, const double* v, double* out) {
    for (int k = 0; k < K; ++k) {
        const double* x = v + k * kBlock;
        if (n < 8) {
            double res = 0.0;
            for (int64_t i = 0; i < n; ++i) res += x[i];
            out[k] = res;
            continue;
        }
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = x[j];
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += x[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += x[i];
        out[k] = res;
    }
}

// K pairwise sums over rows [lo, lo + n), the values formed a leaf at a time:
// fill(lo, len, v) writes value k of row lo + j to v[k * kBlock + j] (len <=
// kBlock), so a costly value can be formed over a whole leaf at once.
template <int K, typename Fill>
void block_range(int64_t lo, int64_t n, const Fill& fill, double* out) {
    if (n <= kBlock) {
        double v[K * kBlock];
        fill(lo, n, v);
        leaf_sums<K>(n, v, out);
        return;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    double a[K], b[K];
    block_range<K>(lo, n2, fill, a);
    block_range<K>(lo + n2, n - n2, fill, b);
    for (int k = 0; k < K; ++k) out[k] = a[k] + b[k];
}

// The same with the values from a row accessor f(i, v) writing row i's K values.
template <int K, typename F>
auto row_fill(const F& f) {
    return [&f](int64_t lo, int64_t len, double* v) {
        double row[K];
        for (int64_t j = 0; j < len; ++j) {
            f(lo + j, row);
            for (int k = 0; k < K; ++k) v[k * kBlock + j] = row[k];
        }
    };
}

template <int K, typename F>
void sum_range(int64_t lo, int64_t n, const F& f, double* out) {
    block_range<K>(lo, n, row_fill<K>(f), out);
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

// K pairwise sums over rows [0, n), as NumPy sums a contiguous float64 vector,
// the values formed a leaf at a time (block_range). Large inputs whose values
// are costly to form (`parallel`) are split along the pairwise tree over a
// few threads; cheap values are memory-bound and stay on the calling thread.
template <int K, typename Fill>
void block_sums(int64_t n, const Fill& fill, double* out, bool parallel = true) {
    constexpr int64_t kParallelFrom = int64_t{1} << 16;
    const unsigned threads = parallel && n >= kParallelFrom ? default_threads() : 1;
    if (threads <= 1) {
        block_range<K>(0, n, fill, out);
        return;
    }
    std::vector<std::array<int64_t, 2>> parts;
    detail::leaves(0, n, 3, parts);
    std::vector<double> part_sums(parts.size() * K);
    parallel_for(parts.size(), threads, [&](size_t p, unsigned) {
        block_range<K>(parts[p][0], parts[p][1], fill, part_sums.data() + p * K);
    });
    size_t next = 0;
    detail::combine<K>(n, 3, part_sums, next, out);
}

// The same with the values from a row accessor f(i, v).
template <int K, typename F>
void sums(int64_t n, const F& f, double* out, bool parallel = true) {
    block_sums<K>(n, row_fill<K>(f), out, parallel);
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
// buffer sums added in order. The buffers of a long vector are summed on a few
// threads (`parallel`), then added in the same order.
template <typename F>
double cast_sum(int64_t n, const F& f, bool parallel = true) {
    constexpr int64_t kParallelFrom = int64_t{1} << 16;
    const int64_t buffers = (n + kCastBuffer - 1) / kCastBuffer;
    std::vector<double> parts(static_cast<size_t>(buffers));
    const auto one = [&](size_t b, unsigned) {
        const int64_t lo = static_cast<int64_t>(b) * kCastBuffer;
        const int64_t len = n - lo < kCastBuffer ? n - lo : kCastBuffer;
        sum_range<1>(lo, len, [&](int64_t i, double* v) { v[0] = f(i); }, &parts[b]);
    };
    parallel_for(parts.size(), parallel && n >= kParallelFrom ? default_threads() : 1, one);
    double acc = 0.0;
    for (const double part : parts) acc += part;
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
