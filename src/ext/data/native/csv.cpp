// CSV tokenising and number parsing of a bar file's text straight into column
// buffers, with the repeats, blanks, quotes and missing-value markers the
// table library's reader knows, and its error texts. Python-free.
#include "data/native/reader.hpp"

#include "native/calendar.hpp"
#include "native/utf8.hpp"
#include "native/float_field.hpp"
#include "native/nan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

namespace pv::data {

namespace {

std::string lines_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

// a / b rounded toward minus infinity (b > 0).
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); }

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

// The plain decimal ([-]digits[.digits]) that starts at p: where it ends and,
// when it has 1 to 15 digits, its value: the digits as an exact integer
// divided once by an exact power of ten, which rounds correctly, so the result
// is the one a full decimal conversion gives. Longer ones are left to the
// general conversion.
struct PlainDecimal {
    const char* end;
    bool ok;
    double value;
};

inline PlainDecimal scan_decimal(const char* p, const char* e) {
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
    if (digits == 0 || digits > 15) return {p, false, 0.0};
    double d = static_cast<double>(m);
    if (frac) d /= kPow10[frac];
    return {p, true, neg ? -d : d};
}

// A field that is a plain decimal of at most 15 digits and nothing else.
inline bool parse_plain_decimal(const char* b, const char* e, double& v) {
    const PlainDecimal d = scan_decimal(b, e);
    if (!d.ok || d.end != e) return false;
    v = d.value;
    return true;
}

// A cell that is empty or a plain decimal of at most 15 digits
// ([-]digits[.digits]), ended by ',', a line break (a '\r' right before it
// included) or the end of the text: converted while it is scanned, by
// scan_decimal. Returns where the cell ends (its delimiter, or the end), or
// nullptr for any other cell.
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
    const PlainDecimal d = scan_decimal(p, end);
    if (!d.ok) return nullptr;
    const char* q = ends_cell(d.end);
    if (!q) return nullptr;
    out = d.value;
    return q;
}

// A cell as a float the way the interpreter's float() reads a text: spaces
// and tabs around it ignored, a missing-value marker or nothing is missing.
// A plain decimal takes the quick conversion first (the same value).
// Out of line: the rare cells kept off the per-cell path's inlined code.
[[gnu::noinline]] Parsed parse_other(std::string_view field, double& v) {
    std::string_view s = trim(field);
    if (s.empty() || is_na_token(s)) return Parsed::Missing;
    return pv::parse_float_field(s, v) ? Parsed::Value : Parsed::Bad;
}

