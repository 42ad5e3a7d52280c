// One bar file's bytes, anything at all: its text and its table. No sanitizer
// report, no exception; the same text and the same error whatever the buffer
// held before (a thread's earlier file); a text cut at a break or at a cut
// end ends at a line break; every entry and error fits on one line.
#include "fuzz_common.hpp"

#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
