// Row selection for the training driver: the finite-row filter, the split by
// timestamp, gathers of column subsets, first-appearance symbol lists and the
// placing of a sample set's rows back into the full table. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pv::model {

// True when ts is non-decreasing (a table sorted by its index).
bool non_decreasing(const int64_t* ts, std::size_t n);

// The first position i with ts[i] < ts[i - 1], or n when ts is non-decreasing.
std::size_t first_unsorted(const int64_t* ts, std::size_t n);

// Rows of a table sorted by ts whose (ts, symbol code) pair an earlier row
// already has: how many, and the first of them (-1 when none). Codes are
// below `levels`; a negative code (no symbol) is never a repeat.
struct Repeats {
    std::size_t count = 0;
    int64_t first = -1;
};
Repeats repeated_rows(const int64_t* ts, const int64_t* codes, std::size_t n, std::size_t levels);

// Row positions whose values in every column are finite, split into rows
// with ts <= last (train) and rows with ts >= first (test), in row order.
void finite_split(const std::vector<const double*>& cols, const int64_t* ts, std::size_t n, int64_t last,
                  int64_t first, std::vector<int64_t>& train, std::vector<int64_t>& test);

// The first row of [begin, end) whose values in every column are finite, or
// -1 when there is none (the scan stops at the first such row).
int64_t first_finite_row(const std::vector<const double*>& cols, std::size_t begin, std::size_t end);

// out column j (column-major, `rows` per column) = cols[j] at the positions.
void gather_columns(const std::vector<const double*>& cols, const int64_t* pos, std::size_t rows, double* out);

// The distinct codes of codes[begin, end) (each < levels, negatives skipped),
// in order of first appearance.
std::vector<int64_t> first_appearance(const int64_t* codes, std::size_t begin, std::size_t end, std::size_t levels);

// Per label column l and feature f: how many of the rows [0, n) carry the
// label (not NaN), and how many of those lack the feature (NaN or infinite:
// such rows are never trained on).
void missing_counts(const std::vector<const double*>& labels, const std::vector<const double*>& features,
                    std::size_t n, std::vector<int64_t>& with_label, std::vector<int64_t>& missing);

// For each row r of a part (ts and symbol code in the full table's code
// space, ts non-decreasing), the row of the full table (ts non-decreasing)
// with the same ts and code, or -1 when the table has none.
std::vector<int64_t> locate_rows(const int64_t* full_ts, const int64_t* full_codes, std::size_t full_n,
                                 const int64_t* part_ts, const int64_t* part_codes, std::size_t part_n);

}  // namespace pv::model
