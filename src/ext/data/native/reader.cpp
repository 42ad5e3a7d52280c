#include "data/native/reader.hpp"

#include <zstd.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pv::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Length of the longest prefix at p that could still begin a valid UTF-8
// sequence (at least 1), and whether the whole sequence is valid; `reason` is
// the interpreter's decoder's word for a failure.
struct Utf8Step {
    std::size_t len;
    bool ok;
    const char* reason;
};

Utf8Step utf8_step(const unsigned char* p, std::size_t left) {
    const unsigned c = p[0];
    if (c < 0x80) return {1, true, nullptr};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false, "invalid start byte"};
    }
    std::size_t k = 1;
    while (k < need && k < left) {
        const unsigned b = p[k];
        const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return {k, false, "invalid continuation byte"};
        ++k;
    }
    if (k < need) return {k, false, "unexpected end of data"};
    return {need, true, nullptr};
}

// The error the interpreter's strict UTF-8 decoding of `s` raises, if any.
bool utf8_error(std::string_view s, FileError& err) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step st = utf8_step(p + i, s.size() - i);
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

}  // namespace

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
            const Utf8Step st = utf8_step(u + i, s.size() - i);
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

std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// pandas' default missing-value markers.
bool is_na_token(std::string_view s) {
    static constexpr std::string_view tokens[] = {
        "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A",      "NA",  "NULL",    "NaN",      "None", "n/a",  "nan",  "null"};
    if (s.size() > 8) return false;
    for (auto t : tokens)
        if (s == t) return true;
    return false;
}

enum class Parsed { Value, Missing, Bad };

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals of at most 15 digits ([-]digits[.digits]): the digits as an
// exact integer divided once by an exact power of ten, which rounds correctly,
// so the result is the one a full decimal conversion gives. Anything else is
// left to the general conversion.
inline bool parse_plain_decimal(const char* b, const char* e, double& v) {
    const char* p = b;
    const bool neg = p < e && *p == '-';
    if (neg) ++p;
    std::uint64_t m = 0;
    int digits = 0, frac = 0;
    while (p < e && static_cast<unsigned>(*p - '0') < 10) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
    }
    if (p < e && *p == '.') {
        ++p;
        while (p < e && static_cast<unsigned>(*p - '0') < 10) {
            m = m * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++digits;
            ++frac;
        }
    }
    if (p != e || digits == 0 || digits > 15) return false;
    double d = static_cast<double>(m);
    if (frac) d /= kPow10[frac];
    v = neg ? -d : d;
    return true;
}

// A cell that is empty or a plain decimal of at most 15 digits
// ([-]digits[.digits]), ended by ',', a line break (a '\r' right before it
// included) or the end of the text: converted while it is scanned, exactly as
// parse_plain_decimal does. Returns where the cell ends (its delimiter, or the
// end), or nullptr for any other cell.
inline const char* scan_plain(const char* p, const char* end, double& out) {
    auto ends_cell = [end](const char* q) -> const char* {
        if (q == end || *q == ',' || *q == '\n') return q;
        if (*q == '\r' && (q + 1 == end || q[1] == '\n')) return q + 1;
        return nullptr;
    };
    if (const char* q = ends_cell(p)) {
        out = kNaN;
        return q;
    }
    const bool neg = *p == '-';
    if (neg) ++p;
    std::uint64_t m = 0;
    int digits = 0, frac = 0;
    while (p < end && static_cast<unsigned>(*p - '0') < 10) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
    }
    if (p < end && *p == '.') {
        ++p;
        while (p < end && static_cast<unsigned>(*p - '0') < 10) {
            m = m * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++digits;
            ++frac;
        }
    }
    if (digits == 0 || digits > 15) return nullptr;
    const char* q = ends_cell(p);
    if (!q) return nullptr;
    double d = static_cast<double>(m);
    if (frac) d /= kPow10[frac];
    out = neg ? -d : d;
    return q;
}

// A cell as a float the way the interpreter's float() reads a text: blanks
// around it ignored, optional sign, decimal or exponent notation, inf/nan.
Parsed parse_double(std::string_view field, double& v) {
    if (!field.empty() && parse_plain_decimal(field.data(), field.data() + field.size(), v)) return Parsed::Value;
    std::string_view s = trim(field);
    if (s.empty() || is_na_token(s)) return Parsed::Missing;
    const char* b = s.data();
    const char* e = b + s.size();
    if (*b == '+') {
        ++b;
        if (b == e || *b == '+' || *b == '-') return Parsed::Bad;
    }
    auto r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ptr != e) return Parsed::Bad;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone here; strtod gives the interpreter's answer
        // (infinity on overflow, the rounded tiny value or zero on underflow).
        std::string tmp(b, e);
        v = std::strtod(tmp.c_str(), nullptr);
        return Parsed::Value;
    }
    if (r.ec != std::errc()) return Parsed::Bad;
    return Parsed::Value;
}

