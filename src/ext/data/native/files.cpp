// Raw bar files from disk to text: the whole file read (the module's one
// regular-file reader, with the bar file's size bound), every Zstandard frame
// decompressed on its own (a stream cut inside its last frame to the last line
// break of the blocks decoded before the cut; a frame cut or damaged before a
// later frame, as a restarted recorder leaves it, costing only its own part,
// the later frame found where a frame starts and decodes), and the words the
// interpreter would use for what fails: its OSError texts, its repr() of a
// path and its UTF-8 decoding errors, since they land in data issue entries.
// Python-free.
#include "data/native/reader.hpp"
#include "native/utf8.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pv::data {

bool utf8_error(std::string_view s, FileError& err) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const pv::Utf8Step st = pv::utf8_step(p + i, s.size() - i);
        if (!st.ok) {
            char buf[160];
            if (st.len == 1)
                std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", p[i], i,
                              st.reason);
            else
                std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i,
                              i + st.len - 1, st.reason);
            err = {"UnicodeDecodeError", buf};
            return true;
        }
        i += st.len;
    }
    return false;
}

std::string py_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    auto hex = [&](unsigned c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = u[i];
        if (c >= 0x80) {
            const pv::Utf8Step st = pv::utf8_step(u + i, s.size() - i);
            if (!st.ok) {
                for (std::size_t k = 0; k < st.len; ++k) hex(u[i + k]);  // as backslashreplace writes them
            } else if (c == 0xC2 && (u[i + 1] <= 0xA0 || u[i + 1] == 0xAD)) {
                hex(u[i + 1]);  // C1 controls, no-break space and soft hyphen are not printable
            } else {
                out.append(s.data() + i, st.len);
            }
            i += st.len;
            continue;
        }
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += q;
    return out;
}

namespace {

// The interpreter's OSError subclass and text for an errno of `path`.
FileError os_error(int e, const std::string& path) {
    std::string kind = "OSError";
    if (e == ENOENT) kind = "FileNotFoundError";
    else if (e == EACCES || e == EPERM) kind = "PermissionError";
    else if (e == EISDIR) kind = "IsADirectoryError";
    else if (e == ENOTDIR) kind = "NotADirectoryError";
    return {kind, "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + py_repr(path)};
}

// The machine's resources stopping a read: never the file's error.
[[noreturn]] void resource_limit(int e, const std::string& path) {
    std::string message = std::strerror(e);
    if (e == EMFILE) {
        rlimit r{};
        const bool known = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
        message += " under the process's open-files limit (RLIMIT_NOFILE" +
                   (known ? " = " + std::to_string(static_cast<unsigned long long>(r.rlim_cur)) : std::string()) +
                   "): raise it (ulimit -n) or run fewer workers (n_jobs)";
    } else if (e == ENFILE) {
        message += " under the system's open-files limit (fs.file-max): raise it (sysctl fs.file-max) or run fewer "
                   "workers (n_jobs)";
    } else {
        message += ": the system has no memory left to read the file; free memory or run fewer workers (n_jobs)";
    }
    throw ResourceLimit(e, message, path, "[Errno " + std::to_string(e) + "] " + message + ": " + py_repr(path));
}

bool machine_resource(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

}  // namespace

FileError too_large(const std::string& path) {
    return {"OSError", "file exceeds the reader's limit of " + std::to_string(kMaxFileBytes) + " bytes: " +
                           py_repr(path)};
}

FileError not_regular_file(unsigned mode, const std::string& path) {
    if (S_ISDIR(mode)) return os_error(EISDIR, path);
    return {"OSError", std::string("not a regular file (") + special_file_kind(mode) + "): " + py_repr(path)};
}

bool read_whole_file(const std::string& path, ByteBuffer& out, FileError& err) {
    const FileRead r = read_regular_file(path.c_str(), kMaxFileBytes, out);
    switch (r.status) {
        case FileRead::Status::Ok: return true;
        case FileRead::Status::OpenFailed:
            if (machine_resource(r.error)) resource_limit(r.error, path);
            err = os_error(r.error, path);
            break;
        case FileRead::Status::ReadFailed:
            if (machine_resource(r.error)) resource_limit(r.error, path);
            err = {r.error == EISDIR ? "IsADirectoryError" : "OSError",
                   "[Errno " + std::to_string(r.error) + "] " + std::strerror(r.error)};
            break;
        case FileRead::Status::NotRegular: err = not_regular_file(r.mode, path); break;
        case FileRead::Status::TooLarge: err = too_large(path); break;
    }
    return false;
}

namespace {

std::string limit_text() {
    return "decompressed data exceeds the reader's limit of " + std::to_string(kMaxDecompressedBytes) + " bytes";
}

}  // namespace

FileError unfinished_frame_error() { return {"ZstdError", "decompression error: did not decompress full frame"}; }

namespace {

constexpr char kMagic[4] = {'\x28', '\xB5', '\x2F', '\xFD'};

// Where the first frame magic number at or after `from` lies, or n.
std::size_t next_magic(const char* src, std::size_t n, std::size_t from) {
    if (from >= n) return n;
    const void* hit = ::memmem(src + from, n - from, kMagic, sizeof kMagic);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - src) : n;
}

// A byte no text holds: a control other than tab, line feed and carriage
// return, or one that is in no UTF-8 character. Compressed bytes hold them
// within a few bytes; a recorder's text never does.
inline bool never_text(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || c == 0xC0 || c == 0xC1 || c >= 0xF5;
}

// Whether [p, p + n) is text: no byte never_text() refuses, and valid UTF-8,
// save a character cut by its end (a stream cut in its middle).
bool is_text(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n;) {
        if (u[i] < 0x80) {
            if (never_text(u[i])) return false;
            ++i;
            continue;
        }
        const pv::Utf8Step st = pv::utf8_step(u + i, n - i);
        if (!st.ok && (i + st.len < n || std::strcmp(st.reason, "unexpected end of data") != 0)) return false;
        i += st.len;
    }
    return true;
}

FileError zstd_error(const char* name) { return {"ZstdError", std::string("zstd decompress error: ") + name}; }

// The frames of one file's bytes decoded into `out`. The output grows by a
// plan drawn from the file alone (never from what the buffer held before), so
// that the decoder takes the same path, and words the same error, whatever the
// thread read earlier.
class FrameDecoder {
public:
    enum class End { Whole, Cut, Error, Limit };
    struct Result {
        End end;
        std::size_t in_end;  // where the decoding stopped (a whole frame: its end)
        std::size_t code;    // the decoder's error
    };

