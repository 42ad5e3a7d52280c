#include "label/native/paths.hpp"
#include "native/sums.hpp"
#include "native/parallel.hpp"
#include "engine/native/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace pv::label {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Columns are independent: each thread takes a contiguous range of them with
// its own scratch, so the pages of a fresh output are also first touched in
// parallel rather than one after another.
template <typename Fn>
void by_columns(int64_t n, int64_t k, Fn&& fn) {
    pv::for_column_ranges(k, pv::column_threads(n, k), fn);
}

// The same for cell-by-cell loops: [0, count) in one contiguous chunk per thread.
template <typename Fn>
void by_cells(int64_t count, Fn&& fn) {
    const int threads = count < 200000 ? 1 : static_cast<int>(pv::default_threads());
    pv::for_column_ranges(threads, threads, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) fn(count * t / threads, count * (t + 1) / threads);
    });
}

// The earliest of the misses reported by several threads.
void record_miss(std::atomic<int64_t>& first, int64_t at) {
    int64_t seen = first.load();
    while (at < seen && !first.compare_exchange_weak(seen, at)) {
    }
}

// "Has this value occurred before": an open-addressing set of doubles sized
// for one column. -0.0 equals 0.0 and all NaN are one value, as in the table
// library's duplicate test.
class SeenValues {
public:
    explicit SeenValues(int64_t n) {
        size_t cap = 16;
        while (cap < static_cast<size_t>(n) * 2) cap <<= 1;
        mask_ = cap - 1;
        keys_.assign(cap, 0);
        used_.assign(cap, 0);
    }
    // true when v was not seen before (and records it)
    bool insert(double v) {
        uint64_t key;
        if (v == 0.0) v = 0.0;
        if (std::isnan(v)) {
            key = 0x7ff8000000000000ULL;
        } else {
            std::memcpy(&key, &v, sizeof key);
        }
        size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask_;
        while (used_[slot]) {
            if (keys_[slot] == key) return false;
            slot = (slot + 1) & mask_;
        }
        used_[slot] = 1;
        keys_[slot] = key;
        return true;
    }

private:
    size_t mask_ = 0;
    std::vector<uint64_t> keys_;
    std::vector<uint8_t> used_;
};

// Bar moves at the closing rows: 10000 |d log price| from the previous closing
// row, 0 for the first closing row and where the difference is missing.
void bar_moves(const double* lp, const std::vector<int64_t>& closing, std::vector<double>& moves) {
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
        const double t = static_cast<double>(ts[i]) / 1e9 / interval;
        double r = std::fmod(t, m);
        if (r != 0.0 && ((m < 0) != (r < 0))) r += m;  // floor-style remainder
        boundary[i] = static_cast<int64_t>(r) == 0;
        interval_num[i] = static_cast<int64_t>((t - 1.0) / m);
    }
}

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
            for (int64_t i = 0; i < first; ++i) col[i] = col[first];
        }
    });
}

void elapsed_seconds(const int64_t* ts, int64_t n, int64_t k, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(ts[i] - ts[0]) / 1e9;
    for (int64_t c = 1; c < k; ++c) std::memcpy(out + c * n, out, sizeof(double) * n);
}

void scaled(const double* x, int64_t n, int64_t k, double factor, double* out) {
    by_cells(n * k, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) out[i] = factor * x[i];
    });
}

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

void linear_horizon(const double* log_price, const uint8_t* is_valid, const uint8_t* boundary, int64_t n,
                    int64_t k, double* out) {
    std::vector<int64_t> closing;
    for (int64_t i = 0; i < n; ++i)
        if (boundary[i]) closing.push_back(i);
    const size_t m = closing.size();
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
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
                        if (std::isnan(v)) {
                            v = slope[j] * (x - static_cast<double>(closing[j + 1])) + cum[j + 1];
                            if (std::isnan(v) && cum[j] == cum[j + 1]) v = cum[j];
                        }
                    }
                }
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
                const double d = i == 0 ? kNaN : std::fabs(lp[i] - lp[i - 1]) * 10000.0;
                internal[i] = std::isnan(d) ? 0.0 : d;
            }
            double running = 0.0;
            int64_t start = 0;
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
        last_closing = i;
    }
    if (open >= 0) runs.emplace_back(open, last_closing);
}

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
    if (n >= 2) {
        const int64_t step = ts[1] - ts[0];
        bool regular = step > 0;
        for (int64_t i = 2; regular && i < n; ++i) regular = ts[i] - ts[i - 1] == step;
        if (regular) {
            step_ = step;
            inv_step_ = 1.0 / static_cast<double>(step);
        }
    }
}