bool parse_stamp(std::string_view field, std::int64_t& v, FileError& err) {
    std::string_view s = trim(field);
    if (s.empty() || is_na_token(s)) {
        err = {"ValueError", "cannot convert float NaN to integer"};
        return false;
    }
    const char* b = s.data();
    const char* e = b + s.size();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (b == e || r.ec != std::errc() || r.ptr != e) {
        err = {"ValueError", "invalid literal for int() with base 10: " + py_repr(field)};
        return false;
    }
    return true;
}

// True for an empty line or one of blanks (spaces, tabs) alone: skipped.
inline bool blank_line(const char* b, const char* e) {
    for (; b < e; ++b)
        if (*b != ' ' && *b != '\t' && *b != '\r') return false;
    return true;
}

// Splits one record starting at p into fields. Quoted fields may hold commas,
// line breaks and doubled quotes. Returns the position after the record and
// the number of line breaks consumed.
struct RowTokenizer {
    std::vector<std::string_view> fields;
    std::deque<std::string> unescaped;  // stable storage for fields with doubled quotes
    bool blank = false;

    const char* next(const char* p, const char* end, std::size_t& lines) {
        fields.clear();
        unescaped.clear();
        blank = false;
        bool any_quoted = false;
        while (true) {
            if (p < end && *p == '"') {
                any_quoted = true;
                const char* start = ++p;
                bool doubled = false;
                while (p < end) {
                    if (*p == '"') {
                        if (p + 1 < end && p[1] == '"') {
                            doubled = true;
                            p += 2;
                            continue;
                        }
                        break;
                    }
                    if (*p == '\n') ++lines;
                    ++p;
                }
                std::string_view f(start, static_cast<std::size_t>(p - start));
                if (p < end) ++p;  // closing quote
                // anything up to the delimiter after a closing quote is kept
                const char* tail = p;
                while (p < end && *p != ',' && *p != '\n') ++p;
                std::string_view rest(tail, static_cast<std::size_t>(p - tail));
                if (!rest.empty() && rest.back() == '\r' && (p == end || *p == '\n')) rest.remove_suffix(1);
                if (doubled || !rest.empty()) {
                    std::string u;
                    u.reserve(f.size() + rest.size());
                    for (std::size_t i = 0; i < f.size(); ++i) {
                        u += f[i];
                        if (f[i] == '"' && i + 1 < f.size() && f[i + 1] == '"') ++i;
                    }
                    u.append(rest);
                    unescaped.push_back(std::move(u));
                    f = unescaped.back();
                }
                fields.push_back(f);
            } else {
                const char* start = p;
                while (p < end && *p != ',' && *p != '\n') ++p;
                std::string_view f(start, static_cast<std::size_t>(p - start));
                if (!f.empty() && f.back() == '\r' && (p == end || *p == '\n')) f.remove_suffix(1);
                fields.push_back(f);
            }
            if (p >= end) break;
            if (*p == ',') {
                ++p;
                continue;
            }
            // line break
            ++p;
            ++lines;
            break;
        }
        // a line of blanks alone is skipped like an empty line
        blank = !any_quoted && fields.size() == 1 && trim(fields[0]).empty();
        return p;
    }
};

}  // namespace

// ---- files and decompression -------------------------------------------------

void ByteBuffer::reserve(std::size_t n) {
    if (n <= cap_) return;
    void* q = std::realloc(p_, n);
    if (!q) throw std::bad_alloc();
    p_ = static_cast<char*>(q);
    cap_ = n;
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

}  // namespace

FileError not_regular_file(unsigned mode, const std::string& path) {
    if (S_ISDIR(mode)) return os_error(EISDIR, path);
    const char* what = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISBLK(mode) ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    return {"OSError", std::string("not a regular file (") + what + "): " + py_repr(path)};
}