Parsed parse_double(std::string_view field, double& v) {
    if (!field.empty() && parse_plain_decimal(field.data(), field.data() + field.size(), v)) return Parsed::Value;
    return parse_other(field, v);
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

// A line's text without its line break (and a '\r' before it).
inline std::string_view line_text(const char* b, const char* e) {
    if (e > b && e[-1] == '\n') --e;
    if (e > b && e[-1] == '\r') --e;
    return {b, static_cast<std::size_t>(e - b)};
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

namespace {

// A header line's cells as column names, repeats renamed name.1, name.2, ...
// as pandas does.
std::vector<std::string> column_names(const std::vector<std::string_view>& fields) {
    std::vector<std::string> names;
    std::unordered_map<std::string, int> seen;
    for (auto f : fields) {
        std::string name(f);
        auto it = seen.find(name);
        if (it != seen.end()) {
            std::string candidate;
            int k = it->second;
            do {
                candidate = name + "." + std::to_string(k++);
            } while (seen.count(candidate));
            it->second = k;
            seen.emplace(candidate, 1);
            names.push_back(std::move(candidate));
        } else {
            seen.emplace(name, 1);
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace

bool parse_header(std::string_view text, CsvHeader& header, FileError& err) {
    RowTokenizer tok;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t lines = 0;
    while (p < end) {
        const std::size_t line_no = lines + 1;
        const char* line_start = p;
        p = tok.next(p, end, lines);
        if (tok.blank) continue;
        // column labels become texts: a header that is not UTF-8 makes the file
        // unreadable, as the interpreter's strict decoding would
        if (utf8_error(std::string_view(text.data(), static_cast<std::size_t>(p - text.data())), err)) return false;
        header.names = column_names(tok.fields);
        header.body_offset = static_cast<std::size_t>(p - text.data());
        header.line_no = line_no;
        header.line = line_text(line_start, p);
        return true;
    }
    err = {"EmptyDataError", "No columns to parse from file"};
    return false;
}

BodyStatus parse_body(std::string_view text, const CsvHeader& header, int ts_col, double* const* dest,
                      std::int64_t* ts_dest, std::size_t capacity, std::size_t& rows, LeftOut& left,
                      FileError& err, bool row_offsets) {
    RowTokenizer tok;
    // the section's columns: the first header's until a header line after it
    // starts a section of its own
    std::size_t ncols = header.names.size();
    int tsc = ts_col;
    double* const* dst = dest;
    std::vector<double*> section_dest, section_missing;  // a changed header's columns; the first's it lacks
    const char* p = text.data() + std::min(header.body_offset, text.size());
    const char* end = text.data() + text.size();
    std::size_t lines = header.line_no;  // line breaks consumed so far, header included
    rows = 0;
    left = LeftOut();
    auto cell = [&](std::size_t c, std::string_view f) {
        if (static_cast<int>(c) == tsc) return parse_stamp(f, ts_dest[rows], err);
        double* d = dst[c];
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
    // A line of more or fewer cells than the header: no row, counted. The last
    // line, without a line break, of fewer cells was cut as it was written.
    auto malformed = [&](std::size_t line_no, bool more, bool terminated) {
        if (!more && !terminated) {
            left.last_cut = true;
            return;
        }
        (more ? left.long_lines : left.short_lines) += 1;
        // where rows were lost, once per place (the general parse only)
        if (row_offsets && (left.bad_rows_before.empty() || left.bad_rows_before.back() != rows))
            left.bad_rows_before.push_back(rows);
        if (left.malformed() == 1) {
            left.first_bad_line = line_no;
            left.rows_before_bad = rows;
        }
    };
    // A line that is no row, holding the stamp column's name and another of
    // the first header's: a header line again (a writer restarted on the same
    // file). The lines after it are read by its columns, matched by name.
    const std::string_view index_name = ts_col >= 0 ? std::string_view(header.names[static_cast<std::size_t>(ts_col)])
                                                    : std::string_view();
    auto header_again = [&](const char* line, const char* line_end, std::size_t line_no) {
        const std::string_view lt = line_text(line, line_end);
        HeaderAgain h;
        h.line_no = line_no;
        h.at = static_cast<std::size_t>(line - text.data());
        h.rows_before = rows;
        if (lt == header.line) {
            ncols = header.names.size();
            tsc = ts_col;
            dst = dest;
            section_missing.clear();
        } else {
            if (ts_col < 0) return false;
            RowTokenizer t;
            std::size_t ignored = 0;
            t.next(lt.data(), lt.data() + lt.size(), ignored);
            const std::vector<std::string> names = column_names(t.fields);
            int new_ts = -1;
            bool known = false;
            for (std::size_t c = 0; c < names.size(); ++c) {
                if (names[c] == index_name) {
                    if (new_ts < 0) new_ts = static_cast<int>(c);
                } else {
                    known = known || std::find(header.names.begin(), header.names.end(), names[c]) != header.names.end();
                }
            }
            if (new_ts < 0 || !known) return false;
            h.same = false;
            std::vector<char> covered(header.names.size(), 0);
            section_dest.assign(names.size(), nullptr);
            for (std::size_t c = 0; c < names.size(); ++c) {
                if (static_cast<int>(c) == new_ts) continue;
                auto it = std::find(header.names.begin(), header.names.end(), names[c]);
                const std::size_t j = static_cast<std::size_t>(it - header.names.begin());
                if (it == header.names.end() || static_cast<int>(j) == ts_col) {
                    h.extra.push_back(names[c]);
                    continue;
                }
                covered[j] = 1;
                section_dest[c] = dest[j];
            }
            section_missing.clear();
            for (std::size_t j = 0; j < header.names.size(); ++j) {
                if (static_cast<int>(j) == ts_col || covered[j]) continue;
                h.lacking.push_back(header.names[j]);
                if (dest[j]) section_missing.push_back(dest[j]);
            }
            ncols = names.size();
            tsc = new_ts;
            dst = section_dest.data();
        }
        if (h.same && left.header_lines++ == 0) {
            left.first_header_line = line_no;
            left.first_header_at = h.at;
        }
        if (!h.same) ++left.changed_headers;
        // the general parse's record (at most one per line it may take), never the fast path's
        if (row_offsets) left.headers.push_back(std::move(h));
        err = FileError();
        return true;
    };
    // A whole row: the first header's columns its section lacks are missing.
    auto take_row = [&](const char* line) {
        for (double* d : section_missing) d[rows] = kNaN;
        if (row_offsets) left.row_at.push_back(static_cast<std::size_t>(line - text.data()));
        ++rows;
    };
    // One pass over the bytes: each cell is scanned once and a plain decimal is
    // converted while it is scanned; any other cell takes the general
    // conversion on its own. A quoted field hands the text, from the start of
    // its line, to the tokenizer. A line of fewer cells than the header is no
    // row: a writer stopped in it, so its last cell may be cut ("360" of
    // "3604.19", or "-"); nor is a line of more cells. A cell that is no number
    // is the file's error only once its line has the header's cells and is no
    // header line.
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
        bool bad = false;  // a cell of the line is no number: `err` says which
        bool more = false, terminated = false;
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
                more = true;
                p = eol < end ? eol + 1 : end;
                break;
            }
            double* d = static_cast<int>(c) == tsc ? nullptr : dst[c];
            const char* fe = d ? scan_plain(f, end, d[rows]) : nullptr;
            if (!fe) {
                fe = f;
                while (fe < end && *fe != ',' && *fe != '\n') ++fe;
                const char* ce = fe;
                // a '\r' right before the line break is not part of the cell
                if ((fe == end || *fe == '\n') && ce > f && ce[-1] == '\r') --ce;
                if (!bad && !cell(c, std::string_view(f, static_cast<std::size_t>(ce - f)))) bad = true;
            }
            ++c;
            if (fe < end && *fe == ',') {
                f = fe + 1;
                continue;
            }
            terminated = fe < end;
            p = terminated ? fe + 1 : end;
            break;
        }
        if (quoted_from) {
            p = quoted_from;
            --lines;
            break;
        }
        if (bad && (terminated || more || c >= ncols) && header_again(line, p, line_no)) continue;
        if (more || c < ncols) {
            malformed(line_no, more, terminated);
            if (bad) err = FileError();  // a cell of a line that is no row is no fault of the file
            continue;
        }
        if (bad) return BodyStatus::Error;
        take_row(line);
    }
    if (!quoted_from) return BodyStatus::Ok;
    while (p < end) {
        const char* line = p;
        const std::size_t line_no = lines + 1;
        p = tok.next(p, end, lines);
        if (tok.blank) continue;
        const std::size_t nf = tok.fields.size();
        const bool line_end = p > line && p[-1] == '\n';
        bool ok = nf == ncols;
        if (ok) {
            if (rows >= capacity) return BodyStatus::Overflow;
            for (std::size_t c = 0; c < ncols && ok; ++c) ok = cell(c, tok.fields[c]);
            if (ok) {
                take_row(line);
                continue;
            }
        }
        if ((line_end || nf >= ncols) && header_again(line, p, line_no)) continue;
        if (nf != ncols) {
            malformed(line_no, nf > ncols, line_end);
            err = FileError();
            continue;
        }
        return BodyStatus::Error;
    }
    return BodyStatus::Ok;
}

namespace {

// Why the header names no index column, from what its line holds instead: a
// byte-order mark before it (its first label is then the mark and the name),
// another separator, or a misspelt name; the line's start is shown.
std::string no_index_column(std::string_view text, const CsvHeader& header, const std::string& index_name) {
    std::string_view line = text.substr(0, std::min(header.body_offset, text.size()));
    for (std::size_t skipped = 1; skipped < header.line_no; ++skipped) {  // the blank lines above it
        const std::size_t eol = line.find('\n');
        if (eol == std::string_view::npos) break;
        line.remove_prefix(eol + 1);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string why = "the header line has no column " + py_repr(index_name);
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (line.substr(0, kBom.size()) == kBom) {
        why += " (a byte-order mark precedes it, so its first label is the mark and the name: write the file as "
               "UTF-8 without one)";
        line.remove_prefix(kBom.size());
    } else if (line.find(';') != std::string_view::npos && line.find(',') == std::string_view::npos) {
        why += " (its labels are separated by \";\": a bar file is comma-separated)";
    }
    constexpr std::size_t kShown = 80;
    const std::size_t n = pv::whole_prefix(line, kShown);
    return why + "; it begins " + py_repr(line.substr(0, n)) + (n < line.size() ? "..." : "");
}

}  // namespace

namespace {

// A stamp as written and its UTC time to the second, for the reader to see
// where a recording stopped or went on.
std::string stamp_text(std::int64_t stamp) {
    const std::int64_t sec = floor_div(stamp, pv::kSecondNs);
    const std::int64_t day = floor_div(sec, pv::kDaySeconds), in_day = sec - day * pv::kDaySeconds;
    std::int64_t y;
    unsigned m, d;
    pv::civil_from_days(day, y, m, d);
    char when[64];
    std::snprintf(when, sizeof when, "%04lld-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<long long>(y), m, d,
                  static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                  static_cast<long long>(in_day % 60));
    return std::to_string(stamp) + " (" + when + ")";
}

// The stamps of the rows around a text offset: the last row whose line starts
// before it and the first at or after it, by where each row's line starts
// (LeftOut::row_at) in the parsed table `t` (rows in file order).
struct RowsAround {
    bool has_before = false, has_after = false;
    std::int64_t before = 0, after = 0;
};

RowsAround rows_around(const LeftOut& left, const DayTable& t, std::size_t at) {
    RowsAround r;
    if (left.row_at.size() != t.rows()) return r;
    const std::size_t k =
        static_cast<std::size_t>(std::lower_bound(left.row_at.begin(), left.row_at.end(), at) - left.row_at.begin());
    if (k > 0) {
        r.has_before = true;
        r.before = t.ts[k - 1];
    }
    if (k < t.rows()) {
        r.has_after = true;
        r.after = t.ts[k];
    }
    return r;
}

std::string names_text(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + py_repr(n);
    return out;
}

std::string after_bar(const RowsAround& r) {
    return r.has_before ? "after the bar stamped " + stamp_text(r.before) : "before any bar";
}

std::string next_bar(const RowsAround& r) {
    return r.has_after ? "the bar stamped " + stamp_text(r.after) : "no whole bar";
}

}  // namespace

// The header lines of other columns an entry names one by one; the rest are counted.
constexpr std::size_t kNamedHeaders = 3;

void text_notes(std::string_view text, const std::string& index_name, const TextCut& cut, const LeftOut& left,
                const DayTable& t, const std::string& path, std::vector<FileError>& notes) {
    if (cut.frame || left.last_cut) {
        std::string what;
        if (cut.frame)
            what = std::string("its zstd frame ends before its end") +
                   (cut.partial_line ? ", its unfinished last line left out" : "");
        else
            what = "its unfinished last line left out";
        notes.push_back({"TruncatedFileWarning", py_repr(path) + " is cut: " + what +
                                                     "; its last whole bar is stamped " + stamp_text(t.ts.back())});
    }
    if (!cut.breaks.empty() || left.header_lines || left.changed_headers) {
        std::string what;
        for (const FrameBreak& b : cut.breaks) {
            what += what.empty() ? "its zstd frame " : "; its zstd frame ";
            what += std::to_string(b.frame);
            if (b.damaged)
                what += " is damaged, its rows left out";
            else
                what += std::string(" ends before its end") + (b.partial_line ? ", its unfinished last line left out" : "");
            const RowsAround r = rows_around(left, t, b.text_at);
            what += ", " + after_bar(r) + "; the next frame starts with " + next_bar(r);
        }
        if (left.header_lines) {
            const RowsAround r = rows_around(left, t, left.first_header_at);
            what += (what.empty() ? "" : "; ") + lines_text(left.header_lines) +
                    " repeating the header line left out, the first at line " +
                    std::to_string(left.first_header_line) + ", " + after_bar(r) + " and before " + next_bar(r);
        }
        std::size_t named = 0;
        for (const HeaderAgain& h : left.headers) {
            if (h.same) continue;
            if (++named > kNamedHeaders) {
                what += "; " + std::to_string(left.changed_headers - kNamedHeaders) +
                        " more header lines of other columns";
                break;
            }
            const RowsAround r = rows_around(left, t, h.at);
            what += (what.empty() ? "" : "; ") + std::string("a header line of other columns at line ") +
                    std::to_string(h.line_no) + ", " + after_bar(r) + " and before " + next_bar(r) +
                    ", the lines after it read by its columns";
            if (!h.extra.empty())
                what += std::string(", its ") + (h.extra.size() == 1 ? "column " : "columns ") + names_text(h.extra) +
                        " that the first header lacks left out";
            if (!h.lacking.empty())
                what += std::string(", the first header's ") + (h.lacking.size() == 1 ? "column " : "columns ") +
                        names_text(h.lacking) + " missing on its rows";
        }
        notes.push_back({"InterruptedFileWarning", py_repr(path) + " is interrupted: " + what});
    }
    if (left.malformed()) {
        const char* which = left.short_lines && left.long_lines ? "more or fewer" : left.long_lines ? "more" : "fewer";
        const std::string before = left.rows_before_bad
                                       ? "after the bar stamped " + stamp_text(t.ts[left.rows_before_bad - 1])
                                       : "before the first bar";
        notes.push_back({"MalformedLinesWarning", py_repr(path) + ": " + lines_text(left.malformed()) + " with " +
                                                      which + " cells than the header left out, the first at line " +
                                                      std::to_string(left.first_bad_line) + ", " + before});
    }
}

bool parse_day_table(std::string_view text, const std::string& index_name, std::size_t max_rows, DayTable& out,
                     LeftOut& left, FileError& err) {
    left = LeftOut();
    CsvHeader header;
    if (!parse_header(text, header, err)) return false;
    int ts_col = -1;
    for (std::size_t c = 0; c < header.names.size(); ++c)
        if (header.names[c] == index_name) {
            ts_col = static_cast<int>(c);
            break;
        }
    if (ts_col < 0) {
        err = {"KeyError", py_repr(index_name) + ": " + no_index_column(text, header, index_name)};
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
    const BodyStatus st = parse_body(text, header, ts_col, dest.data(), out.ts.data(), cap, rows, left, err, true);
    if (st == BodyStatus::Error) return false;
    if (st == BodyStatus::Overflow) {  // cannot happen: cap counts every line that can hold a row
        err = {"ParserError", "more rows than lines"};
        return false;
    }
    if (rows == 0) {
        err = {"EmptyDataError", "No rows to parse from file"};
        std::string why;
        if (const std::size_t fewer = left.short_lines + left.last_cut)
            why = lines_text(fewer) + " with fewer cells than the header";
        if (left.long_lines)
            why += why.empty() ? lines_text(left.long_lines) + " with more cells than the header"
                               : ", " + lines_text(left.long_lines) + " with more";
        if (!why.empty()) err.message += ": " + why;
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

}  // namespace pv::data