    FrameDecoder(const char* src, std::size_t n, ByteBuffer& out, std::size_t first_capacity)
        : src_(src), n_(n), out_(out), cap_(first_capacity), dctx_(ZSTD_createDCtx()) {
        if (!dctx_) throw std::bad_alloc();
        out_.reserve(cap_);
    }
    ~FrameDecoder() { ZSTD_freeDCtx(dctx_); }
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    std::size_t produced = 0;

    // Every frame at once, when their headers claim their sizes: the output's
    // size, or 0 when that fails (the frame by frame pass then words it).
    std::size_t all_at_once() {
        const std::size_t got = ZSTD_decompressDCtx(dctx_, out_.data(), cap_, src_, n_);
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_and_parameters);
        return ZSTD_isError(got) ? 0 : got;
    }

    // One frame from `from`, its input ending at `limit`, its output appended
    // after `produced`: whole (to its end, its checksum matched where it has
    // one), cut (input used up inside it, without an error), an error, or
    // output beyond kMaxDecompressedBytes.
    Result decode(std::size_t from, std::size_t limit) {
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        ZSTD_inBuffer in{src_, limit, from};
        while (true) {
            if (produced == cap_) {
                if (cap_ > kMaxDecompressedBytes) return {End::Limit, in.pos, 0};
                cap_ = std::min(cap_ * 2, kMaxDecompressedBytes + 1);
                out_.reserve(cap_);
            }
            ZSTD_outBuffer ob{out_.data() + produced, cap_ - produced, 0};
            const std::size_t before = in.pos;
            const std::size_t ret = ZSTD_decompressStream(dctx_, &ob, &in);
            if (ZSTD_isError(ret)) return {End::Error, in.pos, ret};
            produced += ob.pos;
            if (produced > kMaxDecompressedBytes) return {End::Limit, in.pos, 0};
            if (ret == 0) return {End::Whole, in.pos, 0};
            // Input used up inside the frame: more output may still be
            // buffered. Once none comes, the frame was cut (a corrupt block
            // would have been an error).
            if (in.pos < in.size || ob.pos != 0 || in.pos != before) continue;
            return {End::Cut, in.pos, 0};
        }
    }