int64_t RowLocator::search(int64_t stamp) const {
    const int64_t* it = std::lower_bound(ts_, ts_ + n_, stamp);
    return (it != ts_ + n_ && *it == stamp) ? it - ts_ : -1;
}

int64_t locate(const RowLocator& rows, const int64_t* stamps, int64_t count, int64_t* pos) {
    // each chunk stops at its own first miss; the earliest miss over all chunks is reported
    std::atomic<int64_t> miss{count};
    by_cells(count, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            pos[i] = rows.find(stamps[i]);
            if (pos[i] < 0) {
                record_miss(miss, i);
                return;
            }
        }
    });
    return miss.load() < count ? miss.load() : -1;
}

// ---------------------------------------------------------------- target times

void distinct_rows(const double* col, int64_t n, uint8_t* flag) {
    bool monotone = true;
    for (int64_t i = 0; i < n && monotone; ++i)
        monotone = !std::isnan(col[i]) && (i == 0 || col[i] >= col[i - 1]);
    if (monotone) {
        for (int64_t i = 0; i < n; ++i) flag[i] = i == 0 || col[i] != col[i - 1];
        return;
    }
    SeenValues seen(n);
    for (int64_t i = 0; i < n; ++i) flag[i] = seen.insert(col[i]);
}

namespace {

// Scratch of one thread's as-of matches, reused column after column.
struct AsofScratch {
    std::vector<double> left, rv;
    std::vector<int64_t> rt, run_start;
    std::vector<uint8_t> flag;
    explicit AsofScratch(int64_t n) : left(n), run_start(n), flag(n) {}
};

// The as-of match of one column; returns 0 or the error code of the column.
int asof_column(const double* col, const int64_t* ts, int64_t n, double h, Direction dir, AsofScratch& sc,
                int64_t* o) {
    std::vector<double>& left = sc.left;
    std::vector<double>& rv = sc.rv;
    std::vector<int64_t>& rt = sc.rt;
    std::vector<int64_t>& run_start = sc.run_start;
    std::vector<uint8_t>& flag = sc.flag;
    bool sorted = true, has_nan = false;
    for (int64_t i = 0; i < n; ++i) {
        left[i] = col[i] + h;
        if (std::isnan(left[i])) has_nan = true;
        if (i > 0 && !(left[i] >= left[i - 1])) sorted = false;
    }
    if (has_nan) return 1;
    if (!sorted) return 2;
    distinct_rows(col, n, flag.data());
    // The right side is the first row of every distinct value. When the
    // column never falls, those are the starts of its runs of equal values
    // and the match can walk the rows themselves.
    bool monotone = true;
    for (int64_t i = 1; i < n && monotone; ++i) monotone = col[i] >= col[i - 1];
    int64_t first_match = n, prev = 0;
    if (monotone) {
        int64_t start = 0;
        for (int64_t i = 0; i < n; ++i) {
            if (flag[i]) start = i;
            run_start[i] = start;
        }
        int64_t f = 0;  // first row whose value is at least the key
        for (int64_t i = 0; i < n; ++i) {
            const double x = left[i];
            while (f < n && col[f] < x) ++f;
            // the last row at or below the key: f - 1, or f itself on an exact match
            int64_t b = (f < n && col[f] == x) ? f : f - 1;
            int64_t match = -1;
            if (dir == Direction::Forward) {
                if (f < n) match = f;
            } else if (dir == Direction::Backward) {
                if (b >= 0) match = run_start[b];
            } else if (b >= 0 && f < n) {
                match = (x - col[b]) <= (col[f] - x) ? run_start[b] : f;  // a tie goes backward
            } else {
                match = b >= 0 ? run_start[b] : (f < n ? f : -1);
            }
            if (match >= 0) {
                prev = ts[match];
                if (first_match == n) first_match = i;
            }
            o[i] = prev;  // an unmatched row takes the target of the row above
        }
    } else {
        rv.clear();
        rt.clear();
        for (int64_t i = 0; i < n; ++i)
            if (flag[i]) {
                rv.push_back(col[i]);
                rt.push_back(ts[i]);
            }
        const int64_t m = static_cast<int64_t>(rv.size());
        for (int64_t j = 0; j < m; ++j) {
            if (std::isnan(rv[j])) return 3;
            if (j > 0 && !(rv[j] >= rv[j - 1])) return 4;
        }
        int64_t jb = -1, jf = 0;
        for (int64_t i = 0; i < n; ++i) {
            const double x = left[i];
            while (jb + 1 < m && rv[jb + 1] <= x) ++jb;
            while (jf < m && rv[jf] < x) ++jf;
            const bool hb = jb >= 0, hf = jf < m;
            int64_t match = -1;
            if (dir == Direction::Backward) {
                if (hb) match = jb;
            } else if (dir == Direction::Forward) {
                if (hf) match = jf;
            } else if (hb && hf) {
                match = (x - rv[jb]) <= (rv[jf] - x) ? jb : jf;
            } else {
                match = hb ? jb : (hf ? jf : -1);
            }
            if (match >= 0) {
                prev = rt[match];
                if (first_match == n) first_match = i;
            }
            o[i] = prev;
        }
    }
    // rows before the first match take the last stamp
    for (int64_t i = 0; i < first_match; ++i) o[i] = ts[n - 1];
    return 0;
}

}  // namespace

