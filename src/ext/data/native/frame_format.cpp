// The Zstandard frame format as the frame walk reads it (frames.cpp): frame
// and block headers, the content checksum, and what a block's text may hold.
// Python-free.
#include "data/native/frames.hpp"
#include "native/utf8.hpp"

#include <cstring>

namespace pv::data {

namespace zframe {

Parse frame_header(const unsigned char* p, std::size_t avail, Header& h) {
    h = Header();
    if (avail < 4) return std::memcmp(p, kMagic, avail) == 0 ? Parse::Short : Parse::Bad;
    if (std::memcmp(p, kMagic, 4) != 0) {
        // 0x184D2A50 to 0x184D2A5F, little-endian: a skippable frame
        if ((p[0] & 0xF0) != 0x50 || p[1] != 0x2A || p[2] != 0x4D || p[3] != 0x18) return Parse::Bad;
        if (avail < 8) return Parse::Short;
        h.skippable = true;
        h.size = 8;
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
    if (single && content == 0) content = 1;
    h.size = 5 + (single ? 0 : 1) + kDictId[d & 3] + content;
    h.checksum = d & 0x04;
    return avail < h.size ? Parse::Short : Parse::Ok;
}

Parse block_header(const unsigned char* p, std::size_t avail, Block& b) {
    if (avail < kBlockHeaderBytes) return Parse::Short;
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16;
    const unsigned kind = (v >> 1) & 3;
    const std::size_t size = v >> 3;
    if (kind == 3 || size > kBlockMax) return Parse::Bad;
    b.last = v & 1;
    b.kind = static_cast<BlockKind>(kind);
    b.bytes = b.kind == BlockKind::Rle ? 1 : size;
    b.regenerated = b.kind == BlockKind::Compressed ? 0 : size;
    return Parse::Ok;
}

}  // namespace zframe

namespace {

inline bool never_text(unsigned char c) {
    return ((c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r')) | (c == 0x7F) |
           (static_cast<unsigned char>(c - 0xC0) < 2) | (c >= 0xF5);
}

}  // namespace

// Whole chunks are checked without a branch per byte, so that the check
// keeps pace with the decoder.
std::size_t first_non_text(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    constexpr std::size_t kChunk = 64;
    std::size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        bool bad = false;
        for (std::size_t k = 0; k < kChunk; ++k) bad |= never_text(u[i + k]);
        if (bad) break;
    }
    for (; i < n; ++i)
        if (never_text(u[i])) return i;
    return n;
}

// A restart's magic number holds 0xFD; the bytes of one cut after two or
// three of them, 0xB5 where no character has it.
bool clean_text(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    constexpr std::size_t kChunk = 64;
    bool bad = false, high = false;
    std::size_t i = 0;
    for (; i + kChunk <= n && !bad; i += kChunk)
        for (std::size_t k = 0; k < kChunk; ++k) {
            bad |= never_text(u[i + k]);
            high |= u[i + k] >= 0x80;
        }
    for (; i < n; ++i) {
        bad |= never_text(u[i]);
        high |= u[i] >= 0x80;
    }
    if (bad) return false;
    if (!high) return true;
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
        if (u[i] < 0xC2 || n - i >= need) return false;
        for (std::size_t k = i + 1; k < n; ++k)
            if ((u[k] & 0xC0) != 0x80) return false;
        return true;
    }
    return true;
}


namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP3 = 0x165667B19E3779F9ULL,
                        kP4 = 0x85EBCA77C2B2AE63ULL, kP5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t read64(const unsigned char* p) {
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
