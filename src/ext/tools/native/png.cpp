#include "tools/native/png.hpp"

#include "native/parallel.hpp"
#include "tools/native/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pv::png {
namespace {

constexpr std::size_t kBpp = 4;                   // bytes per RGBA pixel
constexpr std::size_t kBandBytes = 4u << 20;      // filtered bytes per band, about
constexpr std::size_t kWindow = 32768;            // deflate's window: the dictionary of a band
constexpr std::size_t kIdatBytes = 1u << 20;      // image data per IDAT chunk, at most
constexpr std::uint32_t kLargest = 0x7fffffffu;   // PNG's largest width and height

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kPaeth = 4 };

inline int cost(int filtered) { return std::abs(static_cast<int>(static_cast<std::int8_t>(filtered))); }

inline int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// The sums of absolute signed bytes of the row under each filter, over
// [begin, end) with begin >= kBpp (the left neighbour exists). The loop is
// free of branches so that it vectorises, also on AVX2 where the processor has
// it.
__attribute__((target_clones("avx2", "default"))) void costs_from(const std::uint8_t* row, const std::uint8_t* prev, std::size_t begin, std::size_t end,
                std::uint64_t sums[4]) {
    // blocks short enough for 32-bit sums (at most 128 a byte)
    constexpr std::size_t kBlock = 1u << 24;
    for (std::size_t lo = begin; lo < end; lo += kBlock) {
        const std::size_t hi = std::min(end, lo + kBlock);
        std::uint32_t none = 0, sub = 0, up = 0, pae = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const int x = row[i], a = row[i - kBpp], b = prev[i], c = prev[i - kBpp];
            none += cost(x);
            sub += cost(x - a);
            up += cost(x - b);
            pae += cost(x - paeth(a, b, c));
        }
        sums[0] += none;
        sums[1] += sub;
        sums[2] += up;
        sums[3] += pae;
    }
}

