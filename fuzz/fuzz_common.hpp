// What the reader's fuzz targets share: the fuzzer's bytes read as choices,
// texts and bar files made from them, streams written as a recorder writes
// them (libzstd's streaming compressor, a block flushed every few lines), and
// zstd's own streaming decoder as the measure of what a cut stream holds.
// A property that fails aborts with what failed, which libFuzzer reports as a
// crash and keeps the input of.
#pragma once

#include "data/native/reader.hpp"

#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzz {

// The fuzzer's bytes, taken from the front as choices; what is left is material.
struct Input {
    const std::uint8_t* p;
    std::size_t n;

    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // a number in [0, m]
    std::size_t upto(std::size_t m) {
        std::uint32_t v = byte();
        v = v << 8 | byte();
        v = v << 8 | byte();
        return m ? v % (m + 1) : 0;
    }
    std::string_view take(std::size_t k) {
        k = k < n ? k : n;
        std::string_view s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

// A text of printable lines from `material`, each of `reps` rounds numbered so
// that rounds differ, ending with a line break: compressible enough for
// compressed blocks, varied enough for raw ones.
inline std::string make_text(std::string_view material, std::size_t reps, std::size_t max_bytes = 1 << 16) {
    std::string t;
    for (std::size_t r = 0; r < reps && t.size() < max_bytes; ++r) {
        t += std::to_string(r * 7919 % 1000) + ",";
        for (unsigned char c : material) t += c == '\n' || c == 0xFF ? '\n' : static_cast<char>(0x20 + c % 95);
        t += '\n';
    }
    return t;
}

// One frame as a recorder writes it: the text compressed through the streaming
// compressor, a block flushed after every `flush_lines` lines, no content size.
inline std::string stream_frame(std::string_view text, int level, std::size_t flush_lines, bool checksum) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string out;
    std::vector<char> buf(ZSTD_CStreamOutSize());
    auto run = [&](std::string_view piece, ZSTD_EndDirective how) {
        ZSTD_inBuffer in{piece.data(), piece.size(), 0};
        while (true) {
            ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
            const std::size_t left = ZSTD_compressStream2(c, &ob, &in, how);
            FUZZ_CHECK(!ZSTD_isError(left));
            out.append(buf.data(), ob.pos);
            if (left == 0 && in.pos == in.size) break;
        }
    };
    std::size_t from = 0, lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' || ++lines % flush_lines) continue;
        run(text.substr(from, i + 1 - from), ZSTD_e_flush);
        from = i + 1;
    }
    run(text.substr(from), ZSTD_e_end);
    ZSTD_freeCCtx(c);
    return out;
}

// One frame written at once, its content size in its header.
inline std::string whole_frame(std::string_view text, int level, bool checksum) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t got = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
    FUZZ_CHECK(!ZSTD_isError(got));
    out.resize(got);
    ZSTD_freeCCtx(c);
    return out;
}

// What zstd's own streaming decoder gives from `bytes`, frame after frame:
// its output, whether it met an error, and whether it ended a frame exactly at
// the end of the bytes (a stream of whole frames).
struct Plain {
    std::string text;
    bool error = false;
    bool whole = false;
};

inline Plain plain_decode(std::string_view bytes) {
    Plain r;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    std::vector<char> buf(1 << 16);
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    bool ended = true;
    while (in.pos < in.size || !ended) {
        ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
        const std::size_t before = in.pos;
        const std::size_t ret = ZSTD_decompressStream(d, &ob, &in);
        if (ZSTD_isError(ret)) {
            r.error = true;
            break;
        }
        r.text.append(buf.data(), ob.pos);
        ended = ret == 0;
        if (!ended && in.pos == in.size && ob.pos == 0 && in.pos == before) break;  // cut
        if (r.text.size() > (std::size_t{1} << 28)) break;
    }
    r.whole = !r.error && ended && in.pos == in.size;
    ZSTD_freeDCtx(d);
    return r;
}

inline std::string_view whole_lines(std::string_view t) {
    const std::size_t nl = t.rfind('\n');
    return t.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
}

// The reader's text of a file's bytes.
struct Read {
    bool ok = false;
    pv::data::FileError err;
    std::string text;
    pv::data::TextCut cut;
};

inline Read read_bytes(std::string_view bytes) {
    Read r;
    pv::ByteBuffer text;
    r.ok = pv::data::text_of_bytes(bytes.data(), bytes.size(), text, r.err, r.cut);
    if (r.ok) r.text.assign(text.data() ? text.data() : "", text.size());
    return r;
}

}  // namespace fuzz
