// The entries of a parsed bar file's text (text_notes): where it was cut,
// interrupted or held lines that are no rows, each with the bars around it;
// and why a header names no index column. Python-free.
#include "data/native/csv_cells.hpp"

#include "native/calendar.hpp"
#include "native/utf8.hpp"

#include <algorithm>
#include <cstdio>

namespace pv::data {

namespace csv {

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

}  // namespace csv

using csv::lines_text;

namespace {

// a / b rounded toward minus infinity (b > 0).
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); }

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

}  // namespace pv::data
