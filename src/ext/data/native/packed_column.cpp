// Columns of doubles held compactly (packed_column.hpp).
#include "data/native/packed_column.hpp"

#include "native/vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace pv::data::packed {

namespace {

constexpr int kMaxPower = 22;  // 10^22 is the largest power of ten a double holds exactly
constexpr double kPowers[kMaxPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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

constexpr double kShift = 6755399441055744.0;      // 2^52 + 2^51: x + kShift is x rounded to an integer
constexpr double kSmallInts = 2251799813685248.0;  // 2^51: the integers that rounding holds

// The one expression that gives a value back: packing checks every value with it. For |m| < 2^51 the
// double of kShift's bits plus m is exactly kShift + m, so the difference is exactly m's own double (on
// vector lanes, which have no conversion of 64-bit integers), and the division is correctly rounded.
inline double value_of(std::int64_t m, double power) {
    return (std::bit_cast<double>(bits(kShift) + static_cast<std::uint64_t>(m)) - kShift) / power;
}

// Whether each value of v[b, e) is value_of(m, 10^k) for an integer m with |m| < 2^51 (a NaN cell counts
// as 0), writing each m at ints (8 bytes a value): the number of values that are not. Branch-free, so that
// it runs on vector lanes (through the AVX2 build where the processor has one): m is the value times 10^k
// rounded, read from the bits of its sum with kShift.
std::size_t take_integers(const double* v, std::size_t b, std::size_t e, int k, std::uint8_t* ints) {
    std::size_t bad = 0;
    run_vectorised(
        [v, ints, k, &bad](std::int64_t from, std::int64_t to) {
            const double* __restrict const in = v;
            std::uint8_t* __restrict const out = ints;
            const double power = kPowers[k];
            std::size_t failed = 0;
            for (std::int64_t i = from; i < to; ++i) {
                const double x = in[i] == in[i] ? in[i] : 0.0;
                const double scaled = x * power;
                const std::int64_t m = static_cast<std::int64_t>(bits(scaled + kShift) - bits(kShift));
                failed += !(std::fabs(scaled) < kSmallInts) | (bits(value_of(m, power)) != bits(x));
                std::memcpy(out + i * 8, &m, 8);
            }
            bad = failed;
        },
        static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    return bad;
}

inline std::uint64_t word_at(const std::uint8_t* map, std::size_t j) {
    std::uint64_t word;
    std::memcpy(&word, map + j * 8, 8);
    return word;
}

std::size_t keep_as_is(const double* values, std::size_t n, std::uint8_t* out) {
    const Header h{};
    std::memcpy(out, &h, sizeof h);
    if (n) std::memcpy(out + sizeof h, values, n * sizeof(double));
    return sizeof h + n * sizeof(double);
}

// Differences of W bytes each: the low bytes of their two's complement, little-endian. Narrowed in place
// from 8 bytes each at p: each is written whole (8 bytes, the next one's place overwritten after), never
// past where the next is read from nor past the 8 n bytes.
template <int W>
void narrow_differences(std::uint8_t* p, std::size_t n) {
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t d;
        std::memcpy(&d, p + i * 8, 8);
        std::memcpy(p + i * W, &d, 8);
    }
}

// The values of n differences of W bytes at p, from the integer m on, into dest; a cell whose bit is set
// in the bitmap at nan_map (if any) is the NaN of the bits `nan`. Run by run of 64: the integers summed one
// after another onto the stack, then their values on vector lanes (through the AVX2 build where the
// processor has one). A power of 1 divides nothing (x / 1 is x).
template <int W>
void take_differences(const std::uint8_t* p, const std::uint8_t* nan_map, std::size_t n, std::int64_t m, int k,
                      std::uint64_t nan, double* dest) {
    run_vectorised(
        [p, nan_map, n, m, k, nan, dest](std::int64_t from, std::int64_t to) {
            constexpr int shift = 64 - 8 * W;
            // a difference is read as 8 bytes (one load) while they lie within the n W bytes
            const std::size_t wide = W > 0 && n * W >= 8 ? (n * W - 8) / W + 1 : 0;
            const double power = kPowers[k];
            double* __restrict const out = dest;
            std::int64_t sum = m, ints[64];
            for (std::int64_t j = from; j < to; ++j) {
                const std::size_t base = static_cast<std::size_t>(j) * 64, len = std::min<std::size_t>(64, n - base);
                for (std::size_t i = 0; i < len; ++i) {
                    if constexpr (W == 1 || W == 2 || W == 4) {
                        using T = std::conditional_t<W == 1, std::int8_t, std::conditional_t<W == 2, std::int16_t, std::int32_t>>;
                        T t;
                        std::memcpy(&t, p + (base + i) * W, W);
                        sum += t;
                    } else if constexpr (W > 0) {
                        std::uint64_t u = 0;
                        if (base + i < wide) std::memcpy(&u, p + (base + i) * W, 8);
                        else std::memcpy(&u, p + (base + i) * W, W);
                        sum += static_cast<std::int64_t>(u << shift) >> shift;  // sign-extended, bytes past W dropped
                    }
                    ints[i] = sum;
                }
                const std::uint64_t word = nan_map ? word_at(nan_map, static_cast<std::size_t>(j)) : 0;
                if (k == 0) {
                    for (std::size_t i = 0; i < len; ++i) {
                        const std::uint64_t is_nan = std::uint64_t{0} - ((word >> i) & 1);
                        out[base + i] = std::bit_cast<double>((bits(value_of(ints[i], 1.0)) & ~is_nan) | (nan & is_nan));
                    }
                } else {
                    for (std::size_t i = 0; i < len; ++i) {
                        const std::uint64_t is_nan = std::uint64_t{0} - ((word >> i) & 1);
                        out[base + i] = std::bit_cast<double>((bits(value_of(ints[i], power)) & ~is_nan) | (nan & is_nan));
                    }
                }
            }
        },
        0, static_cast<std::int64_t>((n + 63) / 64));
}

}  // namespace

std::size_t bound(std::size_t n) { return sizeof(Header) + n * 8 + (n + 63) / 64 * 8; }

std::size_t pack(const double* values, std::size_t n, std::uint8_t* out) {
    Header h{};
    h.coded = 1;
    const std::size_t words = (n + 63) / 64;
    std::uint8_t* const ints = out + sizeof h;   // 8 bytes a value, narrowed in place at the end
    std::uint8_t* const nan_map = ints + n * 8;  // moved to just after the narrowed differences
    // the NaN cells, if any: a bitmap, and one payload for all (each NaN's bits are in their OR and in their
    // AND)
    std::size_t count = 0;
    run_vectorised(
        [values, &count](std::int64_t from, std::int64_t to) {
            const double* __restrict const in = values;
            std::size_t c = 0;
            for (std::int64_t i = from; i < to; ++i) c += in[i] != in[i];
            count = c;
        },
        0, static_cast<std::int64_t>(n));
    std::uint64_t any = 0, all = ~std::uint64_t{0};
    if (count) run_vectorised(
        [values, nan_map, n, &any, &all](std::int64_t from, std::int64_t to) {
            const double* __restrict const in = values;
            std::uint8_t* __restrict const map = nan_map;
            std::uint64_t or_bits = 0, and_bits = ~std::uint64_t{0};
            for (std::int64_t j = from; j < to; ++j) {
                const std::size_t base = static_cast<std::size_t>(j) * 64, len = std::min<std::size_t>(64, n - base);
                std::uint64_t word = 0;
                for (std::size_t i = 0; i < len; ++i) {
                    const double v = in[base + i];
                    const std::uint64_t is_nan = v != v;
                    word |= is_nan << i;
                    or_bits |= bits(v) & (std::uint64_t{0} - is_nan);
                    and_bits &= bits(v) | (is_nan - 1);
                }
                std::memcpy(map + j * 8, &word, 8);
            }
            any = or_bits;
            all = and_bits;
        },
        0, static_cast<std::int64_t>(words));
    else std::memset(nan_map, 0, words * 8);
    h.missing = count != 0;
    if (h.missing && any != all) return keep_as_is(values, n, out);
    h.nan = h.missing ? any : 0;
    // the column's power of ten: the least that every value is an integer over, found run by run; the runs
    // before the last growth are taken again at the final power (one exact at a smaller power may not be at
    // this one, its integer grown past 2^51)
    // (a short first run: most of the growth comes with the first values, each growth taking a run again)
    constexpr std::size_t kFirst = 16, kRun = 256;
    int k = 0;
    std::size_t again = 0;
    for (std::size_t b = 0, e; b < n; b = e) {
        e = std::min(n, b + (b == 0 ? kFirst : kRun));
        if (take_integers(values, b, e, k, ints) == 0) continue;
        do {
            if (++k > kMaxPower) return keep_as_is(values, n, out);
        } while (take_integers(values, b, e, k, ints) != 0);
        again = b;
    }
    if (again && take_integers(values, 0, again, k, ints) != 0) return keep_as_is(values, n, out);
    h.power = static_cast<std::uint8_t>(k);
    // each integer's difference from the one before, from the first value's (a NaN cell repeats the one
    // before it: difference 0); a run of 64 values without NaN on vector lanes
    std::size_t first = 0;
    while (first < n && values[first] != values[first]) ++first;
    if (first < n) std::memcpy(&h.first, ints + first * 8, 8);
    std::int64_t lo = 0, hi = 0;
    run_vectorised(
        [ints, nan_map, n, &h, &lo, &hi](std::int64_t from, std::int64_t to) {
            std::uint8_t* __restrict const p = ints;
            std::int64_t prev = h.first, low = 0, high = 0;
            for (std::int64_t j = from; j < to; ++j) {
                const std::size_t base = static_cast<std::size_t>(j) * 64, len = std::min<std::size_t>(64, n - base);
                const std::uint64_t word = word_at(nan_map, static_cast<std::size_t>(j));
                std::int64_t m[64], d[64];
                std::memcpy(m, p + base * 8, len * 8);
                if (word == 0) {
                    d[0] = m[0] - prev;
                    for (std::size_t i = 1; i < len; ++i) d[i] = m[i] - m[i - 1];
                    prev = m[len - 1];
                } else {
                    for (std::size_t i = 0; i < len; ++i) {
                        const std::int64_t keep = std::int64_t{0} - static_cast<std::int64_t>((word >> i) & 1);
                        const std::int64_t now = (m[i] & ~keep) | (prev & keep);
                        d[i] = now - prev;  // both below 2^51 in size: no overflow
                        prev = now;
                    }
                }
                for (std::size_t i = 0; i < len; ++i) {
                    low = std::min(low, d[i]);
                    high = std::max(high, d[i]);
                }
                std::memcpy(p + base * 8, d, len * 8);
            }
            lo = low;
            hi = high;
        },
        0, static_cast<std::int64_t>(words));
    // the fewest bytes that hold every difference (7 hold any: both integers are below 2^51 in size)
    auto fits = [&](int w) {
        if (w == 0) return lo == 0 && hi == 0;
        const std::int64_t limit = std::int64_t{1} << (8 * w - 1);
        return lo >= -limit && hi < limit;
    };
    int w = 0;
    while (!fits(w)) ++w;
    h.width = static_cast<std::uint8_t>(w);
    switch (h.width) {
        case 1: narrow_differences<1>(ints, n); break;
        case 2: narrow_differences<2>(ints, n); break;
        case 3: narrow_differences<3>(ints, n); break;
        case 4: narrow_differences<4>(ints, n); break;
        case 5: narrow_differences<5>(ints, n); break;
        case 6: narrow_differences<6>(ints, n); break;
        case 7: narrow_differences<7>(ints, n); break;
        default: break;
    }
    std::memcpy(out, &h, sizeof h);
    if (!h.missing) return sizeof h + n * h.width;
    std::memmove(ints + n * h.width, nan_map, words * 8);
    return sizeof h + n * h.width + words * 8;
}

const std::uint8_t* unpack(const std::uint8_t* p, std::size_t n, double* dest) {
    Header h;
    std::memcpy(&h, p, sizeof h);
    p += sizeof h;
    if (!h.coded) {
        if (n) std::memcpy(dest, p, n * sizeof(double));
        return p + n * sizeof(double);
    }
    const std::uint8_t* const nan_map = h.missing ? p + n * h.width : nullptr;
    switch (h.width) {
        case 0: take_differences<0>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
        case 1: take_differences<1>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
        case 2: take_differences<2>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
        case 3: take_differences<3>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
        case 4: take_differences<4>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
        case 5: take_differences<5>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
        case 6: take_differences<6>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
        default: take_differences<7>(p, nan_map, n, h.first, h.power, h.nan, dest); break;
    }
    return p + n * h.width + (h.missing ? (n + 63) / 64 * 8 : 0);
}

}  // namespace pv::data::packed
