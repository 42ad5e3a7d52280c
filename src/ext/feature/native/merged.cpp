#include "feature/native/merged.hpp"
#include "native/int64_math.hpp"
#include "native/nan.hpp"

#include "native/sums.hpp"

#include <cmath>
#include <algorithm>
#include <limits>

namespace pv::feature {

BarRuns make_bar_runs(const Grid& g, double interval) {
    BarRuns r;
    const int64_t n = g.n;
    if (g.regular) {
        // Runs end at the bar-end rows si, si + m, ... (the first one may be
        // cut by the table's start, the last one by its end).
        r.begin.reserve(n / g.m + 3);
        r.begin.push_back(0);
        for (int64_t b = g.si + 1; b < n; b = rows_on(b, g.m, n)) r.begin.push_back(b);
        r.begin.push_back(n);
        return r;
    }
    std::vector<int64_t> run_bar;
    for (int64_t i = 0; i < n; ++i) {
        if (i == 0 || g.bar[i] != g.bar[i - 1]) {
            r.begin.push_back(i);
            run_bar.push_back(g.bar[i]);
        }
    }
    r.begin.push_back(n);
    r.completed.assign(n, -1);
    const double md = static_cast<double>(g.m);
    // Both the bar numbers of the runs and the last completed bars of the rows
    // rise with the row, so one pointer walks the runs.
    size_t k = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t want = pv::wrapping_sub(pv::int64_of(interval_count(g.ts[i], interval) / md), 1);
        while (k < run_bar.size() && run_bar[k] < want) ++k;
        if (k < run_bar.size() && run_bar[k] == want) r.completed[i] = static_cast<int64_t>(k);
    }
    return r;
}

namespace {

// One aggregation over rows [b, e) of x (missing values skipped, min count 1).
template <Agg A>
inline double aggregate(Col x, int64_t b, int64_t e) {
    double res = kNaN;
    if constexpr (A == Agg::First) {
        for (int64_t i = b; i < e; ++i) {
            const double v = x[i];
            if (v == v) return v;
        }
    } else if constexpr (A == Agg::Last) {
        for (int64_t i = e - 1; i >= b; --i) {
            const double v = x[i];
            if (v == v) return v;
        }
    } else if constexpr (A == Agg::Max) {
        for (int64_t i = b; i < e; ++i) {
            const double v = x[i];
            if (v == v && !(res >= v)) res = v;  // first present value, then larger ones
        }
    } else if constexpr (A == Agg::Min) {
        for (int64_t i = b; i < e; ++i) {
            const double v = x[i];
            if (v == v && !(res <= v)) res = v;
        }
    } else {
        // Compensated sum, as pandas' grouped sum; an infinite value makes the
        // compensation NaN, which is reset so the sum stays infinite.
        pv::KahanSum sum;
        int64_t count = 0;
        for (int64_t i = b; i < e; ++i) {
            const double v = x[i];
            if (v == v) {
                ++count;
                sum.add_reset(v);
            }
        }
        res = count > 0 ? sum.sum : kNaN;
    }
    return res;
}

template <Agg A>
void completed_impl(const Grid& g, const BarRuns& runs, Col x, double* out, std::vector<double>& run_values) {
    const size_t nruns = runs.begin.size() - 1;
    if (g.regular) {
        // Run j closes at the bar-end row si + j m and stands until the next one.
        std::fill(out, out + std::min(g.si, g.n), kNaN);
        for (int64_t j = 0, e = g.si; e < g.n; ++j, e = rows_on(e, g.m, g.n)) {
            const double v = aggregate<A>(x, runs.begin[j], runs.begin[j + 1]);
            const int64_t stop = rows_on(e, g.m, g.n);
            for (int64_t i = e; i < stop; ++i) out[i] = v;
        }
        return;
    }
    run_values.resize(nruns);
    for (size_t k = 0; k < nruns; ++k) run_values[k] = aggregate<A>(x, runs.begin[k], runs.begin[k + 1]);
    for (int64_t i = 0; i < g.n; ++i) {
        const int64_t k = runs.completed[i];
        out[i] = k >= 0 ? run_values[k] : kNaN;
    }
}

// Running aggregate of rows [b, e) of x into out.
template <Agg A>
inline void running(Col x, int64_t b, int64_t e, double* out) {
    if constexpr (A == Agg::Sum) {
        // Compensated running sum, as pandas' grouped cumsum: a missing row
        // shows NaN while the total carries on. Unlike the grouped sum, the
        // cumsum keeps a NaN compensation after an infinity, so the rest of
        // that bar's running sum is NaN.
        pv::KahanSum sum;
        for (int64_t i = b; i < e; ++i) {
            const double v = x[i];
            if (v == v) {
                out[i] = sum.add(v);
            } else {
                out[i] = v;
            }
        }
    } else {
        double acc = kNaN;
        for (int64_t i = b; i < e; ++i) {
            const double v = x[i];
            if constexpr (A == Agg::First) {
                if (acc != acc && v == v) acc = v;
            } else if constexpr (A == Agg::Last) {
                if (v == v) acc = v;
            } else if constexpr (A == Agg::Max) {
                if (v == v && !(acc >= v)) acc = v;  // a missing row shows the running maximum
            } else {
                if (v == v && !(acc <= v)) acc = v;
            }
            out[i] = acc;
        }
    }
}

template <Agg A>
void current_impl(const Grid& g, const BarRuns& runs, Col x, Col completed, double* out) {
    const size_t nruns = runs.begin.size() - 1;
    for (size_t k = 0; k < nruns; ++k) running<A>(x, runs.begin[k], runs.begin[k + 1], out);
    for (int64_t i = g.si; i < g.n; i = rows_on(i, g.m, g.n)) out[i] = completed[i];
}

// Both columns in one pass over the rows on the regular grid: the running
// aggregate of each run, whose value on the run's last row is the run's
// aggregate. For first, last, max and min the running update is the one the
// run aggregate applies, so the values agree. The compensated sum agrees as
// long as its compensation never became NaN (an infinity or an overflow), the
// one case where the run aggregate resets it: such a run is summed again.
template <Agg A>
void both_regular(const Grid& g, const BarRuns& runs, Col x, double* completed, double* current) {
    const int64_t n = g.n, m = g.m, si = g.si;
    const size_t nruns = runs.begin.size() - 1;
    std::fill(completed, completed + std::min(si, n), kNaN);
    for (size_t j = 0; j < nruns; ++j) {
        const int64_t b = runs.begin[j], e = runs.begin[j + 1];
        double value;
        if constexpr (A == Agg::Sum) {
            pv::KahanSum sum;
            int64_t count = 0;
            bool reset = false;
            for (int64_t i = b; i < e; ++i) {
                const double v = x[i];
                if (v == v) {
                    ++count;
                    current[i] = sum.add(v);
                    reset |= sum.comp != sum.comp;
                } else {
                    current[i] = v;
                }
            }
            value = count > 0 ? sum.sum : kNaN;
            if (reset) value = aggregate<A>(x, b, e);
        } else {
            running<A>(x, b, e, current);
            value = current[e - 1];  // runs are never empty
        }
        // Run j closes at the bar-end row si + j m (the last run may be cut by
        // the table's end) and its aggregate stands until the next bar end.
        const int64_t close = si + static_cast<int64_t>(j) * m;
        if (e - 1 != close) continue;
        const int64_t stop = rows_on(close, m, n);
        for (int64_t i = close; i < stop; ++i) completed[i] = value;
        current[close] = value;
    }
}

}  // namespace

