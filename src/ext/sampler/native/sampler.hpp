// Event sampling on plain buffers: elapsed time, cumulative absolute log move,
// the per-column scan that picks the sampled cells, and the masking of a table
// to those cells. No Python here; everything runs with the interpreter lock
// released.
//
// Tables are (rows x columns) views with element strides, so a column-major
// block of a time-by-symbol table is read in place. Results are written
// column-major (column s starts at s * rows).
#pragma once

#include "native/parallel.hpp"
#include "native/sums.hpp"
#include "native/view.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pv::sampler {

enum class TriggerMode { Any, All };

// The trigger rule for one cell; both comparisons are greater-or-equal, so a
// NaN on either side never triggers that comparison.
inline bool is_triggered(TriggerMode mode, double min_time, double min_move, double time,
                         double move) {
    if (mode == TriggerMode::Any) return time >= min_time || move >= min_move;
    return time >= min_time && move >= min_move;
}


// Seconds since the first stamp: (ts[i] - ts[0]) / 1e9, the difference taken in
// 64-bit integers first, as an integer index minus its first value would be.
void elapsed_seconds(const std::int64_t* ts, std::ptrdiff_t stride, std::size_t rows, double* out);

// Running sum down each column of |log(price / last earlier non-missing price)|,
// a missing term counting 0, times 10000. `out` is column-major rows x cols.
void cumulative_move(pv::TableView<double> price, std::size_t rows, std::size_t cols, double* out);

// Row means of a column-major rows x cols array, each row summed pairwise the
// way NumPy reduces a contiguous run, then divided by cols.
void row_means(const double* values, std::size_t rows, std::size_t cols, double* out);


// Scans one column: the reference starts at (0, 0); a cell is sampled when it is
// valid and the rule triggers on the time and move since the last sample, which
// then becomes the reference. `valid(i)` answers for row i.
template <typename Valid>
void scan_column(const double* time_cs, const double* move_cs, std::size_t rows, Valid valid,
                 TriggerMode mode, double min_time, double min_move, std::uint8_t* out) {
    double last_time = 0.0, last_move = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const bool hit = is_triggered(mode, min_time, min_move, time_cs[i] - last_time,
                                      move_cs[i] - last_move);
        if (hit && valid(i)) {
            out[i] = 1;
            last_time = time_cs[i];
            last_move = move_cs[i];
        } else {
            out[i] = 0;
        }
    }
}

// Shared working values of one sampling call: computed once from the price
// table and reused by every scan of the call.
struct Paths {
    // A buffer left uninitialised until it is written (by the column threads).
    struct Cells {
        std::unique_ptr<double[]> cells;
        double* data() { return cells.get(); }
        const double* data() const { return cells.get(); }
    };
    std::size_t rows = 0, cols = 0;
    std::vector<double> time_cs;      // rows
    Cells move_cs;                    // rows x cols, column-major
    std::vector<double> shared_move;  // rows: mean move over the columns
};

// Builds time_cs and move_cs, and the shared mean move when `shared`.
void build_paths(const std::int64_t* ts, std::ptrdiff_t ts_stride, pv::TableView<double> price,
                 std::size_t rows, std::size_t cols, bool shared, Paths& paths);

// Scans every column (or, when `shared`, the one mean column, valid where every
// column is valid) and writes the sampled cells as a column-major rows x cols
// array: in shared mode the one column is repeated for every symbol.
// `valid(i, s)` answers for cell (i, s).
template <typename Valid>
void scan(const Paths& p, bool shared, Valid valid, TriggerMode mode, double min_time,
          double min_move, std::uint8_t* out) {
    const std::size_t rows = p.rows, cols = p.cols;
    if (!shared) {
        // columns are scanned independently
        const auto n = static_cast<int64_t>(rows), k = static_cast<int64_t>(cols);
        pv::for_column_ranges(k, pv::column_threads(n, k), [&](int64_t c0, int64_t c1) {
            for (auto s = static_cast<std::size_t>(c0); s < static_cast<std::size_t>(c1); ++s) {
                scan_column(
                    p.time_cs.data(), p.move_cs.data() + s * rows, rows,
                    [&](std::size_t i) { return valid(i, s); }, mode, min_time, min_move,
                    out + s * rows);
            }
        });
        return;
    }
    std::vector<std::uint8_t> row_valid(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        bool all = true;
        for (std::size_t s = 0; s < cols && all; ++s) all = valid(i, s);
        row_valid[i] = all;
    }
    std::vector<std::uint8_t> column(rows);
    scan_column(
        p.time_cs.data(), p.shared_move.data(), rows,
        [&](std::size_t i) { return row_valid[i] != 0; }, mode, min_time, min_move,
        column.data());
    for (std::size_t s = 0; s < cols; ++s) {
        std::uint8_t* dst = out + s * rows;
        for (std::size_t i = 0; i < rows; ++i) dst[i] = column[i];
    }
}

// out (column-major rows x cols) = the table's value where the mapped cell of
// `sampled` (column-major, sampled_rows per column) is set, NaN elsewhere.
// row_map[i] / col_map[j] give the cell of `sampled` for row i / column j, or -1
// when `sampled` does not cover it; a null map means the identity.
void mask_table(pv::TableView<double> table, std::size_t rows, std::size_t cols,
                const std::int64_t* row_map, const std::int64_t* col_map, const std::uint8_t* sampled,
                std::size_t sampled_rows, double* out);

// One table to mask (the arguments of mask_table).
struct MaskJob {
    pv::TableView<double> table;
    std::size_t rows = 0, cols = 0;
    const std::int64_t* row_map = nullptr;
    const std::int64_t* col_map = nullptr;
    double* out = nullptr;
};

// mask_table for several tables against the same sampled cells, their columns
// shared out over the threads together: the fresh results are written (and
// their pages first touched) in parallel.
void mask_tables(const std::vector<MaskJob>& jobs, const std::uint8_t* sampled, std::size_t sampled_rows);

// The OR of `from` into `into`, cell by cell (count cells).
void or_into(const std::uint8_t* from, std::size_t count, std::uint8_t* into);

}  // namespace pv::sampler
