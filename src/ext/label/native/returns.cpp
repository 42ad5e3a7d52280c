// Returns of the label stage: raw returns at the targets and their adjustment
// by funding and horizon.

#include "label/native/paths.hpp"
#include "label/native/loops.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pv::label {

using namespace loops;

// Every tpos must lie in 0 to n - 1, because it indexes the column directly: a -1 left by a failed
// lookup would read outside the column. A NaN at either row gives NaN.
void gather_diff(const double* x, const int64_t* tpos, int64_t n, int64_t k, double* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const double* col = x + c * n;
            for (int64_t i = 0; i < n; ++i) out[c * n + i] = col[tpos[c * n + i]] - col[i];
        }
    });
}

int64_t locate_durations(const RowLocator& rows, const int64_t* ts, const int64_t* target, const uint8_t* valid,
                         int64_t n, int64_t k, int64_t* tpos, double* duration) {
    // n * k is one past the last cell, so it stands for "no miss": with 100 rows and 3 columns the
    // cells are 0 to 299 and 300 means every target was found.
    std::atomic<int64_t> miss{n * k};
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c)
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                tpos[at] = rows.find(target[at]);
                if (tpos[at] < 0) {
                    record_miss(miss, at);
                    // Later cells of this column have higher indices and cannot be the first miss,
                    // so the column stops here. Its remaining outputs stay unwritten, which makes
                    // both buffers usable only when the result is -1.
                    break;
                }
                // The subtraction is done in int64 before the cast: present-day nanosecond stamps
                // exceed the range in which a double holds every integer.
                duration[at] = valid[at] ? static_cast<double>(target[at] - ts[i]) / 1e9 : kNaN;
            }
    });
    return miss.load() < n * k ? miss.load() : -1;
}

void masked_returns(const int64_t* tpos, const uint8_t* valid, const double* funding, const double* horizon,
                    const double* ret, int64_t n, int64_t k, double* funding_out, double* horizon_out,
                    double* ret_out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const double* f = funding + c * n;
            const double* hz = horizon + c * n;
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                const int64_t p = tpos[at];
                // The position is used only where the cell is valid, so an invalid cell may carry
                // any tpos.
                if (valid[at]) {
                    funding_out[at] = f[p] - f[i];
                    horizon_out[at] = std::fabs(hz[p] - hz[i]);
                    ret_out[at] = ret[at];
                } else {
                    funding_out[at] = kNaN;
                    horizon_out[at] = kNaN;
                    ret_out[at] = kNaN;
                }
            }
        }
    });
}

// Gives in one pass what locate_durations, gather_diff on the log price and masked_returns give in
// turn, without storing the positions.
int64_t raw_returns(const RowLocator& rows, const int64_t* ts, const int64_t* target, const uint8_t* valid,
                    const double* log_price, const double* funding, const double* horizon, int64_t n, int64_t k,
                    double* ret_out, double* funding_out, double* horizon_out, double* duration) {
    std::atomic<int64_t> miss{n * k};
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const double* lp = log_price + c * n;
            const double* f = funding + c * n;
            const double* hz = horizon + c * n;
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                // The lookup comes before the validity test, so a target that is no row is
                // reported even for an invalid cell.
                const int64_t p = rows.find(target[at]);
                if (p < 0) {
                    record_miss(miss, at);
                    break;
                }
                if (valid[at]) {
                    ret_out[at] = lp[p] - lp[i];
                    funding_out[at] = f[p] - f[i];
                    horizon_out[at] = std::fabs(hz[p] - hz[i]);
                    duration[at] = static_cast<double>(target[at] - ts[i]) / 1e9;
                } else {
                    ret_out[at] = kNaN;
                    funding_out[at] = kNaN;
                    horizon_out[at] = kNaN;
                    duration[at] = kNaN;
                }
            }
        }
    });
    return miss.load() < n * k ? miss.load() : -1;
}

void adjust_return(const double* raw, int64_t raw_ld, const double* funding, int64_t funding_ld,
                   const double* horizon, int64_t horizon_ld, int64_t n, int64_t k, double sub_horizon,
                   Adjustments adj, double* out) {
    // Turns finished returns into label units in place: the sign when discrete, else times 10000
    // (0.0012 becomes 12). NaN fails all three comparisons and passes through as r. It must run
    // once per cell and after any demeaning, which needs the unscaled returns.
    auto finish = [&](int64_t b, int64_t e) {
        for (int64_t at = b; at < e; ++at) {
            const double r = out[at];
            if (adj.discrete)
                out[at] = r > 0 ? 1.0 : (r < 0 ? -1.0 : (r == 0 ? 0.0 : r));
            else
                out[at] = r * 10000.0;
        }
    };
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const double* rc = raw + c * raw_ld;
            const double* fc = adj.funding ? funding + c * funding_ld : nullptr;
            const double* hc = adj.horizon ? horizon + c * horizon_ld : nullptr;
            double* o = out + c * n;
            for (int64_t i = 0; i < n; ++i) {
                double r = rc[i];
                if (adj.horizon) {
                    // a realised horizon of 0 (or not finite) has no rescaled return
                    const double hz = hc[i];
                    // A raw return of 0.02 over a realised horizon of 50 with sub_horizon 100
                    // becomes 0.04.
                    r = (hz == 0.0 || !std::isfinite(hz)) ? kNaN : r / hz * sub_horizon;
                }
                // Funding comes off after the rescaling, so it is not scaled itself: 0.04 less
                // 0.001 leaves 0.039.
                if (adj.funding) r = r - fc[i];
                o[i] = r;
            }
        }
        if (!adj.neutral) finish(c0 * n, c1 * n);
    });
    if (adj.neutral && k > 0) {
        // the cross-symbol mean of each row, summed symbol by symbol in column
        // order; rows are independent, so threads take ranges of rows
        std::vector<double> mean(static_cast<size_t>(n));
        by_cells(n * k, [&](int64_t b, int64_t e) {
            // Chunks that meet at a cell bound also meet at the same row after the division, so no
            // row is skipped or summed twice: with k = 3, a bound at cell 16 ends one chunk and
            // starts the next at row 5.
            const int64_t r0 = b / k, r1 = e / k;  // whole rows of this chunk's share
            for (int64_t i = r0; i < r1; ++i) mean[i] = out[i];
            for (int64_t c = 1; c < k; ++c)
                for (int64_t i = r0; i < r1; ++i) mean[i] += out[c * n + i];
            // The divisor is the full column count, and one NaN symbol makes the row's mean NaN,
            // hence the whole row NaN after the subtraction.
            const double count = static_cast<double>(k);
            for (int64_t i = r0; i < r1; ++i) mean[i] /= count;
        });
        // Starts only once every row's mean is complete, since it overwrites the values the means
        // were summed from. With a single symbol each finite return becomes 0.
        by_columns(n, k, [&](int64_t c0, int64_t c1) {
            for (int64_t c = c0; c < c1; ++c)
                for (int64_t i = 0; i < n; ++i) out[c * n + i] -= mean[i];
            finish(c0 * n, c1 * n);
        });
    }
}

}  // namespace pv::label
