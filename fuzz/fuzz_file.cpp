// One bar file's bytes, anything at all: its text and its table. No sanitizer
// report, no exception; the same text and the same error whatever the buffer
// held before (a thread's earlier file); a text cut at a break or at a cut
// end ends at a line break; every entry and error fits on one line.
//
// An input that starts with the byte kGluedMode is instead the choices of a
// plain-text recording of 1 to 4 sessions, each with columns of its own (the
// stamp first, a byte-order mark before its header or not), every session
// but the last killed at any byte of its header line (then it wrote no row)
// or of the row it was writing, the next one's header written right after
// it: every whole row is read, each by its own session's columns, the first
// header written whole is the file's, and no entry names a written cell as a
// column.
#include "fuzz_common.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

const pv::data::DayGrid kGrid{24, 1709164800LL * 1000000000 + 3600LL * 1000000000, 3600LL * 1000000000};

bool same(const fuzz::Read& a, const fuzz::Read& b) {
    if (a.ok != b.ok || a.err.kind != b.err.kind || a.err.message != b.err.message || a.text != b.text ||
        a.cut.frame != b.cut.frame || a.cut.partial_line != b.cut.partial_line ||
        a.cut.breaks.size() != b.cut.breaks.size())
        return false;
    for (std::size_t i = 0; i < a.cut.breaks.size(); ++i) {
        const pv::data::FrameBreak &x = a.cut.breaks[i], &y = b.cut.breaks[i];
        if (x.frame != y.frame || x.text_at != y.text_at || x.damaged != y.damaged || x.partial_line != y.partial_line)
            return false;
    }
    return true;
}

constexpr std::uint8_t kGluedMode = 0xF7;  // no Zstandard frame starts with it

// Row k's cell of a column: each column's values apart from every other's.
std::string cell(std::size_t k, char column) {
    char b[48];
    switch (column) {
        case 'v': std::snprintf(b, sizeof b, "%.6f", 3600 + k + 0.194476); break;
        case 'w': std::snprintf(b, sizeof b, "%zu", 100000 + k); break;
        case 'y': std::snprintf(b, sizeof b, "%.4f", -0.5 - static_cast<double>(k)); break;
        default: std::snprintf(b, sizeof b, "%zu.25", 7000 + k); break;
    }
    return b;
}

std::string stamp_cell(std::size_t k) { return std::to_string(kGrid.first_ts + static_cast<std::int64_t>(k - 1) * kGrid.step); }

