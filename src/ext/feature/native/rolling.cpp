#include "feature/native/rolling.hpp"

#include "engine/native/kernels.hpp"
#include "native/int64_math.hpp"
#include "native/nan.hpp"
#include "native/sums.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pv::feature {

namespace {

// ---- rolling mean: pandas' add/remove/result trio ----
struct MeanState {
    int64_t nobs = 0, neg_ct = 0, same = 0;
    double sum = 0.0, comp_add = 0.0, comp_remove = 0.0, prev = 0.0;

    void add(double v) {
        if (v != v) return;
        ++nobs;
        pv::kahan_add(sum, comp_add, v);
        if (std::signbit(v)) ++neg_ct;
        // Runs of identical values are remembered so that a window of equal
        // values returns that value, free of summation residue.
        if (v == prev) ++same; else same = 1;
        prev = v;
    }
    void remove(double v) {
        if (v != v) return;
        --nobs;
        pv::kahan_add(sum, comp_remove, -v);
        if (std::signbit(v)) --neg_ct;
    }
    double result(int64_t minp) const {
        if (nobs >= minp && nobs > 0) {
            double r = sum / static_cast<double>(nobs);
            if (same >= nobs) r = prev;
            else if (neg_ct == 0 && r < 0) r = 0;       // all values >= 0: clamp the residue
            else if (neg_ct == nobs && r > 0) r = 0;    // all values < 0
            return r;
        }
        return kNaN;
    }
};

inline double nan_if_inf(double v) { return std::isinf(v) ? kNaN : v; }

}  // namespace

void roll_mean(const double* v, int64_t n, int64_t w, int64_t minp, double* out) {
    MeanState st;
    int64_t prev_s = 0, prev_e = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = i + 1;
        const int64_t s = std::max<int64_t>(0, e - w);
        if (i == 0 || s >= prev_e) {
            st = MeanState{};
            st.prev = s < n ? v[s] : kNaN;
            st.same = 0;
            for (int64_t j = s; j < e; ++j) st.add(v[j]);
        } else {
            for (int64_t j = prev_s; j < s; ++j) st.remove(v[j]);
            for (int64_t j = prev_e; j < e; ++j) st.add(v[j]);
        }
        out[i] = st.result(minp);
        prev_s = s;
        prev_e = e;
    }
}

void ewm_mean(const double* v, int64_t n, double com, double* out) {
    if (n <= 0) return;
    const double alpha = 1.0 / (1.0 + com);
    const double old_wt_factor = 1.0 - alpha;
    const double new_wt = alpha;  // adjust=False
    double weighted = v[0];
    int64_t nobs = weighted == weighted ? 1 : 0;
    out[0] = nobs >= 1 ? weighted : kNaN;
    double old_wt = 1.0;
    for (int64_t i = 1; i < n; ++i) {
        const double cur = v[i];
        const bool obs = cur == cur;
        nobs += obs;
        if (weighted == weighted) {
            old_wt *= old_wt_factor;  // a gap keeps shrinking the old weight
            if (obs) {
                if (weighted != cur) {  // constant series stay exact
                    weighted = old_wt * weighted + new_wt * cur;
                    weighted /= (old_wt + new_wt);
                }
                old_wt = 1.0;
            }
        } else if (obs) {
            weighted = cur;
        }
        out[i] = nobs >= 1 ? weighted : kNaN;
    }
}

