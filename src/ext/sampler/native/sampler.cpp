/*
 * Turns stamps and prices into cumulative paths, and copies tables with the cells outside a byte
 * mask set to NaN. build_paths() fills the elapsed seconds and the move matrix, and only then the
 * optional row means, which read the finished matrix. mask_tables() cuts its jobs into small
 * column blocks for the threads, and mask_table() is its single-job form. Output matrices and the
 * mask are column-major, so work on different columns of an output writes separate memory.
 */
#include "sampler/native/sampler.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace pv::sampler {

void elapsed_seconds(const std::int64_t* ts, std::ptrdiff_t stride, std::size_t rows, double* out) {
    // Must precede the read of ts[0], which does not exist for an empty input.
    if (rows == 0) return;
    const std::uint64_t first = static_cast<std::uint64_t>(ts[0]);
    for (std::size_t i = 0; i < rows; ++i) {
        // wrap-around subtraction, as 64-bit integer arithmetic in NumPy does
        const std::int64_t diff = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(ts[static_cast<std::ptrdiff_t>(i) * stride]) - first);
        // The difference is taken in integers first because a double holds whole numbers exactly
        // only up to 2^53. Stamps 5000000000 and 6500000000 give 0.0 and 1.5.
        out[i] = static_cast<double>(diff) / 1e9;
    }
}

namespace {

// The cumulative move of column s.
void move_column(pv::TableView<double> price, std::size_t rows, std::size_t s, double* out) {
    double* dst = out + s * rows;
    // Starting from NaN makes the first price's term NaN, so the path begins at 0 without a
    // special case.
    double ref = std::numeric_limits<double>::quiet_NaN();  // last non-missing price so far
    double sum = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double p = price.at(i, s);
        // no earlier price, or a missing one here: the term is missing and counts 0
        const double r = std::fabs(std::log(p / ref));
        if (!std::isnan(r)) sum += r;
        // the running sum is scaled to basis points per row, after summing
        dst[i] = sum * 10000.0;
        // A gap keeps the old reference: for 100, NaN, 110 the second row repeats the sum so far
        // and the third adds |ln(110 / 100)|, about 953.1 after scaling.
        if (!std::isnan(p)) ref = p;
    }
}

}  // namespace

void cumulative_move(pv::TableView<double> price, std::size_t rows, std::size_t cols, double* out) {
    // columns are independent
    const auto n = static_cast<int64_t>(rows), k = static_cast<int64_t>(cols);
    pv::for_column_ranges(k, pv::column_threads(n, k), [&](int64_t c0, int64_t c1) {
        for (auto s = static_cast<std::size_t>(c0); s < static_cast<std::size_t>(c1); ++s)
            move_column(price, rows, s, out);
    });
}

void row_means(const double* values, std::size_t rows, std::size_t cols, double* out) {
    // A row's cells lie rows apart in memory, so they are gathered here to give pairwise_sum() a
    // contiguous run.
    std::vector<double> row(cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t s = 0; s < cols; ++s) row[s] = values[s * rows + i];
        // Divides by the full column count: a column with no price yet holds 0 and still pulls the
        // mean down.
        out[i] = pv::pairwise_sum(row.data(), cols) / static_cast<double>(cols);
    }
}

void build_paths(const std::int64_t* ts, std::ptrdiff_t ts_stride, pv::TableView<double> price,
                 std::size_t rows, std::size_t cols, bool shared, Paths& paths) {
    paths.rows = rows;
    paths.cols = cols;
    paths.time_cs.assign(rows, 0.0);
    elapsed_seconds(ts, ts_stride, rows, paths.time_cs.data());
    // Left uninitialised, since cumulative_move() writes each cell.
    paths.move_cs.cells.reset(new double[rows * cols]);
    cumulative_move(price, rows, cols, paths.move_cs.data());
    // Emptied first so that a reused Paths does not keep means from an earlier call when shared is
    // false.
    paths.shared_move.clear();
    if (shared) {
        paths.shared_move.assign(rows, 0.0);
        row_means(paths.move_cs.data(), rows, cols, paths.shared_move.data());
    }
}

namespace {

// Columns [c0, c1) of one masked table.
void mask_columns(const MaskJob& job, std::size_t c0, std::size_t c1, const std::uint8_t* sampled,
                  std::size_t sampled_rows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t rows = job.rows;
    for (std::size_t j = c0; j < c1; ++j) {
        double* dst = job.out + j * rows;
        const std::int64_t sc = job.col_map ? job.col_map[j] : static_cast<std::int64_t>(j);
        // A negative entry in col_map means the column has no counterpart in the mask, so all of
        // it becomes NaN.
        if (sc < 0) {
            for (std::size_t i = 0; i < rows; ++i) dst[i] = nan;
            continue;
        }
        const std::uint8_t* col = sampled + static_cast<std::size_t>(sc) * sampled_rows;
        // With no row map, row i reads mask row i, so sampled_rows must be at least rows.
        if (!job.row_map && job.table.rs == 1) {
            // the usual case: a contiguous column over the sampled rows themselves
            const double* src = job.table.data + static_cast<std::ptrdiff_t>(j) * job.table.cs;
            for (std::size_t i = 0; i < rows; ++i) dst[i] = col[i] ? src[i] : nan;
            continue;
        }
        for (std::size_t i = 0; i < rows; ++i) {
            const std::int64_t si = job.row_map ? job.row_map[i] : static_cast<std::int64_t>(i);
            // The maps choose the mask cell only; the value still comes from the table's own (i,
            // j). With row_map {2, -1}, row 0 is kept if col[2] is set and row 1 is NaN. The sign
            // test must come first, or col would be read before its start.
            dst[i] = (si >= 0 && col[si]) ? job.table.at(i, j) : nan;
        }
    }
}

}  // namespace

void mask_table(pv::TableView<double> table, std::size_t rows, std::size_t cols,
                const std::int64_t* row_map, const std::int64_t* col_map, const std::uint8_t* sampled,
                std::size_t sampled_rows, double* out) {
    mask_tables({MaskJob{table, rows, cols, row_map, col_map, out}}, sampled, sampled_rows);
}

void mask_tables(const std::vector<MaskJob>& jobs, const std::uint8_t* sampled, std::size_t sampled_rows) {
    // work items of a few columns each, taken in turn by the threads
    constexpr std::size_t kColumns = 4;
    std::vector<std::pair<std::size_t, std::size_t>> items;  // (job, first column)
    std::size_t cells = 0;
    for (std::size_t t = 0; t < jobs.size(); ++t) {
        cells += jobs[t].rows * jobs[t].cols;
        // Ten columns give blocks starting at 0, 4 and 8; the last is cut to [8, 10) by the min
        // below. A job without columns adds no item.
        for (std::size_t c = 0; c < jobs[t].cols; c += kColumns) items.emplace_back(t, c);
    }
    // Sized on the cells of all jobs together, so many small tables can still share threads.
    const unsigned threads = threads_for(cells);
    parallel_for(items.size(), threads, [&](std::size_t w, unsigned) {
        const MaskJob& job = jobs[items[w].first];
        const std::size_t c0 = items[w].second;
        mask_columns(job, c0, std::min(job.cols, c0 + kColumns), sampled, sampled_rows);
    });
}

void or_into(const std::uint8_t* from, std::size_t count, std::uint8_t* into) {
    // Only ever sets bits, so marks already in the target survive and the order of merging does
    // not matter.
    for (std::size_t k = 0; k < count; ++k) into[k] |= from[k];
}

}  // namespace pv::sampler
