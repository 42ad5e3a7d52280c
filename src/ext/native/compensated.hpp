// Compensated (Kahan) summation as the table library does it in its grouped
// and rolling sums: y = v - comp; t = sum + y; comp = (t - sum) - y; sum = t.
// Written once so that every sum that must match it agrees bit for bit (the
// build never contracts or reassociates these operations).
#pragma once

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

}  // namespace pv
