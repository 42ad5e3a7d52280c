// A bar file's text parsed straight into column buffers: its header, its
// rows section by section (a restarted writer's header, whole or glued to the
// line it cut, starts a section read by its columns) and the day table.
// The cells themselves are read by csv_cells.hpp. Python-free.
#include "data/native/csv_cells.hpp"

#include <algorithm>
#include <cstring>

namespace pv::data {

using namespace csv;

bool parse_header(std::string_view text, std::string_view index_name, CsvHeader& header, FileError& err) {
    RowTokenizer tok;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t lines = 0;
    while (p < end) {
        const std::size_t line_no = lines + 1;
        const char* line_start = p;
        p = tok.next(p, end, lines);
        if (tok.blank) continue;
        // a byte-order mark before the header is no part of its first name
        const std::string_view line = line_text(line_start, p);
        const bool bom = line.substr(0, kBom.size()) == kBom && tok.fields[0].substr(0, kBom.size()) == kBom;
        if (bom) tok.fields[0].remove_prefix(kBom.size());
        // writers killed in their header line before the one that was written whole
        HeaderPlace at;
        header.cut_before = !index_name.empty() && restart_place(tok.fields, line, index_name, nullptr, at);
        const char* from = header.cut_before ? line_start + at.at : bom ? line_start + kBom.size() : line_start;
        // column labels become texts: a header that is not UTF-8 makes the file
        // unreadable, as the interpreter's strict decoding would (a cut before
        // it is no header's)
        const char* checked = header.cut_before ? from : text.data();
        if (utf8_error(std::string_view(checked, static_cast<std::size_t>(p - checked)), err)) return false;
        if (header.cut_before) {
            tok.fields.erase(tok.fields.begin(), tok.fields.begin() + static_cast<std::ptrdiff_t>(at.cell));
            tok.fields[0] = index_name;
        }
        header.names = column_names(tok.fields);
        header.body_offset = static_cast<std::size_t>(p - text.data());
        header.line_no = line_no;
        header.line = line_text(from, p);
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
    // a cell of a column the section leaves out that is no number: no fault of
    // the file, yet its line may hold a header
    bool odd = false;
    auto cell = [&](std::size_t c, std::string_view f) {
        if (static_cast<int>(c) == tsc) return parse_stamp(f, ts_dest[rows], err);
        double* d = dst[c];
        if (!d) {
            double v;
            odd = odd || parse_double(f, v) == Parsed::Bad;
            return true;
        }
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
    // a first header glued after writers' cut headers: their line is no row
    if (header.cut_before) malformed(header.line_no, false, true);
    // A line that is no row and holds a header (header_on_line): a writer
    // restarted on the same file, its header whole on its line or glued to the
    // line it cut. The lines after it are read by its columns, matched by
    // name; the first header again, as written, goes back to its columns.
    const std::string_view index_name = ts_col >= 0 ? std::string_view(header.names[static_cast<std::size_t>(ts_col)])
                                                    : std::string_view();
    LineHeader found;
    auto header_again = [&](const char* line, const char* line_end, std::size_t line_no) {
        const std::string_view lt = line_text(line, line_end);
        if (lt != header.line) {
            if (ts_col < 0 || !header_on_line(lt, index_name, header.names, found)) return false;
            // the cut line a header is glued to is no row: a line of fewer cells
            if (found.glued) malformed(line_no, false, true);
        }
        HeaderAgain h;
        h.line_no = line_no;
        h.at = static_cast<std::size_t>(line - text.data());
        h.rows_before = rows;
        if (lt == header.line || found.text == header.line) {
            ncols = header.names.size();
            tsc = ts_col;
            dst = dest;
            section_missing.clear();
        } else {
            const std::vector<std::string>& names = found.names;
            int new_ts = -1;
            for (std::size_t c = 0; c < names.size() && new_ts < 0; ++c)
                if (names[c] == index_name) new_ts = static_cast<int>(c);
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
        odd = false;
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
        // a line that is no row (a header glued to a cut line may hold no bad
        // cell before its line runs past the section's cells, or none in its
        // columns), but not the cut last line: a header may start on it
        if ((more || c < ncols || bad || odd) && (terminated || more || c >= ncols) &&
            header_again(line, p, line_no))
            continue;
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
        odd = false;
        if (ok) {
            if (rows >= capacity) return BodyStatus::Overflow;
            for (std::size_t c = 0; c < ncols && ok; ++c) ok = cell(c, tok.fields[c]);
            if (ok && !odd) {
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
        if (!ok) return BodyStatus::Error;
        take_row(line);
    }
    return BodyStatus::Ok;
}

bool parse_day_table(std::string_view text, const std::string& index_name, std::size_t max_rows, DayTable& out,
                     LeftOut& left, FileError& err) {
    left = LeftOut();
    CsvHeader header;
    if (!parse_header(text, index_name, header, err)) return false;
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
