#include "sampler/native/sampler.hpp"

#include <limits>

namespace pv::sampler {

void elapsed_seconds(const std::int64_t* ts, std::ptrdiff_t stride, std::size_t rows, double* out) {
    if (rows == 0) return;
    const std::uint64_t first = static_cast<std::uint64_t>(ts[0]);
    for (std::size_t i = 0; i < rows; ++i) {
        // wrap-around subtraction, as 64-bit integer arithmetic in NumPy does
        const std::int64_t diff = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(ts[static_cast<std::ptrdiff_t>(i) * stride]) - first);
        out[i] = static_cast<double>(diff) / 1e9;
    }
}

void cumulative_move(View2D<double> price, std::size_t rows, std::size_t cols, double* out) {
    for (std::size_t s = 0; s < cols; ++s) {
        double* dst = out + s * rows;
        double ref = std::numeric_limits<double>::quiet_NaN();  // last non-missing price so far
        double sum = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
            const double p = price.at(i, s);
            // no earlier price, or a missing one here: the term is missing and counts 0
            const double r = std::fabs(std::log(p / ref));
            if (!std::isnan(r)) sum += r;
            // the running sum is scaled to basis points per row, after summing
            dst[i] = sum * 10000.0;
            if (!std::isnan(p)) ref = p;
        }
    }
}

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

void row_means(const double* values, std::size_t rows, std::size_t cols, double* out) {
    std::vector<double> row(cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t s = 0; s < cols; ++s) row[s] = values[s * rows + i];
        out[i] = pairwise_sum(row.data(), cols) / static_cast<double>(cols);
    }
}

void build_paths(const std::int64_t* ts, std::ptrdiff_t ts_stride, View2D<double> price,
                 std::size_t rows, std::size_t cols, bool shared, Paths& paths) {
    paths.rows = rows;
    paths.cols = cols;
    paths.time_cs.assign(rows, 0.0);
    elapsed_seconds(ts, ts_stride, rows, paths.time_cs.data());
    paths.move_cs.assign(rows * cols, 0.0);
    cumulative_move(price, rows, cols, paths.move_cs.data());
    paths.shared_move.clear();
    if (shared) {
        paths.shared_move.assign(rows, 0.0);
        row_means(paths.move_cs.data(), rows, cols, paths.shared_move.data());
    }
}

void mask_table(View2D<double> table, std::size_t rows, std::size_t cols,
                const std::int64_t* row_map, const std::int64_t* col_map, const std::uint8_t* sampled,
                std::size_t sampled_rows, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t j = 0; j < cols; ++j) {
        double* dst = out + j * rows;
        const std::int64_t sc = col_map ? col_map[j] : static_cast<std::int64_t>(j);
        if (sc < 0) {
            for (std::size_t i = 0; i < rows; ++i) dst[i] = nan;
            continue;
        }
        const std::uint8_t* col = sampled + static_cast<std::size_t>(sc) * sampled_rows;
        for (std::size_t i = 0; i < rows; ++i) {
            const std::int64_t si = row_map ? row_map[i] : static_cast<std::int64_t>(i);
            dst[i] = (si >= 0 && col[si]) ? table.at(i, j) : nan;
        }
    }
}

}  // namespace pv::sampler
