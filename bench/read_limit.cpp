// The floor for reading bar files on one core: each file read whole, every
// Zstandard frame decompressed in one call, and every cell converted with a
// plain std::from_chars into column buffers (no checks, no quoting, no missing
// markers). bench_data.py builds and runs it on the files a date reads.
//
//     read_limit FILE...   prints the seconds spent and the cells converted
#include <zstd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<char> raw, text;
    std::vector<std::vector<double>> cols;
    std::vector<std::int64_t> ts;
    std::size_t cells = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int a = 1; a < argc; ++a) {
        std::FILE* f = std::fopen(argv[a], "rb");
        if (!f) continue;
        std::fseek(f, 0, SEEK_END);
        raw.resize(static_cast<std::size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) raw.clear();
        std::fclose(f);
        const unsigned long long size = ZSTD_getFrameContentSize(raw.data(), raw.size());
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) continue;
        text.resize(size);
        const std::size_t got = ZSTD_decompress(text.data(), text.size(), raw.data(), raw.size());
        if (ZSTD_isError(got)) continue;
        const char* p = text.data();
        const char* end = p + got;
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        std::size_t ncols = 1;
        for (const char* q = p; q < eol; ++q) ncols += *q == ',';
        p = eol + 1;
        std::size_t rows = 0;
        for (const char* q = p; q < end && (q = static_cast<const char*>(std::memchr(q, '\n', end - q))); ++q) ++rows;
        cols.resize(ncols - 1);
        for (auto& c : cols) c.resize(rows);
        ts.resize(rows);
        for (std::size_t i = 0; i < rows && p < end; ++i) {
            auto r = std::from_chars(p, end, ts[i]);
            p = r.ptr;
            for (std::size_t c = 0; c + 1 < ncols; ++c) {
                ++p;  // the comma
                double v = std::numeric_limits<double>::quiet_NaN();
                auto rv = std::from_chars(p, end, v);
                cols[c][i] = v;
                p = rv.ptr;
            }
            cells += ncols;
            ++p;  // the line break
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %zu\n", s, cells);
    return 0;
}
