// The cells of a bar file's text: trimming, number and stamp parsing (a plain
// decimal converted while it is scanned), the record tokenizer for quoted
// fields, column names, and where a header starts on a line. Shared by the
// units of the CSV reader (csv.cpp: header and rows; csv_cells.cpp; csv_notes.cpp:
// the entries of a parsed text). Python-free.
#pragma once

#include "data/native/reader.hpp"

#include "native/float_field.hpp"
#include "native/nan.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace pv::data::csv {

inline std::string lines_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

inline std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// pandas' default missing-value markers.
bool is_na_token(std::string_view s);

enum class Parsed { Value, Missing, Bad };

inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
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
Parsed parse_other(std::string_view field, double& v);

inline Parsed parse_double(std::string_view field, double& v) {
    if (!field.empty() && parse_plain_decimal(field.data(), field.data() + field.size(), v)) return Parsed::Value;
    return parse_other(field, v);
}

inline bool parse_stamp(std::string_view field, std::int64_t& v, FileError& err) {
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

    const char* next(const char* p, const char* end, std::size_t& lines);
};

// A header line's cells as column names, repeats renamed name.1, name.2, ...
// as pandas does.
std::vector<std::string> column_names(const std::vector<std::string_view>& fields);

// The UTF-8 byte-order mark an editor or a writer may put before a header.
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A header on a line after the first header's (a writer that restarted on
// the same file), found by header_on_line.
struct LineHeader {
    bool glued = false;              // the cells of a cut line precede it on its line
    std::string_view text;           // the header's own text, from its first name on, a byte-order mark left out
    std::vector<std::string> names;  // its column names
};

// Where a whole header starts on a line after the cuts of writers killed in
// their line (a row's, where rows may stand, or a header's): a header names
// the stamp column once, first, and no column twice, so a line of names that
// names it again, or not first, holds a cut line and then a whole header.
// The place is the last cell equal to `index_name` or ending in it (after a
// cut head, a byte-order mark between them or not) from which the cells to
// the line's end are a header's: names, none twice, none the stamp column's,
// at least one of them, and one of `known` when given (a line after the first
// header). The text before it must be cut lines: the start of a header, or,
// with `known`, the cells of a row and the start of one (then a header's
// start or not). `cells` are the line's (a byte-order mark before the line
// left out of the first); `at` is where the name starts in `line`.
struct HeaderPlace {
    std::size_t cell = 0, at = 0;
};
bool restart_place(const std::vector<std::string_view>& cells, std::string_view line, std::string_view index_name,
                   const std::vector<std::string>* known, HeaderPlace& out);

// Whether `line` (no row of the current section) holds a header. A header is
// cells that are names, never numbers: the index column's `index_name` and at
// least one other of `known` (the first header's names) among them. It fills
// the whole line, or it starts with `index_name` glued to the cells of a line
// cut as it was written: cells of a row (numbers, blanks, missing-value
// words) and, in the cell where the header starts, the start of one. A
// byte-order mark before its first name is left out. Cut headers before a
// whole one (restart_place, tried first) are a cut line as well.
bool header_on_line(std::string_view line, std::string_view index_name, const std::vector<std::string>& known,
                    LineHeader& out);

// Why a header names no index column, from what its line holds instead.
std::string no_index_column(std::string_view text, const CsvHeader& header, const std::string& index_name);

}  // namespace pv::data::csv
