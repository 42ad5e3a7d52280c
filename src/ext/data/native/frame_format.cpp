// The Zstandard frame format as the frame walk reads it (frames.cpp): frame
// and block headers, the content checksum, and what a block's text may hold.
// Python-free.
#include "data/native/frame_format.hpp"
#include "native/utf8.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pv::data {

namespace zframe {

// Short means that more bytes could still complete the header, Bad that these cannot start one.
// Each length check comes before the bytes it covers are read, so nothing past avail is touched.
Parse frame_header(const unsigned char* p, std::size_t avail, Header& h) {
    h = Header();
    if (avail < 4) return std::memcmp(p, kMagic, avail) == 0 ? Parse::Short : Parse::Bad;
    if (std::memcmp(p, kMagic, 4) != 0) {
        // 0x184D2A50 to 0x184D2A5F, little-endian: a skippable frame
        if ((p[0] & 0xF0) != 0x50 || p[1] != 0x2A || p[2] != 0x4D || p[3] != 0x18) return Parse::Bad;
        if (avail < 8) return Parse::Short;
        h.skippable = true;
        h.size = 8;
        // The payload length is little-endian and excludes the 8 header bytes: 10 00 00 00 means
        // 16 more bytes to pass over.
        h.skip = static_cast<std::uint32_t>(p[4]) | static_cast<std::uint32_t>(p[5]) << 8 |
                 static_cast<std::uint32_t>(p[6]) << 16 | static_cast<std::uint32_t>(p[7]) << 24;
        return Parse::Ok;
    }
    if (avail < 5) return Parse::Short;
    const unsigned d = p[4];
    if (d & 0x08) return Parse::Bad;  // the reserved bit
    const bool single = d & 0x20;
    static constexpr std::size_t kContentSize[4] = {0, 2, 4, 8};
    static constexpr std::size_t kDictId[4] = {0, 1, 2, 4};
    std::size_t content = kContentSize[d >> 6];
    // Size code 0 means no content size field, except in a single-segment frame, where it means a
    // field of one byte.
    if (single && content == 0) content = 1;
    // Descriptor 0x24 is single-segment with a checksum, no dictionary id and a one-byte content
    // size: 5 + 0 + 0 + 1 = 6 bytes.
    h.size = 5 + (single ? 0 : 1) + kDictId[d & 3] + content;
    h.checksum = d & 0x04;
    if (avail < h.size) return Parse::Short;
    std::uint64_t window = 0;
    if (single) {  // the window is the content size, which follows the dictionary id
        const unsigned char* f = p + 5 + kDictId[d & 3];
        for (std::size_t k = content; k-- > 0;) window = window << 8 | f[k];
        // The two-byte form stores the size less 256, so a stored 0 means 256.
        if (content == 2) window += 256;
    } else {
        const unsigned w = p[5];
        // The high five bits are an exponent, the low three add eighths: w = 0x0A gives 2048 + 2 *
        // 256 = 2560.
        const std::uint64_t base = std::uint64_t{1} << (10 + (w >> 3));
        window = base + base / 8 * (w & 7);
    }
    // No block may exceed the window or kBlockMax, whichever is smaller; this is the bound
    // block_header takes. The comparison is made in 64 bits, before the cast.
    h.block_max = window < kBlockMax ? static_cast<std::size_t>(window) : kBlockMax;
    return Parse::Ok;
}

// Returns the offset of the first whole magic number, or n when there is none.
std::size_t find_magic(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(kMagic[0]));
    const __m128i second = _mm_set1_epi8(static_cast<char>(kMagic[1]));
    // 17 bytes are needed because the second load starts one byte later. Each set bit in m marks a
    // place where the first two magic bytes match.
    for (; i + 17 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
        // Clearing the lowest set bit takes the candidates in ascending order, so the first hit is
        // the earliest.
        for (; m; m &= m - 1) {
            const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(m));
            // A candidate can lie too near the end: with n = 17 and k = 15 only two bytes remain.
            if (n - k >= sizeof kMagic && std::memcmp(p + k, kMagic, sizeof kMagic) == 0) return k;
        }
    }
#endif
    for (; i + sizeof kMagic <= n; ++i)
        if (p[i] == kMagic[0] && std::memcmp(p + i, kMagic, sizeof kMagic) == 0) return i;
    return n;
}

// Bit 0 marks the last block, bits 1 and 2 the kind, the rest the size: 45 00 00 is 69, a last
// block of kind 2 and size 8. b is written only on Ok.
Parse block_header(const unsigned char* p, std::size_t avail, Block& b, std::size_t block_max) {
    if (avail < kBlockHeaderBytes) return Parse::Short;
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16;
    const unsigned kind = (v >> 1) & 3;
    const std::size_t size = v >> 3;
    if (kind == 3 || size > block_max) return Parse::Bad;
    b.last = v & 1;
    b.kind = static_cast<BlockKind>(kind);
    // A run-length block stores one byte and repeats it size times. A compressed block's output
    // length is not in its header, hence the 0 below.
    b.bytes = b.kind == BlockKind::Rle ? 1 : size;
    b.regenerated = b.kind == BlockKind::Compressed ? 0 : size;
    return Parse::Ok;
}

}  // namespace zframe