// Bytes [lo, hi) of the row under the filter into o[lo, hi) (o overlaps
// neither row).
__attribute__((target_clones("avx2", "default"))) void filtered_bytes(Filter filter, const std::uint8_t* __restrict row,
                                                                      const std::uint8_t* __restrict prev, std::size_t lo,
                                                                      std::size_t hi, std::uint8_t* __restrict o) {
    const std::size_t left = std::max(lo, std::min(hi, kBpp));  // bytes before it have no left neighbour
    switch (filter) {
        case kNone:
            std::memcpy(o + lo, row + lo, hi - lo);
            break;
        case kSub:
            for (std::size_t i = lo; i < left; ++i) o[i] = row[i];
            for (std::size_t i = left; i < hi; ++i) o[i] = static_cast<std::uint8_t>(row[i] - row[i - kBpp]);
            break;
        case kUp:
            for (std::size_t i = lo; i < hi; ++i) o[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            break;
        case kPaeth:
            for (std::size_t i = lo; i < left; ++i) o[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            for (std::size_t i = left; i < hi; ++i)
                o[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
            break;
    }
}

// The sums of the none and sub filters over each 64-byte piece of the row
// last filtered, carried to the next row: where a piece (with the pixel to
// its left) repeats the one above it, the up and Paeth filters make it zeros
// and the none and sub sums are those of the row above, so only the pieces
// that changed are summed (and, under up or Paeth, filtered) anew. The sums,
// and so the filters chosen, are those of summing every byte.
struct CarriedSums {
    static constexpr std::size_t kPiece = 64;
    std::vector<std::uint32_t> none, sub;
    std::vector<std::uint8_t> repeats;  // of the row being filtered: the piece repeats the one above
    bool known = false;                 // the sums are those of the row above
};

// Writes the filter type and the filtered row (n bytes) to out. `prev` is the
// row above, all zeros for the first row.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                CarriedSums& carried) {
    std::uint8_t* filtered = out + 1;
    if (std::memcmp(row, prev, n) == 0) {  // a row repeating the one above filters to zeros under up
        out[0] = kUp;
        std::memset(filtered, 0, n);
        return;
    }
    const std::size_t pieces = (n + CarriedSums::kPiece - 1) / CarriedSums::kPiece;
    if (carried.none.size() != pieces) {
        carried.none.assign(pieces, 0);
        carried.sub.assign(pieces, 0);
        carried.repeats.assign(pieces, 0);
        carried.known = false;
    }
    std::uint64_t sums[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t lo = k * CarriedSums::kPiece, hi = std::min(n, lo + CarriedSums::kPiece);
        const std::size_t from = lo == 0 ? 0 : lo - kBpp;
        carried.repeats[k] = carried.known && std::memcmp(row + from, prev + from, hi - from) == 0;
        if (carried.repeats[k]) {
            sums[0] += carried.none[k];
            sums[1] += carried.sub[k];
            continue;
        }
        std::uint64_t piece[4] = {0, 0, 0, 0};
        const std::size_t left = std::max(lo, std::min(hi, kBpp));
        for (std::size_t i = lo; i < left; ++i) {
            const int x = row[i], b = prev[i];
            piece[0] += cost(x);
            piece[1] += cost(x);
            piece[2] += cost(x - b);
            piece[3] += cost(x - b);  // Paeth with no left neighbour predicts the byte above
        }
        if (left < hi) costs_from(row, prev, left, hi, piece);
        carried.none[k] = static_cast<std::uint32_t>(piece[0]);
        carried.sub[k] = static_cast<std::uint32_t>(piece[1]);
        for (int f = 0; f < 4; ++f) sums[f] += piece[f];
    }
    carried.known = true;
    constexpr Filter order[4] = {kNone, kSub, kUp, kPaeth};
    std::size_t best = 0;
    for (std::size_t f = 1; f < 4; ++f)
        if (sums[f] < sums[best]) best = f;
    const Filter chosen = order[best];
    out[0] = chosen;
    if (chosen == kNone || chosen == kSub) {
        filtered_bytes(chosen, row, prev, 0, n, filtered);
        return;
    }
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t lo = k * CarriedSums::kPiece, hi = std::min(n, lo + CarriedSums::kPiece);
        if (carried.repeats[k])
            std::memset(filtered + lo, 0, hi - lo);
        else
            filtered_bytes(chosen, row, prev, lo, hi, filtered);
    }
}

class Image {
public:
    Image(const std::uint8_t* pixels, std::uint32_t width, std::ptrdiff_t stride)
        : pixels_(pixels), n_(std::size_t{width} * kBpp), stride_(stride), zeros_(n_, 0) {}

    std::size_t line() const { return n_ + 1; }  // a filtered row with its type byte

    // Rows [begin, end) filtered into out.
    void filter(std::uint32_t begin, std::uint32_t end, std::uint8_t* out) const {
        CarriedSums carried;
        for (std::uint32_t y = begin; y < end; ++y, out += line())
            filter_row(row(y), y == 0 ? zeros_.data() : row(y - 1), n_, out, carried);
    }

private:
    const std::uint8_t* row(std::uint32_t y) const { return pixels_ + static_cast<std::ptrdiff_t>(y) * stride_; }

    const std::uint8_t* pixels_;
    std::size_t n_;
    std::ptrdiff_t stride_;
    std::vector<std::uint8_t> zeros_;
};

struct Band {
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    std::size_t length = 0;  // filtered bytes
};

// The Adler-32 checksum of the bytes, as zlib's adler32 computes it, in a
// fraction of its time on filtered rows: a run of zeros leaves the first sum
// as it is and adds it to the second once per zero.
uLong adler32_of(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kMod = 65521;
    constexpr std::size_t kMostBeforeModulo = 5552;  // as zlib: the sums cannot overflow before then
    std::uint64_t a = 1, b = 0;
    for (std::size_t i = 0; i < n;) {
        const std::size_t zeros = pv::deflate::zeros_at(p + i, n - i);
        b = (b + zeros % kMod * a) % kMod;
        i += zeros;
        for (const std::size_t stop = std::min(n, i + kMostBeforeModulo); i < stop && p[i] != 0; ++i) {
            a += p[i];
            b += a;
        }
        a %= kMod;
        b %= kMod;
    }
    return static_cast<uLong>((b << 16) | a);
}

// Filters rows [begin, end) and deflates them as one piece of the image's
// deflate stream, the filtered rows before them (deflate's 32 KiB window) as
// the bytes they may refer back to; `last` ends the stream. `filtered` is the
// calling thread's buffer, kept from band to band.
void deflate_band(const Image& image, std::uint32_t begin, std::uint32_t end, bool last,
                  std::vector<std::uint8_t>& filtered, Band& band) {
    const std::uint32_t history =
        static_cast<std::uint32_t>(std::min<std::size_t>(begin, (kWindow + image.line() - 1) / image.line()));
    const std::size_t before = std::size_t{history} * image.line();
    const std::size_t length = std::size_t{end - begin} * image.line();
    filtered.resize(before + length);
    image.filter(begin - history, end, filtered.data());
    band.length = length;
    band.adler = adler32_of(filtered.data() + before, length);
    pv::deflate::compress(filtered.data(), before, before + length, last, band.deflated);
}

void put32(std::string& s, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    s.append(b, 4);
}

void chunk(std::string& file, const char type[4], const char* data, std::size_t size) {
    put32(file, static_cast<std::uint32_t>(size));
    const std::size_t at = file.size();
    file.append(type, 4);
    file.append(data, size);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at), static_cast<uInt>(size + 4));
    put32(file, static_cast<std::uint32_t>(crc));
}
void chunk(std::string& file, const char type[4], const std::string& data) { chunk(file, type, data.data(), data.size()); }

}  // namespace

