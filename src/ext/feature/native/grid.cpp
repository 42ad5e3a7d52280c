/*
 * Places the rows of a stamped table in merged bars. make_grid stores only a start count for
 * evenly spaced, aligned stamps, and per-row arrays otherwise. rescale_factors works from the
 * stamps alone, without a Grid.
 */
#include "feature/native/grid.hpp"

#include <stdexcept>
#include <string>

namespace pv::feature {

void refuse_merge_step(int64_t m) {
    throw std::invalid_argument("merge_step must be at least 1, got " + std::to_string(m));
}

Grid make_grid(const int64_t* ts, int64_t n, double interval, int64_t m) {
    if (m < 1) refuse_merge_step(m);
    Grid g;
    g.n = n;
    g.m = m;
    // Borrowed, not copied: the stamps must outlive the grid, as make_bar_runs reads them again
    // off the regular grid.
    g.ts = ts;
    g.si = start_index(ts[0], interval, m);
    g.nb = g.si < n ? (n - g.si - 1) / m + 1 : 0;  // ceil((n - si) / m), without m - 1 overflowing

    // Whole-second intervals and stamps on their grid: the counts are exact
    // integers and the double arithmetic of the general path gives the same.
    if (interval == std::floor(interval) && interval >= 1 && interval < 1e6) {
        const int64_t step = static_cast<int64_t>(interval) * 1000000000LL;
        bool ok = ts[0] > 0 && ts[0] % step == 0;
        // One gap or duplicate sends the whole table to the per-row path.
        for (int64_t i = 1; ok && i < n; ++i) ok = ts[i] > ts[i - 1] && pv::wrapping_sub(ts[i], ts[i - 1]) == step;
        if (ok) {
            g.regular = true;
            g.k0 = ts[0] / step;
            return g;
        }
    }
    g.frac.resize(n);
    g.bar.resize(n);
    const double md = static_cast<double>(m);
    for (int64_t i = 0; i < n; ++i) {
        const double k = interval_count(ts[i], interval);
        g.frac[i] = py_mod_count(k, md) / md;
        // Less one keeps a bar-end row in the bar it closes: with m = 5, count 5 gives bar 0,
        // count 6 bar 1.
        g.bar[i] = pv::int64_of((k - 1.0) / md);
    }
    return g;
}

void rescale_factors(const int64_t* ts, int64_t n, double m_times_interval, double* out) {
    const double length = m_times_interval * 1e9;
    const double origin = pv::floored_div(static_cast<double>(ts[0]), length) * length;
    for (int64_t i = 0; i < n; ++i) {
        const double norm = static_cast<double>(ts[i]) - origin;
        // With L = 300e9, norm 60e9 gives 0.2 - 0; norm 0 gives 0 - (-1) = 1, so the factor is not
        // zero there.
        out[i] = norm / length - pv::floored_div(norm - 1.0, length);
    }
}

}  // namespace pv::feature
