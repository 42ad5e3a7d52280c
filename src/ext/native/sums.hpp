// The two summations results must match operation by operation, written once
// so that every sum agrees bit for bit with the library it follows (the build
// never contracts or reassociates these operations):
// - compensated (Kahan) summation as the table library does it in its grouped
//   and rolling sums: y = v - comp; t = sum + y; comp = (t - sum) - y; sum = t;
// - NumPy's pairwise summation of a contiguous run.
#pragma once

#include <cstddef>
#include <cstdint>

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

// NumPy's pairwise summation of n contiguous values: runs under 8 added in
// order, up to 128 in eight interleaved partial sums, longer ones split in two
// at a multiple of 8.
inline double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace pv
