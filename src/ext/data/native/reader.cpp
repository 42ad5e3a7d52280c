#include "data/native/reader.hpp"

#include <zstd.h>

#include <sched.h>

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

// The interpreter's repr() of a text, for messages: single quotes unless the
// text holds a single quote and no double quote.
std::string py_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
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
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += q;
    return out;
}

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
        blank = !any_quoted && fields.size() == 1 && fields[0].empty();
        return p;
    }
};

}  // namespace

// ---- files and decompression -------------------------------------------------

bool read_whole_file(const std::string& path, std::string& out, FileError& err) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        const int e = errno;
        std::string kind = "OSError";
        if (e == ENOENT) kind = "FileNotFoundError";
        else if (e == EACCES || e == EPERM) kind = "PermissionError";
        else if (e == EISDIR) kind = "IsADirectoryError";
        else if (e == ENOTDIR) kind = "NotADirectoryError";
        err = {kind, "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + py_repr(path)};
        return false;
    }
    out.clear();
    bool ok = true;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size > 0) out.reserve(static_cast<std::size_t>(size));
        std::fseek(f, 0, SEEK_SET);
    }
    char buf[1 << 16];
    while (true) {
        const std::size_t got = std::fread(buf, 1, sizeof buf, f);
        out.append(buf, got);
        if (got < sizeof buf) {
            if (std::ferror(f)) {
                const int e = errno;
                err = {e == EISDIR ? "IsADirectoryError" : "OSError",
                       "[Errno " + std::to_string(e) + "] " + std::strerror(e)};
                ok = false;
            }
            break;
        }
    }
    std::fclose(f);
    return ok;
}

bool decompress_zstd(const char* src, std::size_t n, std::string& out, FileError& err) {
    out.clear();
    if (n == 0) return true;
    // Presize from the frame headers when they state their sizes.
    std::size_t cap = 0;
    bool known = true;
    {
        const char* p = src;
        std::size_t left = n;
        while (left > 0) {
            const unsigned long long size = ZSTD_getFrameContentSize(p, left);
            const std::size_t frame = ZSTD_findFrameCompressedSize(p, left);
            if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame) ||
                size > (1ull << 34)) {
                cap = 0;
                known = false;
                break;
            }
            cap += static_cast<std::size_t>(size);
            p += frame;
            left -= frame;
        }
        cap = cap ? cap + 1 : std::max<std::size_t>(n * 4, 1 << 16);
    }
    out.resize(std::max<std::size_t>(cap, 1024));
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) {
        err = {"MemoryError", "cannot create a zstd decompression context"};
        return false;
    }
    if (known) {
        // Every frame states its size: one call over all frames. Any error is
        // classified again by the streaming pass below, which words it.
        const std::size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.size(), src, n);
        if (!ZSTD_isError(got)) {
            ZSTD_freeDCtx(dctx);
            out.resize(got);
            return true;
        }
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
    }
    ZSTD_inBuffer in{src, n, 0};
    std::size_t produced = 0;
    std::size_t ret = 0;
    bool ok = true;
    while (true) {
        if (out.size() == produced) out.resize(out.size() * 2);
        ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
        const std::size_t before_in = in.pos;
        ret = ZSTD_decompressStream(dctx, &ob, &in);
        if (ZSTD_isError(ret)) {
            err = {"ZstdError", std::string("zstd decompress error: ") + ZSTD_getErrorName(ret)};
            ok = false;
            break;
        }
        produced += ob.pos;
        if (in.pos >= in.size) {
            if (ret == 0) break;  // the last frame is complete
            // Input used up inside a frame: more output may still be buffered.
            if (ob.pos == 0 && in.pos == before_in) {
                err = {"ZstdError", "decompression error: did not decompress full frame"};
                ok = false;
                break;
            }
        }
    }
    ZSTD_freeDCtx(dctx);
    out.resize(ok ? produced : 0);
    return ok;
}

// ---- CSV -----------------------------------------------------------------------

