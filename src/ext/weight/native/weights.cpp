/*
 * Turns time stamps into day numbers and signed values into per-row weights. The weight functions
 * share one convention: a null codes array puts every row in one group, and a negative code puts a
 * row in none. Both make a first pass to gather per-group figures and a second to write one weight
 * per row into the caller's out array. normalised_product then multiplies three such row arrays
 * and scales the result to mean 1.
 */
#include "weight/native/weights.hpp"

#include "native/calendar.hpp"
#include "native/order.hpp"
#include "native/sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pv::weight {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Integer division in C++ truncates toward zero, so a negative inexact quotient is lowered by one:
// -7 / 2 gives -3, and this returns -4.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

// Days are open at the start and closed at the end: stamp 0 falls in day -1 and stamp 1 in day 0.
// Both paths below leave days ascending without duplicates, and row_day[i] is the index of row i's
// day in it.
Days closing_days(const int64_t* ts, int64_t n) {
    Days d;
    d.row_day.resize(static_cast<size_t>(n));
    std::vector<int64_t> day(static_cast<size_t>(n));
    auto stamp = [&](int64_t i) { return ts[i]; };
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (int64_t i = 0; i < n; ++i) {
        const int64_t t = stamp(i);
        // stamp - 1 ns without overflow at the smallest stamp
        day[i] = t == std::numeric_limits<int64_t>::min() ? floor_div(t, kDayNs) : floor_div(t - 1, kDayNs);
        lo = std::min(lo, day[i]);
        hi = std::max(hi, day[i]);
    }
    // Must precede hi - lo, which would overflow with the starting limits still in place.
    if (n == 0) return d;
    if (hi - lo < (int64_t{1} << 22)) {
        // one slot per day of the span: no sort
        std::vector<int32_t> slot(static_cast<size_t>(hi - lo + 1), -1);
        // Mark the days that occur first; the ascending scan below then replaces each mark with
        // the day's final index.
        for (int64_t i = 0; i < n; ++i) slot[day[i] - lo] = 0;
        for (int64_t k = 0; k <= hi - lo; ++k) {
            if (slot[k] == 0) {
                slot[k] = static_cast<int32_t>(d.days.size());
                d.days.push_back(lo + k);
            }
        }
        for (int64_t i = 0; i < n; ++i) d.row_day[i] = slot[day[i] - lo];
        return d;
    }
    d.days = day;
    std::sort(d.days.begin(), d.days.end());
    d.days.erase(std::unique(d.days.begin(), d.days.end()), d.days.end());
    for (int64_t i = 0; i < n; ++i)
        d.row_day[i] = static_cast<int32_t>(std::lower_bound(d.days.begin(), d.days.end(), day[i]) - d.days.begin());
    return d;
}

std::string date_text(int64_t day) {
    int64_t y;
    unsigned m, dd;
    civil_from_days(day, y, m, dd);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(y), m, dd);
    return buf;
}

void magnitude(const double* y, int64_t n, const int64_t* codes, int64_t groups, const MagnitudeSettings& settings,
               double* out) {
    const double r = settings.ratio;
    std::vector<double> lower, upper;  // per group (one group without codes)
    const int64_t G = codes ? groups : 1;
    if (settings.fixed) {
        lower.assign(static_cast<size_t>(G), settings.lower);
        upper.assign(static_cast<size_t>(G), settings.upper);
    } else {
        std::vector<std::vector<double>> values(static_cast<size_t>(G));
        for (int64_t i = 0; i < n; ++i) {
            const int64_t g = codes ? codes[i] : 0;
            const double a = std::fabs(y[i]);
            // NaN values and rows without a group have no part in the bounds.
            if (g >= 0 && !std::isnan(a)) values[g].push_back(a);
        }
        lower.resize(static_cast<size_t>(G));
        upper.resize(static_cast<size_t>(G));
        for (int64_t g = 0; g < G; ++g) pv::order_pair(values[g], settings.q_lower, settings.q_upper, lower[g], upper[g]);
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t g = codes ? codes[i] : 0;
        const double L = g >= 0 ? lower[g] : kNaN, U = g >= 0 ? upper[g] : kNaN;
        double a = std::fabs(y[i]);
        if (settings.clipped) {
            if (a < L) a = L;
            if (a > U) a = U;
        }
        // The offset makes the weight at U exactly r times the weight at L. With L = 1, U = 3, r =
        // 5 it is -0.5, giving 0.5 and 2.5. A NaN value or a negative code yields NaN.
        out[i] = a + (U - r * L) / (r - 1.0);
    }
}

void sign_balanced(const double* y, int64_t n, const int64_t* codes, int64_t groups, bool scale_adjusting,
                   double* out) {
    const int64_t G = codes ? groups : 1;
    // compensated group totals, as the table library's grouped sums
    std::vector<KahanSum> pos(static_cast<size_t>(G)), neg(static_cast<size_t>(G));
    std::vector<int64_t> npos(static_cast<size_t>(G), 0), nneg(static_cast<size_t>(G), 0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t g = codes ? codes[i] : 0;
        if (g < 0) continue;
        const double mass = scale_adjusting ? std::fabs(y[i]) : 1.0;
        if (y[i] > 0.0) {
            pos[g].add(mass);
            ++npos[g];
        } else if (y[i] < 0.0) {
            neg[g].add(mass);
            ++nneg[g];
        }
    }
    std::vector<double> P(static_cast<size_t>(G)), N(P.size()), norm(P.size());
    for (int64_t g = 0; g < G; ++g) {
        P[g] = pos[g].sum;
        N[g] = neg[g].sum;
        // Scales the group so that the weights of its nonzero rows add up to P + N. With unit
        // masses, 3 positives and 1 negative, norm is 4 / 6: positives get 0.667 each, the
        // negative 2, so each side totals 2.
        const double D = static_cast<double>(nneg[g]) * P[g] + static_cast<double>(npos[g]) * N[g];
        norm[g] = (P[g] + N[g]) / D;  // inf or NaN for a group lacking a sign
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t g = codes ? codes[i] : 0;
        if (g < 0) {
            out[i] = kNaN;
            continue;
        }
        // Each sign is weighted by the other's total, which evens out the two sides. Zero and NaN
        // values take the geometric mean; in a group lacking a sign, 0 times inf gives NaN, filled
        // in below.
        const double base = y[i] > 0.0 ? N[g] : y[i] < 0.0 ? P[g] : std::sqrt(P[g] * N[g]);
        out[i] = base * norm[g];
    }
    // Rows left without a number take the mean weight of the others.
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) count += !std::isnan(out[i]);
    const double total = pairwise::sum(n, [&](int64_t i) { return std::isnan(out[i]) ? 0.0 : out[i]; });
    if (count == n) return;
    const double mean = count > 0 ? total / static_cast<double>(count) : kNaN;
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(out[i])) out[i] = mean;
}

// Returns the mean from before the division, so a caller can undo the scaling. One NaN product
// makes the mean, and so every output, NaN.
double normalised_product(const double* r, const double* m, const double* s, int64_t n, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = (r[i] * m[i]) * s[i];
    const double mean = pairwise::sum(n, [&](int64_t i) { return out[i]; }) / static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) out[i] /= mean;
    return mean;
}

}  // namespace pv::weight