void roll_extreme(const double* v, int64_t n, int64_t w, int64_t minp, bool is_max, double* out,
                  std::vector<int64_t>& ring) {
    // Monotonic queue of positions of present values, extreme at the front; a
    // ring buffer sized by the window stands for the double-ended queue.
    const int64_t cap = std::min<int64_t>(std::max<int64_t>(w, 1), std::max<int64_t>(n, 1)) + 1;
    ring.resize(cap);
    int64_t head = 0, size = 0, nobs = 0;
    auto at = [&](int64_t k) -> int64_t& {
        int64_t p = head + k;
        if (p >= cap) p -= cap;
        return ring[p];
    };
    for (int64_t i = 0; i < n; ++i) {
        const int64_t s = i + 1 - w;  // first position of the window
        while (size > 0 && at(0) < s) { if (++head == cap) head = 0; --size; }
        const double x = v[i];
        if (x == x) {
            ++nobs;
            // The later of equal values replaces the earlier one.
            if (is_max) { while (size > 0 && v[at(size - 1)] <= x) --size; }
            else { while (size > 0 && v[at(size - 1)] >= x) --size; }
            at(size) = i;
            ++size;
        }
        if (s > 0) {
            const double gone = v[s - 1];
            if (gone == gone) --nobs;
        }
        out[i] = (nobs >= minp && nobs > 0 && size > 0) ? v[at(0)] : kNaN;
    }
}

void check_quantile_level(double q) {
    if (q < 0.0 || q > 1.0) throw QuantileLevelError(q);
}

void roll_quantile(const double* v, int64_t n, int64_t w, int64_t minp, double q, double* out,
                   std::vector<double>& sorted) {
    if (n > 0) check_quantile_level(q);
    sorted.clear();
    for (int64_t i = 0; i < n; ++i) {
        const double x = v[i];
        if (x == x) sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), x), x);
        const int64_t s = i + 1 - w;
        if (s > 0) {
            const double gone = v[s - 1];
            if (gone == gone) sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), gone));
        }
        const int64_t nobs = static_cast<int64_t>(sorted.size());
        if (nobs >= minp && nobs > 0) {
            if (nobs == 1) {
                out[i] = sorted[0];
            } else if (q != q) {
                out[i] = kNaN;  // no position to read at
            } else {
                const double idx_f = q * static_cast<double>(nobs - 1);
                const int64_t idx = static_cast<int64_t>(idx_f);
                if (idx_f == static_cast<double>(idx)) {
                    out[i] = sorted[idx];
                } else {
                    const double lo = sorted[idx], hi = sorted[idx + 1];
                    out[i] = lo + (hi - lo) * (idx_f - static_cast<double>(idx));
                }
            }
        } else {
            out[i] = kNaN;
        }
    }
}

void extreme_position(const double* v, int64_t n, int64_t w, int64_t minp, int sign, int64_t* pos,
                      std::vector<int64_t>& dq_buf) {
    if (w < 0 && n > 0) throw std::out_of_range("a window of a negative number of elements");
    // A ring buffer sized by the window stands for the double-ended queue.
    const int64_t cap = std::min<int64_t>(std::max<int64_t>(w, 1), std::max<int64_t>(n, 1)) + 1;
    dq_buf.resize(cap);
    int64_t head = 0, size = 0, valid = 0;
    const double sg = static_cast<double>(sign);
    auto at = [&](int64_t k) -> int64_t& { return dq_buf[(head + k) % cap]; };
    for (int64_t i = 0; i < n; ++i) {
        while (size > 0 && at(0) <= i - w) { head = (head + 1) % cap; --size; }
        const double x = v[i];
        if (x == x) {
            ++valid;
            // Strictly smaller keys leave from the back: the earliest of equal
            // extremes stays in front.
            while (size > 0 && sg * v[at(size - 1)] < sg * x) --size;
            at(size) = i;
            ++size;
        }
        if (i >= w) {
            const double gone = v[i - w];
            if (gone == gone) --valid;
        }
        pos[i] = (valid >= minp && size > 0) ? at(0) : -1;
    }
}

