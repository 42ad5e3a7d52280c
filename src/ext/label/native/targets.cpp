// Target times of the label stage: as-of matches of the horizon, validity,
// duration limits and the extreme of each path.

#include "label/native/paths.hpp"
#include "label/native/loops.hpp"
#include "native/int64_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace pv::label {

using namespace loops;

namespace {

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

}  // namespace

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

constexpr int64_t kRecorded = -2;

// Where a target of one column may lie, from its rows with a price: reach[p]
// is kRecorded on a row with a price and on the rows of a gap between two
// prices; on the rows of any other gap, which runs past the last price or
// holds a whole day without one, it is the row of the price before the gap
// (-1: none), where the recording of the gap's rows ended.
void recorded_reach(const uint8_t* priced, int64_t n, const std::vector<int64_t>& days, int64_t* reach) {
    const int64_t ndays = static_cast<int64_t>(days.size()) - 1;
    int64_t d = 0;  // the first day that starts at or after the gap
    for (int64_t i = 0; i < n;) {
        if (priced[i]) {
            reach[i++] = kRecorded;
            continue;
        }
        const int64_t first = i;
        while (i < n && !priced[i]) ++i;
        while (d < ndays && days[d] < first) ++d;
        const bool past_last_price = i == n;
        const bool holds_a_day = d < ndays && days[d + 1] <= i;
        std::fill(reach + first, reach + i, past_last_price || holds_a_day ? first - 1 : kRecorded);
    }
}

// Validity and insufficiency of one column; tpos holds the column's target rows,
// reach (or null) where they may lie, and seen is the thread's scratch for the
// deduplication.
void validity_column(const double* col, const uint8_t* prep_valid, const int64_t* ts, const int64_t* target,
                     const int64_t* tpos, int64_t n, double min_h, double max_h, double h, int64_t end_time,
                     Dedup dedup, const int64_t* reach, std::vector<uint8_t>& seen, uint8_t* valid,
                     uint8_t* issue) {
    const int64_t last_target = n > 0 ? target[n - 1] : 0;
    for (int64_t i = 0; i < n; ++i) {
        const double horizon = std::fabs(col[tpos[i]] - col[i]);
        const bool in_day = ts[i] <= end_time;
        valid[i] = prep_valid[i] && horizon > 0 && horizon >= min_h && horizon <= max_h && in_day;
        issue[i] = target[i] == last_target && horizon < h && in_day;
        if (reach && reach[tpos[i]] != kRecorded) {
            // as if the rows ended at the price before the target's gap
            valid[i] = 0;
            issue[i] = in_day && i <= reach[tpos[i]];
        }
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

// The thread's scratch of recorded_reach: sized only when the targets are checked.
struct Reach {
    Reach(const std::vector<int64_t>* days, int64_t n) : days(days) {
        if (days) rows.resize(static_cast<size_t>(n));
    }
    const int64_t* of(const uint8_t* priced, int64_t n) {
        if (!days) return nullptr;
        recorded_reach(priced, n, *days, rows.data());
        return rows.data();
    }
    const std::vector<int64_t>* days;
    std::vector<int64_t> rows;
};

}  // namespace

void validity(const double* hc, const uint8_t* prep_valid, const int64_t* ts, const int64_t* target,
              const int64_t* tpos, int64_t n, int64_t k, double min_h, double max_h, double h, int64_t end_time,
              Dedup dedup, const std::vector<int64_t>* days, uint8_t* valid, uint8_t* issue) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        std::vector<uint8_t> seen;
        Reach reach(days, n);
        for (int64_t c = c0; c < c1; ++c)
            validity_column(hc + c * n, prep_valid + c * n, ts, target + c * n, tpos + c * n, n, min_h, max_h, h,
                            end_time, dedup, reach.of(prep_valid + c * n, n), seen, valid + c * n, issue + c * n);
    });
}

int64_t located_validity(const RowLocator& rows, const double* hc, const uint8_t* prep_valid, const int64_t* ts,
                         const int64_t* target, int64_t n, int64_t k, double min_h, double max_h, double h,
                         int64_t end_time, Dedup dedup, const std::vector<int64_t>* days, uint8_t* valid,
                         uint8_t* issue) {
    std::atomic<int64_t> miss{n * k};
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        std::vector<uint8_t> seen;
        std::vector<int64_t> pos(static_cast<size_t>(n));
        Reach reach(days, n);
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
                                dedup, reach.of(prep_valid + c * n, n), seen, valid + c * n, issue + c * n);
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

double duration_seconds(int64_t target, int64_t stamp) {
    if (target == std::numeric_limits<int64_t>::min()) return kNaN;
    return static_cast<double>(pv::wrapping_sub(target, stamp)) / 1e9;
}

void clip_durations(const int64_t* ts, const int64_t* target, int64_t n, int64_t k, const double* lower,
                    const double* upper, int64_t* out) {
    const int64_t last = n > 0 ? ts[n - 1] : 0;
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = c * n + i;
                double d = duration_seconds(target[at], ts[i]);
                if (!std::isnan(d)) {  // a missing duration is clipped to nothing, as the table library clips
                    if (!std::isnan(lower[c]) && !(d >= lower[c])) d = lower[c];
                    if (!std::isnan(upper[c]) && !(d <= upper[c])) d = upper[c];
                }
                // NaN converts to the int64 minimum, as the table library's cast gives it
                const int64_t t = pv::int64_of(d * 1e9 + static_cast<double>(ts[i]));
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
                const double d = duration_seconds(target[at], ts[i]);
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
        const int64_t k = pv::int64_of(static_cast<double>(pv::wrapping_sub(target[i], ts[0])) / 1e9 / interval);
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

}  // namespace pv::label
