// PNG files of 8-bit RGBA images (a rendered figure's canvas). Python-free:
// runs with the interpreter lock released.
//
// Each row gets the filter (none, sub, up or Paeth) whose output has the least
// sum of absolute signed bytes, as libpng and Pillow choose. The filtered rows
// are cut into bands of whole rows, about 4 MiB each, fixed by the image's
// size alone; each band is deflated on its own by the module's encoder
// (tools/native/deflate.hpp; the filtered rows before the band as what it may
// refer back to) and the pieces are joined into one zlib stream. Threads take
// bands, so the file's bytes never depend on how many threads wrote it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pv::png {

struct Options {
    double dpi = 0;  // written as the physical pixel size (pHYs) when positive
    std::vector<std::pair<std::string, std::string>> text;  // tEXt chunks: Latin-1 keyword and text
    unsigned threads = 1;  // bands compressed at once
};

// The file of `height` rows of `width` RGBA pixels, each row `stride` bytes
// after the one before it. Throws std::invalid_argument for an empty image or
// one larger than PNG allows.
std::string encode_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::ptrdiff_t stride,
                        const Options& options);

}  // namespace pv::png
