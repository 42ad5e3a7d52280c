// Columns of doubles held compactly (packed_column.hpp).
#include "data/native/packed_column.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace pv::data::packed {

namespace {

constexpr int kMaxPower = 22;  // 10^22 is the largest power of ten a double holds exactly
constexpr double kPowers[kMaxPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kExactInts = 9007199254740992.0;  // 2^53: integers below it are exact doubles

// What precedes a column's cells.
struct Header {
    std::uint8_t coded;    // 0: the values as they are follow
    std::uint8_t power;    // k: value = m / 10^k
    std::uint8_t width;    // bytes of each difference, 0 to 7 (0: every m is `first`)
    std::uint8_t missing;  // a bitmap of the NaN cells follows
    std::uint32_t unused;
    std::int64_t first;    // m before the first difference
    std::uint64_t nan;     // the bits of every NaN cell
};
static_assert(sizeof(Header) == 24);

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The one expression that gives a value back: packing checks every value with it.
inline double value_of(std::int64_t m, double power) { return static_cast<double>(m) / power; }

// m with value_of(m, 10^k) identical to v, if there is one.
inline bool integer_of(double v, int k, std::int64_t& m) {
    const double scaled = v * kPowers[k];
    if (!(std::fabs(scaled) < kExactInts)) return false;  // NaN and infinities too
    m = static_cast<std::int64_t>(std::nearbyint(scaled));
    return bits(value_of(m, kPowers[k])) == bits(v);
}

std::size_t keep_as_is(const double* values, std::size_t n, std::uint8_t* out) {
    const Header h{};
    std::memcpy(out, &h, sizeof h);
    if (n) std::memcpy(out + sizeof h, values, n * sizeof(double));
    return sizeof h + n * sizeof(double);
}

// Differences of W bytes each: the low bytes of their two's complement, little-endian. Narrowed in place
// from 8 bytes each at p (each written no further than where it was read from).
template <int W>
void narrow_differences(std::uint8_t* p, std::size_t n) {
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t d;
        std::memcpy(&d, p + i * 8, 8);
        std::memcpy(p + i * W, &d, W);
    }
}

template <int W, bool Missing>
void take_differences(const std::uint8_t* p, const std::uint64_t* nan_map, std::size_t n, std::int64_t m,
                      double power, double nan, double* dest) {
    constexpr int shift = 64 - 8 * W;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t u = 0;
        std::memcpy(&u, p + i * W, W);
        m += static_cast<std::int64_t>(u << shift) >> shift;  // sign-extended
        const double v = value_of(m, power);
        if constexpr (Missing) dest[i] = (nan_map[i >> 6] >> (i & 63)) & 1 ? nan : v;
        else dest[i] = v;
    }
}

template <int W>
void take_differences(const std::uint8_t* p, const std::uint64_t* nan_map, std::size_t n, std::int64_t m,
                      double power, double nan, double* dest) {
    if (nan_map) take_differences<W, true>(p, nan_map, n, m, power, nan, dest);
    else take_differences<W, false>(p, nan_map, n, m, power, nan, dest);
}

}  // namespace

std::size_t bound(std::size_t n) { return sizeof(Header) + (n + 63) / 64 * 8 + n * 8; }

std::size_t pack(const double* values, std::size_t n, std::uint8_t* out) {
    // the column's power of ten: the least that every value is an integer over, and one NaN payload
    Header h{};
    h.coded = 1;
    int k = 0;
    std::int64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (v != v) {
            if (!h.missing) h.nan = bits(v);
            else if (bits(v) != h.nan) return keep_as_is(values, n, out);
            h.missing = 1;
            continue;
        }
        while (!integer_of(v, k, m))
            if (++k > kMaxPower) return keep_as_is(values, n, out);
    }
    h.power = static_cast<std::uint8_t>(k);
    // the differences, 8 bytes each after the bitmap's place, each value checked again at the column's power
    // (one exact at a smaller power may not be at this one, its integer grown past 2^53); a NaN cell repeats
    // the integer before it
    const std::size_t words = h.missing ? (n + 63) / 64 : 0;
    std::uint8_t* const diff = out + sizeof h + words * 8;
    std::int64_t prev = 0, lo = 0, hi = 0;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        std::int64_t d = 0;
        if (v == v) {
            if (!integer_of(v, k, m)) return keep_as_is(values, n, out);
            if (first) h.first = prev = m;
            first = false;
            d = m - prev;  // both below 2^53 in size: no overflow
            prev = m;
        }
        std::memcpy(diff + i * 8, &d, 8);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    // the fewest bytes that hold every difference (7 hold any: both integers are below 2^53 in size)
    auto fits = [&](int w) {
        if (w == 0) return lo == 0 && hi == 0;
        const std::int64_t limit = std::int64_t{1} << (8 * w - 1);
        return lo >= -limit && hi < limit;
    };
    int w = 0;
    while (!fits(w)) ++w;
    h.width = static_cast<std::uint8_t>(w);
    switch (h.width) {
        case 1: narrow_differences<1>(diff, n); break;
        case 2: narrow_differences<2>(diff, n); break;
        case 3: narrow_differences<3>(diff, n); break;
        case 4: narrow_differences<4>(diff, n); break;
        case 5: narrow_differences<5>(diff, n); break;
        case 6: narrow_differences<6>(diff, n); break;
        case 7: narrow_differences<7>(diff, n); break;
        default: break;
    }
    std::memcpy(out, &h, sizeof h);
    for (std::size_t j = 0; j < words; ++j) {
        std::uint64_t word = 0;
        for (std::size_t i = j * 64; i < std::min(n, j * 64 + 64); ++i)
            word |= std::uint64_t{values[i] != values[i]} << (i & 63);
        std::memcpy(out + sizeof h + j * 8, &word, 8);
    }
    return sizeof h + words * 8 + n * h.width;
}

const std::uint8_t* unpack(const std::uint8_t* p, std::size_t n, double* dest) {
    Header h;
    std::memcpy(&h, p, sizeof h);
    p += sizeof h;
    if (!h.coded) {
        if (n) std::memcpy(dest, p, n * sizeof(double));
        return p + n * sizeof(double);
    }
    const std::size_t words = h.missing ? (n + 63) / 64 : 0;
    // the bitmap, copied out: the packed bytes keep no alignment
    thread_local std::vector<std::uint64_t> nan_map;
    if (words) {
        nan_map.resize(words);
        std::memcpy(nan_map.data(), p, words * 8);
        p += words * 8;
    }
    const std::uint64_t* map = words ? nan_map.data() : nullptr;
    const double power = kPowers[h.power], nan = std::bit_cast<double>(h.nan);
    switch (h.width) {
        case 0: {
            const double v = value_of(h.first, power);
            for (std::size_t i = 0; i < n; ++i) dest[i] = map && (map[i >> 6] >> (i & 63)) & 1 ? nan : v;
            break;
        }
        case 1: take_differences<1>(p, map, n, h.first, power, nan, dest); break;
        case 2: take_differences<2>(p, map, n, h.first, power, nan, dest); break;
        case 3: take_differences<3>(p, map, n, h.first, power, nan, dest); break;
        case 4: take_differences<4>(p, map, n, h.first, power, nan, dest); break;
        case 5: take_differences<5>(p, map, n, h.first, power, nan, dest); break;
        case 6: take_differences<6>(p, map, n, h.first, power, nan, dest); break;
        default: take_differences<7>(p, map, n, h.first, power, nan, dest); break;
    }
    return p + n * h.width;
}

}  // namespace pv::data::packed