std::size_t count_lines(std::string_view text) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++n;
        p = static_cast<const char*>(hit) + 1;
    }
    return n + 1;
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
    if (!std::memchr(p, '"', static_cast<std::size_t>(end - p))) {
        // No quoting anywhere: split lines and fields directly.
        while (p < end) {
            const std::size_t line_no = ++lines;
            const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!eol) eol = end;
            const char* le = eol;
            if (le > p && le[-1] == '\r') --le;
            const char* next = eol < end ? eol + 1 : end;
            if (le == p) {
                p = next;
                continue;
            }
            const char* f = p;
            std::size_t c = 0;
            while (true) {
                const char* fe = static_cast<const char*>(std::memchr(f, ',', static_cast<std::size_t>(le - f)));
                if (!fe) fe = le;
                if (c >= ncols) {
                    std::size_t nf = c + 1;
                    for (const char* q = fe; q < le; ++q) nf += *q == ',';
                    return too_many(line_no, nf);
                }
                if (rows >= capacity) return BodyStatus::Overflow;
                if (!cell(c, std::string_view(f, static_cast<std::size_t>(fe - f)))) return BodyStatus::Error;
                ++c;
                if (fe == le) break;
                f = fe + 1;
            }
            for (; c < ncols; ++c)
                if (!cell(c, std::string_view())) return BodyStatus::Error;
            ++rows;
            p = next;
        }
        return BodyStatus::Ok;
    }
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

bool load_day_table(const std::string& path, const std::string& index_name, DayTable& out, FileError& err) {
    std::string raw, text;
    if (!read_whole_file(path, raw, err)) return false;
    if (!decompress_zstd(raw.data(), raw.size(), text, err)) return false;
    std::string().swap(raw);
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
    const std::size_t cap = count_lines(body);
    const std::size_t ncols = header.names.size();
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
    if (st == BodyStatus::Overflow) {  // cannot happen: cap counts every line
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

bool fill_missing_from(DayTable& base, const DayTable& other, FileError& err) {
    const std::size_t nb = base.rows(), no = other.rows();
    std::vector<std::ptrdiff_t> row_of(nb, -1);
    if (nb == no && std::equal(base.ts.begin(), base.ts.end(), other.ts.begin())) {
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
            auto it = pos.find(base.ts[i]);
            if (it != pos.end()) row_of[i] = it->second;
        }
    }
    std::unordered_map<std::string_view, std::size_t> col_of;
    for (std::size_t j = 0; j < other.cols(); ++j) col_of.emplace(other.labels[j], j);
    for (std::size_t j = 0; j < base.cols(); ++j) {
        auto it = col_of.find(base.labels[j]);
        if (it == col_of.end()) continue;
        double* b = base.col(j);
        const double* o = other.col(it->second);
        for (std::size_t i = 0; i < nb; ++i)
            if (std::isnan(b[i]) && row_of[i] >= 0) b[i] = o[row_of[i]];
    }
    return true;
}

DayRead read_day(const std::vector<std::string>& paths, bool combined, const std::string& index_name) {
    DayRead r;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        DayTable t;
        FileError e;
        if (!load_day_table(paths[i], index_name, t, e)) {
            r.failures.emplace_back(i, std::move(e));
            continue;
        }
        if (combined) {
            if (!r.has_table) {
                r.table = std::move(t);
                r.has_table = true;
            } else if (!fill_missing_from(r.table, t, e)) {
                r.failures.emplace_back(i, std::move(e));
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

bool read_complete_day(const std::string& path, const std::string& index_name,
                       const std::vector<std::string>& expected, double* const* dest, std::size_t rows,
                       std::int64_t first_ts, std::int64_t step, std::string& scratch_raw,
                       std::string& scratch_text, std::vector<std::int64_t>& scratch_ts) {
    FileError err;
    if (!read_whole_file(path, scratch_raw, err)) return false;
    if (!decompress_zstd(scratch_raw.data(), scratch_raw.size(), scratch_text, err)) return false;
    CsvHeader header;
    if (!parse_header(scratch_text, header, err)) return false;
    if (header.names.size() != expected.size() + 1) return false;
    std::unordered_map<std::string_view, std::size_t> want;
    want.reserve(expected.size() * 2);
    for (std::size_t k = 0; k < expected.size(); ++k) want.emplace(expected[k], k);
    std::vector<double*> cols(header.names.size(), nullptr);
    std::vector<char> used(expected.size(), 0);
    int ts_col = -1;
    for (std::size_t c = 0; c < header.names.size(); ++c) {
        if (header.names[c] == index_name && ts_col < 0) {
            ts_col = static_cast<int>(c);
            continue;
        }
        auto it = want.find(header.names[c]);
        if (it == want.end() || used[it->second]) return false;
        used[it->second] = 1;
        cols[c] = dest[it->second];
    }
    if (ts_col < 0) return false;
    scratch_ts.resize(rows);
    std::size_t got = 0;
    if (parse_body(scratch_text, header, ts_col, cols.data(), scratch_ts.data(), rows, got, err) != BodyStatus::Ok)
        return false;
    if (got != rows) return false;
    for (std::size_t i = 0; i < rows; ++i)
        if (scratch_ts[i] != first_ts + static_cast<std::int64_t>(i) * step) return false;
    return true;
}

// ---- threads ---------------------------------------------------------------------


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
