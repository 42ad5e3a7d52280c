// Raw bar files: reading (files.cpp: the whole file; frames.cpp: every
// Zstandard frame decompressed on its own, session by session by the frame
// format, a frame cut or damaged before a later one costing only its own part,
// a stream cut inside its last frame kept to its last whole line), CSV tokenising and number parsing straight into column
// buffers (csv.cpp), a date's sources settled on its grid, with the fallback
// and the gap fill of combined sources (reader.cpp), and the series operations
// of raw feature processing (series.cpp).
//
// Python-free: runs with the interpreter lock released. Failures are reported
// as (error kind, error text) pairs in the words the pandas/zstandard reading
// path would use for the common cases, because they land in data issue entries.
#pragma once

#include "native/parallel.hpp"
#include "native/regular_file.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

namespace pv::data {

struct FileError {
    std::string kind;     // class name of the error, e.g. "FileNotFoundError"
    std::string message;  // its text
    std::string entry() const { return kind + ": " + message; }
};

// A read stopped by the machine's resources, not by a file: too many open
// files (the process's or the system's) or no memory for the kernel to open or
// read one. Never a data issue of the file (a good file would be recorded as
// unreadable and its data lost): the reading stops on it. Its text names the
// file, the limit met and what to raise, as the interpreter's OSError of that
// errno, message and file words it.
struct ResourceLimit : std::runtime_error {
    int error;            // EMFILE, ENFILE or ENOMEM
    std::string message;  // the error's own words and the limit met
    std::string path;     // the file
    ResourceLimit(int e, const std::string& message, const std::string& path, const std::string& text)
        : std::runtime_error(text), error(e), message(message), path(path) {}
};

// The error of a file that could not be read or used, naming the file: most
// texts (a decompressor's, a parser's) do not, and a data issue entry that
// does not say which file is of little help.
inline FileError naming_file(FileError e, const std::string& path) {
    if (e.message.find(path) == std::string::npos) e.message += " (file " + path + ")";
    return e;
}

// Largest decompressed size of one bar file. A real day file is a few
// megabytes; anything beyond this is a damaged or hostile file and unreadable.
inline constexpr std::size_t kMaxDecompressedBytes = std::size_t{1} << 30;
// Largest bar file read (its compressed bytes); a file that grows past it while
// it is read is unreadable too.
inline constexpr std::size_t kMaxFileBytes = kMaxDecompressedBytes;
// Largest parsed table of one file (rows x columns x 8 bytes), checked before
// its buffers are allocated. With the row bound below only a file of thousands
// of columns comes near it.
inline constexpr std::size_t kMaxTableBytes = std::size_t{512} << 20;
// A day's file holds one row per dump interval, and a recorder repeats some
// after a restart; a file of more rows than this many days' worth is damaged
// and unreadable, refused before its table is allocated.
inline constexpr std::size_t kMaxDaysOfRowsPerFile = 4;

using ::pv::ByteBuffer;

// Whole file into `out`, at most kMaxFileBytes (native/regular_file.hpp: only
// a regular file is read, so a FIFO, device or socket is an error and never
// blocks the reader). Errors in the form the interpreter's open() gives.
// Throws ResourceLimit where the machine's resources, not the file, stop it.
bool read_whole_file(const std::string& path, ByteBuffer& out, FileError& err);

// The error of reading a path whose file (stat's st_mode) is not a regular one:
// a directory as open() words it, anything else named by its kind.
FileError not_regular_file(unsigned mode, const std::string& path);

// The error of a file of more than kMaxFileBytes.
FileError too_large(const std::string& path);

// A frame of a stream that did not end as a frame ends, with a later session
// after it (a recorder that died and, restarted, appended to its file): a cut
// frame keeps what zstd's own decoder gives from its bytes before the restart,
// a damaged one (a block or checksum the decoder refuses, a block of bytes no
// text holds, with no restart inside it) nothing. The text then goes on with
// the next session.
struct FrameBreak {
    std::size_t frame = 0;     // its number in the stream, from 1
    std::size_t text_at = 0;   // where the next frame's text starts (a line's start)
    bool damaged = false;      // damaged, not cut
    bool partial_line = false; // an unfinished line at its end was left out
};

// Decompresses every Zstandard frame of [src, src + n) into `out`, growing it as
// output arrives (the sizes frame headers claim are only a hint, never trusted
// beyond a realistic ratio; how it grows never depends on what `out` held
// before, nor then does an error's text). Data that is not Zstandard and output
// beyond kMaxDecompressedBytes (every decode charged, trials included) are
// errors. Frames are read by the format (frames.cpp): a frame's extent from its
// header and block headers, a whole frame's end where the next one starts.
// Where `breaks` is given, a frame that breaks (its input ends inside it, a
// block, its header or its checksum refused, a block of bytes no text holds)
// costs only its unfinished or damaged part when another session follows, each
// recorded, its text ended at a line break. The next session is looked for
// where the format says it can begin (inside the broken block or the one
// before it, or the checksum; after damage, where the frame's block headers
// end it; at any later magic number last), and taken where a frame header
// parses and yields text, never at a magic number alone. A damaged frame with
// no session after it is the file's error. A stream that ends inside its last
// frame (a recorder that stopped before closing it) keeps the bytes of every
// block decoded before the end and sets *cut, or is an error where `cut` is
// null.
bool decompress_zstd(const char* src, std::size_t n, ByteBuffer& out, FileError& err, bool* cut = nullptr,
                     std::vector<FrameBreak>* breaks = nullptr);

// What a bar file's text lacks where its writer stopped mid-write: its stream
// ends inside its Zstandard frame, and the bytes after its last line break (an
// unfinished line, whatever cells it seems to hold) are left out of the text;
// and the frames that broke off before a later frame.
struct TextCut {
    bool frame = false;         // the stream ends before its frame's end
    bool partial_line = false;  // an unfinished last line was left out
    std::vector<FrameBreak> breaks;
};

// The error of a cut stream that holds no whole row: as unreadable as before
// any of its blocks were kept.
FileError unfinished_frame_error();

// A bar file's bytes to its text: decompress_zstd, a cut stream's text ending
// at its last line break. Running out of memory throws std::bad_alloc.
bool text_of_bytes(const char* src, std::size_t n, ByteBuffer& text, FileError& err, TextCut& cut);

// read_whole_file + text_of_bytes; `raw` is scratch. Running out of memory is
// the file's error (MemoryError), never an exception.
bool read_file_text(const std::string& path, ByteBuffer& raw, ByteBuffer& text, FileError& err, TextCut& cut);

// The interpreter's repr() of a text whose bytes may not be UTF-8: undecodable
// bytes appear as \xNN, as the "backslashreplace" error handler writes them.
std::string py_repr(std::string_view s);

// The error the interpreter's strict UTF-8 decoding of `s` raises, if any.
bool utf8_error(std::string_view s, FileError& err);

// ---- impossible cells ----------------------------------------------------------

// What a raw column's cells can hold, by what the column means: a price is
// above 0; a volume, quantity, notional or count is 0 or more; a queue change,
// funding rate, move or time is any number; all of them finite. A cell outside
// its column's range is read as missing. A column of no known meaning (Any) is
// left as written.
enum class CellRule : std::uint8_t { Any, Positive, NonNegative, Finite };

// The rule of a bare raw column name ("bid_idq"), Any for a name of no known
// meaning. The rule follows the name, never the lists that rescale a column:
// the queue changes are rescaled with the quantities, yet shrink as often as
// they grow.
CellRule raw_column_rule(std::string_view bare_name);

// The rules of a market's raw columns by raw column name (a label's text after
// its last ".", as raw feature processing reads it).
struct CellRules {
    std::unordered_map<std::string, CellRule> by_column;
    CellRule of_label(std::string_view label) const;
};

// How many cells of one column were read as missing, by its label.
struct MaskedColumn {
    std::string label;
    CellRule rule;
    std::size_t cells;
};

// Sets the cells of col[0, n) that `rule` refuses to NaN; returns how many.
std::size_t mask_impossible(double* col, std::size_t n, CellRule rule);

// The one warning of a file whose cells were read as missing, naming the file,
// each column and its count (columns in file order).
FileError impossible_cells_note(const std::string& path, const std::vector<MaskedColumn>& masked);

// One day table as read from a file: the stamp column apart, the other
// columns column-major (rows() values per column).
struct DayTable {
    std::vector<std::string> labels;
    std::vector<std::int64_t> ts;
    std::vector<double> values;
    // The file's end was cut (its stream or its last line): it is known to lack
    // the bars after `cut_after`, the stamp of its last whole row as written.
    bool cut = false;
    std::int64_t cut_after = 0;
    // Bars lost inside the file: a damaged frame, a malformed line, or a
    // break between its sessions (a restart after which the bars resume later
    // than the next one due). `lost` spans hold the bars stamped strictly
    // between their ends, where any is due.
    bool broken = false;
    struct Span {
        std::int64_t after, before;
    };
    std::vector<Span> lost;
    // How many of the file's notes (the first ones) say what its text lost.
    std::size_t loss_notes = 0;

