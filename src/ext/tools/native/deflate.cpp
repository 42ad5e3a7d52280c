#include "tools/native/deflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pv::deflate {
namespace {

constexpr std::size_t kWindow = 32768;      // how far back a match may refer
constexpr std::size_t kMinMatch = 3, kMaxMatch = 258;
constexpr std::size_t kZeroRun = 8;         // zero runs this long are coded as repeats
constexpr int kHashBits = 15;
constexpr int kMaxChain = 128;              // earlier positions tried per search, as zlib's level 6
constexpr std::size_t kNiceMatch = 128;     // a match this long ends the search, as zlib's level 6
constexpr std::size_t kShortMatchReach = 4096;  // a 3-byte match further back costs more than its literals
constexpr std::size_t kBlockTokens = 1u << 15;
constexpr int kMaxBits = 15, kMaxCodeLengthBits = 7;
constexpr int kLitLen = 286, kDist = 30, kCodeLen = 19, kEndOfBlock = 256;

constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLenOrder[kCodeLen] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The length code (0-28, symbol 257 + it) of each match length.
constexpr std::array<std::uint8_t, kMaxMatch + 1> length_codes() {
    std::array<std::uint8_t, kMaxMatch + 1> t{};
    for (int c = 0; c < 29; ++c)
        for (std::size_t n = kLenBase[c]; n < std::size_t{kLenBase[c]} + (1u << kLenExtra[c]) && n <= kMaxMatch; ++n)
            t[n] = static_cast<std::uint8_t>(c);
    return t;
}
constexpr auto kLengthCode = length_codes();

inline int distance_code(std::uint32_t d) {
    if (d <= 4) return static_cast<int>(d) - 1;
    const int l = 31 - __builtin_clz(d - 1);
    return 2 * l + static_cast<int>(((d - 1) >> (l - 1)) & 1u);
}

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}


// The bytes at a and b that agree, up to `limit`.
std::size_t common(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t n = 0;
    while (n + 8 <= limit) {
        const std::uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) return n + static_cast<std::size_t>(__builtin_ctzll(x) / 8);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// A literal byte (distance 0) or a match of `length` bytes `distance` back.
struct Token {
    std::uint16_t length_or_byte;
    std::uint16_t distance;
};

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // up to 16 bits, least significant first
    void put(std::uint32_t value, int bits) {
        acc_ |= std::uint64_t{value} << n_;
        n_ += bits;
        if (n_ >= 32) {
            for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(acc_ >> (8 * i)));
            acc_ >>= 32;
            n_ -= 32;
        }
    }
    // pads to a whole byte with zero bits
    void align() {
        while (n_ > 0) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            n_ = std::max(0, n_ - 8);
        }
        acc_ = 0;
    }
    void bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    int n_ = 0;
};

// Huffman code lengths of at most `limit` bits for the frequencies, zero for
// unused symbols; a complete code whenever two or more symbols are used.
void code_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lengths) {
    std::fill(lengths, lengths + n, std::uint8_t{0});
    std::vector<std::pair<std::uint32_t, int>> used;  // (frequency, symbol), least frequent first
    for (int s = 0; s < n; ++s)
        if (freq[s] > 0) used.emplace_back(freq[s], s);
    const int m = static_cast<int>(used.size());
    if (m == 0) return;
    if (m == 1) {
        lengths[used[0].second] = 1;
        return;
    }
    std::sort(used.begin(), used.end());
    // the tree by two queues: leaves in order, then the inner nodes in the order they are made
    std::vector<std::uint64_t> weight(2 * m - 1);
    std::vector<int> parent(2 * m - 1, 0);
    for (int i = 0; i < m; ++i) weight[i] = used[i].first;
    int leaf = 0, inner = m;
    for (int next = m; next < 2 * m - 1; ++next) {
        auto take = [&] { return (leaf < m && (inner >= next || weight[leaf] <= weight[inner])) ? leaf++ : inner++; };
        const int a = take(), b = take();
        weight[next] = weight[a] + weight[b];
        parent[a] = parent[b] = next;
    }
    std::vector<int> depth(2 * m - 1, 0);
    std::array<int, 33> count{};
    for (int i = 2 * m - 3; i >= 0; --i) depth[i] = depth[parent[i]] + 1;
    for (int i = 0; i < m; ++i) ++count[std::min(depth[i], 32)];
    // codes longer than the limit made to fit: the code space is filled again
    // by lengthening the longest codes that are still short enough
    for (int l = limit + 1; l <= 32; ++l) count[limit] += count[l], count[l] = 0;
    std::uint64_t total = 0;
    for (int l = limit; l >= 1; --l) total += std::uint64_t(count[l]) << (limit - l);
    while (total != (std::uint64_t{1} << limit)) {
        --count[limit];
        for (int l = limit - 1; l > 0; --l)
            if (count[l] != 0) {
                --count[l];
                count[l + 1] += 2;
                break;
            }
        --total;
    }
    // the longest codes to the least frequent symbols
    int at = 0;
    for (int l = limit; l >= 1; --l)
        for (int k = 0; k < count[l]; ++k) lengths[used[at++].second] = static_cast<std::uint8_t>(l);
}