namespace {

FileError too_large(const std::string& path) {
    return {"OSError", "file exceeds the reader's limit of " + std::to_string(kMaxFileBytes) + " bytes: " +
                           py_repr(path)};
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool read_whole_file(const std::string& path, ByteBuffer& out, FileError& err) {
    out.clear();
    // stat first: opening a FIFO or a device may block or act on it
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        err = os_error(errno, path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = not_regular_file(st.st_mode, path);
        return false;
    }
    // non-blocking, and the opened file checked again: the path may have been
    // replaced by something else in between
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) {
        err = os_error(errno, path);
        return false;
    }
    if (::fstat(f.fd, &st) != 0) {
        err = os_error(errno, path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = not_regular_file(st.st_mode, path);
        return false;
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        err = too_large(path);
        return false;
    }
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    while (true) {
        if (out.size() == out.capacity()) {
            // the file grew while it is read: on, up to the limit
            if (out.size() > kMaxFileBytes) {
                err = too_large(path);
                out.release();
                return false;
            }
            out.reserve(std::min(std::max<std::size_t>(out.capacity() * 2, 1 << 16), kMaxFileBytes + 1));
        }
        const ssize_t got = ::read(f.fd, out.data() + out.size(), out.capacity() - out.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            err = {e == EISDIR ? "IsADirectoryError" : "OSError",
                   "[Errno " + std::to_string(e) + "] " + std::strerror(e)};
            return false;
        }
        if (got == 0) break;
        out.set_size(out.size() + static_cast<std::size_t>(got));
    }
    if (out.size() > kMaxFileBytes) {
        err = too_large(path);
        out.release();
        return false;
    }
    return true;
}

namespace {

std::string limit_text() {
    return "decompressed data exceeds the reader's limit of " + std::to_string(kMaxDecompressedBytes) + " bytes";
}

}  // namespace

bool decompress_zstd(const char* src, std::size_t n, ByteBuffer& out, FileError& err) {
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
        if (ZSTD_isError(ret)) {
            err = {"ZstdError", std::string("zstd decompress error: ") + ZSTD_getErrorName(ret)};
            out.clear();
            return false;
        }
        produced += ob.pos;
        if (produced > kMaxDecompressedBytes) {
            err = {"ZstdError", limit_text()};
            out.release();
            return false;
        }
        if (in.pos >= in.size) {
            if (ret == 0) break;  // the last frame is complete
            // Input used up inside a frame: more output may still be buffered.
            if (ob.pos == 0 && in.pos == before_in) {
                err = {"ZstdError", "decompression error: did not decompress full frame"};
                out.clear();
                return false;
            }
        }
    }
    out.set_size(produced);
    return true;
}

bool read_file_text(const std::string& path, ByteBuffer& raw, ByteBuffer& text, FileError& err) {
    try {
        if (!read_whole_file(path, raw, err)) return false;
        return decompress_zstd(raw.data(), raw.size(), text, err);
    } catch (const std::bad_alloc&) {
        err = {"MemoryError", "not enough memory to read the file"};
        text.release();
        return false;
    }
}

// ---- CSV -----------------------------------------------------------------------

std::size_t count_rows(std::string_view text) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* hit = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* eol = hit ? hit : end;
        if (!blank_line(p, eol)) ++n;
        p = hit ? hit + 1 : end;
    }
    return n;
}

bool parse_header(std::string_view text, CsvHeader& header, FileError& err) {
    RowTokenizer tok;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t lines = 0;
    while (p < end) {
        const std::size_t line_no = lines + 1;
        p = tok.next(p, end, lines);
        if (tok.blank) continue;
        // column labels become texts: a header that is not UTF-8 makes the file
        // unreadable, as the interpreter's strict decoding would
        if (utf8_error(std::string_view(text.data(), static_cast<std::size_t>(p - text.data())), err)) return false;
        header.names.clear();
        std::unordered_map<std::string, int> seen;
        for (auto f : tok.fields) {
            std::string name(f);
            auto it = seen.find(name);
            if (it != seen.end()) {
                // pandas renames repeats: name.1, name.2, ...
                std::string candidate;
                int k = it->second;
                do {
                    candidate = name + "." + std::to_string(k++);
                } while (seen.count(candidate));
                it->second = k;
                seen.emplace(candidate, 1);
                header.names.push_back(std::move(candidate));
            } else {
                seen.emplace(name, 1);
                header.names.push_back(std::move(name));
            }
        }
        header.body_offset = static_cast<std::size_t>(p - text.data());
        header.line_no = line_no;
        return true;
    }
    err = {"EmptyDataError", "No columns to parse from file"};
    return false;
}