int asof_targets(const double* hc, const int64_t* ts, int64_t n, int64_t k, double h, Direction dir,
                 int64_t* out, int64_t* bad_col) {
    // every column is matched; the error reported is the first column's in order
    std::vector<int> codes(static_cast<size_t>(k), 0);
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        AsofScratch scratch(n);
        for (int64_t c = c0; c < c1; ++c) codes[c] = asof_column(hc + c * n, ts, n, h, dir, scratch, out + c * n);
    });
    for (int64_t c = 0; c < k; ++c)
        if (codes[c] != 0) {
            *bad_col = c;
            return codes[c];
        }
    *bad_col = -1;
    return 0;
}

void limit_horizon(const double* hc, const int64_t* ts, const int64_t* target, const int64_t* tpos, int64_t n,
                   int64_t k, double min_h, double max_h, bool lean_forward, int64_t* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        std::vector<uint8_t> flag(n);
        std::vector<int64_t> neighbour(n);
        for (int64_t c = c0; c < c1; ++c) {
            const double* col = hc + c * n;
            distinct_rows(col, n, flag.data());
            // the neighbouring distinct-horizon row of each distinct-horizon row;
            // the last (first) one, and any row that is no distinct row, keeps its own
            if (lean_forward) {
                int64_t next = -1;
                for (int64_t i = n - 1; i >= 0; --i) {
                    neighbour[i] = flag[i] && next >= 0 ? next : i;
                    if (flag[i]) next = i;
                }
            } else {
                int64_t before = -1;
                for (int64_t i = 0; i < n; ++i) {
                    neighbour[i] = flag[i] && before >= 0 ? before : i;
                    if (flag[i]) before = i;
                }
            }
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                const int64_t p = tpos[at];
                const double horizon = std::fabs(col[p] - col[i]);
                const bool move = lean_forward ? (horizon == 0.0 || horizon < min_h) : horizon > max_h;
                out[at] = move ? ts[neighbour[p]] : target[at];
            }
        }
    });
}