void glued_headers(fuzz::Input in) {
    std::string text;
    std::string first;                       // the first whole header's columns (after "ts")
    std::map<std::int64_t, std::string> whole;  // each whole row's stamp -> the columns it was written in
    std::vector<std::string> written;        // every cell written
    const std::size_t sessions = 1 + in.upto(3);
    std::size_t k = 1;
    for (std::size_t s = 0; s < sessions && k <= kGrid.rows; ++s) {
        std::string pool = "vwyx";
        for (std::size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[in.upto(i - 1)]);
        std::string cols = pool.substr(0, 1 + in.upto(3));
        const std::uint8_t how = in.byte();
        std::string header = how & 1 ? "\xEF\xBB\xBFts" : "ts";
        for (char c : cols) header += std::string(",") + c;
        if (s + 1 < sessions && (how & 2)) {  // killed while writing its header line
            text += header.substr(0, in.upto(header.size()));
            continue;
        }
        if (first.empty()) {
            first = cols;
        } else if (cols.find_first_of(first) == std::string::npos) {
            cols += first[0];  // a restart's header shares a column with the first
            header += std::string(",") + first[0];
        }
        text += header + '\n';
        auto row = [&](std::size_t r) {
            std::string line = stamp_cell(r);
            written.push_back(line);
            for (char c : cols) {
                written.push_back(cell(r, c));
                line += "," + written.back();
            }
            return line + "\n";
        };
        for (std::size_t n = in.upto(4); n > 0 && k <= kGrid.rows; --n, ++k) {
            text += row(k);
            whole[kGrid.first_ts + static_cast<std::int64_t>(k - 1) * kGrid.step] = cols;
        }
        if (s + 1 < sessions && k <= kGrid.rows) {  // killed while writing row k
            const std::string line = row(k++);
            text += line.substr(0, in.upto(line.size() - 1));
        }
    }
    pv::data::DayTable t;
    std::vector<pv::data::FileError> notes;
    pv::data::FileError err;
    const bool ok = pv::data::settle_file_table(text, pv::data::TextCut(), "/fuzz/file.csv.zst", "ts", kGrid,
                                                pv::data::CellRules(), t, notes, err);
    FUZZ_CHECK(ok || whole.empty());
    for (const pv::data::FileError& e : notes)
        for (const std::string& c : written) FUZZ_CHECK(e.message.find("'" + c + "'") == std::string::npos);
    if (!ok) return;
    FUZZ_CHECK(t.rows() == whole.size() && t.cols() == first.size());
    for (std::size_t i = 0; i < t.rows(); ++i) {
        auto it = whole.find(t.ts[i]);
        FUZZ_CHECK(it != whole.end());
        const std::size_t r = static_cast<std::size_t>((t.ts[i] - kGrid.first_ts) / kGrid.step) + 1;
        for (std::size_t j = 0; j < t.cols(); ++j) {
            FUZZ_CHECK(t.labels[j] == std::string(1, first[j]));
            const double got = t.col(j)[i];
            if (it->second.find(first[j]) == std::string::npos) {
                FUZZ_CHECK(std::isnan(got));
            } else {
                FUZZ_CHECK(got == std::stod(cell(r, first[j])));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == kGluedMode) {
        glued_headers(fuzz::Input{data + 1, size - 1});
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fuzz::Read r = fuzz::read_bytes(bytes);
    // the same file read into a buffer a larger file left behind
    fuzz::Read again;
    {
        pv::ByteBuffer used;
        used.reserve((std::size_t{1} << 16) + size * 64);
        std::memset(used.data(), 'x', used.capacity());
        used.set_size(used.capacity());
        again.ok = pv::data::text_of_bytes(bytes.data(), bytes.size(), used, again.err, again.cut);
        if (again.ok) again.text.assign(used.data(), used.size());
    }
    FUZZ_CHECK(same(r, again));
    if (!r.ok) {
        FUZZ_CHECK(!r.err.kind.empty() && r.err.message.find('\n') == std::string::npos);
        return 0;
    }
    std::size_t at = 0;
    for (const pv::data::FrameBreak& b : r.cut.breaks) {
        FUZZ_CHECK(b.text_at >= at && b.text_at <= r.text.size());
        FUZZ_CHECK(b.text_at == 0 || r.text[b.text_at - 1] == '\n');
        at = b.text_at;
    }
    if (r.cut.frame) FUZZ_CHECK(fuzz::whole_lines(r.text).size() == r.text.size());
    // the text's table, with its entries
    pv::data::CellRules rules;
    rules.by_column = {{"v", pv::data::CellRule::Positive}, {"w", pv::data::CellRule::NonNegative}};
    pv::data::DayTable t;
    std::vector<pv::data::FileError> notes;
    pv::data::FileError err;
    if (pv::data::settle_file_table(r.text, r.cut, "/fuzz/file.csv.zst", "ts", kGrid, rules, t, notes, err)) {
        FUZZ_CHECK(t.rows() > 0 && t.values.size() == t.rows() * t.cols());
        for (std::int64_t s : t.ts) FUZZ_CHECK(s >= kGrid.first_ts && s <= kGrid.last_ts());
    } else {
        FUZZ_CHECK(!err.kind.empty() && err.message.find('\n') == std::string::npos);
    }
    for (const pv::data::FileError& e : notes) FUZZ_CHECK(e.message.find('\n') == std::string::npos);
    return 0;
}