BodyStatus parse_body(std::string_view text, const CsvHeader& header, int ts_col, double* const* dest,
                      std::int64_t* ts_dest, std::size_t capacity, std::size_t& rows, FileError& err) {
    RowTokenizer tok;
    const std::size_t ncols = header.names.size();
    const char* p = text.data() + std::min(header.body_offset, text.size());
    const char* end = text.data() + text.size();
    std::size_t lines = header.line_no;  // line breaks consumed so far, header included
    rows = 0;
    auto cell = [&](std::size_t c, std::string_view f) {
        if (static_cast<int>(c) == ts_col) return parse_stamp(f, ts_dest[rows], err);
        double* d = dest[c];
        if (!d) return true;
        double v;
        switch (parse_double(f, v)) {
            case Parsed::Value: d[rows] = v; return true;
            case Parsed::Missing: d[rows] = kNaN; return true;
            case Parsed::Bad: break;
        }
        err = {"ValueError", "could not convert string to float: " + py_repr(f)};
        return false;
    };
    auto too_many = [&](std::size_t line_no, std::size_t nf) {
        err = {"ParserError", "Error tokenizing data. C error: Expected " + std::to_string(ncols) + " fields in line " +
                                  std::to_string(line_no) + ", saw " + std::to_string(nf) + "\n"};
        return BodyStatus::Error;
    };
    // One pass over the bytes: each cell is scanned once and a plain decimal is
    // converted while it is scanned; any other cell takes the general
    // conversion on its own. A quoted field hands the text, from the start of
    // its line, to the tokenizer.
    const char* quoted_from = nullptr;
    while (p < end) {
        const char* line = p;
        const std::size_t line_no = ++lines;
        if (*p == '\n') {
            ++p;
            continue;
        }
        if (*p == ' ' || *p == '\t' || *p == '\r') {
            const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!eol) eol = end;
            if (blank_line(p, eol)) {
                p = eol < end ? eol + 1 : end;
                continue;
            }
        }
        if (rows >= capacity) return BodyStatus::Overflow;
        std::size_t c = 0;
        const char* f = p;
        while (true) {
            if (f < end && *f == '"') {
                quoted_from = line;
                break;
            }
            if (c >= ncols) {
                const char* eol = static_cast<const char*>(std::memchr(f, '\n', static_cast<std::size_t>(end - f)));
                if (!eol) eol = end;
                if (std::memchr(f, '"', static_cast<std::size_t>(eol - f))) {
                    quoted_from = line;
                    break;
                }
                std::size_t nf = c + 1;
                for (const char* q = f; q < eol; ++q) nf += *q == ',';
                return too_many(line_no, nf);
            }
            double* d = static_cast<int>(c) == ts_col ? nullptr : dest[c];
            const char* fe = d ? scan_plain(f, end, d[rows]) : nullptr;
            if (!fe) {
                fe = f;
                while (fe < end && *fe != ',' && *fe != '\n') ++fe;
                const char* ce = fe;
                // a '\r' right before the line break is not part of the cell
                if ((fe == end || *fe == '\n') && ce > f && ce[-1] == '\r') --ce;
                if (!cell(c, std::string_view(f, static_cast<std::size_t>(ce - f)))) return BodyStatus::Error;
            }
            ++c;
            if (fe < end && *fe == ',') {
                f = fe + 1;
                continue;
            }
            p = fe < end ? fe + 1 : end;
            break;
        }
        if (quoted_from) {
            p = quoted_from;
            --lines;
            break;
        }
        for (; c < ncols; ++c)
            if (!cell(c, std::string_view())) return BodyStatus::Error;
        ++rows;
    }
    if (!quoted_from) return BodyStatus::Ok;
    while (p < end) {
        const std::size_t line_no = lines + 1;
        p = tok.next(p, end, lines);
        if (tok.blank) continue;
        const std::size_t nf = tok.fields.size();
        if (nf > ncols) return too_many(line_no, nf);
        if (rows >= capacity) return BodyStatus::Overflow;
        for (std::size_t c = 0; c < ncols; ++c)
            if (!cell(c, c < nf ? tok.fields[c] : std::string_view())) return BodyStatus::Error;
        ++rows;
    }
    return BodyStatus::Ok;
}

