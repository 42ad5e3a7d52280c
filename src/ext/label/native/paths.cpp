// Prepared price paths of the label stage (bar layout, filled prices, horizons,
// funding) and the row lookup of target stamps.

#include "label/native/paths.hpp"
#include "label/native/loops.hpp"
#include "native/int64_math.hpp"
#include "native/sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pv::label {

using namespace loops;

namespace {

// Bar moves at the closing rows: 10000 |d log price| from the previous closing
// row, 0 for the first closing row and where the difference is missing.
void bar_moves(const double* lp, const std::vector<int64_t>& closing, std::vector<double>& moves) {
    // A NaN at either closing row gives 0, so a gap zeroes the move into it and also the move out
    // of it. A log price going from 4.600 to 4.603 gives a move of 30.
    moves.resize(closing.size());
    for (size_t j = 0; j < closing.size(); ++j) {
        double d = j == 0 ? kNaN : lp[closing[j]] - lp[closing[j - 1]];
        moves[j] = (std::isnan(d) ? 0.0 : std::fabs(d)) * 10000.0;
    }
}

}  // namespace

// ---------------------------------------------------------------- prepared paths

void bar_layout(const int64_t* ts, int64_t n, double interval, int64_t merge_step, uint8_t* boundary,
                int64_t* interval_num) {
    const double m = static_cast<double>(merge_step);
    for (int64_t i = 0; i < n; ++i) {
        // Nanoseconds become seconds and then a count of intervals, which need not be whole.
        const double t = static_cast<double>(ts[i]) / 1e9 / interval;
        double r = std::fmod(t, m);
        // fmod takes the sign of t, so a time before the epoch needs the shift: t = -1 with m = 5
        // gives -1 + 5 = 4.
        if (r != 0.0 && ((m < 0) != (r < 0))) r += m;  // floor-style remainder
        boundary[i] = pv::int64_of(r) == 0;
        // Taking 1 off first puts a boundary row in the bar it closes. With an interval of 60 and
        // a merge_step of 5, 300 s gives (5 - 1) / 5 = 0.8, while 360 s gives (6 - 1) / 5 = 1, the
        // next bar.
        interval_num[i] = pv::int64_of((t - 1.0) / m);
    }
}

// Carries the last price forward within its bar only. A row is valid once its bar has shown a
// price, so NaN, 10, NaN in one bar gives NaN, 10, 10 and flags 0, 1, 1.
void bar_filled_price(const double* price, int64_t n, int64_t k, const int64_t* interval_num, uint8_t* is_valid,
                      double* filled) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const double* p = price + c * n;
            uint8_t* v = is_valid + c * n;
            double* f = filled + c * n;
            double last = kNaN;
            for (int64_t i = 0; i < n; ++i) {
                if (i == 0 || interval_num[i] != interval_num[i - 1]) last = kNaN;  // never across a bar start
                if (!std::isnan(p[i])) last = p[i];
                v[i] = !std::isnan(last);
                f[i] = last;
            }
        }
    });
}

// Works in place, first forward and then back over the leading gap: NaN, 2, NaN, 3 becomes 2, 2,
// 2, 3.
void fill_forward_backward(double* x, int64_t n, int64_t k) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            double* col = x + c * n;
            double carry = kNaN;
            int64_t first = -1;
            for (int64_t i = 0; i < n; ++i) {
                if (std::isnan(col[i])) {
                    col[i] = carry;
                } else {
                    carry = col[i];
                    if (first < 0) first = i;
                }
            }
            // A column without any number has first = -1, so the loop does not run and the column
            // stays NaN.
            for (int64_t i = 0; i < first; ++i) col[i] = col[first];
        }
    });
}

void elapsed_seconds(const int64_t* ts, int64_t n, int64_t k, double* out) {
    // A table without symbols has no cell to write (its buffer holds none).
    if (n <= 0 || k <= 0) return;
    // Only the first column is computed; the seconds are the same for every symbol, so the others
    // are copies of it.
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(pv::wrapping_sub(ts[i], ts[0])) / 1e9;
    for (int64_t c = 1; c < k; ++c) std::memcpy(out + c * n, out, sizeof(double) * n);
}

// NaN stays NaN here, unlike in scaled_carried(), and the cells are independent, so chunks may cut
// through columns.
void scaled(const double* x, int64_t n, int64_t k, double factor, double* out) {
    by_cells(n * k, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) out[i] = factor * x[i];
    });
}

// The NaN test is on the product, not on x, so a NaN factor gives a column of zeros. Rows before
// the first number are 0.
void scaled_carried(const double* x, int64_t n, int64_t k, double factor, double* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            double carry = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                const double v = factor * x[c * n + i];
                if (!std::isnan(v)) carry = v;
                out[c * n + i] = carry;
            }
        }
    });
}