// Canonical codes for the lengths, bit-reversed for the least-significant-first writer.
void canonical_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
    std::array<int, kMaxBits + 2> count{};
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    std::array<std::uint32_t, kMaxBits + 2> next{};
    std::uint32_t code = 0;
    for (int l = 1; l <= kMaxBits; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int l = lengths[s];
        if (l == 0) {
            codes[s] = 0;
            continue;
        }
        std::uint32_t c = next[l]++, r = 0;
        for (int i = 0; i < l; ++i, c >>= 1) r = (r << 1) | (c & 1u);
        codes[s] = static_cast<std::uint16_t>(r);
    }
}

// Two or more symbols used: a single used code (or none) would make an
// incomplete code, which decoders may refuse.
void at_least_two(std::uint32_t* freq, int n) {
    int used = 0;
    for (int s = 0; s < n; ++s) used += freq[s] > 0;
    for (int s = 0; s < n && used < 2; ++s)
        if (freq[s] == 0) freq[s] = 1, ++used;
}

struct CodeLengthSymbol {
    std::uint8_t symbol, extra_bits;
    std::uint8_t extra;
};

// The code lengths of both alphabets as the run-length symbols of a block header.
std::vector<CodeLengthSymbol> run_lengths(const std::uint8_t* lengths, std::size_t n) {
    std::vector<CodeLengthSymbol> out;
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t v = lengths[i];
        std::size_t run = 1;
        while (i + run < n && lengths[i + run] == v) ++run;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                const std::size_t r = std::min<std::size_t>(run, 138);
                out.push_back({18, 7, static_cast<std::uint8_t>(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                out.push_back({17, 3, static_cast<std::uint8_t>(run - 3)});
                run = 0;
            }
        } else {
            out.push_back({v, 0, 0});
            --run;
            while (run >= 3) {
                const std::size_t r = std::min<std::size_t>(run, 6);
                out.push_back({16, 2, static_cast<std::uint8_t>(r - 3)});
                run -= r;
            }
        }
        for (; run > 0; --run) out.push_back({v, 0, 0});
    }
    return out;
}