bool parse_day_table(std::string_view text, const std::string& index_name, std::size_t max_rows, DayTable& out,
                     FileError& err) {
    CsvHeader header;
    if (!parse_header(text, header, err)) return false;
    int ts_col = -1;
    for (std::size_t c = 0; c < header.names.size(); ++c)
        if (header.names[c] == index_name) {
            ts_col = static_cast<int>(c);
            break;
        }
    if (ts_col < 0) {
        err = {"KeyError", py_repr(index_name)};
        return false;
    }
    std::string_view body(text);
    body.remove_prefix(std::min(header.body_offset, body.size()));
    const std::size_t cap = std::max<std::size_t>(count_rows(body), 1);
    const std::size_t ncols = header.names.size();
    if (cap > kMaxTableBytes / sizeof(double) / ncols) {
        err = {"MemoryError", "a table of " + std::to_string(cap) + " rows and " + std::to_string(ncols) +
                                  " columns exceeds the reader's limit of " + std::to_string(kMaxTableBytes) + " bytes"};
        return false;
    }
    if (cap > max_rows) {
        err = {"ParserError", "the file holds " + std::to_string(cap) + " lines of rows, more than the " +
                                  std::to_string(max_rows) + " the reader takes from one day's file"};
        return false;
    }
    out.labels.clear();
    for (std::size_t c = 0; c < ncols; ++c)
        if (static_cast<int>(c) != ts_col) out.labels.push_back(header.names[c]);
    out.values.assign(out.labels.size() * cap, kNaN);
    out.ts.assign(cap, 0);
    std::vector<double*> dest(ncols, nullptr);
    for (std::size_t c = 0, j = 0; c < ncols; ++c)
        if (static_cast<int>(c) != ts_col) dest[c] = out.values.data() + (j++) * cap;
    std::size_t rows = 0;
    const BodyStatus st = parse_body(text, header, ts_col, dest.data(), out.ts.data(), cap, rows, err);
    if (st == BodyStatus::Error) return false;
    if (st == BodyStatus::Overflow) {  // cannot happen: cap counts every line that can hold a row
        err = {"ParserError", "more rows than lines"};
        return false;
    }
    if (rows == 0) {
        err = {"EmptyDataError", "No rows to parse from file"};
        return false;
    }
    // compact the column stride from cap to rows
    if (rows < cap) {
        for (std::size_t j = 1; j < out.labels.size(); ++j)
            std::memmove(out.values.data() + j * rows, out.values.data() + j * cap, rows * sizeof(double));
        out.values.resize(out.labels.size() * rows);
        out.ts.resize(rows);
    }
    return true;
}

void settle_on_grid(DayTable& t, const DayGrid& grid, RowDrops& drops) {
    const std::size_t n = t.rows();
    if (n == 0 || grid.rows == 0) {
        drops.off_grid += n;
        t.ts.clear();
        t.values.clear();
        return;
    }
    const std::int64_t first = grid.first_ts, last = grid.last_ts();
    // from the end, so that the last row written of a stamp is the one kept
    std::vector<char> seen(grid.rows, 0), keep(n, 0);
    std::size_t kept = 0;
    for (std::size_t i = n; i-- > 0;) {
        const std::int64_t v = t.ts[i];
        if (v < first || v > last || (v - first) % grid.step != 0) {
            ++drops.off_grid;
            continue;
        }
        char& s = seen[static_cast<std::size_t>((v - first) / grid.step)];
        if (s) {
            ++drops.repeated;
            continue;
        }
        s = keep[i] = 1;
        ++kept;
    }
    if (kept == n) return;
    // in place: row i of column j moves to kept position k <= i of a column
    // that starts no later than before
    for (std::size_t j = 0; j < t.cols(); ++j) {
        const double* src = t.values.data() + j * n;
        double* dst = t.values.data() + j * kept;
        for (std::size_t i = 0, k = 0; i < n; ++i)
            if (keep[i]) dst[k++] = src[i];
    }
    for (std::size_t i = 0, k = 0; i < n; ++i)
        if (keep[i]) t.ts[k++] = t.ts[i];
    t.ts.resize(kept);
    t.values.resize(kept * t.cols());
}

namespace {

std::string rows_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

}  // namespace

bool settle_file_table(std::string_view text, const std::string& path, const std::string& index_name,
                       const DayGrid& grid, DayTable& out, std::vector<FileError>& notes, FileError& err) {
    if (!parse_day_table(text, index_name, grid.max_file_rows(), out, err)) return false;
    RowDrops drops;
    settle_on_grid(out, grid, drops);
    const std::string seconds = std::to_string(grid.step / 1000000000) + "-second";
    if (out.rows() == 0) {
        err = {"EmptyDataError", "No rows on the day's " + seconds + " grid: " + rows_text(drops.off_grid) +
                                     " stamped off it"};
        return false;
    }
    if (drops.off_grid)
        notes.push_back({"OffGridRowsWarning", rows_text(drops.off_grid) + " of " + py_repr(path) +
                                                   " stamped off the day's " + seconds + " grid dropped"});
    if (drops.repeated)
        notes.push_back({"RepeatedRowsWarning", rows_text(drops.repeated) + " of " + py_repr(path) +
                                                    " repeating a time stamp dropped, the last row written of each "
                                                    "stamp kept"});
    return true;
}

