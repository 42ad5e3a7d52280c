// Raw bar files: reading, Zstandard decompression (every frame), CSV tokenising
// and number parsing straight into column buffers, the gap fill of combined
// sources, and the series operations of raw feature processing.
//
// Python-free: runs with the interpreter lock released. Failures are reported
// as (error kind, error text) pairs in the words the pandas/zstandard reading
// path would use for the common cases, because they land in data issue entries.
#pragma once

#include "native/parallel.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::data {

struct FileError {
    std::string kind;     // class name of the error, e.g. "FileNotFoundError"
    std::string message;  // its text
    std::string entry() const { return kind + ": " + message; }
};

// Whole file into `out`. Errors in the form the interpreter's open() gives.
bool read_whole_file(const std::string& path, std::string& out, FileError& err);

// Decompresses every Zstandard frame of [src, src + n) into `out`. A frame cut
// short is an error, as is data that is not Zstandard.
bool decompress_zstd(const char* src, std::size_t n, std::string& out, FileError& err);

// One day table as read from a file: the stamp column apart, the other
// columns column-major (rows() values per column).
struct DayTable {
    std::vector<std::string> labels;
    std::vector<std::int64_t> ts;
    std::vector<double> values;

    std::size_t rows() const { return ts.size(); }
    std::size_t cols() const { return labels.size(); }
    double* col(std::size_t j) { return values.data() + j * ts.size(); }
    const double* col(std::size_t j) const { return values.data() + j * ts.size(); }
};

// CSV header: the column names (repeats renamed name.1, name.2, ... as pandas
// does) and where the body starts.
struct CsvHeader {
    std::vector<std::string> names;
    std::size_t body_offset = 0;
    std::size_t line_no = 1;  // line number of the header
};

bool parse_header(std::string_view text, CsvHeader& header, FileError& err);

enum class BodyStatus { Ok, Overflow, Error };

// Parses the body rows. dest[c] receives column c (nullptr: column ignored),
// `ts_col` is the stamp column (written to ts_dest as int64). At most
// `capacity` rows are written; more rows give Overflow. Blank lines are
// skipped, short rows are padded with missing values, long rows are an error.
BodyStatus parse_body(std::string_view text, const CsvHeader& header, int ts_col, double* const* dest,
                      std::int64_t* ts_dest, std::size_t capacity, std::size_t& rows, FileError& err);

// Upper bound on the number of body rows (line count), for sizing buffers.
std::size_t count_lines(std::string_view text);

// A whole file (path) into a day table with `index_name` as stamp column.
// A file without rows is an error (EmptyDataError), as is a non-numeric cell.
bool load_day_table(const std::string& path, const std::string& index_name, DayTable& out, FileError& err);

// Combined sources: every missing cell of `base` takes the cell of `other` at
// the same stamp and column label; stamps and columns that `base` lacks are
// not added. Repeated stamps in `other` cannot be aligned (error).
bool fill_missing_from(DayTable& base, const DayTable& other, FileError& err);

// The sources of one date: failures by source position, the day table if a
// source supplied one, and the position of the source used (fallback mode).
struct DayRead {
    bool has_table = false;
    DayTable table;
    std::vector<std::pair<std::size_t, FileError>> failures;
    std::size_t used_source = 0;
};

DayRead read_day(const std::vector<std::string>& paths, bool combined, const std::string& index_name);

using ::pv::default_threads;
using ::pv::parallel_for;

// ---- fast path: complete files straight into output columns -----------------

// Reads one file of a complete day: exactly the expected labels (any order),
// exactly `rows` rows stamped first_ts, first_ts + step, ... The column named
// expected[k] goes to dest[k] (rows values). Returns false when the file is not
// such a file (unreadable or merely different); the caller then takes the
// general path.
bool read_complete_day(const std::string& path, const std::string& index_name,
                       const std::vector<std::string>& expected, double* const* dest, std::size_t rows,
                       std::int64_t first_ts, std::int64_t step, std::string& scratch_raw,
                       std::string& scratch_text, std::vector<std::int64_t>& scratch_ts);

// ---- series operations of raw feature processing ----------------------------

void forward_fill(const double* in, double* out, std::size_t n);
void running_sum(const double* in, double* out, std::size_t n);  // NaN rows stay NaN, the total carries on
void scale_mul(const double* in, double* out, std::size_t n, double m);
void scale_div(const double* in, double* out, std::size_t n, double m);
// Hours from each row stamp to its next-funding time (seconds), below 0 -> NaN;
// `fill` forward-fills the next-funding times first.
void funding_hours(const double* next_funding_sec, const std::int64_t* ts_ns, double* out, std::size_t n,
                   bool fill);

}  // namespace pv::data
