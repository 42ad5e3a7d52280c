/*
 * Turns columns of doubles into rows of descriptive statistics and, where labels are given, scores
 * against them. group_rows sorts row positions by code; describe_groups then runs describe,
 * followed by pair_scores, as one parallel item per column and group. An item writes only its own
 * row of the output and uses its worker's scratch, so items share nothing they modify. Moments are
 * summed over the series in its given order, while percentiles reorder a compacted copy.
 */
#include "model/native/describe.hpp"

#include "native/parallel.hpp"
#include "native/sums.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pv::model {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// pandas treats a moment below this size as floating-point noise of zero.
double zero_out_fperr(double x) { return std::fabs(x) < 1e-14 ? 0.0 : x; }

// NumPy's linear percentile of the c sorted-to-be values in `a` (c >= 1): the
// order statistics are selected in place, ascending, one nth_element each.
void percentiles(std::vector<double>& a, std::size_t c, const std::vector<double>& qs, double* out) {
    struct Pick {
        std::size_t prev, next;
        double gamma;
    };
    std::vector<Pick> picks;
    std::vector<std::size_t> positions;
    picks.reserve(qs.size());
    for (double q : qs) {
        // pandas hands NumPy the percent value, which NumPy divides by 100 again
        const double quantile = (q * 100.0) / 100.0;
        // Fractional position among the sorted values: c = 5 and q = 0.3 give about 1.2, hence
        // prev 1, next 2 and gamma 0.2.
        const double virt = static_cast<double>(c - 1) * quantile;
        double prev_index = std::floor(virt);
        std::size_t prev, next;
        // A single value lands here too, since virt and c - 1 are both 0. With prev equal to next
        // the difference is 0 for a finite value, so the odd weight virt + 1 changes nothing; an
        // infinite value gives NaN.
        if (virt >= static_cast<double>(c - 1)) {
            prev = next = c - 1;
            prev_index = -1.0;  // NumPy's index -1, which the interpolation weight uses as is
        } else if (virt < 0) {
            prev = next = 0;
            prev_index = 0.0;
        } else {
            prev = static_cast<std::size_t>(prev_index);
            next = prev + 1;
        }
        picks.push_back({prev, next, virt - prev_index});
        positions.push_back(prev);
        positions.push_back(next);
    }
    // Positions must be ascending and distinct, because each selection below starts just past the
    // one before and searches only the part to its right, which leaves earlier picks in place.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::size_t from = 0;
    for (std::size_t p : positions) {
        std::nth_element(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(p),
                         a.begin() + static_cast<std::ptrdiff_t>(c));
        from = p + 1;
    }
    for (std::size_t j = 0; j < picks.size(); ++j) {
        const double lo = a[picks[j].prev], hi = a[picks[j].next], t = picks[j].gamma;
        const double diff = hi - lo;
        // Interpolates from the nearer end: lo 10 and hi 20 give 10 + 2 = 12 at t = 0.2 and 20 -
        // 2.5 = 17.5 at t = 0.75.
        out[j] = t >= 0.5 ? hi - diff * (1 - t) : lo + diff * t;
    }
}

}  // namespace

