// Two sources of one day, each a bar file the harness writes from the fuzzer's
// bytes (whole, in frames, cut, restarted, damaged, or missing), read in
// fallback and in combined mode: the dataset run's reading of the day
// (read_block, straight into the day's columns) equals the reading of
// read_raw_features (read_day): the same entries in the same order, the same
// source used, the same rows, and every cell the same bits.
#include "fuzz_common.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace {

constexpr std::int64_t kStep = 3600LL * 1000000000;
const pv::data::DayGrid kGrid{24, 1709164800LL * 1000000000 + kStep, kStep};

// The two sources' files live in memory (memfd_create), read through their
// /proc/self/fd paths as regular files: a run that fails in any way (a crash,
// a failed property, a sanitizer's report) leaves no file behind, and runs side
// by side never meet. A missing source is a path no file is at.
struct Source {
    int fd;
    std::string path;
};

Source& source(std::size_t i) {
    static Source sources[2] = {{-1, {}}, {-1, {}}};
    Source& s = sources[i];
    if (s.fd < 0) {
        s.fd = ::memfd_create(i == 0 ? "primary.csv.zst" : "backup.csv.zst", MFD_CLOEXEC);
        FUZZ_CHECK(s.fd >= 0);
        s.path = "/proc/self/fd/" + std::to_string(s.fd);
    }
    return s;
}

