#include "engine/native/kernels.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pv::engine {

using ::pv::column_threads;
using ::pv::for_column_ranges;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Entry {
    double value;
    double weight;
};

// Stable ascending sort by value (equal values keep their input order), the
// order an insertion sort with a strict comparison gives.
void stable_sort_by_value(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.value < b.value; });
}

}  // namespace

// weighted_quantile_sorted when the first `ones` weights are exactly 1 (the
// rolling window away from its oldest bar and the running value): their running
// sums are the exact integers 1, 2, ..., so both passes start after them with the
// very same sums and the same result.
static double quantile_after_ones(const double* v, const double* w, int64_t n, double q, int64_t ones) {
    if (n <= 0) return kNaN;
    if (q == 0.0) return v[0];
    if (q == 1.0) return v[n - 1];
    double total = static_cast<double>(ones);
    for (int64_t k = ones; k < n; ++k) total += w[k];
    const double target = (1.0 - q) * w[0] + q * total;
    if (target < static_cast<double>(ones)) {  // false for a NaN target
        // The scan would stop at the first i with i + 1 > target.
        if (target < 1.0) return v[0];
        const int64_t i = static_cast<int64_t>(std::floor(target));
        const double last = static_cast<double>(i), current = static_cast<double>(i + 1);
        return v[i - 1] + (v[i] - v[i - 1]) * (target - last) / (current - last);
    }
    double current = static_cast<double>(ones);
    for (int64_t i = ones; i < n; ++i) {
        const double last = current;
        current += w[i];
        if (current > target) {
            if (i == 0) return v[0];
            return v[i - 1] + (v[i] - v[i - 1]) * (target - last) / (current - last);
        }
    }
    return v[n - 1];
}

double weighted_quantile_sorted(const double* v, const double* w, int64_t n, double q) {
    if (n <= 0) return kNaN;
    // The ends ignore the weights entirely, even a zero or NaN one.
    if (q == 0.0) return v[0];
    if (q == 1.0) return v[n - 1];
    double total = 0.0;
    for (int64_t k = 0; k < n; ++k) total += w[k];
    // Map q onto the cumulative weights between the first and the last entry.
    const double target = (1.0 - q) * w[0] + q * total;
    double current = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double last = current;
        current += w[i];
        if (current > target) {  // strict: reaching the target exactly moves on
            if (i == 0) return v[0];
            return v[i - 1] + (v[i] - v[i - 1]) * (target - last) / (current - last);
        }
    }
    return v[n - 1];  // NaN target or q above 1: the scan never stops
}

double weighted_quantile(VectorView<double> values, VectorView<double> weights, int64_t n_total, double q) {
    std::vector<Entry> kept;
    kept.reserve(static_cast<size_t>(std::max<int64_t>(n_total, 0)));
    for (int64_t i = 0; i < n_total; ++i) {
        const double x = values[i];
        if (!std::isnan(x)) kept.push_back({x, weights[i]});  // weights are not inspected
    }
    stable_sort_by_value(kept);
    std::vector<double> v(kept.size()), w(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
        v[k] = kept[k].value;
        w[k] = kept[k].weight;
    }
    return weighted_quantile_sorted(v.data(), w.data(), static_cast<int64_t>(kept.size()), q);
}

void first_hitting_time(VectorView<int64_t> tvalues, TableView<double> lp, double threshold, int sign,
                        int64_t fill, int64_t* out) {
    const int64_t rows = lp.rows;
    const int64_t cols = lp.cols;
    std::fill(out, out + rows * cols, fill);
    if (rows == 0) return;
    const double sgn = static_cast<double>(sign);
    // Columns are independent: each thread scans its own range of columns.
    for_column_ranges(cols, column_threads(rows, cols), [&](int64_t first_col, int64_t end_col) {
        // One implicit binary heap (values and row positions permuted together),
        // reused for every column of the range. Min-heap on value * sign.
        std::vector<double> vheap(static_cast<size_t>(rows), kNaN);
        std::vector<int64_t> pheap(static_cast<size_t>(rows), 0);
        double* vh = vheap.data();
        int64_t* ph = pheap.data();
        auto key = [&](int64_t k) { return vh[k] * sgn; };
        auto swap_slots = [&](int64_t a, int64_t b) {
            std::swap(vh[a], vh[b]);
            std::swap(ph[a], ph[b]);
        };

        for (int64_t i = first_col; i < end_col; ++i) {
            int64_t* out_col = out + i * rows;
            int64_t size = 0;
            for (int64_t j = 0; j < rows; ++j) {
                const double value = lp.at(j, i);
                // Push the new row first: it is a candidate of its own hit test.
                vh[size] = value;
                ph[size] = j;
                int64_t pos = size++;
                while (pos > 0) {
                    const int64_t parent = (pos - 1) / 2;
                    // Strict comparison: equal keys stay put, and a NaN parent stops
                    // the sift (every comparison with NaN is false).
                    if (key(parent) > key(pos)) {
                        swap_slots(pos, parent);
                        pos = parent;
                    } else {
                        break;
                    }
                }
                // Every waiting row that this value has moved away from by at least
                // threshold is hit now. A NaN at the top fails this test for good.
                const int64_t t = tvalues[j];
                while (size > 0 && (value - vh[0]) * sgn >= threshold) {
                    const int64_t current = ph[0];
                    --size;
                    vh[0] = vh[size];
                    ph[0] = ph[size];
                    pos = 0;
                    for (;;) {
                        int64_t extreme = pos;
                        const int64_t left = 2 * pos + 1;
                        const int64_t right = 2 * pos + 2;
                        // Ties: the parent beats a child, the left child the right one.
                        if (left < size && key(extreme) > key(left)) extreme = left;
                        if (right < size && key(extreme) > key(right)) extreme = right;
                        if (extreme == pos) break;
                        swap_slots(pos, extreme);
                        pos = extreme;
                    }
                    out_col[current] = t;
                }
            }
        }
    });
}

