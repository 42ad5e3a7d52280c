// Raw bar files from disk to text: the whole file read (the module's one
// regular-file reader, with the bar file's size bound), every Zstandard frame
// decompressed on its own (a stream cut inside its frame to the last line break
// of the blocks decoded before the cut; a frame cut or damaged before a later
// frame, as a restarted recorder leaves it, costing only its own part), and
// the words the interpreter would use for what fails: its
// OSError texts, its repr() of a path and its UTF-8 decoding errors, since
// they land in data issue entries. Python-free.
#include "data/native/reader.hpp"
#include "native/utf8.hpp"

#include <zstd.h>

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

// Where the first frame at or after `from` starts (its magic number), or n.
std::size_t next_frame_start(const char* src, std::size_t n, std::size_t from) {
    static constexpr char kMagic[4] = {'\x28', '\xB5', '\x2F', '\xFD'};
    if (from >= n) return n;
    const void* hit = ::memmem(src + from, n - from, kMagic, sizeof kMagic);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - src) : n;
}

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
    std::size_t start = trust ? claimed + 1 : std::min(n * 8 + (1 << 16), plausible);
    out.reserve(std::min(std::max<std::size_t>(start, 1024), kMaxDecompressedBytes + 1));
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) throw std::bad_alloc();
    struct Free {
        ZSTD_DCtx* d;
        ~Free() { ZSTD_freeDCtx(d); }
    } guard{dctx};
    if (trust) {
        // One call over all frames; a frame that lied about its size or any
        // other error is worded by the streaming pass below.
        const std::size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.capacity(), src, n);
        if (!ZSTD_isError(got)) {
            out.set_size(got);
            return true;
        }
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
    }
    ZSTD_inBuffer in{src, n, 0};
    std::size_t produced = 0;
    // The frame being decoded: where its input and output start, its number,
    // and whether it is decoded again with its input ending where the next
    // frame starts (after it broke off with the whole input).
    std::size_t frame_in = 0, frame_out = 0, frame_no = 1;
    bool retrying = false;
    while (true) {
        if (produced == out.capacity()) {
            if (out.capacity() > kMaxDecompressedBytes) {
                err = {"ZstdError", limit_text()};
                out.release();
                return false;
            }
            out.reserve(std::min(out.capacity() * 2, kMaxDecompressedBytes + 1));
        }
        ZSTD_outBuffer ob{out.data() + produced, out.capacity() - produced, 0};
        const std::size_t before_in = in.pos;
        const std::size_t ret = ZSTD_decompressStream(dctx, &ob, &in);
        const bool error = ZSTD_isError(ret);
        if (!error) {
            produced += ob.pos;
            if (produced > kMaxDecompressedBytes) {
                err = {"ZstdError", limit_text()};
                out.release();
                return false;
            }
            if (ret == 0) {  // a frame is complete
                retrying = false;
                in.size = n;
                if (in.pos >= n) break;
                frame_in = in.pos;
                frame_out = produced;
                ++frame_no;
                continue;
            }
            // Input used up inside a frame: more output may still be buffered.
            // Once none comes, the stream was cut before its frame's end (a
            // corrupt block would have been an error): every block decoded
            // before the cut is whole, only what follows is lost.
            if (in.pos < in.size || ob.pos != 0 || in.pos != before_in) continue;
        }
        // The frame broke off: a decoding error, or its input used up inside it.
        if (!retrying) {
            // A later frame (a restarted writer's) is read on its own: this one
            // is decoded again with its input ending there, so that a block cut
            // by the restart's bytes is never decoded from them.
            const std::size_t next = breaks ? next_frame_start(src, n, frame_in + 1) : n;
            if (next < n) {
                ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
                in.pos = frame_in;
                in.size = next;
                produced = frame_out;
                retrying = true;
                continue;
            }
            if (error) {
                err = {"ZstdError", std::string("zstd decompress error: ") + ZSTD_getErrorName(ret)};
                out.clear();
                return false;
            }
            if (cut) {
                *cut = true;
                break;
            }
            err = unfinished_frame_error();
            out.clear();
            return false;
        }
        // Broke off before the next frame too: a cut frame keeps its whole
        // lines, a damaged one nothing (its blocks cannot be trusted).
        FrameBreak b;
        b.frame = frame_no;
        b.damaged = error;
        if (error) produced = frame_out;
        const std::string_view t(out.data(), produced);
        const std::size_t nl = t.rfind('\n');
        const std::size_t keep = nl == std::string_view::npos ? 0 : nl + 1;
        b.partial_line = t.find_first_not_of(" \t\r", keep) != std::string_view::npos;
        produced = b.text_at = keep;
        breaks->push_back(std::move(b));
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        in.pos = frame_in = in.size;
        in.size = n;
        frame_out = produced;
        ++frame_no;
        retrying = false;
    }
    out.set_size(produced);
    return true;
}

bool read_file_text(const std::string& path, ByteBuffer& raw, ByteBuffer& text, FileError& err, TextCut& cut) {
    cut = TextCut();
    try {
        if (!read_whole_file(path, raw, err)) return false;
        if (!decompress_zstd(raw.data(), raw.size(), text, err, &cut.frame, &cut.breaks)) return false;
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
    } catch (const std::bad_alloc&) {
        err = {"MemoryError", "not enough memory to read the file"};
        text.release();
        return false;
    }
}

}  // namespace pv::data
