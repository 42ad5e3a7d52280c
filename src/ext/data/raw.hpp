// What the two readings of a date share of the raw bar file glue (raw.cpp):
// the settings a read takes, a bar file's path, the data issue entries of a
// date's sources, and the table of keys derived from a feed's merged input
// keys, so the reading one pair at a time and the reading of a whole date
// cannot disagree on any of them.
#pragma once

#include "data/glue.hpp"
#include "data/native/memory.hpp"
#include "data/native/reader.hpp"
#include "py/schema.hpp"

#include <string>
#include <vector>

namespace pv::data_glue {

struct RawSettings {
    py::object index_name;     // Constants.INDEX_NAME
    py::object interval;       // Constants.DUMP_TIME_INTERVAL
    std::string index_text;
    std::string interval_text;
};

RawSettings raw_settings();

// The folder of one source's bar files of a market, one folder per dump interval inside.
py::object market_folder(py::handle data_dir, py::handle source, py::handle exchange, py::handle market);
py::object bar_file_path(py::handle data_dir, py::handle source, py::handle exchange, py::handle market,
                         py::handle symbol, py::handle date, const std::string& interval);

// The parts a raw bar file's path is joined from, checked by kind at a public
// function's door, each naming its argument: the data folder a path (a text or
// an os.PathLike; skipped when `data_dir` is null), the exchange, market and
// symbol texts. None or a number would otherwise fail inside the join in the
// interpreter's words ("'NoneType' object has no attribute 'lower'").
void check_data_dir(py::handle data_dir);
void check_path_parts(py::handle data_dir, py::handle exchange, py::handle market, py::handle symbol);

// The source folders of a read: a list or tuple of texts (a text would be read
// letter by letter, one source a letter), each item named where it is not one.
void check_sources(const pv::schema::Path& at, py::handle sources);

// What cells a market's raw columns can hold (Constants read afresh): its
// prices (the columns rescaled as prices) above 0, its quantities (the columns
// rescaled as quantities), counts and notionals 0 or more; both finite.
pv::data::CellRules cell_rules(py::handle market);

// Where a feed's bar files lie, for the notes of its entries.
struct FeedFolders {
    py::handle data_dir, exchange, market;
    const std::string& interval;  // the text of Constants.DUMP_TIME_INTERVAL
};

// The data issue entries of one date of one feed symbol: one per failed source
// and one per kind of row or cell dropped from a file read, in the order met;
// in fallback mode, when a later source supplied the day, the one entry that
// names the sources that did not takes the place of their entries (their
// failures, a file's other notes), but for the notes of what a file that gave
// way lost (`kept`), which follow it; the entries of sources tried after the
// one used (no source had a whole file) follow its notes. A file
// missing because the folder of the dump interval is (while the market's
// folder holds others) says so, naming Constants.DUMP_TIME_INTERVAL.
py::list day_entries(const std::vector<pv::data::SourceIssue>& issues, bool has_table, std::size_t used_source,
                     bool combined, const py::list& source_list, const FeedFolders& folders, py::handle date);

// A bar file that was read but lacks raw columns of its market (a recorder
// that renamed one): the file is taken as it is, without a data issue entry,
// its missing columns read as missing; a UserWarning says so, naming the file
// and the columns, since a missing price column loses its symbol without a
// word. `missing` are raw column labels.
void warn_missing_columns(const std::string& path, const std::vector<std::string>& missing);

// A read whose files were read on this thread alone because no thread of the
// pool could start: a RuntimeWarning naming the limit, once per process (the
// read itself is whole, only slower).
void warn_thread_refusal();

// Refuses (MemoryError naming `what`, the estimate and the memory the process
// can get) tables of `bytes` that this process cannot hold; `shape` says how
// the estimate is made up.
void check_memory(double bytes, const std::string& what, const std::string& shape);

// Raises the Python error of a reading that the machine's resources stopped:
// OSError (its errno) for too many open files, MemoryError for no memory.
[[noreturn]] void raise_resource_limit(const pv::data::ResourceLimit& e);

// The text of a refusal: "<what>: the tables of the loaded window need about
// <bytes> (<shape>), more than the <room> <whose> (<which bound>)".
std::string memory_refusal(double bytes, const std::string& what, const std::string& shape,
                           const pv::data::MemoryRoom& room, const std::string& whose);

// Whether the loaded window's tables are the system's own reading's (its raw
// file functions not replaced), the only ones whose size is known before.
bool own_raw_reading();

// One feed of a loaded window: its market and how many symbols it reads.
struct FeedSymbols {
    py::object exchange, market, is_trade;
    std::size_t symbols = 0;
};

// The loaded window of one date: every date read, every row of the day's grid,
// per feed its keys times its symbols, 8 bytes a cell, a copy key's table
// counted once as its source's pages (each on its own under an address-space
// limit, where every mapping counts); `what` names the larger
// of the two day keys with their values, `shape` how the estimate is made up
// (`symbols_note` after the symbol count). False when nothing is read (no
// symbol) or the dump interval is not one the reading takes (it names it).
struct WindowEstimate {
    double bytes = 0;
    double file_bytes = 0;  // one symbol's day of the widest feed, its raw columns and index: one file read
    std::string what, shape;
};
bool estimate_window(py::handle look_back_days, py::handle look_ahead_days, const std::vector<FeedSymbols>& feeds,
                     const std::string& symbols_note, WindowEstimate& out);

// How a raw feature series is turned: rescaled by the feed's multiplier, or
// one of the derivations below.
enum class Op { Mul, Div, Copy, Fill, Sum };

// What process_raw_features needs of Constants for one market, read afresh.
struct MarketLists {
    py::object price, move, funding_time;  // bare names of the three sources
    py::object suffix;                     // "_" + interval + "s"
    py::list raw_columns, multiplied, divided, interval, non_interval, basic;
};

MarketLists market_lists(py::handle market, py::handle is_trade);

// The keys derived from a feed's merged input keys, in key order: the current
// input keys, the non-interval keys and (trade feed) the basic features. Both
// read paths build their keys from this one table, so they cannot disagree on
// which name is special.
enum class Derive { Copy, Fill, Sum, FundingFilled, Funding };

struct DerivedRule {
    py::object key;     // features map key
    py::object source;  // raw feature name whose merged input key is read
    Derive op;
};

std::vector<DerivedRule> derived_rules(const MarketLists& L, py::handle em);

}  // namespace pv::data_glue