// Adds up the bar moves at the closing rows and draws a straight line between them by row
// position. With closing rows 1 and 3 and moves 0 and 20, row 2 gets 10 * (2 - 1) + 0 = 10, row 4
// stays at 20, and row 0 ends as 0 through the carry at the end.
void linear_horizon(const double* log_price, const uint8_t* is_valid, const uint8_t* boundary, int64_t n,
                    int64_t k, double* out) {
    std::vector<int64_t> closing;
    for (int64_t i = 0; i < n; ++i)
        if (boundary[i]) closing.push_back(i);
    const size_t m = closing.size();
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        // The sizes test m > 1 because m - 1 would wrap around when there is no closing row.
        std::vector<double> moves, cum(m), slope(m > 1 ? m - 1 : 0);
        for (int64_t c = c0; c < c1; ++c) {
            const double* lp = log_price + c * n;
            const uint8_t* valid = is_valid + c * n;
            double* o = out + c * n;
            bar_moves(lp, closing, moves);
            for (size_t j = 0; j < m; ++j) cum[j] = j == 0 ? moves[0] : cum[j - 1] + moves[j];
            // Linear interpolation on row position, as np.interp computes it
            // (slope, then slope * (x - x0) + y0, retrying from the right end).
            for (size_t j = 0; j + 1 < m; ++j)
                slope[j] = (cum[j + 1] - cum[j]) / static_cast<double>(closing[j + 1] - closing[j]);
            // j only moves forward as i rises, so a column takes one pass. The branch for i >=
            // closing[m - 1] comes first and keeps closing[j + 1] within range.
            size_t j = 0;
            for (int64_t i = 0; i < n; ++i) {
                double v;
                if (m == 0 || i < closing[0]) {
                    v = kNaN;
                } else if (i >= closing[m - 1]) {
                    v = cum[m - 1];
                } else {
                    while (closing[j + 1] <= i) ++j;
                    if (i == closing[j]) {
                        v = cum[j];
                    } else {
                        const double x = static_cast<double>(i);
                        v = slope[j] * (x - static_cast<double>(closing[j])) + cum[j];
                        // Infinite sums make the slope or the product NaN. Two equal infinities,
                        // for instance, give a NaN slope from either end, and the last test then
                        // returns their common value.
                        if (std::isnan(v)) {
                            v = slope[j] * (x - static_cast<double>(closing[j + 1])) + cum[j + 1];
                            if (std::isnan(v) && cum[j] == cum[j + 1]) v = cum[j];
                        }
                    }
                }
                // A row without a valid price is blanked, so the pass below holds the horizon at
                // the last value before it instead of letting it climb along the line.
                o[i] = valid[i] ? v : kNaN;
            }
            double carry = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                if (std::isnan(o[i]))
                    o[i] = carry;
                else
                    carry = o[i];
            }
        }
    });
}

// Shares out each bar's move over its rows in proportion to their own absolute moves, and
// accumulates the shares. A bar move of 30 over rows that moved 5 and 10 adds 30 * 5 / 15 = 10 and
// then 20.
void weighted_horizon(const double* log_price, const uint8_t* boundary, const int64_t* interval_num, int64_t n,
                      int64_t k, double* out) {
    std::vector<int64_t> closing;
    for (int64_t i = 0; i < n; ++i)
        if (boundary[i]) closing.push_back(i);
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        std::vector<double> moves, internal(n), spread(n);
        for (int64_t c = c0; c < c1; ++c) {
            const double* lp = log_price + c * n;
            double* o = out + c * n;
            bar_moves(lp, closing, moves);
            // each row carries the move of the bar it belongs to (the next closing
            // row at or after it); rows after the last closing row carry nothing
            size_t j = 0;
            for (int64_t i = 0; i < n; ++i) {
                while (j < closing.size() && closing[j] < i) ++j;
                spread[i] = j < closing.size() ? moves[j] : 0.0;
            }
            for (int64_t i = 0; i < n; ++i) {
                // The first row of a bar is measured from the last row of the bar before. A NaN on
                // either side counts as no movement, which keeps it out of the bar's sum.
                const double d = i == 0 ? kNaN : std::fabs(lp[i] - lp[i - 1]) * 10000.0;
                internal[i] = std::isnan(d) ? 0.0 : d;
            }
            // The running total carries on from bar to bar; only the weights start afresh.
            double running = 0.0;
            int64_t start = 0;
            // A bar is a run of neighbouring rows with one interval_num, so equal numbers must
            // stand together.
            while (start < n) {
                int64_t stop = start;
                while (stop < n && interval_num[stop] == interval_num[start]) ++stop;
                // compensated sum of the bar's internal moves, the way the table
                // library sums a group
                pv::KahanSum total;
                for (int64_t i = start; i < stop; ++i) total.add_reset(internal[i]);
                const double sum = total.sum;
                for (int64_t i = start; i < stop; ++i) {
                    double w = internal[i] / sum;
                    if (std::isnan(w)) w = 0.0;  // a bar without internal movement
                    const double step = w * spread[i];
                    running = i == 0 ? step : running + step;
                    o[i] = running;
                }
                start = stop;
            }
        }
    });
}