    // Whether the frame at `from` (whole) carries a checksum, which decoding it
    // matched: the flag of its frame header descriptor, after the magic number.
    bool checksummed(std::size_t from) const {
        return n_ - from > sizeof kMagic && std::memcmp(src_ + from, kMagic, sizeof kMagic) == 0 &&
               (static_cast<unsigned char>(src_[from + sizeof kMagic]) & 0x04);
    }

    // The first place in (from, n), other than `skip`, where a frame starts
    // and decodes, to its end or to a cut at the input's end, into text; or n.
    // A frame's magic number alone is not enough: a frame's compressed bytes
    // hold it by chance.
    std::size_t next_frame(std::size_t from, std::size_t skip) {
        for (std::size_t q = next_magic(src_, n_, from + 1); q < n_; q = next_magic(src_, n_, q + 1))
            if (q != skip && decodes_to_text(q)) return q;
        return n_;
    }

private:
    bool decodes_to_text(std::size_t q) {
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        if (trial_.empty()) trial_.resize(std::size_t{1} << 17);
        ZSTD_inBuffer in{src_, n_, q};
        std::size_t total = 0;
        while (true) {
            ZSTD_outBuffer ob{trial_.data(), trial_.size(), 0};
            const std::size_t before = in.pos;
            const std::size_t ret = ZSTD_decompressStream(dctx_, &ob, &in);
            if (ZSTD_isError(ret)) return false;
            const auto* u = reinterpret_cast<const unsigned char*>(trial_.data());
            for (std::size_t i = 0; i < ob.pos; ++i)
                if (never_text(u[i])) return false;
            total += ob.pos;
            // decoded this far: the reading proper says what is beyond the limit
            if (ret == 0 || total > kMaxDecompressedBytes) return true;
            if (in.pos < in.size || ob.pos != 0 || in.pos != before) continue;
            return true;  // cut at the input's end
        }
    }

    const char* src_;
    std::size_t n_;
    ByteBuffer& out_;
    std::size_t cap_;
    ZSTD_DCtx* dctx_;
    std::vector<char> trial_;
};

}  // namespace

