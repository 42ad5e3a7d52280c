// Loop helpers shared by the label stage's native files: how columns and cells
// are handed to threads, and the earliest of the misses several threads report.
//
// Python-free.
#pragma once

#include "native/parallel.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

namespace pv::label::loops {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Columns are independent: each thread takes a contiguous range of them with
// its own scratch, so the pages of a fresh output are also first touched in
// parallel rather than one after another.
template <typename Fn>
void by_columns(int64_t n, int64_t k, Fn&& fn) {
    pv::for_column_ranges(k, pv::column_threads(n, k), fn);
}

// The same for cell-by-cell loops: [0, count) in one contiguous chunk per thread.
template <typename Fn>
void by_cells(int64_t count, Fn&& fn) {
    const int threads = static_cast<int>(pv::threads_for(static_cast<std::size_t>(count)));
    pv::for_column_ranges(threads, threads, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) fn(count * t / threads, count * (t + 1) / threads);
    });
}

// The earliest of the misses reported by several threads.
inline void record_miss(std::atomic<int64_t>& first, int64_t at) {
    int64_t seen = first.load();
    while (at < seen && !first.compare_exchange_weak(seen, at)) {
    }
}

}  // namespace pv::label::loops
