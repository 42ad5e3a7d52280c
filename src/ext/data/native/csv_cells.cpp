// The cells of a bar file's text (csv_cells.hpp): the out-of-line parts of
// cell parsing, the quoted-record tokenizer, column names and where a header
// starts on a line. Python-free.
#include "data/native/csv_cells.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

namespace pv::data {

std::size_t count_rows(std::string_view text) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* hit = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* eol = hit ? hit : end;
        if (!csv::blank_line(p, eol)) ++n;
        p = hit ? hit + 1 : end;
    }
    return n;
}

namespace csv {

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

// A cell as a float the way the interpreter's float() reads a text: spaces
// and tabs around it ignored, a missing-value marker or nothing is missing.
// A plain decimal takes the quick conversion first (the same value).
// Out of line: the rare cells kept off the per-cell path's inlined code.
Parsed parse_other(std::string_view field, double& v) {
    std::string_view s = trim(field);
    if (s.empty() || is_na_token(s)) return Parsed::Missing;
    return pv::parse_float_field(s, v) ? Parsed::Value : Parsed::Bad;
}


const char* RowTokenizer::next(const char* p, const char* end, std::size_t& lines) {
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

namespace {

// A cell of a row, as a writer writes one: a number, nothing, or a
// missing-value word.
bool row_cell(std::string_view s) {
    double v;
    return parse_double(s, v) != Parsed::Bad;
}

// A name of a header: a cell that is no number.
bool name_cell(std::string_view s) {
    double v;
    return parse_double(s, v) != Parsed::Value;
}

// The start of a row's cell as a writer stopped in it: the start of a number
// (sign, digits, point, exponent), of a missing-value word or of an infinity,
// or nothing.
bool cut_cell(std::string_view s) {
    s = trim(s);
    if (s.find_first_not_of("0123456789+-.eE") == std::string_view::npos) return true;
    static constexpr std::string_view words[] = {
        "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A", "NULL", "None",
        "n/a",      "null", "infinity", "+infinity", "-infinity"};
    auto starts = [](std::string_view w, std::string_view p) {
        if (p.size() > w.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(w[i])))
                return false;
        return true;
    };
    for (std::string_view w : words)
        if (starts(w, s)) return true;
    return false;
}

// Whether `p`, the text before a header on its line, is what writers killed
// as they wrote left there: the start of a header (its first byte is a
// byte-order mark's or `t`; any text after it, as further headers cut in turn
// may follow), or, where rows may stand (`rows`), the cells of a row and the
// start of one, alone or before the start of a header.
bool cut_lines(std::string_view p, bool rows) {
    if (p.empty()) return false;
    if (p[0] == 't' || p[0] == kBom[0]) return true;
    if (!rows) return false;
    while (true) {
        const std::size_t comma = p.find(',');
        const std::string_view c = p.substr(0, comma);
        // a header may start inside the cell where the row was cut: the
        // first `t` or mark after the start of a row's cell decides
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (c[j] != 't' && c[j] != kBom[0]) continue;
            if (!cut_cell(c.substr(0, j))) break;
            return true;
        }
        if (comma == std::string_view::npos) return cut_cell(c);
        if (!row_cell(c)) return false;
        p.remove_prefix(comma + 1);
    }
}

// `cells` as a header: the index column's name among them, every one a name
// and at least one other of `known`.
bool header_cells(const std::vector<std::string_view>& cells, std::string_view index_name,
                  const std::vector<std::string>& known, LineHeader& out) {
    bool has_index = false, has_known = false;
    for (std::string_view c : cells) {
        if (c == index_name) {
            has_index = true;
            continue;
        }
        if (!name_cell(c)) return false;
        has_known = has_known || std::find(known.begin(), known.end(), c) != known.end();
    }
    if (!has_index || !has_known) return false;
    out.names = column_names(cells);
    return true;
}

}  // namespace

bool restart_place(const std::vector<std::string_view>& cells, std::string_view line, std::string_view index_name,
                   const std::vector<std::string>* known, HeaderPlace& out) {
    // from the line's end: the cells after a place, while they can be a
    // header's (names, none twice, not the stamp column's)
    std::unordered_map<std::string_view, char> names;
    bool any_known = false;
    for (std::size_t j = cells.size(); j-- > 0;) {
        const std::string_view c = cells[j];
        if (c.size() >= index_name.size() && c.substr(c.size() - index_name.size()) == index_name &&
            !names.empty() && (!known || any_known)) {
            const bool inside = c.data() >= line.data() && c.data() + c.size() <= line.data() + line.size();
            const std::size_t starts =
                inside ? static_cast<std::size_t>(c.data() - line.data()) + c.size() - index_name.size() : 0;
            // a byte-order mark before the name is the header's (the line's
            // own is left out of its first cell), no part of the cut before it
            std::size_t cut = starts;
            if (cut >= kBom.size() && line.substr(cut - kBom.size(), kBom.size()) == kBom) cut -= kBom.size();
            // the last place only: were the text before it no cut lines,
            // the text before an earlier place, its start, would be none
            if (inside) {
                out.cell = j;
                out.at = starts;
                return cut_lines(line.substr(0, cut), known != nullptr);
            }
        }
        const std::string_view t = trim(c);
        if (t.empty() || c == index_name || !name_cell(c) || !names.emplace(c, 1).second) return false;
        any_known = any_known || (known && std::find(known->begin(), known->end(), c) != known->end());
    }
    return false;
}

bool header_on_line(std::string_view line, std::string_view index_name, const std::vector<std::string>& known,
                    LineHeader& out) {
    out = LineHeader();
    if (index_name.empty()) return false;
    RowTokenizer t;
    std::size_t ignored = 0;
    t.next(line.data(), line.data() + line.size(), ignored);
    std::vector<std::string_view>& cells = t.fields;
    // the whole line, a byte-order mark before it left out
    const bool bom = line.substr(0, kBom.size()) == kBom;
    if (bom && !cells.empty() && cells[0].substr(0, kBom.size()) == kBom) cells[0].remove_prefix(kBom.size());
    // a header glued after the cuts of writers killed in a row or a header
    // line of their own
    HeaderPlace at;
    if (restart_place(cells, line, index_name, &known, at)) {
        cells.erase(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(at.cell));
        cells[0] = index_name;
        out.glued = true;
        out.text = line.substr(at.at);
        out.names = column_names(cells);
        return true;
    }
    out.text = bom ? line.substr(kBom.size()) : line;
    if (header_cells(cells, index_name, known, out)) return true;
    if (bom) return false;
    // a header glued to a cut line: the cells of a row, then the cell in which
    // the writer stopped and the header's first name, `index_name`, begins
    std::size_t k = 0;
    while (k < cells.size() && row_cell(cells[k])) ++k;
    if (k == cells.size()) return false;
    std::string_view first = cells[k];
    if (first.size() < index_name.size() || first.substr(first.size() - index_name.size()) != index_name) return false;
    std::string_view cut = first.substr(0, first.size() - index_name.size());
    if (cut.size() >= kBom.size() && cut.substr(cut.size() - kBom.size()) == kBom) cut.remove_suffix(kBom.size());
    if ((k == 0 && cut.empty()) || !cut_cell(cut)) return false;
    const char* starts = first.data() + first.size() - index_name.size();
    if (starts < line.data() || starts >= line.data() + line.size()) return false;  // a quoted cell's copy
    cells.erase(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(k));
    cells[0] = index_name;
    out.text = line.substr(static_cast<std::size_t>(starts - line.data()));
    out.glued = true;
    return header_cells(cells, index_name, known, out);
}

}  // namespace csv

}  // namespace pv::data