// Writes the tokens as one block: Huffman codes of its own, or stored when
// that is smaller. `raw` is the block's bytes.
void write_block(BitWriter& bits, const std::vector<Token>& tokens, const std::uint8_t* raw, std::size_t raw_size,
                 bool final) {
    std::array<std::uint32_t, kLitLen> lit_freq{};
    std::array<std::uint32_t, kDist> dist_freq{};
    for (const Token& t : tokens) {
        if (t.distance == 0) {
            ++lit_freq[t.length_or_byte];
        } else {
            ++lit_freq[257 + kLengthCode[t.length_or_byte]];
            ++dist_freq[distance_code(t.distance)];
        }
    }
    lit_freq[kEndOfBlock] = 1;
    at_least_two(lit_freq.data(), kLitLen);
    at_least_two(dist_freq.data(), kDist);
    std::array<std::uint8_t, kLitLen> lit_len{};
    std::array<std::uint8_t, kDist> dist_len{};
    code_lengths(lit_freq.data(), kLitLen, kMaxBits, lit_len.data());
    code_lengths(dist_freq.data(), kDist, kMaxBits, dist_len.data());
    int n_lit = kLitLen, n_dist = kDist;
    while (n_lit > 257 && lit_len[n_lit - 1] == 0) --n_lit;
    while (n_dist > 1 && dist_len[n_dist - 1] == 0) --n_dist;
    // both alphabets' lengths as one sequence, as the header codes them
    std::array<std::uint8_t, kLitLen + kDist> lengths{};
    std::copy(lit_len.begin(), lit_len.begin() + n_lit, lengths.begin());
    std::copy(dist_len.begin(), dist_len.begin() + n_dist, lengths.begin() + n_lit);
    const auto header = run_lengths(lengths.data(), static_cast<std::size_t>(n_lit + n_dist));
    std::array<std::uint32_t, kCodeLen> cl_freq{};
    for (const auto& s : header) ++cl_freq[s.symbol];
    at_least_two(cl_freq.data(), kCodeLen);
    std::array<std::uint8_t, kCodeLen> cl_len{};
    code_lengths(cl_freq.data(), kCodeLen, kMaxCodeLengthBits, cl_len.data());
    int n_cl = kCodeLen;
    while (n_cl > 4 && cl_len[kCodeLenOrder[n_cl - 1]] == 0) --n_cl;

    // the block's size both ways
    std::uint64_t coded = 3 + 5 + 5 + 4 + 3 * static_cast<std::uint64_t>(n_cl);
    for (const auto& s : header) coded += cl_len[s.symbol] + s.extra_bits;
    for (int s = 0; s < kLitLen; ++s)
        coded += std::uint64_t{lit_freq[s]} * (lit_len[s] + (s > 257 ? kLenExtra[s - 257] : 0));
    for (int d = 0; d < kDist; ++d) coded += std::uint64_t{dist_freq[d]} * (dist_len[d] + kDistExtra[d]);
    const std::uint64_t stored = (raw_size + 5 * ((raw_size + 65534) / 65535 + (raw_size == 0))) * 8 + 7;
    if (stored < coded) {
        std::size_t at = 0;
        do {
            const std::size_t n = std::min<std::size_t>(raw_size - at, 65535);
            bits.put(final && at + n == raw_size ? 1 : 0, 1);
            bits.put(0, 2);
            bits.align();
            const std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                          static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
            bits.bytes(head, 4);
            bits.bytes(raw + at, n);
            at += n;
        } while (at < raw_size);
        return;
    }

    std::array<std::uint16_t, kLitLen> lit_code{};
    std::array<std::uint16_t, kDist> dist_code{};
    std::array<std::uint16_t, kCodeLen> cl_code{};
    canonical_codes(lit_len.data(), kLitLen, lit_code.data());
    canonical_codes(dist_len.data(), kDist, dist_code.data());
    canonical_codes(cl_len.data(), kCodeLen, cl_code.data());
    bits.put(final ? 1 : 0, 1);
    bits.put(2, 2);
    bits.put(static_cast<std::uint32_t>(n_lit - 257), 5);
    bits.put(static_cast<std::uint32_t>(n_dist - 1), 5);
    bits.put(static_cast<std::uint32_t>(n_cl - 4), 4);
    for (int i = 0; i < n_cl; ++i) bits.put(cl_len[kCodeLenOrder[i]], 3);
    for (const auto& s : header) {
        bits.put(cl_code[s.symbol], cl_len[s.symbol]);
        if (s.extra_bits) bits.put(s.extra, s.extra_bits);
    }
    for (const Token& t : tokens) {
        if (t.distance == 0) {
            bits.put(lit_code[t.length_or_byte], lit_len[t.length_or_byte]);
            continue;
        }
        const int lc = kLengthCode[t.length_or_byte];
        bits.put(lit_code[257 + lc], lit_len[257 + lc]);
        if (kLenExtra[lc]) bits.put(t.length_or_byte - kLenBase[lc], kLenExtra[lc]);
        const int dc = distance_code(t.distance);
        bits.put(dist_code[dc], dist_len[dc]);
        if (kDistExtra[dc]) bits.put(t.distance - kDistBase[dc], kDistExtra[dc]);
    }
    bits.put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
}

// Earlier positions by the hash of their first three bytes.
class Chains {
public:
    Chains() : head_(std::size_t{1} << kHashBits, -1), prev_(kWindow, -1) {}