void bar_end_column(const StatSpec& spec, const Grid& g, Col x, double* out, Scratch& s) {
    const int64_t n = g.n, m = g.m, si = g.si, nb = g.nb;
    // The level is checked whenever there are bar values, whatever the window.
    if (spec.stat == Stat::Quantile && nb > 0) check_quantile_level(spec.q);
    // A window of no bar holds no statistic; ewm's r is a centre of mass, and 0 is
    // the bar value itself (α = 1).
    if ((spec.r <= 0 && !(spec.stat == Stat::Ewm && spec.r == 0)) || nb == 0) {
        std::fill(out, out + n, kNaN);
        return;
    }
    s.bars.resize(nb);
    const bool is_time = spec.stat == Stat::MaxTime || spec.stat == Stat::MinTime;
    // With one row per bar the window results are the column itself.
    const bool direct = m == 1 && si == 0 && !is_time;
    if (!direct) s.res.resize(nb);
    double* res = direct ? out : s.res.data();
    for (int64_t j = 0; j < nb; ++j) {
        const double v = x[si + j * m];
        s.bars[j] = is_time ? v : nan_if_inf(v);
    }
    switch (spec.stat) {
        case Stat::Ewm: ewm_mean(s.bars.data(), nb, static_cast<double>(spec.r), res); break;
        case Stat::Mean: roll_mean(s.bars.data(), nb, spec.r, spec.minp, res); break;
        case Stat::Max: roll_extreme(s.bars.data(), nb, spec.r, spec.minp, true, res, s.dq); break;
        case Stat::Min: roll_extreme(s.bars.data(), nb, spec.r, spec.minp, false, res, s.dq); break;
        case Stat::Quantile:
            roll_quantile(s.bars.data(), nb, spec.r, spec.minp, spec.q, res, s.sorted);
            break;
        case Stat::MaxTime:
        case Stat::MinTime: {
            s.pos.resize(nb);
            if (spec.minp < 1) {
                // No window can be required to hold fewer than one value.
                std::fill(s.res.begin(), s.res.end(), kNaN);
                break;
            }
            extreme_position(s.bars.data(), nb, spec.r, spec.minp, spec.stat == Stat::MaxTime ? 1 : -1,
                             s.pos.data(), s.dq);
            for (int64_t j = 0; j < nb; ++j) {
                const int64_t p = s.pos[j];
                s.res[j] = p >= 0 ? static_cast<double>(g.ts[si + p * m]) : kNaN;
            }
            break;
        }
    }
    if (direct) return;
    std::fill(out, out + std::min(si, n), kNaN);
    // Each bar-end value covers its row and the m - 1 rows after it.
    for (int64_t j = 0; j < nb; ++j) {
        const int64_t b = si + j * m;
        const int64_t e = rows_on(b, m, n);
        const double r = s.res[j];
        for (int64_t i = b; i < e; ++i) out[i] = r;
    }
}

