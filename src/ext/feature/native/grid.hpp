// Bar geometry of a time-by-symbol table: which rows end a merged bar, which
// bar a row belongs to, how far the bar has filled, and the factor that projects
// a running bar sum to a whole bar.
//
// Python-free. Every quantity is computed in double precision exactly as the
// table library computes it on the index (stamp / 1e9 / interval first), so a
// row lands in the same bar here and in pandas.
#pragma once

#include "native/floored_division.hpp"
#include "native/int64_math.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace pv::feature {

// A read-only strided column of doubles (stride in elements).
struct Col {
    const double* p = nullptr;
    int64_t s = 1;
    double operator[](int64_t i) const { return p[i * s]; }
};

// Python's float a % b for the common case of whole numbers (interval counts
// of aligned stamps): the exact remainder by integer arithmetic, far cheaper
// than fmod when the quotient is large. Falls back to floored_mod otherwise.
inline double py_mod_count(double a, double b) {
    if (a == std::floor(a) && b == std::floor(b) && std::fabs(a) < 9.0e15 && b > 0 && b < 9.0e15) {
        const int64_t bi = static_cast<int64_t>(b);
        int64_t r = static_cast<int64_t>(a) % bi;
        if (r < 0) r += bi;
        return static_cast<double>(r);
    }
    return pv::floored_mod(a, b);
}

// Interval count of a row: stamp (ns) / 1e9 / I, in double.
inline double interval_count(int64_t ts, double interval) {
    return static_cast<double>(ts) / 1e9 / interval;
}

// Position of the first bar-end row: m - int(((k0 - 1) mod m) + 1), in [0, m).
// A whole count (aligned stamps) takes the integer remainder, which is what the
// double arithmetic gives wherever m is a double exactly, and stays exact for
// every int64 m: in doubles a merge step past 2^53 rounds, and a count at or
// before the epoch then lands on m itself or beyond. Past 2^53 a count with a
// fraction is taken the same way by its floor (int() of ((k0 - 1) mod m) + 1 is
// ((floor(k0) - 1) mod m) + 1 in exact arithmetic).
inline int64_t start_index(int64_t ts0, double interval, int64_t m) {
    if (m < 1) return 0;  // no bar has fewer than one row
    const double k0 = interval_count(ts0, interval);
    const double whole = std::floor(k0);
    constexpr double kExactWhole = 9.0e15;         // wholes below it are exact, as in py_mod_count
    constexpr int64_t kExactStep = int64_t{1} << 53;  // every step up to it is a double exactly
    if (std::fabs(whole) < kExactWhole && (whole == k0 || m > kExactStep)) {
        int64_t r = (static_cast<int64_t>(whole) - 1) % m;
        if (r < 0) r += m;
        return m - (r + 1);
    }
    const double r = py_mod_count(k0 - 1.0, static_cast<double>(m)) + 1.0;
    // r lies in [1, m] for every finite count; an interval of 0 or NaN has no
    // count, and no row of the table is placed on a bar
    const int64_t whole_r = pv::int64_of(r);
    if (!(r >= 1.0) || whole_r < 1 || whole_r > m) return 0;
    return m - whole_r;
}

// A merge step below 1 has no bars: a walk over bar ends by it would stand
// still (0) or run backwards out of the table (a negative step). Refused with
// std::invalid_argument (a ValueError at the door) wherever rows are walked by
// a step, so no caller can hand one over.
[[noreturn]] void refuse_merge_step(int64_t m);

// The row m rows after row i (0 <= i < n), or n where that lies at or past the
// end: i + m itself would overflow for a merge step near the int64 maximum.
// Throws for m < 1 (refuse_merge_step).
inline int64_t rows_on(int64_t i, int64_t m, int64_t n) {
    if (m < 1) refuse_merge_step(m);
    return m < n - i ? i + m : n;
}

struct Grid {
    int64_t n = 0;      // rows
    int64_t m = 1;      // merge step
    int64_t si = 0;     // first bar-end row
    int64_t nb = 0;     // bar-end rows in the table
    const int64_t* ts = nullptr;
    // On the regular grid of aligned stamps the interval count of row i is the
    // whole number k0 + i: bar positions follow from si and m alone, and no
    // per-row array is built (fresh pages cost more than the arithmetic).
    bool regular = false;
    int64_t k0 = 0;
    // Only off the regular grid: per-row fraction (k mod m) / m and bar number
    // int((k - 1) / m), computed from the stamps.
    std::vector<double> frac;
    std::vector<int64_t> bar;
};

// Walks the rows in order: the elapsed fraction of each row's bar and whether
// the row opens a new bar (bar number different from the row above).
class RowWalker {
public:
    explicit RowWalker(const Grid& g) : g_(g), md_(static_cast<double>(g.m)) {
        if (g.regular) {
            p_ = (-g.si) % g.m;
            if (p_ < 0) p_ += g.m;
        }
    }
    double frac() const { return g_.regular ? static_cast<double>(p_) / md_ : g_.frac[i_]; }
    bool opens_bar() const {
        if (i_ == 0) return true;
        return g_.regular ? prev_p_ == 0 : g_.bar[i_] != g_.bar[i_ - 1];
    }
    void next() {
        ++i_;
        prev_p_ = p_;
        if (++p_ == g_.m) p_ = 0;
    }

private:
    const Grid& g_;
    double md_;
    int64_t i_ = 0, p_ = 0, prev_p_ = 0;
};

// Builds the geometry of n rows stamped ts. Requires n >= 1; refuses m < 1
// (refuse_merge_step).
Grid make_grid(const int64_t* ts, int64_t n, double interval, int64_t m);

// Per-row factor by which a running bar sum is divided to project it to a whole
// bar: with L = m * I * 1e9 and origin = (ts0 // L) * L, norm = ts - origin and
// factor = norm / L - (norm - 1) // L (1 at a bar end, j/m at the j-th row).
// m_times_interval is the exact product m * I.
void rescale_factors(const int64_t* ts, int64_t n, double m_times_interval, double* out);

}  // namespace pv::feature
