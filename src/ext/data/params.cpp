// The schema of the data parameters (and of a feed and the dynamic symbol rule
// inside them).
#include "data/params.hpp"

#include "native/calendar.hpp"
#include "native/markets.hpp"
#include "py/dates.hpp"
#include "py/ops.hpp"

namespace pv::data_params {

namespace {

using namespace pv::schema;
using pv::ops::equals;
using pv::ops::getitem;
using pv::ops::truth;


// The days read around the run date: how many a machine can hold is a matter
// of memory, which the reader weighs before it allocates (features_map.cpp);
// here only the range of the tables' time stamps bounds them.
Rule days() { return whole("a whole number of days", {.lo = 0}); }

// The first and last dates read must be days whose rows nanosecond time
// stamps hold (1677-09-22 to 2262-04-10): the tables are indexed by them, so a
// window past them would pass here and fail in the reader, naming no key.
void check_stamp_range(const Path& at, Values& v) {
    // Counted in days, the unit of kFirstStampDay and kLastStampDay, so the look-back and
    // look-ahead counts can be subtracted and added directly.
    std::int64_t day = 0;
    if (!pv::dates::plain_day(v["date"], day)) return;  // other texts: the date reader's own errors
    // The bounds are worked out in double because a huge day count could overflow a 64-bit integer
    // sum and wrap into the accepted range; a double only loses precision there.
    const double back = pv::ops::as_double(v["look_back_days"]), ahead = pv::ops::as_double(v["look_ahead_days"]);
    const std::string date = pv::ops::str_text(v["date"]);
    // The first day itself is accepted: a run date of 1677-09-25 with 3 days back starts on
    // 1677-09-22 and passes, while 4 days back is refused.
    if (static_cast<double>(day) - back < static_cast<double>(pv::dates::kFirstStampDay))
        fail(PyExc_ValueError, at.key("look_back_days"),
             "a number of days that starts the dates read on 1677-09-22 or later, the first day whose rows "
             "nanosecond time stamps hold (the run date is " + date + ")",
             v["look_back_days"]);
    // Tested apart from the look-back so that the error names the key to change; where both are
    // out of range, the look-back is reported first. A run date of 2262-04-08 passes with 2 days
    // ahead and fails with 3.
    if (static_cast<double>(day) + ahead > static_cast<double>(pv::dates::kLastStampDay))
        fail(PyExc_ValueError, at.key("look_ahead_days"),
             "a number of days that ends the dates read on 2262-04-10 or earlier, the last day whose rows "
             "nanosecond time stamps hold (the run date is " + date + ")",
             v["look_ahead_days"]);
}

// "count" is declared as any value because its real rule depends on "rule", which a check of one
// key cannot see. The check at the end of the dictionary applies it.
const Dict kDynamicSymbols{
    "data_params.dynamic_symbols",
    "data.get_dynamic_symbols",
    {{"rule", choice({"top_turnover"}, OrFalse, "only support top_turnover"),
      {.meaning = "how the symbols are chosen from the previous day's daily symbol list",
       .allowed = "\"top_turnover\": the \"count\" symbols of the largest turnover; a false value (`None`, `\"\"`) "
                  "for none",
       .example = "`\"top_turnover\"`"}},
     {"count", any("whole number"),
      {.meaning = "how many symbols the rule takes", .allowed = ">= 0 (read when \"rule\" is true)", .example = "`20`"}}},
    {{"a true \"rule\" needs a whole \"count\" >= 0", [](const Path& at, Values& v) {
          // With "rule" None, a "count" of "abc" goes through unread; with "top_turnover", a
          // "count" of -1 is refused and 0 is accepted.
          if (truth(v["rule"])) v.take(at, "count", whole("a whole number", {.lo = 0}));
      }}}};

// This describes one feed by itself. Rules that span the list, such as exactly one trade feed or
// no repeated pair, are kept by check_feeds, which reads each feed through this dictionary.
const Dict kFeed{
    "data_params.feeds[]",
    "data.read_data_to_features_map",
    {{"exchange", choice(pv::markets::exchanges()),
      {.meaning = "exchange name, as in file names", .allowed = "\"Binance\", \"Bybit\", \"Okex\" (the features know these)",
       .example = "`\"Binance\"`"}},
     {"market", choice(pv::markets::markets()),
      {.meaning = "market name, as in file names", .allowed = "\"LinearSwap\", \"Spot\"", .example = "`\"LinearSwap\"`"}},
     {"is_trade", flag(),
      {.meaning = "the trade feed (its symbols are the table columns; its prices drive labels and sampling) or a "
                  "reference feed",
       .allowed = "true for exactly one feed",
       .example = "`True`"}}}};

// The feeds in the order the reader reads them: every feed's "is_trade" first
// (exactly one true), then each feed whole, then no exchange-market twice. The
// trade feed's market is LinearSwap: its basic features read the funding and
// index columns only that market has, so any other stops every date (with the
// KeyError of the first missing column), which is said here, naming the feed.
void check_feeds(const Path& at, py::handle feeds) {
    // Only a list or a tuple will do, since the feeds are walked twice: a one-pass iterator would
    // be used up by the count of trade feeds and leave nothing for the second loop.
    if (!PyList_Check(feeds.ptr()) && !PyTuple_Check(feeds.ptr())) fail(PyExc_TypeError, at, "a list of feeds", feeds);
    std::size_t i = 0, trade = 0;
    for (py::handle feed : feeds) {
        if (!PyDict_Check(feed.ptr())) fail(PyExc_TypeError, at.index(i), "a dictionary", feed);
        // The call gives back a new reference, which the steal below takes over, or null with a
        // Python error pending.
        PyObject* t = PyObject_GetItem(feed.ptr(), py::str("is_trade").ptr());
        if (!t) {
            // Takes over the pending Python error, so it must come before any other Python call.
            // The same exception is thrown on with a note, which tells the caller which feed lacks
            // the key.
            py::error_already_set e;
            add_note(e, at.index(i).text() + " has no key \"is_trade\": every key is required (docs/parameters.md "
                                             "lists them)");
            throw e;
        }
        if (pv::ops::flag_truth(at.index(i).key("is_trade").text(), py::reinterpret_steal<py::object>(t))) ++trade;
        ++i;
    }
    // An empty list arrives here with a count of 0 and is refused as well. Because this precedes
    // the second loop, a wrong count is reported before, say, an unknown exchange name in the
    // first feed.
    if (trade != 1)
        fail_noted(PyExc_ValueError, "only support one trade feed",
                   at.text() + " has " + std::to_string(trade) + " feeds with a true \"is_trade\"");
    // The position starts over for the second walk; without this, the errors for a list of two
    // feeds would name indexes 2 and 3.
    i = 0;
    py::list seen;
    for (py::handle feed : feeds) {
        const Path here = at.index(i++);
        // The whole feed is checked before its exchange and market are used, so the lines below
        // compare values the schema has already accepted.
        kFeed.read(feed, here);
        // The market matters only where the flag is true: Binance Spot is refused as the trade
        // feed but accepted as a reference feed.
        if (pv::ops::flag_truth(here.key("is_trade").text(), getitem(feed, "is_trade")) &&
            !equals(getitem(feed, "market"), py::str("LinearSwap")))
            fail(PyExc_KeyError, here.key("market"),
                 "\"LinearSwap\" in the trade feed, whose basic features read the funding and index columns only "
                 "that market has",
                 getitem(feed, "market"),
                 "the trade feed " + pv::ops::str_text(getitem(feed, "exchange")) + "_" +
                     pv::ops::str_text(getitem(feed, "market")));
        // The flag is left out of the pair, so the same exchange and market given once as the
        // trade feed and once as a reference feed still counts as a repeat. Binance LinearSwap
        // beside Binance Spot does not.
        py::tuple em = py::make_tuple(getitem(feed, "exchange"), getitem(feed, "market"));
        for (py::handle s : seen)
            if (equals(s, em))
                fail_noted(PyExc_ValueError, "only support one feed per exchange and market",
                           here.text() + " repeats " + shown(em[0]) + ", " + shown(em[1]));
        seen.append(em);
    }
}

// Each entry ties a key's rule and documentation to the DataParams member that receives its value.
// The table must stay below kDynamicSymbols, which it uses while it is built: objects at namespace
// scope are initialised in the order of their definitions within a file. The range of the dates is
// checked in the closing list because it needs three keys together.
const Schema<DataParams> kDataParams{
    "data_params",
    "data.read_data_to_features_map",
    {{{"data_dir", pv::schema::path("a directory path (a text or an os.PathLike such as pathlib.Path)"),
       {.meaning = "root of the raw data directory", .allowed = "an existing directory", .example = "`\"/data/raw\"`"}},
      &DataParams::data_dir},
     {{"look_back_days", days(),
       {.meaning = "calendar days read before the run date, for the look-back windows of the features",
        .allowed = ">= 0, as many as the loaded window's tables fit in memory (about 5.6 MB per day, symbol and "
                   "LinearSwap feed on the 10-second grid; a longer window is refused naming the key, the estimate "
                   "and the memory the process can get; a dataset run holds the windows of its workers reading at "
                   "once together) and the dates read start on 1677-09-22 or later; a feature whose window needs "
                   "more history records a \"DataInsufficientWarning\" data issue",
        .example = "`1`"}},
      &DataParams::look_back_days},
     {{"look_ahead_days", days(),
       {.meaning = "calendar days read after the run date, for the forward-return labels",
        .allowed = ">= 0, within the same memory rule as \"look_back_days\"; the dates read end on 2262-04-10 "
                   "or earlier",
        .example = "`1`"}},
      &DataParams::look_ahead_days},
     {{"static_symbols",
       // a symbol names its bar files' columns and the records of a run, which hold UTF-8 text
       list_of(text("a symbol name (a text)", Encoding::Utf8,
                    "a symbol names the columns of its bar files and the records of a run, which hold UTF-8 "
                    "text; give the symbol as UTF-8 text"),
               "a list of symbol names"),
       {.meaning = "trade symbols read on every date",
        .type = "list of text",
        .allowed = "a list (also when empty: with no dynamic symbols either, a date reads no symbol and its "
                   "features map is empty); every symbol must be in the symbol map",
        .example = "`[\"BTCUSDT\", \"ETHUSDT\"]`"}},
      &DataParams::static_symbols},
     {{"dynamic_symbols", mapping(kDynamicSymbols),
       {.meaning = "symbols chosen per date from the previous day's daily symbol list",
        .allowed = "`{\"rule\": \"top_turnover\", \"count\": N}`: the N symbols of the largest turnover; a false "
                   "\"rule\" (`None`, `\"\"`) for none; both keys required",
        .example = "`{\"rule\": \"top_turnover\", \"count\": 20}`"}},
      &DataParams::dynamic_symbols},
     {{"feeds", custom("list of dictionaries", "", check_feeds),
       {.meaning = "the markets read, in order",
        .allowed = "each `{\"exchange\": ..., \"market\": ..., \"is_trade\": ...}`; exactly one feed with a true "
                   "\"is_trade\" (the trade feed, a \"LinearSwap\" market: any other is a KeyError naming the feed); at most "
                   "one feed per exchange and market",
        .example = "see below"}},
      &DataParams::feeds},
     {{"sources", list_of(text("a folder name (a text)", Encoding::FileName), "a list of source folder names", true),
       {.meaning = "data source folders under \"data_dir\", in order of preference",
        .type = "list of text",
        .allowed = "folder names, in a list or a tuple; an empty one reads no file: every day is all missing, with "
                   "no data issue",
        .example = "`[\"primary\", \"backup\"]`"}},
      &DataParams::sources},
     {{"is_sources_combined", flag(),
       {.meaning = "false: each day comes from the first source that has a whole readable file; a file known to have "
                   "lost bars (cut, restarted after a break, a damaged frame, a malformed line) gives way to it, and "
                   "where no source has a whole file the day is the file of the most bars (the earlier source on a "
                   "tie); true: the first readable file's missing cells are filled from the later sources, bar by "
                   "bar; the bars a short but whole first file has no row for are never added (its length is the "
                   "day's), while every bar a first file is known to have lost (after its cut, inside a break, a "
                   "damaged frame, on a malformed line) is a missing cell the later sources fill. One table in [raw "
                   "data](raw_data.md) says what each mode does with each kind of damage",
        .example = "`False`"}},
      &DataParams::is_sources_combined},
     {{"mapping", text("a text (the name of a symbol map)"),
       {.meaning = "which symbol map of the overall symbol map file to use: its member `mapping + \"_symbol_map\"`",
        .allowed = "a member name",
        .example = "`\"sample\"`"}},
      &DataParams::mapping},
     {{"date", any("text"), {.hidden = true}}, &DataParams::date}},
    {{"the dates read lie within the range of nanosecond time stamps (1677-09-22 to 2262-04-10)",
      check_stamp_range}}};

}  // namespace

// The schema has internal linkage, so other files reach it through this function.
DataParams bind(py::handle params) { return kDataParams.bind(params); }

// Problems with the folder come back as an exception type and a message for the caller to use, and
// an empty result means the folder could be opened. The steps go from the path's text to stat,
// then the kind of file, then opening it, so the message names the earliest cause. Python errors
// other than OSError from the system calls are passed on as they are.
std::optional<DataDirProblem> data_dir_problem(py::handle data_dir) {
    const std::string at = "data_params[\"data_dir\"] ";
    const std::string shown = pv::schema::shown(data_dir, 0);
    // Converted once, so that stat and scandir below are given the same path.
    py::object path = pv::ops::fspath_text(data_dir);
    // Tested before stat because Python raises a ValueError for an embedded NUL, which the OSError
    // branches below would not catch. The search returns -1 when it finds nothing, so an index of
    // 0 or more means a hit.
    if (PyUnicode_Check(path.ptr()) && PyUnicode_FindChar(path.ptr(), 0, 0, PyUnicode_GET_LENGTH(path.ptr()), 1) >= 0)
        return DataDirProblem{PyExc_ValueError, at + "holds a NUL character, which no path holds: " + shown};
    py::object os = py::module_::import("os");
    py::object st;
    try {
        // stat follows symbolic links, so a link to a directory passes as a directory, and a link
        // whose target is gone fails as a missing folder.
        st = os.attr("stat")(path);
    } catch (py::error_already_set& e) {
        // PermissionError is a subclass of OSError, so it must be matched first; the next branch
        // would otherwise report an unreachable folder as one that does not exist.
        if (e.matches(PyExc_PermissionError))
            return DataDirProblem{PyExc_PermissionError,
                                  at + "names a folder this process cannot reach (a folder on its way refuses the "
                                       "search): " + shown};
        // Covers the other system failures too, such as a path that runs through a regular file,
        // and reports them all as a folder not found.
        if (e.matches(PyExc_OSError)) return DataDirProblem{PyExc_FileNotFoundError, at + "names no folder: " + shown};
        throw;
    }
    py::object stat = py::module_::import("stat");
    py::object mode = st.attr("st_mode");
    if (!truth(stat.attr("S_ISDIR")(mode))) {
        // The kind serves only the wording of the message: whatever it is, the result is a
        // NotADirectoryError. Character and block devices share one word, and a mode that matches
        // none of the tests falls through to the last text.
        const char* kind = truth(stat.attr("S_ISREG")(mode))    ? "a file"
                           : truth(stat.attr("S_ISFIFO")(mode)) ? "a FIFO"
                           : truth(stat.attr("S_ISSOCK")(mode)) ? "a socket"
                           : truth(stat.attr("S_ISCHR")(mode)) || truth(stat.attr("S_ISBLK")(mode)) ? "a device"
                                                                                                   : "no folder";
        return DataDirProblem{PyExc_NotADirectoryError,
                              at + "names no folder: " + shown + " is " + kind + ", not the data directory"};
    }
    // opened as the reading will open it (a folder of mode 000 refuses)
    try {
        // A successful stat does not prove the folder can be listed, as it needs only search
        // permission on the folders above. scandir opens the folder itself, and closing it at once
        // gives the descriptor back without waiting for the iterator to be collected.
        os.attr("scandir")(path).attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // Only the permission case keeps its own type; any other OSError subclass is reported as
        // plain OSError, with the system's own text in the brackets to tell the cause.
        return DataDirProblem{e.matches(PyExc_PermissionError) ? PyExc_PermissionError : PyExc_OSError,
                              at + "names a folder this process cannot read: " + shown + " (" +
                                  pv::ops::str_text(e.value()) + ")"};
    }
    // This holds for the moment of the check only: the folder can still be removed or closed off
    // before the reading starts, so the reader can still meet errors of its own.
    return std::nullopt;
}

}  // namespace pv::data_params