bool load_day_table(const std::string& path, const std::string& index_name, const DayGrid& grid, DayTable& out,
                    std::vector<FileError>& notes, FileError& err) {
    ByteBuffer raw, text;
    if (!read_file_text(path, raw, text, err)) return false;
    raw.release();
    try {
        return settle_file_table(text.view(), path, index_name, grid, out, notes, err);
    } catch (const std::bad_alloc&) {
        out = DayTable();
        err = {"MemoryError", "not enough memory to read the file"};
        return false;
    }
}

namespace {

// Every missing cell of a base table takes the cell of `other` at the same stamp
// and column label. Base row i has stamp base_ts[i] and lies at offset
// row_off[i] (i itself when row_off is empty) of its column base_cols[j]
// (label base_labels[j]). Repeated stamps in `other` cannot be aligned.
bool fill_by_stamp(const std::int64_t* base_ts, std::size_t nb, const std::vector<std::size_t>& row_off,
                   const std::vector<std::string_view>& base_labels, const std::vector<double*>& base_cols,
                   const DayTable& other, FileError& err) {
    const std::size_t no = other.rows();
    std::vector<std::ptrdiff_t> row_of(nb, -1);
    if (nb == no && std::equal(base_ts, base_ts + nb, other.ts.begin())) {
        for (std::size_t i = 0; i < nb; ++i) row_of[i] = static_cast<std::ptrdiff_t>(i);
    } else {
        std::unordered_map<std::int64_t, std::ptrdiff_t> pos;
        pos.reserve(no * 2);
        for (std::size_t i = 0; i < no; ++i) {
            if (!pos.emplace(other.ts[i], static_cast<std::ptrdiff_t>(i)).second) {
                err = {"ValueError", "cannot reindex on an axis with duplicate labels"};
                return false;
            }
        }
        for (std::size_t i = 0; i < nb; ++i) {
            auto it = pos.find(base_ts[i]);
            if (it != pos.end()) row_of[i] = it->second;
        }
    }
    std::unordered_map<std::string_view, std::size_t> col_of;
    for (std::size_t j = 0; j < other.cols(); ++j) col_of.emplace(other.labels[j], j);
    for (std::size_t j = 0; j < base_labels.size(); ++j) {
        auto it = col_of.find(base_labels[j]);
        if (it == col_of.end()) continue;
        double* b = base_cols[j];
        const double* o = other.col(it->second);
        for (std::size_t i = 0; i < nb; ++i) {
            const std::size_t at = row_off.empty() ? i : row_off[i];
            if (std::isnan(b[at]) && row_of[i] >= 0) b[at] = o[row_of[i]];
        }
    }
    return true;
}

const FileError kOutOfMemory{"MemoryError", "not enough memory to read the file"};

}  // namespace

bool fill_missing_from(DayTable& base, const DayTable& other, FileError& err) {
    std::vector<std::string_view> labels(base.labels.begin(), base.labels.end());
    std::vector<double*> cols;
    for (std::size_t j = 0; j < base.cols(); ++j) cols.push_back(base.col(j));
    return fill_by_stamp(base.ts.data(), base.rows(), {}, labels, cols, other, err);
}

DayRead read_day(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                 const DayGrid& grid) {
    DayRead r;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        DayTable t;
        FileError e;
        std::vector<FileError> notes;
        if (!load_day_table(paths[i], index_name, grid, t, notes, e)) {
            r.issues.push_back({i, std::move(e), true});
            continue;
        }
        for (auto& n : notes) r.issues.push_back({i, std::move(n), false});
        if (combined) {
            if (!r.has_table) {
                r.table = std::move(t);
                r.has_table = true;
            } else {
                bool ok;
                try {
                    ok = fill_missing_from(r.table, t, e);
                } catch (const std::bad_alloc&) {
                    e = kOutOfMemory;
                    ok = false;
                }
                if (!ok) r.issues.push_back({i, std::move(e), true});
            }
            continue;
        }
        r.table = std::move(t);
        r.has_table = true;
        r.used_source = i;
        break;
    }
    return r;
}