void rolling_weighted_quantile(TableView<double> df, TableView<double> cdf, int merge_step, int rolling_step,
                               double q, int min_periods, int start_idx, double* out) {
    const int64_t rows = df.rows;
    const int64_t cols = df.cols;
    const int64_t m = merge_step;
    const int64_t r = rolling_step;
    if (m <= 1) return;  // no row lies inside a bar of one interval
    // Bar k ends at row start_idx + k * m; n_b bar ends fall inside the table.
    const int64_t n_b = (rows - start_idx + m - 1) / m;  // numerator >= 0 as start_idx < m

    // The window's present bar values, kept sorted by (value, bar) as it slides:
    // one insertion and one removal per bar end instead of a sort. Ordering equal
    // values by bar is the order a stable sort of the window in time order gives.
    struct Bar {
        double value;
        int64_t bar;
    };
    auto before = [](const Bar& a, const Bar& b) { return a.value < b.value || (a.value == b.value && a.bar < b.bar); };
    // The window never holds more bars than the table has, whatever rolling_step says.
    const size_t cap = static_cast<size_t>(std::min<int64_t>(r, std::max<int64_t>(n_b, 0))) + 1;
    std::vector<Bar> window;
    window.reserve(cap);
    std::vector<double> v(cap), w(cap);
    auto bar_value = [&](int64_t k, int64_t i) { return df.at(start_idx + k * m, i); };

    for (int64_t i = 0; i < cols; ++i) {
        double* out_col = out + i * rows;
        window.clear();
        for (int64_t j = 0; j < n_b; ++j) {
            const double entering = bar_value(j, i);
            if (!std::isnan(entering)) {
                const Bar e{entering, j};
                window.insert(std::upper_bound(window.begin(), window.end(), e, before), e);
            }
            if (j >= r) {  // bar j - r leaves the window
                const double leaving = bar_value(j - r, i);
                if (!std::isnan(leaving)) {
                    window.erase(std::lower_bound(window.begin(), window.end(), Bar{leaving, j - r}, before));
                }
            }
            // Window ends before min_periods - 1 are not used; min_periods counts
            // the completed bars only, not the running value.
            if (j < min_periods - 1) continue;
            const int64_t n = static_cast<int64_t>(window.size());
            if (n < min_periods) continue;
            const int64_t first = std::max<int64_t>(j - r + 1, 0);
            int64_t oldest_at = -1;  // sorted position of the oldest bar, if present
            const double oldest_value = bar_value(first, i);
            if (!std::isnan(oldest_value)) {
                oldest_at = std::lower_bound(window.begin(), window.end(), Bar{oldest_value, first}, before) -
                            window.begin();
            }

            for (int64_t s = 1; s < m; ++s) {
                const int64_t row = start_idx + j * m + s;
                if (row >= rows) break;
                const double c = cdf.at(row, i);
                if (std::isnan(c)) continue;
                const double p = static_cast<double>(s) / static_cast<double>(m);
                // The running value comes last in time, so among equal values it
                // sorts after the window's (as a stable sort would put it).
                const int64_t ins =
                    std::upper_bound(window.begin(), window.end(), c,
                                     [](double x, const Bar& e) { return x < e.value; }) -
                    window.begin();
                const int64_t oldest = oldest_at < 0 ? -1 : (oldest_at < ins ? oldest_at : oldest_at + 1);
                // Oldest completed bar fades out (1 - p), the current bar fades in (p).
                for (int64_t k = 0; k < ins; ++k) {
                    v[k] = window[k].value;
                    w[k] = 1.0;
                }
                v[ins] = c;
                w[ins] = p;
                for (int64_t k = ins; k < n; ++k) {
                    v[k + 1] = window[k].value;
                    w[k + 1] = 1.0;
                }
                if (oldest >= 0) w[oldest] = 1.0 - p;
                const int64_t ones = oldest < 0 ? ins : std::min(ins, oldest);
                out_col[row] = quantile_after_ones(v.data(), w.data(), n + 1, q, ones);
            }
        }
    }
}

}  // namespace pv::engine