    // Known to lack bars it was written with: a later source's bars stand in for them.
    bool lost_bars() const { return cut || broken; }
    // A bar of `stamp` is one the file is known to have lost.
    bool lost_at(std::int64_t stamp) const {
        if (cut && stamp > cut_after) return true;
        // the spans are in order and apart: the last one starting before the stamp
        auto it = std::upper_bound(lost.begin(), lost.end(), stamp,
                                   [](std::int64_t v, const Span& s) { return v <= s.after; });
        return it != lost.begin() && stamp < std::prev(it)->before;
    }

    std::size_t rows() const { return ts.size(); }
    std::size_t cols() const { return labels.size(); }
    double* col(std::size_t j) { return values.data() + j * ts.size(); }
    const double* col(std::size_t j) const { return values.data() + j * ts.size(); }
};

// The rows of one date: `rows` stamps first_ts + k * step (k = 0 .. rows - 1),
// one dump interval after midnight through the next midnight.
struct DayGrid {
    std::size_t rows = 0;
    std::int64_t first_ts = 0, step = 0;
    std::int64_t last_ts() const { return first_ts + static_cast<std::int64_t>(rows - 1) * step; }
    std::size_t max_file_rows() const { return rows * kMaxDaysOfRowsPerFile; }
};

// CSV header: the column names (repeats renamed name.1, name.2, ... as pandas
// does, a byte-order mark before the first left out) and where the body starts.
struct CsvHeader {
    std::vector<std::string> names;
    std::size_t body_offset = 0;
    std::size_t line_no = 1;  // line number of the header
    std::string_view line;    // the header line's text, without its line break (or a byte-order mark)
    bool cut_before = false;  // the cuts of writers killed in their header precede it on its line
};

// The first header: the first line that is not blank, or, when that line is
// cut headers glued to a whole one (`csv::restart_place`), the whole one.
bool parse_header(std::string_view text, std::string_view index_name, CsvHeader& header, FileError& err);

enum class BodyStatus { Ok, Overflow, Error };

// A header line after the first (a restarted writer), on a line of its own or
// glued to the line its writer was killed in: the lines after it, up to the
// next one, are read by its columns, matched to the first header's by name.
struct HeaderAgain {
    std::size_t line_no = 0, at = 0;  // its line number and text offset
    std::size_t rows_before = 0;      // rows read before it
    bool same = true;                 // the first header line again, as written
    std::vector<std::string> extra;   // its columns the first header lacks: left out
    std::vector<std::string> lacking; // the first header's columns it lacks: missing on its rows
};

// The lines of a body that are no rows, other than blank ones.
struct LeftOut {
    std::size_t short_lines = 0;   // fewer cells than the header, the cut last line apart
    std::size_t long_lines = 0;    // more cells than the header
    std::size_t header_lines = 0;  // the first header line again, as written (a restarted writer)
    std::size_t first_bad_line = 0, rows_before_bad = 0;  // the first short or long line, rows read before it
    std::size_t first_header_line = 0, first_header_at = 0;  // its line number and text offset
    bool last_cut = false;  // the last line, without a line break, has fewer cells: cut as it was written
    std::size_t changed_headers = 0;        // header lines of other columns
    std::vector<HeaderAgain> headers;       // every header line after the first, in text order (when asked)
    std::vector<std::size_t> bad_rows_before;  // rows read before the short or long lines, once per place (when asked)
    std::vector<std::size_t> row_at;        // where each row's line starts in the text (when asked)
    std::size_t malformed() const { return short_lines + long_lines; }
    bool any() const { return malformed() || header_lines || changed_headers || last_cut; }
};

// Parses the body rows. dest[c] receives column c (nullptr: column ignored),
// `ts_col` is the stamp column (written to ts_dest as int64). At most
// `capacity` rows are written; more rows give Overflow. Blank lines are
// skipped. A line of fewer cells than the header is no row (its last cell may
// be cut, whatever it holds), nor is one of more cells: each is skipped
// wherever it stands and counted in `left`. A line that is no row and holds a
// header (names, never numbers: the stamp column's and another of the
// header's; on the whole line, or from the stamp column's name on, glued to
// the cells of a line cut as it was written, which is then a line of fewer
// cells) is a header line again (a restarted writer): the lines after it are
// read by its columns, by name, a column it lacks missing (NaN) on their rows. `row_offsets` records where
// each row's line starts (left.row_at), where lines of more or fewer cells
// were (left.bad_rows_before) and each header line (left.headers).
BodyStatus parse_body(std::string_view text, const CsvHeader& header, int ts_col, double* const* dest,
                      std::int64_t* ts_dest, std::size_t capacity, std::size_t& rows, LeftOut& left,
                      FileError& err, bool row_offsets = false);

// Upper bound on the number of body rows: lines holding anything but blanks.
std::size_t count_rows(std::string_view text);

// Decompressed text of a file into a day table with `index_name` as stamp
// column, its rows in file order; `left` counts the lines that are no rows. A
// file without rows is an error (EmptyDataError), as is a non-numeric cell, a
// header that is not UTF-8, more than `max_rows` rows or a table too large to
// hold.
bool parse_day_table(std::string_view text, const std::string& index_name, std::size_t max_rows, DayTable& out,
                     LeftOut& left, FileError& err);

// The warnings of a parsed file's text, before its rows are settled: one for a
// cut end ("TruncatedFileWarning": its stream ends inside its frame, or its last
// line was cut; with the stamp of its last whole bar), one for frames that broke
// off before a later one and header lines after the first ("InterruptedFileWarning":
// the bars before and after each break, the columns a changed header adds or
// lacks), one for lines of more or fewer cells
// than the header ("MalformedLinesWarning": how many, the first by its line
// number and the bar before it). `t` is the parsed table, rows in file order.
void text_notes(std::string_view text, const std::string& index_name, const TextCut& cut, const LeftOut& left,
                const DayTable& t, const std::string& path, std::vector<FileError>& notes);

// Rows a day's table drops: stamps off its grid, and repeats of a stamp (the
// last row written of each stamp is kept).
struct RowDrops {
    std::size_t off_grid = 0, repeated = 0;
};

// Drops the rows of `t` whose stamps lie off the grid, then all but the last of
// each repeated stamp; the rows kept stay in file order.
void settle_on_grid(DayTable& t, const DayGrid& grid, RowDrops& drops);

// A file's table parsed and settled on its date's grid, its impossible cells
// read as missing: one warning for its cut data, one per kind of row dropped
// and one for the cells (naming the file and how many), or an error when no
// row is left (a cut stream without a whole row keeps the error of its
// unfinished frame).
bool settle_file_table(std::string_view text, const TextCut& cut, const std::string& path,
                       const std::string& index_name, const DayGrid& grid, const CellRules& rules, DayTable& out,
                       std::vector<FileError>& notes, FileError& err);

// A whole file (path) into a day table: read_file_text + settle_file_table.
bool load_day_table(const std::string& path, const std::string& index_name, const DayGrid& grid,
                    const CellRules& rules, DayTable& out, std::vector<FileError>& notes, FileError& err);

// Combined sources: every missing cell of `base` takes the cell of `other` at
// the same stamp and column label; stamps and columns that `base` lacks are
// not added, except that a base known to have lost bars gains, after its
// rows, the rows of `other` it lacks at the bars it lost (DayTable::lost_at;
// its columns' cells taken from `other`). Repeated stamps in `other` cannot be
// aligned (error).
bool fill_missing_from(DayTable& base, const DayTable& other, FileError& err);

// One data issue of a date's sources: a file that could not be used
// (`failed`), or a warning about one that was.
struct SourceIssue {
    std::size_t source;  // position in the source list
    FileError error;
    bool failed;
    // no entry of its own: the alternative-data entry stands for it (a source
    // before the one whose file is the day, in fallback mode)
    bool replaced = false;
};

// The sources of one date, as the source decision (sources.hpp) settles them:
// its issues in source order, the day table if a source supplied one, and the
// position of the source used (fallback mode) or whose table the later ones
// fill (combined mode); `unopened`: later sources were never opened (fallback).
// `elsewhere`: the stamps of bars a file read holds that the day lacks (a file
// that gave way, or a later source's bars a whole base has no row for).
struct DayRead {
    bool has_table = false;
    DayTable table;
    std::vector<SourceIssue> issues;
    std::size_t used_source = 0;
    bool unopened = false;
    std::vector<std::int64_t> elsewhere;
};

DayRead read_day(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                 const DayGrid& grid, const CellRules& rules);

using ::pv::default_threads;
using ::pv::parallel_for;

// ---- fast path: each file straight into its block of the output columns --------

// What one (feed symbol, date) block expects: the market's raw column labels of
// the feed symbol, in raw column order. A file's other labels (another symbol's,
// as a copied or renamed file carries) are ignored.
struct BlockSpec {
    std::vector<std::string> labels;
    std::unordered_map<std::string_view, std::size_t> pos;  // label -> position (views into labels)
    const CellRules* rules = nullptr;  // the market's
    std::vector<CellRule> rule;        // per label
    void index();  // builds pos (and rule) from labels
};

// Scratch kept per worker thread and reused from file to file.
struct BlockScratch {
    ByteBuffer raw, text;
    std::vector<std::int64_t> ts;
    std::vector<std::size_t> order;  // a complete file's columns, in file order
    DayTable table, other, held;  // held: the file of most bars among those that lost bars, kept while later sources are tried
    std::vector<char> lost;  // per grid row: the base lost the bar (combined mode)
};

// The outcome of one (feed symbol, date) block, in the terms of the literal
// reading: issues as read_day gives them, the source used, and how the day's
// table lies on the grid.
struct BlockRead {
    std::vector<SourceIssue> issues;
    bool has_table = false;    // a source supplied the day (else: the empty day table)
    std::size_t used_source = 0;
    bool unopened = false;     // later sources were never opened (fallback mode)
    bool full = true;          // every grid row present
    std::vector<char> present; // per grid row, when !full
    std::vector<char> supplied;// per expected column: the day's table has it
    std::vector<char> elsewhere;// per grid row, when !full: a file read holds the bar the day lacks (empty: none)
};

// Reads the sources of one block in the reader's fallback or combined rules and
// writes the day into dest[k] (grid.rows values per expected column k): file
// cells at their stamp's row, so in time order whatever the file's row order,
// NaN where the day's table has no such row or column; all NaN (the empty day
// table) when no source supplied the day.
void read_block(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                const BlockSpec& spec, const DayGrid& grid, double* const* dest, BlockScratch& scratch,
                BlockRead& out);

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