// One pass drops the missing values and finds the extremes, then two passes over all of v sum the
// mean and the moments. scratch.sorted is overwritten but scratch.values is left alone, so v may
// point into the latter, as it does for gathered groups.
void describe(const double* v, std::size_t n, const std::vector<double>& qs, double* out, DescribeScratch& scratch) {
    const std::size_t nq = qs.size();
    double* pct = out + kFirstPercentile;
    double& max_out = out[kFirstPercentile + nq];
    double& skew_out = out[kFirstPercentile + nq + 1];
    double& kurt_out = out[kFirstPercentile + nq + 2];

    std::vector<double>& kept = scratch.sorted;
    kept.clear();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i];
        if (std::isnan(x)) continue;
        kept.push_back(x);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const std::size_t c = kept.size();
    const double count = static_cast<double>(c);
    out[kCount] = count;
    // Leaves before the mean would divide by 0 and before c - 1 would wrap around in percentiles.
    if (c == 0) {
        for (std::size_t k = kMean; k < describe_width(nq); ++k) out[k] = kNaN;
        return;
    }

    auto first = [&](std::size_t i, double* t) { t[0] = std::isnan(v[i]) ? 0.0 : v[i]; };
    double sum;
    pv::pairwise::sum_range<1>(0, static_cast<int64_t>(n), first, &sum);
    // Divides by the number of values present, not by n: 1, NaN, 3 gives 4 / 2 = 2.
    const double mean = sum / count;

    // (x - mean)^2, its product with (x - mean), and its square: the terms of
    // the variance and of the third and fourth moments, 0 where x is missing
    auto second = [&](std::size_t i, double* t) {
        // A missing value must get a deviation of 0 after centring; putting 0 in for the value
        // itself would add the squared mean to the variance.
        const double a = std::isnan(v[i]) ? 0.0 : v[i] - mean;
        const double a2 = a * a;
        t[0] = a2;
        t[1] = a2 * a;
        t[2] = a2 * a2;
    };
    double m[3];
    pv::pairwise::sum_range<3>(0, static_cast<int64_t>(n), second, m);

    out[kMean] = mean;
    out[kStd] = c <= 1 ? kNaN : std::sqrt(m[0] / (count - 1.0));
    out[kMin] = lo;
    max_out = hi;
    percentiles(kept, c, qs, pct);

    const double m2 = zero_out_fperr(m[0]), m3 = zero_out_fperr(m[1]);
    if (c < 3) {
        skew_out = kNaN;
    } else if (m2 == 0) {
        skew_out = 0.0;
    } else {
        // The values 0, 0, 3 have mean 1 and both sums equal to 6, so this is 3 * sqrt(2) / 1 * 6
        // / 6^1.5, about 1.732. The branches above keep count - 2 and m2 from being 0 here.
        skew_out = (count * std::pow(count - 1, 0.5) / (count - 2)) * (m3 / std::pow(m2, 1.5));
    }

    if (c < 4) {
        kurt_out = kNaN;
    } else {
        // For 1, 2, 3, 4 the sums are m[0] = 5 and m[2] = 10.25, so adj is 27 / 2 = 13.5, the
        // quotient 615 / 50 = 12.3 and the result -1.2. With three values count - 3 would be 0.
        const double adj = 3 * std::pow(count - 1, 2.0) / ((count - 2) * (count - 3));
        const double numerator = zero_out_fperr(count * (count + 1) * (count - 1) * m[2]);
        const double denominator = zero_out_fperr((count - 2) * (count - 3) * std::pow(m[0], 2.0));
        kurt_out = denominator == 0 ? 0.0 : numerator / denominator - adj;
    }
}

// Unlike describe, nothing is skipped: a NaN in either series makes every score NaN. The out
// pointer advances past the errors, so the correlation lands at index 0 without them and at index
// 2 with them.
void pair_scores(const double* t, const double* p, std::size_t n, bool with_errors, double* out) {
    const double count = static_cast<double>(n);
    if (with_errors) {
        auto errors = [&](std::size_t i, double* r) {
            const double d = t[i] - p[i];
            r[0] = d * d;
            r[1] = std::fabs(d);
        };
        double e[2];
        pv::pairwise::sum_range<2>(0, static_cast<int64_t>(n), errors, e);
        *out++ = e[0] / count;
        *out++ = e[1] / count;
    }
    auto sums = [&](std::size_t i, double* r) {
        r[0] = t[i];
        r[1] = p[i];
    };
    double s[2];
    pv::pairwise::sum_range<2>(0, static_cast<int64_t>(n), sums, s);
    const double mt = s[0] / count, mp = s[1] / count;
    auto centred = [&](std::size_t i, double* r) {
        const double a = t[i] - mt, b = p[i] - mp;
        r[0] = a * a;
        r[1] = a * b;
        r[2] = b * b;
    };
    double c[3];
    pv::pairwise::sum_range<3>(0, static_cast<int64_t>(n), centred, c);
    // NumPy's cov scales by the reciprocal of n - 1 (infinite for one value,
    // which leaves NaN), corrcoef divides by each standard deviation in turn
    const double scale = 1.0 / (count - 1.0);
    const double cxx = c[0] * scale, cxy = c[1] * scale, cyy = c[2] * scale;
    // A series with zero spread ends in 0 / 0, and the NaN passes both clamps because comparisons
    // with it are false.
    double corr = (cxy / std::sqrt(cxx)) / std::sqrt(cyy);
    if (corr > 1.0) corr = 1.0;
    if (corr < -1.0) corr = -1.0;
    *out++ = corr;

    auto dots = [&](std::size_t i, double* r) {
        r[0] = t[i] * p[i];
        r[1] = t[i] * t[i];
        r[2] = p[i] * p[i];
    };
    double d[3];
    pv::pairwise::sum_range<3>(0, static_cast<int64_t>(n), dots, d);
    *out = d[0] / (std::sqrt(d[1]) * std::sqrt(d[2]));
}