void missing_value_adjust(const double* hc_col, const int64_t* ts, int64_t n, const int64_t* starts,
                          const int64_t* ends, const int64_t* start_pos, int64_t nseg, int64_t* target_col) {
    if (nseg == 0) return;
    std::vector<uint8_t> flag(n);
    distinct_rows(hc_col, n, flag.data());
    // current valid time at each run's start: the latest distinct-horizon row at or before it
    std::vector<int64_t> current(n);
    int64_t last = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (flag[i]) last = i;
        current[i] = last;
    }
    std::vector<int64_t> pulled(nseg);
    for (int64_t s = 0; s < nseg; ++s) pulled[s] = ts[current[start_pos[s]]];

    bool ordered = true;
    for (int64_t s = 0; s < nseg && ordered; ++s)
        ordered = starts[s] <= ends[s] && (s == 0 || starts[s] > ends[s - 1]);
    if (ordered) {
        // Runs in time order, apart: only the first run starting after a row
        // can move its target, and a moved target never passes a later run.
        int64_t a = 0;
        for (int64_t i = 0; i < n; ++i) {
            while (a < nseg && starts[a] <= ts[i]) ++a;
            if (a == nseg) break;
            if (target_col[i] > ends[a]) target_col[i] = pulled[a];
        }
        return;
    }
    for (int64_t s = 0; s < nseg; ++s)
        for (int64_t i = 0; i < n && ts[i] < starts[s]; ++i)
            if (target_col[i] > ends[s]) target_col[i] = pulled[s];
}

namespace {

// Validity and insufficiency of one column; tpos holds the column's target rows
// and seen is the thread's scratch for the deduplication.
void validity_column(const double* col, const uint8_t* prep_valid, const int64_t* ts, const int64_t* target,
                     const int64_t* tpos, int64_t n, double min_h, double max_h, double h, int64_t end_time,
                     Dedup dedup, std::vector<uint8_t>& seen, uint8_t* valid, uint8_t* issue) {
    const int64_t last_target = n > 0 ? target[n - 1] : 0;
    for (int64_t i = 0; i < n; ++i) {
        const double horizon = std::fabs(col[tpos[i]] - col[i]);
        const bool in_day = ts[i] <= end_time;
        valid[i] = prep_valid[i] && horizon > 0 && horizon >= min_h && horizon <= max_h && in_day;
        issue[i] = target[i] == last_target && horizon < h && in_day;
    }
    if (dedup == Dedup::None) return;
    // one valid row per target row: the earliest ("first") or the latest ("last")
    seen.assign(static_cast<size_t>(n), 0);
    for (int64_t step = 0; step < n; ++step) {
        const int64_t i = dedup == Dedup::First ? step : n - 1 - step;
        if (!valid[i]) continue;
        if (seen[tpos[i]])
            valid[i] = 0;
        else
            seen[tpos[i]] = 1;
    }
}

}  // namespace

void validity(const double* hc, const uint8_t* prep_valid, const int64_t* ts, const int64_t* target,
              const int64_t* tpos, int64_t n, int64_t k, double min_h, double max_h, double h, int64_t end_time,
              Dedup dedup, uint8_t* valid, uint8_t* issue) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        std::vector<uint8_t> seen;
        for (int64_t c = c0; c < c1; ++c)
            validity_column(hc + c * n, prep_valid + c * n, ts, target + c * n, tpos + c * n, n, min_h, max_h, h,
                            end_time, dedup, seen, valid + c * n, issue + c * n);
    });
}

