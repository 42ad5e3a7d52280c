// The three components of a training row's sample weight (recency by date,
// magnitude of the label, sign balance) and their normalised product.
// Python-free; runs with the interpreter lock released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pv::weight {

// The distinct days of the rows and each row's place among them. A row is
// stamped at the end of its interval, so it belongs to the day its interval
// closes: the day of (stamp - 1 ns). The row stamped exactly at midnight thus
// closes the day before, never opening one the run may not have.
struct Days {
    std::vector<int64_t> days;     // distinct day numbers (since 1970-01-01), ascending
    std::vector<int32_t> row_day;  // per row, its index into days
};
Days closing_days(const int64_t* ts, int64_t n);

// "%Y%m%d" of a day number.
std::string date_text(int64_t day);

// Order statistics of the k values of a group (|label|, NaN skipped): the
// value at floor(q * (k - 1)) ("lower") and at ceil(q * (k - 1)) ("higher").
struct MagnitudeSettings {
    double ratio;          // r > 1
    bool fixed;            // limits from lower/upper, else from the levels
    double lower, upper;   // fixed limits
    double q_lower, q_upper;
    bool clipped;
};

// Magnitude weight a + (U - r L) / (r - 1) of every row, a = |y| (clamped into
// [L, U] when clipped); limits fixed, or quantiles of a over all rows
// (codes == nullptr) or over the rows of each group.
void magnitude(const double* y, int64_t n, const int64_t* codes, int64_t groups, const MagnitudeSettings& settings,
               double* out);

// Sign-balanced weight of every row: within each group (all rows when codes is
// nullptr) rows with positive labels weigh the group's negative mass and the
// other way round, rows with label 0 the geometric mean, scaled so the
// non-zero rows weigh the group's total mass; rows of a group lacking a sign
// get the mean weight of the others (NaN when no group has both signs).
void sign_balanced(const double* y, int64_t n, const int64_t* codes, int64_t groups, bool scale_adjusting,
                   double* out);

// out = (r * m) * s / mean((r * m) * s), the mean as NumPy takes it; returns
// that mean.
double normalised_product(const double* r, const double* m, const double* s, int64_t n, double* out);

}  // namespace pv::weight