void merged_both(Agg agg, const Grid& g, const BarRuns& runs, Col x, double* completed, double* current,
                 std::vector<double>& run_values) {
    if (!current || !g.regular) {
        merged_completed(agg, g, runs, x, completed, run_values);
        if (current) merged_current(agg, g, runs, x, Col{completed, 1}, current);
        return;
    }
    switch (agg) {
        case Agg::First: return both_regular<Agg::First>(g, runs, x, completed, current);
        case Agg::Max: return both_regular<Agg::Max>(g, runs, x, completed, current);
        case Agg::Min: return both_regular<Agg::Min>(g, runs, x, completed, current);
        case Agg::Last: return both_regular<Agg::Last>(g, runs, x, completed, current);
        case Agg::Sum: return both_regular<Agg::Sum>(g, runs, x, completed, current);
    }
}

void merged_completed(Agg agg, const Grid& g, const BarRuns& runs, Col x, double* out,
                      std::vector<double>& run_values) {
    switch (agg) {
        case Agg::First: return completed_impl<Agg::First>(g, runs, x, out, run_values);
        case Agg::Max: return completed_impl<Agg::Max>(g, runs, x, out, run_values);
        case Agg::Min: return completed_impl<Agg::Min>(g, runs, x, out, run_values);
        case Agg::Last: return completed_impl<Agg::Last>(g, runs, x, out, run_values);
        case Agg::Sum: return completed_impl<Agg::Sum>(g, runs, x, out, run_values);
    }
}

void merged_current(Agg agg, const Grid& g, const BarRuns& runs, Col x, Col completed, double* out) {
    switch (agg) {
        case Agg::First: return current_impl<Agg::First>(g, runs, x, completed, out);
        case Agg::Max: return current_impl<Agg::Max>(g, runs, x, completed, out);
        case Agg::Min: return current_impl<Agg::Min>(g, runs, x, completed, out);
        case Agg::Last: return current_impl<Agg::Last>(g, runs, x, completed, out);
        case Agg::Sum: return current_impl<Agg::Sum>(g, runs, x, completed, out);
    }
}

}  // namespace pv::feature
