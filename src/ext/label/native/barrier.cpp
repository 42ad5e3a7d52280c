// Barrier touches of the label stage: the first row at which a path has moved
// by the threshold, up or down.

#include "label/native/paths.hpp"
#include "label/native/loops.hpp"
#include "engine/native/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pv::label {

using namespace loops;

namespace {

// Running records of the suffixes of one finite column, for one direction
// (Up: ever higher values, else ever lower ones). Rows are added from the last
// to the first; after add(p) the stack holds, from its top, p and then every
// later row whose value beats the values of all rows between p and it. The
// first row j >= p that has moved from p by at least the threshold is one of
// them (its value beats every earlier one's), and the move grows down the
// stack, so the search is a binary one. Each slot keeps the row's value next
// to its position, so the searches read one contiguous array.
template <bool Up>
class Records {
public:
    void reset(int64_t rows) {
        if (static_cast<int64_t>(rows_.size()) < rows) {
            rows_.resize(static_cast<size_t>(rows));
            values_.resize(static_cast<size_t>(rows));
        }
        size_ = 0;
    }
    void add(double value, int64_t p) {
        while (size_ > 0 && !beats(value, values_[size_ - 1])) --size_;
        rows_[size_] = p;
        values_[size_++] = value;
    }
    // The first row at or after the top's that has moved from the top's value
    // by at least threshold, in the heap search's own arithmetic
    // ((later - earlier) * sign >= threshold), or -1.
    int64_t first_hit(double threshold) const {
        const double* v = values_.data();
        const double base = v[size_ - 1];
        auto hit = [&](int64_t slot) { return (v[slot] - base) * kSign >= threshold; };
        // slots from size_ - 1 (the top) down to 0: misses, then hits; the
        // bottom holds the largest move, so a miss there is a miss everywhere
        if (!hit(0)) return -1;
        int64_t miss = size_;  // a slot known to miss (or one past the top)
        int64_t step = 1;
        int64_t found = 0;  // a slot known to hit
        for (;;) {  // gallop away from the top: close hits are the common case
            const int64_t slot = size_ - step;
            if (slot <= 0) break;
            if (hit(slot)) {
                found = slot;
                break;
            }
            miss = slot;
            step *= 2;
        }
        // the hit closest to the top lies in [found, miss)
        int64_t lo = found, hi = miss;
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (hit(mid))
                lo = mid;
            else
                hi = mid;
        }
        return rows_[lo];
    }

private:
    static constexpr double kSign = Up ? 1.0 : -1.0;
    // a later row stays a record above a new earlier one only when it beats it
    static bool beats(double earlier, double later) { return Up ? later > earlier : later < earlier; }
    std::vector<int64_t> rows_;
    std::vector<double> values_;
    int64_t size_ = 0;
};

}  // namespace

void first_touch(pv::VectorView<int64_t> tvalues, int64_t fill, pv::TableView<double> log_p, double threshold,
                 int64_t* out) {
    const int64_t n = log_p.rows, k = log_p.cols;
    if (n == 0) return;
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        std::vector<double> values;
        std::vector<int64_t> down;
        Records<true> up_records;
        Records<false> down_records;
        for (int64_t c = c0; c < c1; ++c) {
            int64_t* o = out + c * n;
            const double* v = log_p.col(c);
            if (log_p.rs != 1) {
                values.resize(static_cast<size_t>(n));
                for (int64_t i = 0; i < n; ++i) values[i] = log_p.at(i, c);
                v = values.data();
            }
            bool finite = true;
            for (int64_t i = 0; i < n; ++i) finite &= std::isfinite(v[i]);
            if (!finite) {
                // NaN or an infinity: the heap search's own rules decide
                pv::TableView<double> one{v, n, 1, 1, n};
                pv::engine::first_hitting_time(tvalues, one, threshold, 1, fill, o);
                down.resize(static_cast<size_t>(n));
                pv::engine::first_hitting_time(tvalues, one, threshold, -1, fill, down.data());
                for (int64_t i = 0; i < n; ++i) o[i] = std::min(o[i], down[i]);
                continue;
            }
            up_records.reset(n);
            down_records.reset(n);
            for (int64_t p = n - 1; p >= 0; --p) {
                up_records.add(v[p], p);
                down_records.add(v[p], p);
                const int64_t u = up_records.first_hit(threshold);
                const int64_t d = down_records.first_hit(threshold);
                const int64_t tu = u >= 0 ? tvalues[u] : fill;
                const int64_t td = d >= 0 ? tvalues[d] : fill;
                o[p] = std::min(tu, td);
            }
        }
    });
}

}  // namespace pv::label