// ---- fast path -------------------------------------------------------------------

void BlockSpec::index() {
    pos.clear();
    pos.reserve(labels.size() * 2);
    for (std::size_t k = 0; k < labels.size(); ++k) pos.emplace(labels[k], k);
}

namespace {

enum class Placement { Placed, Failed, Irregular };

bool ends_with_column(std::string_view label, std::string_view column) {
    const std::size_t dot = label.rfind('.');
    return dot != std::string_view::npos && label.substr(dot + 1) == column;
}

// A complete day with exactly the expected columns (any order), parsed straight
// into dest. False when the text is anything else (then nothing can be said
// about dest).
bool parse_complete(std::string_view text, const std::string& index_name, const BlockSpec& spec,
                    const DayGrid& grid, double* const* dest, std::vector<std::int64_t>& ts) {
    CsvHeader header;
    FileError e;
    if (!parse_header(text, header, e) || header.names.size() != spec.labels.size() + 1) return false;
    std::vector<double*> cols(header.names.size(), nullptr);
    std::vector<char> used(spec.labels.size(), 0);
    int ts_col = -1;
    for (std::size_t c = 0; c < header.names.size(); ++c) {
        if (ts_col < 0 && header.names[c] == index_name) {
            ts_col = static_cast<int>(c);
            continue;
        }
        auto it = spec.pos.find(header.names[c]);
        if (it == spec.pos.end() || used[it->second]) return false;
        used[it->second] = 1;
        cols[c] = dest[it->second];
    }
    if (ts_col < 0) return false;
    ts.resize(grid.rows);
    std::size_t got = 0;
    if (parse_body(text, header, ts_col, cols.data(), ts.data(), grid.rows, got, e) != BodyStatus::Ok) return false;
    if (got != grid.rows) return false;
    for (std::size_t i = 0; i < grid.rows; ++i)
        if (ts[i] != grid.first_ts + static_cast<std::int64_t>(i) * grid.step) return false;
    return true;
}

// The first table of a day: parsed and laid on the grid by stamp.
Placement place_file(const std::string& path, const std::string& index_name, const BlockSpec& spec,
                     const DayGrid& grid, double* const* dest, BlockScratch& s, BlockRead& out,
                     std::vector<FileError>& notes, FileError& err) {
    const std::size_t n = spec.labels.size();
    if (!read_file_text(path, s.raw, s.text, err)) return Placement::Failed;
    const std::string_view text = s.text.view();
    if (parse_complete(text, index_name, spec, grid, dest, s.ts)) {
        out.full = true;
        out.supplied.assign(n, 1);
        return Placement::Placed;
    }
    // Anything else takes the general parse (which words any error and drops
    // any row exactly as the literal reading does) and is then laid on the
    // grid by stamp.
    DayTable& t = s.table;
    if (!settle_file_table(text, path, index_name, grid, t, notes, err)) return Placement::Failed;
    std::vector<std::ptrdiff_t> col_at(t.cols(), -1);
    for (std::size_t j = 0; j < t.cols(); ++j) {
        auto it = spec.pos.find(t.labels[j]);
        if (it != spec.pos.end()) col_at[j] = static_cast<std::ptrdiff_t>(it->second);
        else if (ends_with_column(t.labels[j], spec.price_column)) return Placement::Irregular;
    }
    // settled: every stamp on the grid and none repeated
    std::vector<std::size_t> at(t.rows());
    for (std::size_t i = 0; i < t.rows(); ++i) {
        const std::int64_t v = t.ts[i];
        if (i > 0 && v <= t.ts[i - 1]) return Placement::Irregular;
        at[i] = static_cast<std::size_t>((v - grid.first_ts) / grid.step);
    }
    for (std::size_t k = 0; k < n; ++k) std::fill(dest[k], dest[k] + grid.rows, kNaN);
    out.supplied.assign(n, 0);
    for (std::size_t j = 0; j < t.cols(); ++j) {
        if (col_at[j] < 0) continue;
        const std::size_t k = static_cast<std::size_t>(col_at[j]);
        out.supplied[k] = 1;
        const double* src = t.col(j);
        for (std::size_t i = 0; i < t.rows(); ++i) dest[k][at[i]] = src[i];
    }
    out.full = t.rows() == grid.rows;  // ascending, unique and on the grid: all of it
    if (!out.full) {
        out.present.assign(grid.rows, 0);
        for (std::size_t i : at) out.present[i] = 1;
    }
    return Placement::Placed;
}

// Combined sources: a later file fills the day's missing cells by stamp.
bool fill_block(const std::string& path, const std::string& index_name, const BlockSpec& spec, const DayGrid& grid,
                double* const* dest, BlockScratch& s, const BlockRead& out, std::vector<FileError>& notes,
                FileError& err) {
    if (!read_file_text(path, s.raw, s.text, err)) return false;
    if (!settle_file_table(s.text.view(), path, index_name, grid, s.other, notes, err)) return false;
    std::vector<std::int64_t> base_ts;
    std::vector<std::size_t> row_off;
    for (std::size_t q = 0; q < grid.rows; ++q) {
        if (!out.full && !out.present[q]) continue;
        base_ts.push_back(grid.first_ts + static_cast<std::int64_t>(q) * grid.step);
        row_off.push_back(q);
    }
    std::vector<std::string_view> labels;
    std::vector<double*> cols;
    for (std::size_t k = 0; k < spec.labels.size(); ++k)
        if (out.supplied[k]) {
            labels.emplace_back(spec.labels[k]);
            cols.push_back(dest[k]);
        }
    return fill_by_stamp(base_ts.data(), base_ts.size(), row_off, labels, cols, s.other, err);
}

}  // namespace

