#include "tools/native/png.hpp"

#include "native/parallel.hpp"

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

// Writes the filter type and the filtered row (n bytes) to out. `prev` is the
// row above, all zeros for the first row.
__attribute__((target_clones("avx2", "default"))) void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* out) {
    Filter chosen;
    if (std::memcmp(row, prev, n) == 0) {
        chosen = kUp;  // a row repeating the one above filters to zeros
    } else {
        std::uint64_t sums[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < std::min(n, kBpp); ++i) {
            const int x = row[i], b = prev[i];
            sums[0] += cost(x);
            sums[1] += cost(x);
            sums[2] += cost(x - b);
            sums[3] += cost(x - b);  // Paeth with no left neighbour predicts the byte above
        }
        costs_from(row, prev, kBpp, n, sums);
        constexpr Filter order[4] = {kNone, kSub, kUp, kPaeth};
        std::size_t best = 0;
        for (std::size_t f = 1; f < 4; ++f)
            if (sums[f] < sums[best]) best = f;
        chosen = order[best];
    }
    out[0] = chosen;
    std::uint8_t* o = out + 1;
    switch (chosen) {
        case kNone:
            std::memcpy(o, row, n);
            break;
        case kSub:
            for (std::size_t i = 0; i < std::min(n, kBpp); ++i) o[i] = row[i];
            for (std::size_t i = kBpp; i < n; ++i) o[i] = static_cast<std::uint8_t>(row[i] - row[i - kBpp]);
            break;
        case kUp:
            for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            break;
        case kPaeth:
            for (std::size_t i = 0; i < std::min(n, kBpp); ++i) o[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            for (std::size_t i = kBpp; i < n; ++i)
                o[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
            break;
    }
}

class Image {
public:
    Image(const std::uint8_t* pixels, std::uint32_t width, std::ptrdiff_t stride)
        : pixels_(pixels), n_(std::size_t{width} * kBpp), stride_(stride), zeros_(n_, 0) {}

    std::size_t line() const { return n_ + 1; }  // a filtered row with its type byte

    // Rows [begin, end) filtered into out.
    void filter(std::uint32_t begin, std::uint32_t end, std::uint8_t* out) const {
        for (std::uint32_t y = begin; y < end; ++y, out += line())
            filter_row(row(y), y == 0 ? zeros_.data() : row(y - 1), n_, out);
    }

private:
    const std::uint8_t* row(std::uint32_t y) const { return pixels_ + static_cast<std::ptrdiff_t>(y) * stride_; }

    const std::uint8_t* pixels_;
    std::size_t n_;
    std::ptrdiff_t stride_;
    std::vector<std::uint8_t> zeros_;
};

struct Band {
    std::string deflated;
    uLong adler = 1;
    std::size_t length = 0;  // filtered bytes
};

// Deflates rows [begin, end) as one piece of the image's raw deflate stream;
// `last` ends the stream. `filtered`, `dictionary` and `out` are the calling
// thread's buffers, kept from band to band.
void deflate_band(const Image& image, std::uint32_t begin, std::uint32_t end, int level, bool last,
                  std::vector<std::uint8_t>& filtered, std::vector<std::uint8_t>& dictionary,
                  std::vector<std::uint8_t>& out, Band& band) {
    const std::size_t length = std::size_t{end - begin} * image.line();
    filtered.resize(length);
    image.filter(begin, end, filtered.data());
    band.length = length;
    band.adler = adler32(1, filtered.data(), static_cast<uInt>(length));

    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib could not start a deflate stream");
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end_stream{z};
    if (begin > 0) {
        const std::uint32_t rows = static_cast<std::uint32_t>(
            std::min<std::size_t>(begin, (kWindow + image.line() - 1) / image.line()));
        dictionary.resize(std::size_t{rows} * image.line());
        image.filter(begin - rows, begin, dictionary.data());
        const std::size_t keep = std::min(kWindow, dictionary.size());
        if (deflateSetDictionary(&z, dictionary.data() + dictionary.size() - keep, static_cast<uInt>(keep)) != Z_OK)
            throw std::runtime_error("zlib refused a dictionary");
    }
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(length);
    const int flush = last ? Z_FINISH : Z_FULL_FLUSH;
    // into the thread's own buffer, grown when a band does not fit, then copied out at its size
    if (out.size() < deflateBound(&z, static_cast<uLong>(length)) + 64)
        out.resize(deflateBound(&z, static_cast<uLong>(length)) + 64);
    std::size_t used = 0;
    for (;;) {
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(out.size() - used);
        const int r = deflate(&z, flush);
        if (r == Z_STREAM_ERROR) throw std::runtime_error("zlib failed while deflating");
        used = out.size() - z.avail_out;
        if (last ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
        out.resize(out.size() * 2);
    }
    band.deflated.assign(reinterpret_cast<const char*>(out.data()), used);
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
    if (std::size_t{width} * kBpp + 1 > kBandBytes * 64)  // zlib takes a band's bytes as a 32-bit count
        throw std::invalid_argument("an RGBA row of " + std::to_string(width) + " pixels is too wide to encode");
    const Image image(pixels, width, stride);
    const std::uint32_t band_rows =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / image.line(), 1, height));
    const std::size_t n_bands = (std::size_t{height} + band_rows - 1) / band_rows;
    std::vector<Band> bands(n_bands);
    const unsigned threads = std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(n_bands)));
    std::vector<std::vector<std::uint8_t>> filtered(threads), dictionary(threads), deflated(threads);
    pv::parallel_for(n_bands, threads, [&](std::size_t k, unsigned worker) {
        const std::uint32_t begin = static_cast<std::uint32_t>(k * band_rows);
        const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(height, (k + 1) * band_rows));
        deflate_band(image, begin, end, options.level, k + 1 == n_bands, filtered[worker], dictionary[worker],
                     deflated[worker], bands[k]);
    });

    // the zlib stream: header, the bands' pieces, the checksum of all filtered bytes
    const int level_flags = options.level < 2 ? 0 : options.level < 6 ? 1 : options.level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (static_cast<unsigned>(level_flags) << 6);
    header += 31 - header % 31;
    std::string stream;
    std::size_t size = 6;
    for (const Band& b : bands) size += b.deflated.size();
    stream.reserve(size);
    stream.push_back(static_cast<char>(header >> 8));
    stream.push_back(static_cast<char>(header & 0xff));
    uLong adler = 1;
    for (Band& b : bands) {
        stream += b.deflated;
        adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.length));
        std::string().swap(b.deflated);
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