int64_t located_validity(const RowLocator& rows, const double* hc, const uint8_t* prep_valid, const int64_t* ts,
                         const int64_t* target, int64_t n, int64_t k, double min_h, double max_h, double h,
                         int64_t end_time, Dedup dedup, uint8_t* valid, uint8_t* issue) {
    std::atomic<int64_t> miss{n * k};
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        std::vector<uint8_t> seen;
        std::vector<int64_t> pos(static_cast<size_t>(n));
        for (int64_t c = c0; c < c1; ++c) {
            const int64_t* t = target + c * n;
            bool located = true;
            for (int64_t i = 0; i < n && located; ++i) {
                pos[i] = rows.find(t[i]);
                if (pos[i] < 0) {
                    record_miss(miss, c * n + i);
                    located = false;
                }
            }
            if (located)
                validity_column(hc + c * n, prep_valid + c * n, ts, t, pos.data(), n, min_h, max_h, h, end_time,
                                dedup, seen, valid + c * n, issue + c * n);
        }
    });
    return miss.load() < n * k ? miss.load() : -1;
}

double select_quantile(std::vector<double>& values, double q, bool higher) {
    if (values.empty()) return kNaN;
    const double qq = (q * 100.0) / 100.0;  // pandas hands percentiles to NumPy
    const double r = static_cast<double>(values.size() - 1) * qq;
    const int64_t idx = static_cast<int64_t>(higher ? std::ceil(r) : std::floor(r));
    std::nth_element(values.begin(), values.begin() + idx, values.end());
    return values[idx];
}

void clip_durations(const int64_t* ts, const int64_t* target, int64_t n, int64_t k, const double* lower,
                    const double* upper, int64_t* out) {
    const int64_t last = n > 0 ? ts[n - 1] : 0;
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                double d = static_cast<double>(target[at] - ts[i]) / 1e9;
                if (!std::isnan(lower[c]) && !(d >= lower[c])) d = lower[c];
                if (!std::isnan(upper[c]) && !(d <= upper[c])) d = upper[c];
                const int64_t t = static_cast<int64_t>(d * 1e9 + static_cast<double>(ts[i]));
                out[at] = t > last ? last : t;
            }
        }
    });
}

void drop_durations(const int64_t* ts, const int64_t* target, const uint8_t* valid, int64_t n, int64_t k,
                    const double* lower, const double* upper, uint8_t* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c)
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                const double d = static_cast<double>(target[at] - ts[i]) / 1e9;
                out[at] = valid[at] && d >= lower[c] && d <= upper[c];
            }
    });
}

int64_t extreme_time(const int64_t* ts, const int64_t* target, const double* log_p, int64_t n, double interval,
                     int sign, int64_t* out) {
    const double s = static_cast<double>(sign);
    std::deque<int64_t> q;
    int64_t j = 0;
    for (int64_t i = 0; i < n; ++i) {
        out[i] = ts[i];
        j = std::max(j, i);
        const int64_t k = static_cast<int64_t>(static_cast<double>(target[i] - ts[0]) / 1e9 / interval);
        if (k >= n) return i;
        while (!q.empty() && q.front() < i) q.pop_front();
        while (j <= k) {
            // an equal value never displaces an earlier row: the earliest extreme wins
            while (!q.empty() && s * log_p[q.back()] < s * log_p[j]) q.pop_back();
            q.push_back(j);
            ++j;
        }
        if (!q.empty()) out[i] = ts[q.front()];
    }
    return -1;
}

void choose_extreme(const double* log_p, const int64_t* high, const int64_t* low, const int64_t* endpoint,
                    const int64_t* hpos, const int64_t* lpos, const int64_t* epos, int64_t n, int64_t k,
                    double min_ret, Choice choice, int64_t* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const double* lp = log_p + c * n;
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                const double hr = lp[hpos[at]] - lp[i];
                const double lr = lp[lpos[at]] - lp[i];
                const bool hv = hr > 0 && hr >= min_ret;
                const bool lv = lr < 0 && lr <= -min_ret;
                int64_t t = endpoint[at];
                if (hv && lv) {
                    switch (choice) {
                        case Choice::First: t = high[at] < low[at] ? high[at] : low[at]; break;
                        case Choice::Last: t = high[at] > low[at] ? high[at] : low[at]; break;
                        case Choice::Dominant: {
                            const double ah = std::fabs(hr), al = std::fabs(lr);
                            t = ah > al ? high[at] : (ah < al ? low[at] : endpoint[at]);
                            break;
                        }
                        case Choice::Endpoint: {
                            const double d = lp[epos[at]] - lp[i];
                            t = d > 0 ? high[at] : (d < 0 ? low[at] : endpoint[at]);
                            break;
                        }
                    }
                } else if (hv) {
                    t = high[at];
                } else if (lv) {
                    t = low[at];
                }
                out[at] = t;
            }
        }
    });
}