void read_block(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                const BlockSpec& spec, const DayGrid& grid, double* const* dest, BlockScratch& scratch,
                BlockRead& out) {
    out = BlockRead();
    const std::size_t n = spec.labels.size();
    std::vector<FileError> notes;
    auto note = [&](std::size_t i) {
        for (auto& e : notes) out.issues.push_back({i, std::move(e), false});
        notes.clear();
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        FileError err;
        notes.clear();
        if (!out.has_table) {
            Placement pl;
            try {
                pl = place_file(paths[i], index_name, spec, grid, dest, scratch, out, notes, err);
            } catch (const std::bad_alloc&) {
                err = kOutOfMemory;
                pl = Placement::Failed;
            }
            if (pl == Placement::Failed) {
                out.issues.push_back({i, std::move(err), true});
                continue;
            }
            if (pl == Placement::Irregular) {
                out.irregular = true;
                return;
            }
            note(i);
            out.has_table = true;
            out.used_source = i;
            if (!combined) break;
            continue;
        }
        bool ok;
        try {
            ok = fill_block(paths[i], index_name, spec, grid, dest, scratch, out, notes, err);
        } catch (const std::bad_alloc&) {
            err = kOutOfMemory;
            ok = false;
        }
        note(i);
        if (!ok) out.issues.push_back({i, std::move(err), true});
    }
    if (!out.has_table) {  // the empty day table
        for (std::size_t k = 0; k < n; ++k) std::fill(dest[k], dest[k] + grid.rows, kNaN);
        out.full = true;
        out.supplied.assign(n, 1);
    }
    // a large text from a damaged file is not kept for the next block
    if (scratch.text.capacity() > (std::size_t{64} << 20)) scratch.text.release();
    if (scratch.raw.capacity() > (std::size_t{64} << 20)) scratch.raw.release();
}

// ---- series operations -------------------------------------------------------------

void forward_fill(const double* in, double* out, std::size_t n) {
    double last = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(in[i])) last = in[i];
        out[i] = last;
    }
}

void running_sum(const double* in, double* out, std::size_t n) {
    // As pandas does it: missing rows count as 0 in a plain cumulative sum and
    // are set back to missing afterwards (the first row starts the sum as is).
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool missing = std::isnan(in[i]);
        const double v = missing ? 0.0 : in[i];
        total = i == 0 ? v : total + v;
        out[i] = missing ? kNaN : total;
    }
}

void scale_mul(const double* in, double* out, std::size_t n, double m) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * m;
}

void scale_div(const double* in, double* out, std::size_t n, double m) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] / m;
}

void funding_hours(const double* next_funding_sec, const std::int64_t* ts_ns, double* out, std::size_t n,
                   bool fill) {
    double last = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        double nft = next_funding_sec[i];
        if (fill) {
            if (!std::isnan(nft)) last = nft;
            nft = last;
        }
        // the row time is the double quotient of the stamp, so a row stamped at
        // its funding instant gives exactly 0 hours
        const double row_sec = static_cast<double>(ts_ns[i]) / 1e9;
        const double h = (nft - row_sec) / 3600.0;
        out[i] = h < 0 ? kNaN : h;
    }
}

}  // namespace pv::data
