/*
 * Scans over raw column pointers choose, count and place table rows, handing positions back as
 * int64_t indices that a caller can pass on to a gather. The functions share no state, and each
 * trusts its caller for array lengths. Work over many columns is spread over threads that write to
 * disjoint output cells, so no locks are needed. The scans that pair stamps with codes walk runs
 * of equal stamps and so depend on sorted input, which the two order checks can establish first.
 */
#include "model/native/rows.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>

namespace pv::model {

bool non_decreasing(const int64_t* ts, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
        if (ts[i] < ts[i - 1]) return false;
    return true;
}

std::size_t first_unsorted(const int64_t* ts, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
        if (ts[i] < ts[i - 1]) return i;
    return n;
}

Repeats repeated_rows(const int64_t* ts, const int64_t* codes, std::size_t n, std::size_t levels) {
    // seen[code] holds the start of the last run of equal stamps that had the code
    std::vector<std::size_t> seen(levels, static_cast<std::size_t>(-1));
    // With stamps 5, 5, 5, 6 and code 0 throughout, rows 1 and 2 find seen[0] equal to run 0, so
    // count is 2 and first is 1. Row 3 starts run 3 and is no repeat.
    Repeats r;
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && ts[i] != ts[i - 1]) run = i;
        const int64_t c = codes[i];
        if (c < 0) continue;
        // The code indexes seen without a range check, so codes at or above levels must not reach
        // this function.
        std::size_t& s = seen[static_cast<std::size_t>(c)];
        if (s == run) {
            if (r.first < 0) r.first = static_cast<int64_t>(i);
            ++r.count;
        }
        s = run;
    }
    return r;
}

void finite_split(const std::vector<const double*>& cols, const int64_t* ts, std::size_t n, int64_t last,
                  int64_t first, std::vector<int64_t>& train, std::vector<int64_t>& test) {
    // one flag per row, the columns tested in blocks of rows on several threads
    std::vector<unsigned char> ok(n, 1);
    constexpr std::size_t kBlock = 1 << 16;
    // Rounds up, so 65537 rows make two blocks, the second of one row, and zero rows make none.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    const unsigned threads = pv::threads_for(n * cols.size());
    pv::parallel_for(blocks, threads, [&](std::size_t b, unsigned) {
        const std::size_t lo = b * kBlock, hi = std::min(n, lo + kBlock);
        // Each block touches only its own rows of ok. One byte per flag keeps that free of races,
        // where packed bits would share bytes between neighbours.
        for (const double* col : cols)
            for (std::size_t i = lo; i < hi; ++i) ok[i] &= static_cast<unsigned char>(std::isfinite(col[i]));
    });
    train.clear();
    test.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (!ok[i]) continue;
        // The two tests are independent. With last 10 and first 13, rows stamped 11 or 12 go to
        // neither list; if first is at or below last, rows between them go to both.
        if (ts[i] <= last) train.push_back(static_cast<int64_t>(i));
        if (ts[i] >= first) test.push_back(static_cast<int64_t>(i));
    }
}

int64_t first_finite_row(const std::vector<const double*>& cols, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        bool ok = true;
        // With no columns at all, the first row of a non-empty range passes.
        for (const double* col : cols) ok = ok && std::isfinite(col[i]);
        if (ok) return static_cast<int64_t>(i);
    }
    return -1;
}

void gather_columns(const std::vector<const double*>& cols, const int64_t* pos, std::size_t rows, double* out) {
    const auto k = static_cast<int64_t>(cols.size());
    pv::for_column_ranges(k, pv::column_threads(static_cast<int64_t>(rows), k), [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            const double* src = cols[static_cast<std::size_t>(c)];
            double* dst = out + static_cast<std::size_t>(c) * rows;
            // Positions may repeat or come in any order, but each must be a valid row of every
            // source column.
            for (std::size_t i = 0; i < rows; ++i) dst[i] = src[pos[i]];
        }
    });
}

std::vector<int64_t> first_appearance(const int64_t* codes, std::size_t begin, std::size_t end, std::size_t levels) {
    std::vector<unsigned char> seen(levels, 0);
    std::vector<int64_t> out;
    for (std::size_t i = begin; i < end; ++i) {
        const int64_t c = codes[i];
        // Codes at or above levels are skipped like negative ones, which also keeps the index into
        // seen in range.
        if (c < 0 || static_cast<std::size_t>(c) >= levels || seen[static_cast<std::size_t>(c)]) continue;
        seen[static_cast<std::size_t>(c)] = 1;
        out.push_back(c);
    }
    return out;
}

void missing_counts(const std::vector<const double*>& labels, const std::vector<const double*>& features,
                    std::size_t n, std::vector<int64_t>& with_label, std::vector<int64_t>& missing) {
    const std::size_t nl = labels.size(), nf = features.size();
    with_label.assign(nl, 0);
    missing.assign(nl * nf, 0);
    for (std::size_t l = 0; l < nl; ++l)
        for (std::size_t i = 0; i < n; ++i) with_label[l] += !std::isnan(labels[l][i]);
    const unsigned threads = pv::threads_for(n * nf * nl);
    pv::parallel_for(nf, threads, [&](std::size_t f, unsigned) {
        const double* x = features[f];
        for (std::size_t l = 0; l < nl; ++l) {
            const double* y = labels[l];
            int64_t count = 0;
            // An infinite label still counts as present, while an infinite feature counts as
            // missing.
            for (std::size_t i = 0; i < n; ++i) count += !std::isnan(y[i]) && !std::isfinite(x[i]);
            // One row of nf cells per label: with nf 3, label 1 and feature 2 land in cell 5. Each
            // thread writes only the cells of its own features.
            missing[l * nf + f] = count;
        }
    });
}

std::vector<int64_t> locate_rows(const int64_t* full_ts, const int64_t* full_codes, std::size_t full_n,
                                 const int64_t* part_ts, const int64_t* part_codes, std::size_t part_n) {
    // Since part_ts does not decrease, j only moves forward. The match uses its own index k, so
    // several part rows with one stamp each search that run from its start; of duplicate pairs the
    // first row is taken.
    std::vector<int64_t> at(part_n, -1);
    std::size_t j = 0;
    for (std::size_t r = 0; r < part_n; ++r) {
        const int64_t t = part_ts[r];
        while (j < full_n && full_ts[j] < t) ++j;
        for (std::size_t k = j; k < full_n && full_ts[k] == t; ++k) {
            if (full_codes[k] == part_codes[r]) {
                at[r] = static_cast<int64_t>(k);
                break;
            }
        }
    }
    return at;
}

}  // namespace pv::model