// Lists the gaps as pairs of first and last missing closing row, both inclusive; rows that close
// no bar are ignored. With closing rows 4, 9, 14 and 19, of which only 4 and 19 are valid, the one
// run is (9, 14).
void missing_runs(const uint8_t* is_valid_col, const uint8_t* boundary, int64_t n,
                  std::vector<std::pair<int64_t, int64_t>>& runs) {
    runs.clear();
    int64_t open = -1, last_closing = -1;
    for (int64_t i = 0; i < n; ++i) {
        if (!boundary[i]) continue;
        if (!is_valid_col[i]) {
            if (open < 0) open = i;
        } else if (open >= 0) {
            runs.emplace_back(open, last_closing);
            open = -1;
        }
        // Updated after the test above, so that at a valid row it still names the closing row
        // before, which is the last one missing.
        last_closing = i;
    }
    // A gap that reaches the end of the column is closed at the final closing row.
    if (open >= 0) runs.emplace_back(open, last_closing);
}

// Returns the first row of each day followed by n, so day d covers the rows from starts[d] up to
// but not including starts[d + 1]. An empty index gives just {0}.
std::vector<int64_t> day_starts(const int64_t* ts, int64_t n) {
    constexpr int64_t kDay = 86'400'000'000'000;
    std::vector<int64_t> starts;
    int64_t previous = 0;
    for (int64_t i = 0; i < n; ++i) {
        // the day a row closes: ceil(ts / day) - 1, without overflow at either end
        const int64_t day = ts[i] / kDay - (ts[i] % kDay <= 0 ? 1 : 0);
        // The first row is tested by itself because 0, where previous starts, is also a real day
        // number.
        if (i == 0 || day != previous) starts.push_back(i);
        previous = day;
    }
    starts.push_back(n);
    return starts;
}

// Accumulates log(1 + rate) at the rows whose funding_time is exactly 0 and holds the sum in
// between. A NaN logarithm, from a missing rate or one below -1, is skipped and does not spoil the
// later rows; the path is 0 until the first one counted.
void funding_path(const double* rate, const double* funding_time, int64_t n, int64_t k, double* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            double sum = 0.0;
            bool any = false;
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                if (funding_time[at] == 0.0) {
                    const double v = std::log(rate[at] + 1.0);
                    if (!std::isnan(v)) {
                        sum = any ? sum + v : v;
                        any = true;
                    }
                }
                out[at] = any ? sum : 0.0;
            }
        }
    });
}

// ---------------------------------------------------------------- row lookup

RowLocator::RowLocator(const int64_t* ts, int64_t n) : ts_(ts), n_(n) {
    // Only stamps with one constant step set step_ and inv_step_: 0, 60, 120 do, 0, 60, 180 do
    // not. An index of fewer than two rows has no step to take.
    if (n >= 2) {
        // differences wrap as the table library's do: stamps further apart than
        // the int64 range make no regular grid and are searched
        const int64_t step = pv::wrapping_sub(ts[1], ts[0]);
        // Both tests are needed, since a wrapped difference can be positive although the stamps
        // descend.
        bool regular = step > 0 && ts[1] > ts[0];
        for (int64_t i = 2; regular && i < n; ++i) regular = ts[i] > ts[i - 1] && pv::wrapping_sub(ts[i], ts[i - 1]) == step;
        // the arithmetic of find() reaches one step past the span
        int64_t span, reach;
        // The builtins return true on overflow, which also covers a last stamp too close to the
        // int64 limit for one more step.
        if (__builtin_sub_overflow(ts[n - 1], ts[0], &span) || __builtin_add_overflow(span, step, &reach))
            regular = false;
        if (regular) {
            step_ = step;
            inv_step_ = 1.0 / static_cast<double>(step);
        }
    }
}

// Needs ascending stamps. lower_bound gives the first row not below the stamp, so the end and
// equality tests decide whether it is a hit; -1 means no such row.
int64_t RowLocator::search(int64_t stamp) const {
    const int64_t* it = std::lower_bound(ts_, ts_ + n_, stamp);
    return (it != ts_ + n_ && *it == stamp) ? it - ts_ : -1;
}

// Returns the index into stamps of the earliest one that is no row, or -1 when all were found.
// After a miss, pos is only partly written and must not be used, as target_rows() ensures by
// raising.
int64_t locate(const RowLocator& rows, const int64_t* stamps, int64_t count, int64_t* pos) {
    // each chunk stops at its own first miss; the earliest miss over all chunks is reported
    std::atomic<int64_t> miss{count};
    by_cells(count, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            pos[i] = rows.find(stamps[i]);
            if (pos[i] < 0) {
                record_miss(miss, i);
                // Later misses in this chunk cannot be earlier than this one, so the rest need not
                // be searched.
                return;
            }
        }
    });
    return miss.load() < count ? miss.load() : -1;
}

}  // namespace pv::label