// The file of source i holds `bytes` (its path is read from the start again).
void put(std::size_t i, const std::string& bytes) {
    const Source& s = source(i);
    FUZZ_CHECK(::ftruncate(s.fd, 0) == 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(s.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

// A bar file's text: a header of the day's columns in some order, rows of the
// day's stamps (some off its grid, some repeated) with numbers, missing
// values, now and then a short or long line, a blank one or the header again.
std::string make_csv(fuzz::Input& in, std::size_t rows) {
    static const char* headers[] = {"ts,v,w", "ts,w,v", "v,ts,w", "ts,v,w,x"};
    const std::string header = headers[in.byte() % 4];
    const std::size_t cells = static_cast<std::size_t>(std::count(header.begin(), header.end(), ',')) + 1;
    const std::size_t ts_at = header.rfind("ts") == 0 ? 0 : 1;
    std::string t = header + "\n";
    for (std::size_t r = 0; r < rows && in.n >= 3; ++r) {
        const std::uint8_t k = in.byte(), v = in.byte(), how = in.byte();
        const std::int64_t stamp =
            kGrid.first_ts + (static_cast<std::int64_t>(k % 26) - 1) * kStep + (k % 26 == 25 ? 7 : 0);
        std::vector<std::string> line(cells);
        for (std::size_t c = 0; c < cells; ++c) {
            if (c == ts_at) {
                line[c] = std::to_string(stamp);
                continue;
            }
            switch ((v >> (2 * (c % 3))) % 8) {
                case 0: line[c] = ""; break;
                case 1: line[c] = "nan"; break;
                case 2: line[c] = "-" + std::to_string(v % 7) + ".5"; break;
                case 3: line[c] = "0"; break;
                default: line[c] = std::to_string(v) + "." + std::to_string(how); break;
            }
        }
        if (how % 61 == 0) line.back() = "x";  // no number: the file fails
        std::string text;
        for (std::size_t c = 0; c < cells; ++c) text += (c ? "," : "") + line[c];
        switch (how % 16) {
            case 0: text = text.substr(0, text.rfind(',')); break;  // short
            case 1: text += ",1"; break;                           // long
            case 2: text = header; break;                          // the header again
            case 3: text = "  "; break;                            // blank
            default: break;
        }
        t += text + "\n";
    }
    return t;
}

// One source's file from the fuzzer's bytes; false: none (the file is missing).
bool make_file(fuzz::Input& in, std::string& bytes) {
    const int shape = in.byte() % 7;
    const int level = static_cast<int>(in.byte() % 5) - 3;
    const bool checksum = in.byte() & 1;
    const std::string text = make_csv(in, 2 + in.byte() % 30);
    switch (shape) {
        case 0: bytes = fuzz::whole_frame(text, level, checksum); return true;
        case 1: bytes = fuzz::stream_frame(text, level, 1 + in.byte() % 8, checksum); return true;
        case 2: {  // cut
            bytes = fuzz::stream_frame(text, level, 1 + in.byte() % 8, checksum);
            bytes.resize(in.upto(bytes.size()));
            return true;
        }
        case 3:  // cut, then a restart
        case 4: {  // damaged, then a restart
            bytes = fuzz::stream_frame(text, level, 1 + in.byte() % 8, shape == 4 || checksum);
            if (shape == 3) bytes.resize(in.upto(bytes.size()));
            else bytes[in.upto(bytes.size() - 1)] ^= static_cast<char>(1u << (in.byte() % 8));
            bytes += fuzz::whole_frame(make_csv(in, 2 + in.byte() % 20), level, checksum);
            return true;
        }
        case 5: bytes.assign(reinterpret_cast<const char*>(in.p), std::min<std::size_t>(in.n, 64)); return true;
        default: return false;
    }
}

bool same_cell(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

void compare(const std::vector<std::string>& paths, bool combined) {
    pv::data::CellRules rules;
    rules.by_column = {{"v", pv::data::CellRule::Positive}, {"w", pv::data::CellRule::NonNegative}};
    const pv::data::DayRead day = pv::data::read_day(paths, combined, "ts", kGrid, rules);

    pv::data::BlockSpec spec;
    spec.labels = {"v", "w", "z"};
    spec.rules = &rules;
    spec.index();
    std::vector<double> cells(spec.labels.size() * kGrid.rows, 12345.0);
    std::vector<double*> dest;
    for (std::size_t k = 0; k < spec.labels.size(); ++k) dest.push_back(cells.data() + k * kGrid.rows);
    pv::data::BlockScratch scratch;
    pv::data::BlockRead block;
    pv::data::read_block(paths, combined, "ts", spec, kGrid, dest.data(), scratch, block);

    bool same_entries = day.issues.size() == block.issues.size();
    for (std::size_t i = 0; same_entries && i < day.issues.size(); ++i) {
        const pv::data::SourceIssue &a = day.issues[i], &b = block.issues[i];
        same_entries = a.source == b.source && a.failed == b.failed && a.replaced == b.replaced &&
                       a.error.kind == b.error.kind &&
                       a.error.message == b.error.message;
    }
    if (!same_entries) {
        std::fprintf(stderr, "%s mode, read_raw_features' entries:\n", combined ? "combined" : "fallback");
        for (const auto& a : day.issues)
            std::fprintf(stderr, "  %zu %d %s: %s\n", a.source, a.failed, a.error.kind.c_str(), a.error.message.c_str());
        std::fprintf(stderr, "the dataset run's:\n");
        for (const auto& b : block.issues)
            std::fprintf(stderr, "  %zu %d %s: %s\n", b.source, b.failed, b.error.kind.c_str(), b.error.message.c_str());
    }
    FUZZ_CHECK(same_entries);
    FUZZ_CHECK(day.has_table == block.has_table);
    if (!day.has_table) {
        for (double c : cells) FUZZ_CHECK(std::isnan(c));
        return;
    }
    FUZZ_CHECK(day.used_source == block.used_source);
    FUZZ_CHECK(day.unopened == block.unopened);
    const pv::data::DayTable& t = day.table;
    std::vector<std::ptrdiff_t> row_at(kGrid.rows, -1);
    for (std::size_t i = 0; i < t.rows(); ++i) {
        FUZZ_CHECK((t.ts[i] - kGrid.first_ts) % kStep == 0);
        const std::size_t q = static_cast<std::size_t>((t.ts[i] - kGrid.first_ts) / kStep);
        FUZZ_CHECK(q < kGrid.rows && row_at[q] < 0);
        row_at[q] = static_cast<std::ptrdiff_t>(i);
    }
    for (std::size_t q = 0; q < kGrid.rows; ++q)
        FUZZ_CHECK((block.full || block.present[q]) == (row_at[q] >= 0));
    for (std::size_t k = 0; k < spec.labels.size(); ++k) {
        std::ptrdiff_t j = -1;
        for (std::size_t c = 0; c < t.cols(); ++c)
            if (t.labels[c] == spec.labels[k]) j = static_cast<std::ptrdiff_t>(c);
        FUZZ_CHECK(static_cast<bool>(block.supplied[k]) == (j >= 0));
        for (std::size_t q = 0; q < kGrid.rows; ++q) {
            const double want = j >= 0 && row_at[q] >= 0 ? t.col(static_cast<std::size_t>(j))[row_at[q]] : NAN;
            FUZZ_CHECK(same_cell(dest[k][q], want));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < 2; ++i) {
        std::string bytes;
        if (make_file(in, bytes)) {
            put(i, bytes);
            paths.push_back(source(i).path);
        } else {
            paths.push_back(source(i).path + "-missing");
        }
    }
    compare(paths, false);
    compare(paths, true);
    return 0;
}
