// Descriptive statistics and scores of one series, as pandas and NumPy compute
// them. Python-free; runs with the interpreter lock released.
//
// Every sum is NumPy's pairwise summation (native/sums.hpp) over the whole
// series, with missing values (NaN) counted as 0 in their place, which is how
// pandas' nan-skipping reductions sum: the block boundaries of the pairwise
// order depend on the positions of the missing values, so they are kept rather
// than compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pv::model {

// Positions of the descriptive statistics in an output row: count, mean, std,
// min, one per percentile, max, skew, kurt. NaN marks an undefined value.
constexpr std::size_t kCount = 0, kMean = 1, kStd = 2, kMin = 3, kFirstPercentile = 4;
inline std::size_t describe_width(std::size_t percentiles) { return percentiles + 7; }

// Scratch space of one thread.
struct DescribeScratch {
    std::vector<double> values, sorted;
};

// pandas' describe (count, mean, std with ddof 1, min, linear percentiles at
// the fractions `qs` (sorted, distinct), max) followed by skew and kurt, of the
// n values at v; NaN is missing. Writes describe_width(qs.size()) values.
void describe(const double* v, std::size_t n, const std::vector<double>& qs, double* out, DescribeScratch& scratch);

// Scores of the values p against the labels t (n >= 1 of each): the mean
// squared and absolute error (when with_errors), then NumPy's corrcoef entry
// (0, 1) and the cosine similarity. Writes 2 or 4 values.
void pair_scores(const double* t, const double* p, std::size_t n, bool with_errors, double* out);

// Rows of one sample set split by symbol: group g holds the row positions
// rows[begin[g]] .. rows[end[g] - 1], in row order; the first group may stand
// for every row of the set without listing them.
struct Groups {
    std::size_t set_rows = 0;
    bool first_is_all = false;
    std::vector<int64_t> rows;
    std::vector<std::size_t> begin, end;

    std::size_t count() const { return begin.size(); }
    std::size_t size(std::size_t g) const { return end[g] - begin[g]; }
};

// Groups for the symbol codes `wanted` (a code < 0 matches no row), after an
// "every row" group when with_all. codes[i] is row i's symbol code, < levels.
Groups group_rows(const int64_t* codes, std::size_t n, std::size_t levels, const std::vector<int64_t>& wanted,
                  bool with_all);

// Statistics of the columns cols[c] (n values each, the rows of the set) for
// every group: out[(c * groups + g) * width + ...] holds the descriptive
// statistics and then, when y is given, the scores of the column against y
// (2 values, or 4 with errors). Columns and groups run on several threads.
void describe_groups(const std::vector<const double*>& cols, const Groups& groups, const double* y, bool with_errors,
                     const std::vector<double>& qs, double* out);

inline std::size_t group_width(std::size_t percentiles, bool with_y, bool with_errors) {
    return describe_width(percentiles) + (with_y ? (with_errors ? 4 : 2) : 0);
}

}  // namespace pv::model