// Codes 1, 0, 1, -1 with two levels give start 0, 1, 3 and rows 1, 0, 2, so a wanted code 1 gets
// begin 1 and end 3, which is rows 0 and 2. A code wanted twice gets two groups over the same
// rows.
Groups group_rows(const int64_t* codes, std::size_t n, std::size_t levels, const std::vector<int64_t>& wanted,
                  bool with_all) {
    Groups g;
    g.set_rows = n;
    g.first_is_all = with_all;
    if (with_all) {
        // An empty range as placeholder: size(0) is 0 for this group, so its real size must come
        // from set_rows.
        g.begin.push_back(0);
        g.end.push_back(0);
    }
    // counting sort of the rows by code, stable
    std::vector<std::size_t> start(levels + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t code = codes[i];
        // Counting one slot further on lets the running sum below turn start[l] into the first
        // position of level l and start[l + 1] into its end.
        if (code >= 0 && static_cast<std::size_t>(code) < levels) ++start[static_cast<std::size_t>(code) + 1];
    }
    for (std::size_t l = 0; l < levels; ++l) start[l + 1] += start[l];
    g.rows.resize(start[levels]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t code = codes[i];
        if (code >= 0 && static_cast<std::size_t>(code) < levels)
            g.rows[fill[static_cast<std::size_t>(code)]++] = static_cast<int64_t>(i);
    }
    for (int64_t code : wanted) {
        if (code >= 0 && static_cast<std::size_t>(code) < levels) {
            g.begin.push_back(start[static_cast<std::size_t>(code)]);
            g.end.push_back(start[static_cast<std::size_t>(code) + 1]);
        } else {
            g.begin.push_back(0);
            g.end.push_back(0);
        }
    }
    return g;
}

void describe_groups(const std::vector<const double*>& cols, const Groups& groups, const double* y, bool with_errors,
                     const std::vector<double>& qs, double* out) {
    const std::size_t ng = groups.count();
    const std::size_t width = group_width(qs.size(), y != nullptr, with_errors);
    const std::size_t dw = describe_width(qs.size());
    auto group_size = [&](std::size_t g) { return g == 0 && groups.first_is_all ? groups.set_rows : groups.size(g); };

    // the labels of each group, gathered once for every column
    std::vector<double> y_grouped;
    std::vector<std::size_t> y_at(ng, 0);
    if (y) {
        for (std::size_t g = 0; g < ng; ++g) {
            y_at[g] = y_grouped.size();
            if (g == 0 && groups.first_is_all) continue;
            for (std::size_t r = groups.begin[g]; r < groups.end[g]; ++r) y_grouped.push_back(y[groups.rows[r]]);
        }
    }

    const std::size_t items = cols.size() * ng;
    std::size_t work = 0;
    for (std::size_t g = 0; g < ng; ++g) work += group_size(g);
    work *= cols.size();
    const unsigned threads = pv::threads_for(work);
    std::vector<DescribeScratch> scratch(std::max(1u, threads));
    pv::parallel_for(items, threads, [&](std::size_t item, unsigned worker) {
        // Groups vary fastest: with three groups, item 7 is column 2, group 1.
        const std::size_t c = item / ng, g = item % ng;
        double* row = out + item * width;
        DescribeScratch& s = scratch[worker];
        const double* values = cols[c];
        const double* labels = y;
        const std::size_t n = group_size(g);
        if (!(g == 0 && groups.first_is_all)) {
            s.values.resize(n);
            for (std::size_t r = 0; r < n; ++r) s.values[r] = cols[c][groups.rows[groups.begin[g] + r]];
            values = s.values.data();
            labels = y ? y_grouped.data() + y_at[g] : nullptr;
        }
        describe(values, n, qs, row, s);
        if (y) {
            double* scores = row + dw;
            // pair_scores needs at least one row; describe has already filled the statistics of an
            // empty group.
            if (n == 0) {
                for (std::size_t k = dw; k < width; ++k) row[k] = kNaN;
            } else {
                pair_scores(labels, values, n, with_errors, scores);
            }
        }
    });
}

}  // namespace pv::model