void interpolate_column(const StatSpec& spec, const Grid& g, Col x, Col cx, Col nd, double* out, int64_t from) {
    const int64_t n = g.n, m = g.m, si = g.si;
    const double r = static_cast<double>(spec.r);
    switch (spec.stat) {
        case Stat::Ewm: {
            const double alpha = 1.0 / (r + 1.0);
            RowWalker rw(g);
            for (int64_t i = 0; i < n; ++i, rw.next()) {
                const double w = alpha * rw.frac();
                out[i] = nd[i] * (1.0 - w) + cx[i] * w;
            }
            break;
        }
        case Stat::Mean: {
            // The oldest bar of the window gives up the elapsed share of its
            // weight to the running value of the current bar.
            const int64_t lag = spec.r - 1;
            if (g.regular) {
                // On the regular grid the row p rows after a bar end has filled
                // p / m of its bar: the divisions for the first rows of a bar
                // serve every bar. A bar holds at most the table's rows, so the
                // table of divisions is sized by them, whatever the merge step.
                const double md = static_cast<double>(m);
                const int64_t served = std::min(m, n);
                double fr_small[16];
                std::vector<double> fr_big;
                double* fr = fr_small;
                if (served > 16) {
                    fr_big.resize(served);
                    fr = fr_big.data();
                }
                for (int64_t p = 0; p < served; ++p) fr[p] = static_cast<double>(p) / md;
                // Rows before the first bar end are the last rows of a bar cut by
                // the table's start: m - si and on.
                const int64_t head = std::min(si, n);
                int64_t p = (-si) % m;
                if (p < 0) p += m;
                for (int64_t i = 0; i < head; ++i) {
                    out[i] = (nd[i] * r + (cx[i] - kNaN) * (static_cast<double>(p) / md)) / r;
                    if (++p == m) p = 0;
                }
                // Bars whose rows all lie before `from` are not needed.
                const int64_t b0 = from > si ? (from - si) / m : 0;
                for (int64_t b = b0, e = si + b0 * m; e < n; ++b, e = rows_on(e, m, n)) {
                    const double lagged = b - lag >= 0 ? x[si + (b - lag) * m] : kNaN;
                    const int64_t len = rows_on(e, m, n) - e;
                    // The bar-end row itself takes nd below.
                    out[e] = nd[e];
                    for (int64_t q = 1; q < len; ++q) {
                        const int64_t i = e + q;
                        out[i] = (nd[i] * r + (cx[i] - lagged) * fr[q]) / r;
                    }
                }
                break;
            }
            RowWalker rw(g);
            for (int64_t i = 0; i < std::min(si, n); ++i, rw.next()) {
                out[i] = (nd[i] * r + (cx[i] - kNaN) * rw.frac()) / r;
            }
            // Row si + b m + p (p < m) belongs to the window of bar b; its
            // lagged value is the bar b - (r - 1).
            for (int64_t b = 0, e = si; e < n; ++b, e = rows_on(e, m, n)) {
                const double lagged = b - lag >= 0 ? x[si + (b - lag) * m] : kNaN;
                const int64_t stop = rows_on(e, m, n);
                for (int64_t i = e; i < stop; ++i, rw.next()) {
                    out[i] = (nd[i] * r + (cx[i] - lagged) * rw.frac()) / r;
                }
            }
            break;
        }
        case Stat::Max:
        case Stat::Min: {
            const bool is_max = spec.stat == Stat::Max;
            double run = kNaN;
            RowWalker rw(g);
            for (int64_t i = 0; i < n; ++i, rw.next()) {
                if (rw.opens_bar()) run = kNaN;
                const double v = cx[i];
                if (v == v) {
                    if (is_max ? !(run >= v) : !(run <= v)) run = v;
                }
                const double b = nd[i];
                const bool take = (run != run) || (is_max ? run > b : run < b);
                out[i] = take ? run : b;
            }
            break;
        }
        default:
            for (int64_t i = 0; i < n; ++i) out[i] = nd[i];
            break;
    }
    for (int64_t i = si; i < n; i = rows_on(i, m, n)) out[i] = nd[i];
}

void interpolate_time_column(const Grid& g, Col rsm, Col nd, double* out) {
    const int64_t n = g.n, m = g.m, si = g.si;
    // A row keeps its own stamp where the interpolated extreme took a new value.
    double prev_ff = kNaN;
    for (int64_t i = 0; i < n; ++i) {
        const double v = rsm[i];
        const double ff = v == v ? v : prev_ff;
        const bool unchanged = i > 0 && (ff - prev_ff) == 0.0;
        out[i] = unchanged ? kNaN : static_cast<double>(g.ts[i]);
        prev_ff = ff;
    }
    for (int64_t i = si; i < n; i = rows_on(i, m, n)) out[i] = nd[i];
    double last = kNaN;
    for (int64_t i = 0; i < n; ++i) {
        if (out[i] == out[i]) last = out[i]; else out[i] = last;
    }
    for (int64_t i = 0; i < n; ++i) {
        const double v = rsm[i];
        if (v != v) out[i] = kNaN;
    }
    // Whatever the running extreme did, a bar end shows the bar-end extreme time.
    for (int64_t i = si; i < n; i = rows_on(i, m, n)) out[i] = nd[i];
}