std::string encode_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::ptrdiff_t stride,
                        const Options& options) {
    if (width == 0 || height == 0 || width > kLargest || height > kLargest)
        throw std::invalid_argument("a PNG image has 1 to 2^31-1 rows and columns, not " + std::to_string(width) +
                                    " x " + std::to_string(height));
    if (stride < static_cast<std::ptrdiff_t>(std::size_t{width} * kBpp))
        throw std::invalid_argument("rows of an RGBA image overlap");
    // a band is at least one row, held filtered (with the rows before it) by each thread at once
    if (std::size_t{width} * kBpp + 1 > kBandBytes * 64)
        throw std::invalid_argument("an RGBA row of " + std::to_string(width) + " pixels is too wide to encode");
    const Image image(pixels, width, stride);
    const std::uint32_t band_rows =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / image.line(), 1, height));
    const std::size_t n_bands = (std::size_t{height} + band_rows - 1) / band_rows;
    std::vector<Band> bands(n_bands);
    const unsigned threads = std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(n_bands)));
    std::vector<std::vector<std::uint8_t>> filtered(threads);
    pv::parallel_for(n_bands, threads, [&](std::size_t k, unsigned worker) {
        const std::uint32_t begin = static_cast<std::uint32_t>(k * band_rows);
        const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(height, (k + 1) * band_rows));
        deflate_band(image, begin, end, k + 1 == n_bands, filtered[worker], bands[k]);
    });

    // the zlib stream: header, the bands' pieces, the checksum of all filtered bytes
    unsigned header = (0x78u << 8) | (2u << 6);  // a 32 KiB window; the level field says "default"
    header += 31 - header % 31;
    std::string stream;
    std::size_t size = 6;
    for (const Band& b : bands) size += b.deflated.size();
    stream.reserve(size);
    stream.push_back(static_cast<char>(header >> 8));
    stream.push_back(static_cast<char>(header & 0xff));
    uLong adler = 1;
    for (Band& b : bands) {
        stream.append(reinterpret_cast<const char*>(b.deflated.data()), b.deflated.size());
        adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.length));
        std::vector<std::uint8_t>().swap(b.deflated);
    }
    put32(stream, static_cast<std::uint32_t>(adler));

    std::string file("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    chunk(file, "IHDR", ihdr);
    for (const auto& [key, value] : options.text) chunk(file, "tEXt", key + std::string(1, '\0') + value);
    if (options.dpi > 0) {
        const auto per_metre = static_cast<std::uint32_t>(options.dpi / 0.0254 + 0.5);
        std::string phys;
        put32(phys, per_metre);
        put32(phys, per_metre);
        phys.push_back('\x01');  // unit: the metre
        chunk(file, "pHYs", phys);
    }
    for (std::size_t at = 0; at < stream.size(); at += kIdatBytes)
        chunk(file, "IDAT", stream.data() + at, std::min(kIdatBytes, stream.size() - at));
    chunk(file, "IEND", "", 0);
    return file;
}

}  // namespace pv::png