// ---------------------------------------------------------------- barrier touches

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

// ---------------------------------------------------------------- returns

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
    std::atomic<int64_t> miss{n * k};
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c)
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                tpos[at] = rows.find(target[at]);
                if (tpos[at] < 0) {
                    record_miss(miss, at);
                    break;
                }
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
                    r = (hz == 0.0 || !std::isfinite(hz)) ? kNaN : r / hz * sub_horizon;
                }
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
            const int64_t r0 = b / k, r1 = e / k;  // whole rows of this chunk's share
            for (int64_t i = r0; i < r1; ++i) mean[i] = out[i];
            for (int64_t c = 1; c < k; ++c)
                for (int64_t i = r0; i < r1; ++i) mean[i] += out[c * n + i];
            const double count = static_cast<double>(k);
            for (int64_t i = r0; i < r1; ++i) mean[i] /= count;
        });
        by_columns(n, k, [&](int64_t c0, int64_t c1) {
            for (int64_t c = c0; c < c1; ++c)
                for (int64_t i = 0; i < n; ++i) out[c * n + i] -= mean[i];
            finish(c0 * n, c1 * n);
        });
    }
}

// ---------------------------------------------------------------- cell by cell

void minimum(const int64_t* a, const int64_t* b, int64_t count, int64_t* out) {
    by_cells(count, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) out[i] = a[i] <= b[i] ? a[i] : b[i];
    });
}

void negated_quotient(const double* x, int64_t ld, int64_t n, int64_t k, double d, double* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c)
            for (int64_t i = 0; i < n; ++i) out[c * n + i] = -x[c * ld + i] / d;
    });
}

NumberPacking::NumberPacking(const double* x, int64_t count)
    : x_(x), count_(count), chunks_(count < 200000 ? 1 : static_cast<int>(pv::default_threads())),
      offsets_(static_cast<size_t>(chunks_) + 1, 0) {
    pv::for_column_ranges(chunks_, chunks_, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            int64_t m = 0;
            for (int64_t i = chunk_begin(t); i < chunk_begin(t + 1); ++i) m += !std::isnan(x[i]);
            offsets_[t + 1] = m;
        }
    });
    for (int t = 0; t < chunks_; ++t) offsets_[t + 1] += offsets_[t];
}

void NumberPacking::pack(double* packed) const {
    pv::for_column_ranges(chunks_, chunks_, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            double* o = packed + offsets_[t];
            for (int64_t i = chunk_begin(t); i < chunk_begin(t + 1); ++i)
                if (!std::isnan(x_[i])) *o++ = x_[i];
        }
    });
}

void NumberPacking::unpack(const double* packed, double* x) const {
    pv::for_column_ranges(chunks_, chunks_, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const double* p = packed + offsets_[t];
            for (int64_t i = chunk_begin(t); i < chunk_begin(t + 1); ++i)
                if (!std::isnan(x[i])) x[i] = *p++;
        }
    });
}

namespace {

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

// A growing open-addressing map from bit patterns to their order of arrival.
struct DistinctNumbers::Chunk {
    int64_t begin = 0, end = 0;
    std::vector<uint64_t> keys = std::vector<uint64_t>(1024);
    std::vector<int64_t> places = std::vector<int64_t>(1024, -1);  // -1: an empty slot
    std::vector<uint64_t> order;
    int shift = 54;  // 64 - log2(capacity)