    static std::uint32_t hash(const std::uint8_t* p) {
        return ((load32(p) & 0xffffffu) * 2654435761u) >> (32 - kHashBits);
    }
    // Adds position p (four bytes from p are readable). Positions where four
    // zeros start are left out: zero runs are coded as repeats, never searched.
    void insert(const std::uint8_t* data, std::size_t p) {
        if (load32(data + p) == 0) return;
        const std::uint32_t h = hash(data + p);
        prev_[p & (kWindow - 1)] = head_[h];
        head_[h] = static_cast<std::int64_t>(p);
    }
    // The longest earlier match for p (at most `limit` bytes): (length, distance).
    std::pair<std::size_t, std::size_t> longest(const std::uint8_t* data, std::size_t p, std::size_t limit) const {
        std::size_t best = 0, best_distance = 0;
        std::int64_t q = head_[hash(data + p)];
        for (int tries = 0; q >= 0 && tries < kMaxChain; ++tries) {
            const std::size_t d = p - static_cast<std::size_t>(q);
            if (d == 0 || d > kWindow) break;
            if (data[q + best] == data[p + best] || best == 0) {
                const std::size_t n = common(data + q, data + p, limit);
                if (n > best) {
                    best = n;
                    best_distance = d;
                    if (n >= std::min(limit, kNiceMatch)) break;
                }
            }
            const std::int64_t earlier = prev_[static_cast<std::size_t>(q) & (kWindow - 1)];
            if (earlier >= q) break;  // the slot was taken by a later position: the chain ends
            q = earlier;
        }
        return {best, best_distance};
    }

private:
    std::vector<std::int64_t> head_, prev_;
};

}  // namespace

std::size_t zeros_at(const std::uint8_t* p, std::size_t limit) {
    std::size_t n = 0;
    while (n + 8 <= limit) {
        const std::uint64_t v = load64(p + n);
        if (v != 0) return n + static_cast<std::size_t>(__builtin_ctzll(v) / 8);
        n += 8;
    }
    while (n < limit && p[n] == 0) ++n;
    return n;
}

void compress(const std::uint8_t* data, std::size_t begin, std::size_t end, bool last,
              std::vector<std::uint8_t>& out) {
    BitWriter bits(out);
    Chains chains;
    // positions are searched by their first three bytes, read as four
    constexpr std::size_t kRead = 4;
    for (std::size_t p = begin > kWindow ? begin - kWindow : 0; p < begin && p + kRead <= end; ++p)
        chains.insert(data, p);

    std::vector<Token> tokens;
    tokens.reserve(kBlockTokens + kMaxMatch);
    std::size_t block_start = begin;
    auto flush = [&](std::size_t at, bool final) {
        write_block(bits, tokens, data + block_start, at - block_start, final);
        tokens.clear();
        block_start = at;
    };
    auto repeat = [&](std::size_t n, std::uint16_t distance) {  // n >= kMinMatch
        while (n > 0) {
            std::size_t m = std::min(n, kMaxMatch);
            if (n - m != 0 && n - m < kMinMatch) m = n - kMinMatch;  // leave a whole match
            tokens.push_back({static_cast<std::uint16_t>(m), distance});
            n -= m;
        }
    };

    std::size_t p = begin;
    while (p < end) {
        if (tokens.size() >= kBlockTokens) flush(p, false);
        const std::size_t left = end - p;
        if (data[p] == 0) {
            const std::size_t run = zeros_at(data + p, left);
            if (run >= kZeroRun) {
                // repeats of the zero before; a run after another byte starts with one literal zero
                std::size_t n = run;
                if (p == 0 || data[p - 1] != 0) {
                    tokens.push_back({0, 0});
                    --n;
                }
                repeat(n, 1);
                // the run's last positions, where what follows it starts
                for (std::size_t q = p + run - std::min<std::size_t>(run, 3); q < p + run && q + kRead <= end; ++q)
                    chains.insert(data, q);
                p += run;
                continue;
            }
        }
        if (left < kRead) {
            tokens.push_back({data[p], 0});
            ++p;
            continue;
        }
        const auto [length, distance] = chains.longest(data, p, std::min(left, kMaxMatch));
        if (length >= kMinMatch && !(length == kMinMatch && distance > kShortMatchReach)) {
            tokens.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)});
            for (std::size_t q = p; q < p + length && q + kRead <= end; ++q) chains.insert(data, q);
            p += length;
        } else {
            tokens.push_back({data[p], 0});
            chains.insert(data, p);
            ++p;
        }
    }
    flush(end, last);
    if (last) {
        bits.align();
    } else {
        bits.put(0, 3);  // an empty stored block: on a byte boundary after it
        bits.align();
        const std::uint8_t empty[4] = {0, 0, 0xff, 0xff};
        bits.bytes(empty, 4);
    }
}

}  // namespace pv::deflate