namespace {

// 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upward would pass U+10FFFF, so valid
// UTF-8 holds none of them.
inline bool never_text(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || c == 0xC0 || c == 0xC1 || c >= 0xF5;
}

// The 16 bytes at p: a bit per byte that is a control other than tab, line
// feed and carriage return, or DEL (`bad`), and per byte of 0x80 or more
// (`high`, whose bytes never_text() and UTF-8 decide one by one). A text's
// bytes are nearly all printable ASCII, so 16 at a time pass with a few
// instructions.
struct Lanes {
    unsigned bad, high;
};

inline Lanes lanes(const unsigned char* p) {
#if defined(__SSE2__)
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Taking the minimum gives an unsigned "at most 0x1F"; SSE2's signed byte comparison would
    // count 0x80 and above as small.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(c, _mm_set1_epi8(0x1F)), c);
    const __m128i breaks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('\t')),
                                                     _mm_cmpeq_epi8(c, _mm_set1_epi8('\n'))),
                                        _mm_cmpeq_epi8(c, _mm_set1_epi8('\r')));
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(breaks, control), _mm_cmpeq_epi8(c, _mm_set1_epi8(0x7F)));
    return {static_cast<unsigned>(_mm_movemask_epi8(bad)), static_cast<unsigned>(_mm_movemask_epi8(c))};
#else
    Lanes l{0, 0};
    for (unsigned k = 0; k < 16; ++k) {
        l.bad |= unsigned{p[k] < 0x80 && never_text(p[k])} << k;
        l.high |= unsigned{p[k] >= 0x80} << k;
    }
    return l;
#endif
}

}  // namespace

std::size_t first_non_text(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const Lanes l = lanes(u + i);
        // A high byte alone may be good text, so the block is looked at byte by byte and the scan
        // goes on if none is ruled out.
        if (l.bad | l.high)
            for (std::size_t k = i; k < i + 16; ++k)
                if (never_text(u[k])) return k;
    }
    for (; i < n; ++i)
        if (never_text(u[i])) return i;
    return n;
}

// A restart's magic number holds 0xFD; the bytes of one cut after two or
// three of them, 0xB5 where no character has it.
bool clean_text(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    bool high = false;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const Lanes l = lanes(u + i);
        if (l.bad) return false;
        high |= l.high != 0;
    }
    for (; i < n; ++i) high |= u[i] >= 0x80;
    // All-ASCII text: the full blocks have passed, so only the tail is left to check, for n = 37
    // the 5 bytes from offset 32.
    if (!high) return first_non_text(p + (n & ~std::size_t{15}), n & 15) == (n & 15);
    if (first_non_text(p, n) < n) return false;
    // Up to three continuation bytes may finish a character begun before this piece.
    i = 0;
    while (i < n && i < 3 && (u[i] & 0xC0) == 0x80) ++i;
    while (i < n) {
        if (u[i] < 0x80) {
            ++i;
            continue;
        }
        const pv::Utf8Step st = pv::utf8_step(u + i, n - i);
        if (st.ok) {
            i += st.len;
            continue;
        }
        // a character cut by the end: its lead byte and the continuation bytes there are
        const std::size_t need = u[i] >= 0xF0 ? 4 : u[i] >= 0xE0 ? 3 : 2;
        // With all its bytes present the character is malformed, not cut. A piece ending in E2 82
        // needs 3 bytes, has 2, and passes.
        if (u[i] < 0xC2 || n - i >= need) return false;
        for (std::size_t k = i + 1; k < n; ++k)
            if ((u[k] & 0xC0) != 0x80) return false;
        return true;
    }
    return true;
}

// The flags are only ever raised, so a text can be passed in successive pieces. Bytes of 0x80 or
// more set high_ alone, even those never_text rules out.
void TextWatch::see(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    unsigned bad = 0, high = 0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const Lanes l = lanes(u + i);
        bad |= l.bad;
        high |= l.high;
    }
    for (; i < n; ++i) {
        bad |= u[i] < 0x80 && never_text(u[i]);
        high |= u[i] >= 0x80;
    }
    bad_ = bad_ || bad != 0;
    high_ = high_ || high != 0;
}

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP3 = 0x165667B19E3779F9ULL,
                        kP4 = 0x85EBCA77C2B2AE63ULL, kP5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t read64(const unsigned char* p) {
    // Copied because p need not be aligned for a 64-bit load.
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian machines only, as the rest of the reader
}
inline std::uint32_t read32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; }
inline std::uint64_t merge(std::uint64_t acc, std::uint64_t v) { return (acc ^ round(0, v)) * kP1 + kP4; }

}  // namespace

// XXH64 with seed 0, cut to its low 32 bits, as a zstd frame stores it. The arithmetic relies on
// unsigned wrap-around.
std::uint32_t content_checksum(const char* data, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + n;
    std::uint64_t h;
    if (n >= 32) {
        std::uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
        for (; end - p >= 32; p += 32) {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge(merge(merge(merge(h, v1), v2), v3), v4);
    } else {
        h = kP5;
    }
    h += n;
    // The rest is taken in steps of 8, 4 and 1, in that order: n = 47 leaves 15 bytes after one
    // stripe, taken as 8 + 4 + 1 + 1 + 1.
    for (; end - p >= 8; p += 8) h = rotl(h ^ round(0, read64(p)), 27) * kP1 + kP4;
    if (end - p >= 4) {
        h = rotl(h ^ (read32(p) * kP1), 23) * kP2 + kP3;
        p += 4;
    }
    for (; p < end; ++p) h = rotl(h ^ (*p * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
}

}  // namespace pv::data