void interpolate_quantile_column(const StatSpec& spec, const Grid& g, Col x, Col cx, Col nd,
                                 double* out) {
    const int64_t n = g.n;
    std::fill(out, out + n, kNaN);
    if (g.m > 1 && spec.r >= 1 && spec.minp >= 1) {
        // The kernel's merge step is a C int, as the engine's entry converts it: a
        // longer bar would be read at positions the truncated step does not give.
        if (g.m > std::numeric_limits<int>::max()) throw std::overflow_error("Python int too large to convert to C int");
        const pv::TableView<double> dv{x.p, n, 1, x.s, n}, cv{cx.p, n, 1, cx.s, n};
        // The kernel counts in int: a window (or its minimum count) longer than
        // the bars present acts as one bar more than they, whatever its length.
        const int64_t bars = g.nb + 1;
        pv::engine::rolling_weighted_quantile(dv, cv, static_cast<int>(g.m),
                                              static_cast<int>(std::min(spec.r, bars)), spec.q,
                                              static_cast<int>(std::min(spec.minp, bars)),
                                              static_cast<int>(g.si), out);
    }
    for (int64_t i = g.si; i < n; i = rows_on(i, g.m, n)) out[i] = nd[i];
}

void basic_column(const StatSpec& spec, bool interpolate, const Grid& g, Col x, Col cx, double* out,
                  Scratch& s, int64_t from) {
    // With merge step 1 every row ends a bar: the interpolated value is the
    // bar-end value on every row.
    if (!interpolate || g.m == 1) {
        bar_end_column(spec, g, x, out, s);
        return;
    }
    if (spec.stat == Stat::Quantile && g.nb > 0) check_quantile_level(spec.q);
    if (spec.r <= 0 && !(spec.stat == Stat::Ewm && spec.r == 0)) {
        std::fill(out, out + g.n, kNaN);
        return;
    }
    s.tmp.resize(g.n);
    bar_end_column(spec, g, x, s.tmp.data(), s);
    const Col nd{s.tmp.data(), 1};
    switch (spec.stat) {
        case Stat::Quantile:
            interpolate_quantile_column(spec, g, x, cx, nd, out);
            break;
        case Stat::MaxTime:
        case Stat::MinTime: {
            StatSpec ext = spec;
            ext.stat = spec.stat == Stat::MaxTime ? Stat::Max : Stat::Min;
            std::vector<double> times(s.tmp);  // bar-end extreme times
            s.tmp2.resize(g.n);
            bar_end_column(ext, g, x, s.tmp.data(), s);
            interpolate_column(ext, g, x, cx, Col{s.tmp.data(), 1}, s.tmp2.data());
            interpolate_time_column(g, Col{s.tmp2.data(), 1}, Col{times.data(), 1}, out);
            break;
        }
        default:
            interpolate_column(spec, g, x, cx, nd, out, from);
            break;
    }
}

void locate_rows(Col t, const int64_t* ts, int64_t n, int64_t* pos) {
    // A window's extreme usually stays put for many rows: the same stamp as
    // the row above has the same position.
    int64_t prev_key = 0, prev_pos = -2;  // -2: none yet
    for (int64_t i = 0; i < n; ++i) {
        const double v = t[i];
        pos[i] = -1;
        if (v != v) continue;
        const int64_t key = pv::int64_of(v);  // as the table library casts a stamp
        if (prev_pos != -2 && key == prev_key) {
            pos[i] = prev_pos;
            continue;
        }
        // The first stamp not below key. Row i's stamp is usually such a stamp
        // and the one sought lies a window or less before it: search back from
        // row i in growing steps before halving, instead of over the whole index.
        int64_t hi = std::min(i, n - 1);
        const int64_t* it;
        if (ts[hi] >= key) {
            int64_t lo = hi - 1, step = 1;
            while (lo >= 0 && ts[lo] >= key) {
                hi = lo;
                lo -= step;
                step *= 2;
            }
            it = std::lower_bound(ts + std::max<int64_t>(lo + 1, 0), ts + hi, key);  // ts[hi] >= key
        } else {
            it = std::lower_bound(ts + hi + 1, ts + n, key);
        }
        if (it != ts + n && *it == key) pos[i] = it - ts;
        prev_key = key;
        prev_pos = pos[i];
    }
}

}  // namespace pv::feature
