// Rolling statistics over merged bars: window kernels on the sequence of bar
// values, the bar-end statistic of a column, and its interpolation inside the
// bar that is still filling.
//
// Python-free. Window kernels follow pandas' window aggregations operation for
// operation (compensated sums, the identical-values shortcut, sign clamps, the
// adjust=False ewm recursion); infinities are treated as missing by the window
// statistics (as pandas does), but not by the extreme position, which compares
// them as ordinary values.
#pragma once

#include "feature/native/grid.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pv::feature {

enum class Stat { Ewm, Mean, Max, Min, Quantile, MaxTime, MinTime };

// ---- window kernels over n bar values (missing = NaN) ----

// pandas rolling(w, min_periods=minp).mean() over a fixed window.
void roll_mean(const double* v, int64_t n, int64_t w, int64_t minp, double* out);
// pandas ewm(com, adjust=False).mean(): NaN until the first value, gaps bridged.
void ewm_mean(const double* v, int64_t n, double com, double* out);
// pandas rolling max / min (monotonic deque of positions).
void roll_extreme(const double* v, int64_t n, int64_t w, int64_t minp, bool is_max, double* out,
                  std::vector<int64_t>& ring);
// A quantile level outside [0, 1]: it would read outside the sorted window.
// Raised where a window's quantile is computed, as pandas raises it then.
struct QuantileLevelError : std::domain_error {
    double q;
    explicit QuantileLevelError(double level) : std::domain_error("quantile level not in [0, 1]"), q(level) {}
};
// Throws QuantileLevelError unless q lies in [0, 1] (NaN passes: it gives NaN
// for every window of two or more values, as pandas computes it).
void check_quantile_level(double q);
// pandas rolling quantile with linear interpolation (sorted window).
void roll_quantile(const double* v, int64_t n, int64_t w, int64_t minp, double q, double* out,
                   std::vector<double>& sorted);
// Position of the earliest extreme of each window of w elements (-1 when fewer
// than minp values are present); sign +1 for the maximum, -1 for the minimum.
// A window without any value has no extreme, whatever minp asks (-1 there).
// Requires w >= 0: a negative window would read past the values (throws
// std::out_of_range).
void extreme_position(const double* v, int64_t n, int64_t w, int64_t minp, int sign, int64_t* pos,
                      std::vector<int64_t>& dq);

// ---- one column of a statistic ----

struct StatSpec {
    Stat stat = Stat::Mean;
    int64_t r = 1;          // window in merged bars
    int64_t minp = 1;       // fewest present bar values
    double q = 0.5;         // quantile level
};

// Per-thread scratch of the column kernels.
struct Scratch {
    std::vector<double> bars, raw, res, sorted, tmp, tmp2;
    std::vector<int64_t> pos, dq;
};

// minimum count of a window: ceil(r * (1 - limit)); a window near the int64
// maximum rounds to 2^63 in double, which asks for as many values as any can hold.
inline int64_t min_periods(int64_t r, double nan_limit) {
    const double count = std::ceil(static_cast<double>(r) * (1.0 - nan_limit));
    return count >= 9223372036854775808.0 ? INT64_MAX : static_cast<int64_t>(count);
}

// The statistic at every bar-end row, held on the m - 1 rows after it; NaN
// before the first bar end. A window of 0 bars gives an all-NaN column.
void bar_end_column(const StatSpec& spec, const Grid& g, Col x, double* out, Scratch& s);

// Interpolation inside the current bar for ewm, mean, max and min: nd is the
// bar-end column of the same statistic (bar_end_column), cx the current-bar
// column. Bar-end rows take nd. Rows before `from` may be left unset (the
// caller reads none of them).
void interpolate_column(const StatSpec& spec, const Grid& g, Col x, Col cx, Col nd, double* out, int64_t from = 0);

// Extreme time inside the current bar: rsm is the interpolated "max"/"min"
// column, nd the bar-end "maxtime"/"mintime" column.
void interpolate_time_column(const Grid& g, Col rsm, Col nd, double* out);

// Interpolated rolling quantile inside bars (weighted quantile of the window and
// the running value); bar-end rows take nd. A merge step beyond a C int throws
// std::overflow_error, the engine kernel's limit.
void interpolate_quantile_column(const StatSpec& spec, const Grid& g, Col x, Col cx, Col nd,
                                 double* out);

// A basic statistic of one column, bar-end only or interpolated.
// The window runs over every row; rows before `from` may be left unset.
void basic_column(const StatSpec& spec, bool interpolate, const Grid& g, Col x, Col cx, double* out,
                  Scratch& s, int64_t from = 0);

// Row positions (in ts, ascending) of the stamps held in t; -1 where t is NaN or
// not a stamp of the index.
void locate_rows(Col t, const int64_t* ts, int64_t n, int64_t* pos);

}  // namespace pv::feature