bool decompress_zstd(const char* src, std::size_t n, ByteBuffer& out, FileError& err, bool* cut,
                     std::vector<FrameBreak>* breaks) {
    if (cut) *cut = false;
    if (breaks) breaks->clear();
    out.clear();
    if (n == 0) return true;
    // A starting size: what the frame headers claim when that is a plausible
    // ratio for text, else a modest multiple of the input; output beyond it
    // grows the buffer, and only output actually produced counts.
    std::size_t claimed = 0;
    bool known = true;
    {
        const char* p = src;
        std::size_t left = n;
        while (left > 0 && known) {
            const unsigned long long size = ZSTD_getFrameContentSize(p, left);
            const std::size_t frame = ZSTD_findFrameCompressedSize(p, left);
            if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame) ||
                size > kMaxDecompressedBytes) {
                known = false;
                break;
            }
            claimed += static_cast<std::size_t>(size);
            p += frame;
            left -= frame;
        }
    }
    const std::size_t plausible = n * 64 + (1 << 20);
    const bool trust = known && claimed <= plausible && claimed <= kMaxDecompressedBytes;
    const std::size_t start = trust ? claimed + 1 : std::min(n * 8 + (1 << 16), plausible);
    FrameDecoder d(src, n, out, std::min(std::max<std::size_t>(start, 1024), kMaxDecompressedBytes + 1));
    if (trust) {
        // One call over all frames; a frame that lied about its size or any
        // other error is worded by the pass below.
        if (const std::size_t got = d.all_at_once()) {
            out.set_size(got);
            return true;
        }
    }
    auto fail = [&](FileError e) {
        err = std::move(e);
        out.clear();
        return false;
    };
    auto too_much = [&]() {
        err = {"ZstdError", limit_text()};
        out.release();
        return false;
    };
    // Frame by frame. A frame that breaks off (a decoding error, or its input
    // used up inside it) is cut where the next frame starts: the first place
    // after it where a frame starts and decodes. Only a break pays for that
    // search; a whole file is decoded once. The frame before may have read the
    // next frame's first bytes as its own last ones and "ended" inside them:
    // without a checksum, anywhere (a restart's bytes taken as the rest of its
    // last block); with one, only in the checksum's 4 bytes, as a checksum
    // that matches proves every byte before it. The search then starts there,
    // and a frame found before the break cuts the frame before.
    std::size_t pos = 0, frame_no = 1;
    // the frame before: where it starts, its text and where the next frame may start inside it (n: no frame)
    std::size_t prev_start = n, prev_out = 0, prev_search = n;
    while (pos < n) {
        std::size_t frame_start = pos, frame_out = d.produced;
        FrameDecoder::Result r = d.decode(pos, n);
        if (r.end == FrameDecoder::End::Limit) return too_much();
        if (r.end == FrameDecoder::End::Whole) {
            prev_start = pos;
            prev_out = frame_out;
            prev_search = d.checksummed(pos) ? std::max(pos, r.in_end - std::min<std::size_t>(r.in_end, 5)) : pos;
            pos = r.in_end;
            ++frame_no;
            continue;
        }
        std::size_t next = n;
        if (breaks) {
            next = d.next_frame(std::min(prev_search, pos), pos);
            if (next < pos) {  // the frame before read on into the next one's bytes: it is the one cut
                frame_start = prev_start;
                frame_out = prev_out;
                --frame_no;
            }
        }
        prev_start = prev_search = n;
        if (next < n) {
            d.produced = frame_out;
            r = d.decode(frame_start, next);
            if (r.end == FrameDecoder::End::Limit) return too_much();
            if (r.end == FrameDecoder::End::Whole) {  // whole before the next frame after all
                pos = r.in_end;
                ++frame_no;
                continue;
            }
            // A frame that broke off before the next: cut, its whole lines
            // kept; damaged (a decoding error, or bytes that were never text),
            // nothing of it kept, as none of its blocks can be trusted.
            FrameBreak b;
            b.frame = frame_no;
            b.damaged = r.end == FrameDecoder::End::Error || !is_text(out.data() + frame_out, d.produced - frame_out);
            if (b.damaged) d.produced = frame_out;
            const std::string_view t(out.data(), d.produced);
            const std::size_t nl = t.rfind('\n');
            const std::size_t keep = nl == std::string_view::npos ? 0 : nl + 1;
            b.partial_line = t.find_first_not_of(" \t\r", keep) != std::string_view::npos;
            d.produced = b.text_at = keep;
            breaks->push_back(std::move(b));
            pos = next;
            ++frame_no;
            continue;
        }
        // No frame after it: a damaged frame is the file's error, a cut one
        // keeps every block decoded before the cut.
        if (r.end == FrameDecoder::End::Error) return fail(zstd_error(ZSTD_getErrorName(r.code)));
        if (!is_text(out.data() + frame_out, d.produced - frame_out))
            return fail(zstd_error(ZSTD_getErrorString(ZSTD_error_corruption_detected)));
        if (!cut) return fail(unfinished_frame_error());
        *cut = true;
        break;
    }
    out.set_size(d.produced);
    return true;
}

bool text_of_bytes(const char* src, std::size_t n, ByteBuffer& text, FileError& err, TextCut& cut) {
    cut = TextCut();
    if (!decompress_zstd(src, n, text, err, &cut.frame, &cut.breaks)) return false;
    if (cut.frame) {
        // The bytes after the last line break were being written when the
        // stream stopped: a cell there may be cut anywhere ("360" of
        // "3604.19"), so the line is left out whatever it seems to hold.
        const std::string_view t = text.view();
        const std::size_t nl = t.rfind('\n');
        const std::size_t keep = nl == std::string_view::npos ? 0 : nl + 1;
        cut.partial_line = t.find_first_not_of(" \t\r", keep) != std::string_view::npos;
        text.set_size(keep);
    }
    return true;
}

bool read_file_text(const std::string& path, ByteBuffer& raw, ByteBuffer& text, FileError& err, TextCut& cut) {
    cut = TextCut();
    try {
        if (!read_whole_file(path, raw, err)) return false;
        return text_of_bytes(raw.data(), raw.size(), text, err, cut);
    } catch (const std::bad_alloc&) {
        err = {"MemoryError", "not enough memory to read the file"};
        text.release();
        return false;
    }
}

}  // namespace pv::data