    size_t slot_of(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ULL) >> shift; }
    size_t mask() const { return keys.size() - 1; }
    int64_t insert(uint64_t key) {
        size_t slot = slot_of(key);
        while (places[slot] >= 0) {
            if (keys[slot] == key) return places[slot];
            slot = (slot + 1) & mask();
        }
        const int64_t place = static_cast<int64_t>(order.size());
        keys[slot] = key;
        places[slot] = place;
        order.push_back(key);
        if (order.size() * 2 > keys.size()) grow();
        return place;
    }
    int64_t find(uint64_t key) const {
        // every number of the chunk is present, so the probe ends on it
        size_t slot = slot_of(key);
        while (places[slot] < 0 || keys[slot] != key) slot = (slot + 1) & mask();
        return places[slot];
    }
    void grow() {
        const size_t cap = keys.size() * 2;
        keys.assign(cap, 0);
        places.assign(cap, -1);
        --shift;
        for (size_t p = 0; p < order.size(); ++p) {
            size_t slot = slot_of(order[p]);
            while (places[slot] >= 0) slot = (slot + 1) & mask();
            keys[slot] = order[p];
            places[slot] = static_cast<int64_t>(p);
        }
    }
};

DistinctNumbers::DistinctNumbers() = default;
DistinctNumbers::~DistinctNumbers() = default;

bool DistinctNumbers::build(const double* x, int64_t count) {
    count_ = count;
    const int chunks = count < 200000 ? 1 : static_cast<int>(pv::default_threads());
    chunks_.assign(static_cast<size_t>(chunks), Chunk{});
    std::atomic<bool> too_many{false};
    pv::for_column_ranges(chunks, chunks, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1 && !too_many; ++t) {
            Chunk& chunk = chunks_[t];
            chunk.begin = count * t / chunks;
            chunk.end = count * (t + 1) / chunks;
            const size_t limit = static_cast<size_t>(chunk.end - chunk.begin) / 4 + 16;
            for (int64_t i = chunk.begin; i < chunk.end; ++i) {
                if (std::isnan(x[i])) continue;
                chunk.insert(bits_of(x[i]));
                if (chunk.order.size() > limit) {
                    too_many = true;
                    return;
                }
            }
        }
    });
    if (too_many) chunks_.clear();
    return !too_many;
}

int64_t DistinctNumbers::size() const {
    int64_t total = 0;
    for (const Chunk& chunk : chunks_) total += static_cast<int64_t>(chunk.order.size());
    return total;
}

void DistinctNumbers::values(double* out) const {
    for (const Chunk& chunk : chunks_) {
        std::memcpy(out, chunk.order.data(), chunk.order.size() * sizeof(double));
        out += chunk.order.size();
    }
}

void DistinctNumbers::map(const double* x, const double* results, double* out) const {
    std::vector<int64_t> offsets(chunks_.size() + 1, 0);
    for (size_t t = 0; t < chunks_.size(); ++t)
        offsets[t + 1] = offsets[t] + static_cast<int64_t>(chunks_[t].order.size());
    const int chunks = static_cast<int>(chunks_.size());
    pv::for_column_ranges(chunks, chunks, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const Chunk& chunk = chunks_[t];
            const double* r = results + offsets[t];
            for (int64_t i = chunk.begin; i < chunk.end; ++i)
                out[i] = std::isnan(x[i]) ? x[i] : r[chunk.find(bits_of(x[i]))];
        }
    });
}

void accumulate_weighted(const double* r, const double* w, int64_t count, bool first, double* num, double* den) {
    by_cells(count, [&](int64_t lo, int64_t hi) {
        if (first) {
            // 0 + x rather than x: a sum that starts at 0 turns -0 into +0
            for (int64_t i = lo; i < hi; ++i) {
                num[i] = 0.0 + r[i] * w[i];
                den[i] = 0.0 + w[i];
            }
        } else {
            for (int64_t i = lo; i < hi; ++i) {
                num[i] = num[i] + r[i] * w[i];
                den[i] = den[i] + w[i];
            }
        }
    });
}

void quotient(const double* a, const double* b, int64_t count, double* out) {
    by_cells(count, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) out[i] = a[i] / b[i];
    });
}

}  // namespace pv::label
