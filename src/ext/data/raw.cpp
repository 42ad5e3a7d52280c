// Raw bar files, one (feed symbol, date range) at a time: a file's path, the
// empty day table of a date no source supplies, the reading of a symbol's
// dates (natively, with the lock released) with the fallback or gap fill of
// its sources and their data issue entries, and raw feature processing (the
// rescaling by the feed's multiplier and the derived keys).
#include "data/raw.hpp"
#include "data/native/kept_days.hpp"

#include "native/calendar.hpp"
#include "py/arguments.hpp"
#include "py/dates.hpp"
#include "py/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace pv::data_glue {

namespace {

using pv::data::DayRead;
using pv::data::DayTable;

}  // namespace

// Keeps the index name and interval both as Python objects, for calls back into pandas, and as
// native text, which the reading threads can use while the interpreter lock is released. The
// constants are looked up on every call, so a changed setting takes effect at the next one.
RawSettings raw_settings() {
    py::object C = constants();
    RawSettings s;
    s.index_name = C.attr("INDEX_NAME");
    s.interval = C.attr("DUMP_TIME_INTERVAL");
    // checked before its text or number is taken, so a value beyond 64 bits or a
    // text is named as the setting's fault
    pv::dates::check_dump_interval(s.interval);
    s.index_text = std_text(s.index_name, "Constants.INDEX_NAME");
    s.interval_text = py::str(s.interval);
    return s;
}

// Lowers the exchange and market but leaves the source as given: "/data", "primary", "Binance" and
// "LinearSwap" give "/data/primary/binance/linearswap_qsl2". interval_folder_note builds its
// folder here too, so its note speaks of the same place the files were looked for.
py::object market_folder(py::handle data_dir, py::handle source, py::handle exchange, py::handle market) {
    return concat(fspath_text(data_dir), "/", source, "/", exchange.attr("lower")(), "/", market.attr("lower")(),
                  "_qsl2");
}

// Below the market folder come the interval folder and the date folder, and the file name repeats
// exchange, market and symbol in their given case. With an interval of 60 the tail is
// "/60s/<date>/Binance_LinearSwap_BTCUSDT_<date>.csv.zst". The date goes in exactly as passed, so
// callers check it first.
py::object bar_file_path(py::handle data_dir, py::handle source, py::handle exchange, py::handle market,
                         py::handle symbol, py::handle date, const std::string& interval) {
    return concat(market_folder(data_dir, source, exchange, market), "/", py::str(interval), "s/", date, "/",
                  exchange, "_", market, "_", symbol, "_", date, ".csv.zst");
}

void check_data_dir(py::handle data_dir) {
    pv::schema::path("a path of the raw data folder (a text or an os.PathLike such as pathlib.Path)")
        .check(pv::schema::Path("data_dir"), data_dir);
}

void check_path_parts(py::handle data_dir, py::handle exchange, py::handle market, py::handle symbol) {
    using pv::schema::Path;
    // An empty handle means the caller has no data folder, as in create_empty_dataframe, which
    // touches no file; the three other parts are still checked.
    if (data_dir) check_data_dir(data_dir);
    pv::arguments::text(Path("exchange"), exchange, "a text, the feed's exchange (\"Binance\")");
    pv::arguments::text(Path("market"), market, "a text, the feed's market (\"LinearSwap\" or \"Spot\")");
    pv::arguments::text(Path("symbol"), symbol, "a text, the feed's symbol as its bar files name it (\"BTCUSDT\")");
}

// Reports a bad element under its own index, so the error points at the one wrong source of a
// longer list. The encoding check follows the text check because a source becomes a folder name in
// each path built from it.
void check_sources(const pv::schema::Path& at, py::handle sources) {
    const std::string must = "a list of source folder names under the data folder, such as [\"primary\"]";
    pv::arguments::sequence(at, sources, must);
    std::size_t i = 0;
    for (py::handle source : sources) {
        pv::arguments::text(at.index(i), source, "a text, a source folder name under the data folder (\"primary\")");
        pv::schema::check_encoding(at.index(i), source, pv::schema::Encoding::FileName);
        ++i;
    }
}

namespace {

// The dump interval in whole seconds, as the empty day table spaces its rows.
std::int64_t interval_seconds(py::handle interval) {
    pv::dates::check_dump_interval(interval);
    const std::int64_t step_s = int_call(interval).cast<std::int64_t>();
    // The callers divide 86400 by this step, so zero must be refused here, and a negative step
    // would give a negative row count.
    if (step_s <= 0) throw py::value_error("Constants.DUMP_TIME_INTERVAL must be a positive number of seconds");
    return step_s;
}

// The rows of a date's file: the stamps of its empty day table.
pv::data::DayGrid day_grid(const pv::dates::RunDay& day, std::int64_t step_s) {
    const std::int64_t step_ns = step_s * 1000000000LL;
    // At a step of 60 seconds this is 86400 / 60 = 1440 rows spaced 60000000000 ns apart. read_day
    // receives this grid for its date, and its first stamp also identifies the date in the list of
    // unopened days.
    return {static_cast<std::size_t>(86400 / step_s), pv::day_window(day.midnight(), step_ns).start, step_ns};
}

// Builds the table of a date without data: a stamp column followed by one all-NaN column per raw
// feature of the market, labelled "<exchange>_<market>_<symbol>.<column>" like the columns of a
// bar file. read_raw_features calls it through the Python module and stacks the result like a
// table that was read.
py::object create_empty_dataframe(const pv::Args<4>& c) {
    const auto [date, exchange, market, symbol] = c.bind();
    check_path_parts(py::handle(), exchange, market, symbol);
    py::object C = constants();
    py::object index_name = C.attr("INDEX_NAME");
    py::object interval = C.attr("DUMP_TIME_INTERVAL");
    py::object raw_columns = C.attr("get_raw_features")(market);
    const pv::schema::Path at("create_empty_dataframe: date");
    const pv::dates::RunDay day = pv::dates::checked_day(date, at, pv::dates::Reader::strptime);
    pv::dates::check_stamp_day(day, at);
    const std::int64_t start = day.midnight();
    const std::int64_t step_s = interval_seconds(interval);
    const std::int64_t rows = 86400 / step_s;
    py::array_t<std::int64_t> ts(rows);
    auto* t = ts.mutable_data();
    // Stamps mark the end of a bar, hence k + 1. At 60 seconds the first row is 00:01 of the date
    // and the last, k = 1439, is midnight of the next day.
    for (std::int64_t k = 0; k < rows; ++k) t[k] = start + (k + 1) * step_s * 1000000000LL;
    py::list labels;
    py::object prefix = concat(exchange, "_", market, "_", symbol, ".");
    for (py::handle r : raw_columns) labels.append(add(prefix, r));
    auto values = new_table_buffer(static_cast<std::size_t>(rows), py::len(labels));
    // The buffer is filled explicitly so that each cell reads as missing rather than as whatever
    // value the memory held.
    std::fill(values.mutable_data(), values.mutable_data() + values.size(), kNaN);
    py::object df = frame(values, py::none(), labels);
    // The stamps go in as an ordinary first column, not as the frame's index; day_table_from_frame
    // finds them there by name.
    df.attr("insert")(0, index_name, ts);
    return df;
}
PV_FUNCTION("create_empty_dataframe(date, exchange, market, symbol)", create_empty_dataframe);

// A day table given as a DataFrame (the empty day table) in native form.
DayTable day_table_from_frame(py::handle df, py::handle index_name) {
    // Values are laid out column after column, so column j starts at j * rows. The stacking in
    // read_raw_features copies whole columns and relies on this layout.
    DayTable t;
    py::object ts_col = getitem(df, index_name);
    auto ts = stamps_of(ts_col, "the empty day table");
    t.ts.assign(ts.data(), ts.data() + ts.size());
    const std::size_t rows = t.ts.size();
    for (py::handle col : df.attr("columns")) {
        if (equals(col, index_name)) continue;
        t.labels.push_back(std_text(col, "a raw column label"));
        auto v = series_values(getitem(df, col), "a day table column");
        // A column of another length would shift the start of every column after it in the flat
        // value block.
        if (static_cast<std::size_t>(v.size()) != rows) throw py::value_error("ragged day table");
        t.values.insert(t.values.end(), v.data(), v.data() + rows);
    }
    return t;
}

}  // namespace

// Maps full raw column names to the rule for their cells. With an interval of 60 the suffix is
// "_60s", so "close_60s" is looked up as "close" but stored under "close_60s". A column whose rule
// is Any gets no entry, so absence from the map means no special rule.
pv::data::CellRules cell_rules(py::handle market) {
    py::object C = constants();
    const std::string suffix = "_" + pv::ops::str_text(C.attr("DUMP_TIME_INTERVAL")) + "s";
    pv::data::CellRules rules;
    // each raw column of the market by what its name means, whatever list rescales it or where it stands
    for (py::handle name : C.attr("get_raw_features")(market)) {
        if (!PyUnicode_Check(name.ptr())) continue;
        const std::string column = std_text(name, "a raw feature name");
        // A name equal to the suffix alone would leave nothing to look up, and a name without the
        // suffix does not belong to this interval, so both are passed over.
        if (column.size() <= suffix.size() || !column.ends_with(suffix)) continue;
        const std::string_view bare = std::string_view(column).substr(0, column.size() - suffix.size());
        const auto rule = pv::data::raw_column_rule(bare);
        if (rule != pv::data::CellRule::Any) rules.by_column.emplace(column, rule);
    }
    return rules;
}

namespace {

// The note of a missing file whose dump-interval folder is not there while
// the market's folder holds folders of other intervals: the setting that
// names the folder, and the intervals the data has.
std::string interval_folder_note(py::handle source, const FeedFolders& f) {
    py::object path = mod("os").attr("path");
    py::object market_dir = market_folder(f.data_dir, source, f.exchange, f.market);
    // The note is worth giving only when the market folder exists and the interval folder does
    // not. In the other cases the missing file has another cause, and the empty text adds nothing
    // to the entry.
    if (!truth(path.attr("isdir")(market_dir)) || truth(path.attr("isdir")(concat(market_dir, "/", py::str(f.interval + "s")))))
        return "";
    std::vector<std::string> held;
    try {
        for (py::handle name : mod("os").attr("listdir")(market_dir)) {
            const std::string n = pv::ops::str_text(name);
            // Accepts digits followed by one final "s": in "300s" the first non-digit stands at 3,
            // which is size - 1. "s" alone fails the length test, and "30ms" fails because its
            // first non-digit stands at 2, not 3.
            if (n.size() > 1 && n.back() == 's' && n.find_first_not_of("0123456789") == n.size() - 1 &&
                truth(path.attr("isdir")(concat(market_dir, "/", name))))
                held.push_back(n);
        }
    } catch (py::error_already_set& e) {
        // The note is an extra to an issue already being recorded, so a folder that cannot be
        // listed must not replace that issue with an error of its own. Other exceptions still pass
        // through.
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (held.empty()) return "";
    // Shorter names first, then by text, gives numeric order for numbers without leading zeros:
    // "60s" comes before "300s", which a plain text sort would reverse.
    std::sort(held.begin(), held.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string list;
    for (const std::string& h : held) list += (list.empty() ? "" : ", ") + h;
    return "; no folder " + f.interval + "s for Constants.DUMP_TIME_INTERVAL = " + f.interval + " in " +
           pv::ops::str_text(market_dir) + ", which holds " + list +
           ": does the setting match the data's interval?";
}

}  // namespace

// Turns the native outcome of one date into Python entries, with the alternative-source entry
// first and the single issues after it. It needs the interpreter lock and leaves it to the caller
// to append the entries to data_issues. A date without issues, read from the first source, gives
// an empty list.
py::list day_entries(const std::vector<pv::data::SourceIssue>& issues, bool has_table, std::size_t used_source,
                     bool combined, const py::list& source_list, const FeedFolders& folders, py::handle date) {
    py::list entries;
    // a later source supplied the day: the sources before it failed, or held a cut file
    const bool alternative = !combined && has_table && used_source > 0;
    if (issues.empty() && !alternative) return entries;
    py::object date_int = int_call(date);
    if (alternative) {
        py::list failed;
        // used_source is an index into source_list, so the sources passed over are exactly those
        // before it: with used_source = 2, entries 0 and 1 are listed as unavailable and entry 2
        // as the one used.
        for (std::size_t i = 0; i < used_source; ++i) failed.append(source_list[i]);
        py::object msg = concat(py::str("AlternativeDataWarning: Sources "), py::repr(failed),
                                " are not available for (", folders.exchange, ", ", folders.market, ", ", date,
                                "), using ", source_list[used_source], " instead");
        entries.append(entry(0, 2, date_int, msg));
    }
    for (auto& issue : issues) {
        if (issue.replaced) continue;  // by the alternative-data entry
        std::string text = issue.error.entry();
        // The folder note applies to a missing file only; a file that exists but cannot be read
        // has nothing to do with the interval setting.
        if (issue.failed && issue.error.kind == "FileNotFoundError")
            text += interval_folder_note(source_list[issue.source], folders);
        entries.append(entry(0, 2, date_int, file_text(text)));
    }
    return entries;
}

// Gathers the missing columns of one file into a single warning instead of one per column. The
// labels arrive in full, and the part after the last dot is shown, since the path already names
// exchange, market and symbol.
void warn_missing_columns(const std::string& path, const std::vector<std::string>& missing) {
    if (missing.empty()) return;
    std::string names;
    for (const std::string& m : missing) {
        const std::size_t dot = m.rfind('.');
        names += (names.empty() ? "" : ", ") + pv::data::py_repr(dot == std::string::npos ? m : m.substr(dot + 1));
    }
    const std::string text = "MissingColumnsWarning: " + pv::data::py_repr(path) + " lacks " +
                             (missing.size() == 1 ? "the raw column " : "the raw columns ") + names +
                             " of its market (Constants.get_raw_features), read as missing on its rows" +
                             run_date_note();
    PV_DATA_WARNING(PyExc_UserWarning, text);
}

// Raises a Python warning, so it has to run with the interpreter lock held; read_raw_features
// calls it after the block that released the lock. An empty refusal text means there is nothing to
// report.
void warn_thread_refusal() {
    const std::string text = pv::thread_start_refusal();
    if (!text.empty()) PV_DATA_WARNING(PyExc_RuntimeWarning, text);
}

// Only composes the text, so the caller chooses how to raise or report it. The size needed, the
// shape behind it, the room found and the limit that sets that room all appear, so a user can tell
// which of them to change.
std::string memory_refusal(double bytes, const std::string& what, const std::string& shape,
                           const pv::data::MemoryRoom& room, const std::string& whose) {
    return what + ": the tables of the loaded window need about " + pv::data::memory_text(bytes) + " (" + shape +
           "), more than the " + pv::data::memory_text(static_cast<double>(room.bytes)) + " " + whose + " (" +
           room.what + ")";
}

// Compares an estimate with the room left before anything large is allocated, so a window that is
// too big ends in a clear MemoryError early on. When no limit could be named (room.what is empty)
// the check passes.
void check_memory(double bytes, const std::string& what, const std::string& shape) {
    // the reading runs a team of default_threads(): its members past the first
    // on the persistent pool, whose threads started so far are mapped already
    const unsigned team = pv::default_threads(), have = pv::pool_threads();
    // The calling thread is itself a member of the team, hence the 1. A team of 8 with 3 pool
    // threads started needs 8 - 1 - 3 = 4 more; with 7 started it needs none. The comparison comes
    // first because the unsigned subtraction would wrap around below zero.
    const std::size_t new_threads = team > have + 1 ? team - 1 - have : 0;
    pv::data::MemoryRoom room = pv::data::memory_room(new_threads);
    if (room.what.empty() || bytes <= static_cast<double>(room.bytes)) return;
    // the memory of freed tables and day blocks that this process keeps for its next dates goes back first
    if (pv::pages::kept().files || pv::data::kept_days().blocks) {
        pv::data::drop_kept_days();
        pv::pages::give_back_kept();
        // The room has to be measured again because the two calls above may have enlarged it; the
        // error below then reports the figure after the release.
        room = pv::data::memory_room(new_threads);
        if (room.what.empty() || bytes <= static_cast<double>(room.bytes)) return;
    }
    raise(PyExc_MemoryError, memory_refusal(bytes, what, shape, room, "this process can get"));
}

// Does not return: each path ends in a Python exception. It builds Python objects, so the caller
// must hold the interpreter lock.
void raise_resource_limit(const pv::data::ResourceLimit& e) {
    if (e.error == ENOMEM) raise(PyExc_MemoryError, e.what());
    // the file as the error's filename, its errno said once: "[Errno 24] Too many open files ...: '<file>'"
    py::object file = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(e.path.c_str()));
    if (!file) throw py::error_already_set();
    // Giving OSError the errno, the text and the file separately fills its errno, strerror and
    // filename attributes, and lets Python choose the subclass that fits the errno.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.error, py::str(e.message), file);
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw py::error_already_set();
}

namespace {

// Checks all arguments and builds all paths first, then reads the dates in parallel without the
// interpreter lock, then records issues and stacks the tables one date after another with the lock
// held. Returns the map from column label to series, together with the same data_issues object,
// which is extended in place.
py::object read_raw_features(const pv::Args<8>& c) {
    const auto [data_dir, sources, is_sources_combined, exchange, market, symbol, dates, data_issues] = c.bind();
    pv::arguments::data_issues(data_issues);
    check_path_parts(data_dir, exchange, market, symbol);
    // the files' column labels ("<exchange>_<market>_<symbol>.<column>") are read as UTF-8 text
    for (const auto& [name, part] : {std::pair<const char*, py::handle>{"exchange", exchange}, {"market", market},
                                     {"symbol", symbol}})
        pv::schema::check_encoding(pv::schema::Path(name), part, pv::schema::Encoding::Utf8,
                                   "the bar files label their columns \"<exchange>_<market>_<symbol>.<column>\" "
                                   "in UTF-8 text; give it as UTF-8 text");
    check_sources(pv::schema::Path("sources"), sources);
    const RawSettings rs = raw_settings();
    const bool combined = pv::ops::flag_truth("is_sources_combined", is_sources_combined);
    // every date by the shared rule before any path is built from it: a text
    // of seven digits would read as another day, and each date names a folder
    const std::vector<pv::dates::RunDay> days_read = pv::dates::checked_days(dates, "dates", pv::dates::Reader::strptime);
    py::list source_list(py::reinterpret_borrow<py::object>(sources));
    py::list date_list(py::reinterpret_borrow<py::object>(dates));
    const std::size_t nd = py::len(date_list), ns = py::len(source_list);

    // The paths are made here, with the lock held, because the reading threads may not touch
    // Python objects. paths[d][i] is date d at source i, the same numbering that used_source and
    // issue.source refer to later.
    std::vector<std::vector<std::string>> paths(nd);
    for (std::size_t d = 0; d < nd; ++d)
        for (std::size_t i = 0; i < ns; ++i)
            paths[d].push_back(fs_text(bar_file_path(data_dir, source_list[i], exchange, market, symbol,
                                                      date_list[d], rs.interval_text),
                                        "a raw bar file path"));
    const std::int64_t step_s = interval_seconds(rs.interval);
    const std::size_t n_raw = py::len(constants().attr("get_raw_features")(market));
    // every date's table, then the stacked one: two cells a value
    check_memory(2.0 * static_cast<double>(nd) * static_cast<double>(86400 / step_s) * static_cast<double>(n_raw + 1) * 8,
                 "the " + std::to_string(nd) + " dates given to read_raw_features",
                 std::to_string(nd) + " dates of " + std::to_string(86400 / step_s) + " rows, " +
                     std::to_string(n_raw) + " columns, read and stacked");
    const pv::data::CellRules rules = cell_rules(market);
    std::vector<pv::data::DayGrid> grids;
    for (std::size_t d = 0; d < nd; ++d) grids.push_back(day_grid(days_read[d], step_s));
    // Sized before the threads start, so each task writes to its own element and the vector never
    // moves; the results need no lock and stay in date order whichever task ends first.
    std::vector<DayRead> days(nd);
    try {
        // The guard lives inside the try block, so when a ResourceLimit leaves it the lock is
        // taken back before the catch runs. raise_resource_limit depends on that to create its
        // Python error.
        py::gil_scoped_release release;
        pv::data::parallel_for(nd, 0, [&](std::size_t d, unsigned) {
            days[d] = pv::data::read_day(paths[d], combined, rs.index_text, grids[d], rules);
        });
    } catch (const pv::data::ResourceLimit& e) {
        raise_resource_limit(e);
    }
    warn_thread_refusal();
    const FeedFolders folders{data_dir, exchange, market, rs.interval_text};

    std::vector<DayTable> tables(nd);
    std::vector<std::string> raw_labels;
    {
        py::object prefix = concat(exchange, "_", market, "_", symbol, ".");
        for (py::handle r : constants().attr("get_raw_features")(market))
            raw_labels.push_back(std_text(add(prefix, r), "a raw column label"));
    }
    for (std::size_t d = 0; d < nd; ++d) {
        py::handle date = date_list[d];
        DayRead& r = days[d];
        if (r.has_table) {
            // This comparison has to come before the table is moved out of r further down, as its
            // labels would be gone afterwards.
            std::vector<std::string> missing;
            for (const std::string& l : raw_labels)
                if (std::find(r.table.labels.begin(), r.table.labels.end(), l) == r.table.labels.end())
                    missing.push_back(l);
            warn_missing_columns(paths[d][r.used_source], missing);
        }
        // A collector exists only when a caller has set one up; without it the bars found
        // elsewhere are not passed on. Entries are appended, so the findings of several dates and
        // symbols can gather in one place.
        if (BarsElsewhere* into = bars_not_taken()) {
            into->not_taken.insert(into->not_taken.end(), r.elsewhere.begin(), r.elsewhere.end());
            if (r.unopened) into->unopened.push_back(grids[d].first_ts);
        }
        py::list entries = day_entries(r.issues, r.has_table, r.used_source, combined, source_list, folders, date);
        if (py::len(entries)) {
            // The symbol's list is created only when there is an entry for it, so a symbol read
            // without issues adds no key to data_issues. An existing list is extended, not
            // replaced.
            py::object lst = data_issues.attr("setdefault")(symbol, py::list());
            for (py::handle e : entries) lst.attr("append")(e);
        }
        if (r.has_table) {
            tables[d] = std::move(r.table);
        } else {
            // Looked up on the Python module at the time of the call, so a function put in its
            // place there is the one used.
            py::object empty = data_sub().attr("create_empty_dataframe")(date, exchange, market, symbol);
            tables[d] = day_table_from_frame(empty, rs.index_name);
        }
    }
    // An empty date list gets the ValueError text that pandas' concat gives for nothing to join.
    // The argument checks above have run by then, so a wrong argument is reported first.
    if (nd == 0) throw py::value_error("No objects to concatenate");

    // stack: columns united in order of first appearance, missing cells NaN
    std::vector<std::string> labels;
    // Gives each label its column number in the stacked table. Day one with a, b and day two with
    // b, c yield a = 0, b = 1, c = 2; emplace leaves b at its first number, and column c stays NaN
    // over day one's rows.
    std::unordered_map<std::string, std::size_t> col_of;
    std::size_t rows = 0;
    for (auto& t : tables) {
        rows += t.rows();
        for (auto& l : t.labels)
            if (col_of.emplace(l, labels.size()).second) labels.push_back(l);
    }
    // A raw column of the market that no day's table has (a damaged header)
    // is all missing, as in the empty day table: one bad file never takes the
    // column, and with it the date, away.
    {
        py::object prefix = concat(exchange, "_", market, "_", symbol, ".");
        for (py::handle r : constants().attr("get_raw_features")(market)) {
            std::string l = std_text(add(prefix, r), "a raw column label");
            if (col_of.emplace(l, labels.size()).second) labels.push_back(std::move(l));
        }
    }
    auto values = new_table_buffer(rows, labels.size());
    py::array_t<std::int64_t> ts(static_cast<py::ssize_t>(rows));
    double* v = values.mutable_data();
    std::int64_t* t = ts.mutable_data();
    {
        py::gil_scoped_release release;
        std::fill(v, v + rows * labels.size(), kNaN);
        std::size_t off = 0;
        // off is the first row of the current day, and a column starts at its number times rows.
        // With two days of 1440 rows, column 3 of the second day lands at 3 * 2880 + 1440 = 10080.
        // Days are joined in the order given, without sorting or removal of duplicate stamps.
        for (auto& tb : tables) {
            std::copy(tb.ts.begin(), tb.ts.end(), t + off);
            // a table without rows may hold no buffer to copy from
            for (std::size_t j = 0; tb.rows() > 0 && j < tb.cols(); ++j)
                std::memcpy(v + col_of[tb.labels[j]] * rows + off, tb.col(j), tb.rows() * sizeof(double));
            off += tb.rows();
        }
    }
    // One index object serves all the series, so they share the same stamps.
    py::object index = mod("pandas").attr("Index")(ts, py::arg("name") = rs.index_name);
    py::dict raw_features_map;
    py::object getcol = values.attr("__getitem__");
    for (std::size_t j = 0; j < labels.size(); ++j) {
        py::str label = file_text(labels[j]);
        // Slicing a column out of the array gives a view on the stacked buffer rather than a copy
        // of it.
        py::object col = getcol(py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j)));
        raw_features_map[label] = new_series(col, index, label);
    }
    return py::make_tuple(raw_features_map, data_issues);
}
PV_FUNCTION("read_raw_features(data_dir, sources, is_sources_combined, exchange, market, symbol, dates, data_issues)",
            read_raw_features);

// ---- raw feature processing ------------------------------------------------------

// The hours until the next funding of a Series (one symbol's, as the date's
// reading passes it) or of a time-by-symbol table, each column on its own, on
// the input's own index (and name, or columns).
py::object calculate_funding_time(const pv::Args<2>& c) {
    // Hands each column and its stamps to funding_hours, with is_non_interval as the fill flag.
    // process_raw_features passes true for the non-interval key and false for the basic one. The
    // result goes into a new array, so the input is left unchanged.
    const auto [raw_funding_time, is_non_interval] = c.bind();
    if (py::isinstance(raw_funding_time, mod("pandas").attr("DataFrame"))) {
        const pv::table::Table table(raw_funding_time);
        auto vals = table.dense<double>("raw_funding_time must be a two-dimensional table");
        auto ts = stamps_of(table.index, "raw_funding_time");
        const bool fill = pv::ops::flag_truth("is_non_interval", is_non_interval);
        auto out = pv::table::new_matrix<double>(table.rows, table.cols);
        const auto rows = static_cast<std::size_t>(table.rows);
        const double* in = vals.data();
        const std::int64_t* t = ts.data();
        double* o = out.mutable_data();
        {
            py::gil_scoped_release release;
            // Columns lie one after another in both blocks, so j * rows is the start of column j
            // for input and output alike. The columns share the stamps but are computed
            // separately, so nothing carries over from one symbol to the next.
            for (std::int64_t j = 0; j < table.cols; ++j)
                pv::data::funding_hours(in + j * rows, t, o + j * rows, rows, fill);
        }
        return pv::ops::frame(out, table.index, table.columns);
    }
    auto vals = series_values(raw_funding_time, "raw_funding_time");
    py::object index = raw_funding_time.attr("index");
    auto ts = stamps_of(index, "raw_funding_time");
    // One row count is used for both the values and the stamps below, so a shorter stamp array
    // would be read past its end.
    if (ts.size() != vals.size()) throw py::value_error("raw_funding_time does not match the length of its index");
    const bool fill = pv::ops::flag_truth("is_non_interval", is_non_interval);
    py::array_t<double> out(vals.size());
    const double* in = vals.data();
    const std::int64_t* t = ts.data();
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        pv::data::funding_hours(in, t, o, static_cast<std::size_t>(out.size()), fill);
    }
    return new_series(out, index, raw_funding_time.attr("name"));
}
PV_FUNCTION("calculate_funding_time(raw_funding_time, is_non_interval)", calculate_funding_time);

// Applies one operation to a whole series and returns a new one with the source's index and name;
// m matters for Mul and Div alone. Because the source keeps its values, several derived keys can
// be computed from the same column, and their order does not matter.
py::object series_op(py::handle s, Op op, double m = 1.0) {
    auto vals = series_values(s, "a raw features map value");
    py::array_t<double> out(vals.size());
    const std::size_t n = static_cast<std::size_t>(out.size());
    const double* in = vals.data();
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        switch (op) {
            case Op::Mul: pv::data::scale_mul(in, o, n, m); break;
            case Op::Div: pv::data::scale_div(in, o, n, m); break;
            case Op::Copy: std::memcpy(o, in, n * sizeof(double)); break;
            case Op::Fill: pv::data::forward_fill(in, o, n); break;
            case Op::Sum: pv::data::running_sum(in, o, n); break;
        }
    }
    return new_series(out, s.attr("index"), s.attr("name"));
}

}  // namespace

// Collects the settings and column lists of one market so that scaling and derivation work from
// the same reading of the constants. Names are kept without the interval suffix except in
// raw_columns; suffix, for example "_60s", is added where a column is looked up.
MarketLists market_lists(py::handle market, py::handle is_trade) {
    py::object C = constants();
    MarketLists L;
    L.price = pv::settings::source_setting("PRICE_SOURCE", market);
    // the move is a basic feature of the trade feed only: no other feed reads its source
    L.move = truth(is_trade) ? pv::settings::source_setting("MOVE_SOURCE", market) : py::object(py::none());
    L.funding_time = pv::settings::source_setting("FUNDING_TIME_SOURCE", market);
    L.suffix = concat(py::str("_"), py::str(C.attr("DUMP_TIME_INTERVAL")), "s");
    L.raw_columns = py::list(C.attr("get_raw_features")(market));
    py::object md = C.attr("get_multiplied_and_divided_features")(market);
    // The setting is a pair: item 0 lists the columns to multiply, item 1 those to divide.
    L.multiplied = py::list(getitem(md, py::int_(0)));
    L.divided = py::list(getitem(md, py::int_(1)));
    L.interval = py::list(C.attr("get_interval_features")(market));
    L.non_interval = py::list(C.attr("get_non_interval_features")(market));
    L.basic = py::list(C.attr("get_basic_features")(is_trade));
    return L;
}

// Lists what to derive without computing it. Each rule holds the result key, the source column
// without its suffix, and the operation. With em "Binance_LinearSwap", suffix "_60s" and the
// interval feature "close", the key is "Binance_LinearSwap.cclose_60s" and the source stays
// "close".
std::vector<DerivedRule> derived_rules(const MarketLists& L, py::handle em) {
    std::vector<DerivedRule> rules;
    for (py::handle name : L.interval)
        rules.push_back({concat(em, ".c", add(name, L.suffix)), py::reinterpret_borrow<py::object>(name), Derive::Copy});
    // These keys carry the market but no interval suffix, such as "Binance_LinearSwap.price", and
    // gaps are forward-filled. Price and funding time take their source column from the settings;
    // other names are their own source.
    for (py::handle x : L.non_interval) {
        py::object key = concat(em, ".", x);
        if (equals(x, "price")) rules.push_back({key, L.price, Derive::Fill});  // forward-filled price
        else if (equals(x, "funding_time")) rules.push_back({key, L.funding_time, Derive::FundingFilled});
        else rules.push_back({key, py::reinterpret_borrow<py::object>(x), Derive::Fill});
    }
    // Basic keys have neither market nor suffix, so "price" here and "<market>.price" above are
    // two results from one source column: this one keeps its gaps, the other is filled.
    for (py::handle b : L.basic) {
        py::object key = py::reinterpret_borrow<py::object>(b);
        if (equals(b, "price")) rules.push_back({key, L.price, Derive::Copy});  // not filled
        else if (equals(b, "move")) rules.push_back({key, L.move, Derive::Sum});   // running sum
        else if (equals(b, "funding_time")) rules.push_back({key, L.funding_time, Derive::Funding});
        else rules.push_back({key, key, Derive::Copy});
    }
    return rules;
}

namespace {

// Finds out which feed the map belongs to, renames its columns from symbol to market level,
// rescales them, and then computes the derived keys. The result is a new dictionary, and scaled
// columns are new series, so the caller's map and its series are not changed.
py::object process_raw_features(const pv::Args<3>& c) {
    const auto [raw_features_map, is_trade, multiplier] = c.bind();
    pv::arguments::dictionary(pv::schema::Path("raw_features_map"), raw_features_map,
                              "a dictionary from raw column label to series, as read_raw_features returns it");
    pv::arguments::number(pv::schema::Path("multiplier"), multiplier,
                          "a number, the feed's price multiplier (1, or as get_symbol returns it)");
    py::object C = constants();
    py::object price_col = concat(pv::settings::source_setting("PRICE_SOURCE"), "_", py::str(C.attr("DUMP_TIME_INTERVAL")), "s");
    // The feed symbol, from a label of the price column: the first one whose
    // exchange, market and symbol have every raw column of that market in the
    // map, else the first one. A damaged header that renames a column to
    // another symbol's price column thus cannot take the feed's place.
    py::object label;
    py::object C2 = constants();
    for (py::handle key : raw_features_map) {
        py::list parts = key.attr("rsplit")(".", 1);
        // The column is the part after the last dot, while the feed prefix below is the part
        // before the first one. Keys of other columns are skipped because the price column alone
        // is enough to identify a feed.
        if (!equals(parts[py::len(parts) - 1], price_col)) continue;
        if (!label) label = py::reinterpret_borrow<py::object>(key);
        py::list pieces = getitem(key.attr("split")(".", 1), py::int_(0)).attr("split")("_");
        // A head that does not split into exchange, market and symbol cannot be tested for
        // completeness, but it may still be the fallback label if it came first. The piece count
        // is therefore checked again after the loop.
        if (py::len(pieces) != 3) continue;
        py::object prefix = add(getitem(key.attr("split")(".", 1), py::int_(0)), ".");
        bool complete = true;
        for (py::handle r : C2.attr("get_raw_features")(pieces[1]))
            if (!contains(raw_features_map, add(prefix, r))) {
                complete = false;
                break;
            }
        if (complete) {
            label = py::reinterpret_borrow<py::object>(key);
            break;
        }
    }
    // Without a price column there is no label to take exchange, market and symbol from, so
    // nothing further can be worked out.
    if (!label) throw py::value_error("raw_features_map has no column " + std::string(py::repr(price_col)));
    py::object head = getitem(label.attr("split")(".", 1), py::int_(0));
    py::list pieces = head.attr("split")("_");
    if (py::len(pieces) > 3) throw py::value_error("too many values to unpack (expected 3)");
    if (py::len(pieces) < 3)
        throw py::value_error("not enough values to unpack (expected 3, got " + std::to_string(py::len(pieces)) + ")");
    py::object exchange = pieces[0], market = pieces[1], symbol = pieces[2];
    MarketLists L = market_lists(market, is_trade);
    py::object em = concat(exchange, "_", market);
    py::object prefix = concat(exchange, "_", market, "_", symbol, ".");
    auto rc = [&](py::handle name) { return add(name, L.suffix); };
    // From "close" this makes "Binance_LinearSwap.close_60s", the key under which the raw column
    // is stored in result.
    auto merged = [&](py::handle name) { return concat(em, ".", rc(name)); };

    py::dict result;
    // The symbol drops out of the key: "Binance_LinearSwap_BTCUSDT.close_60s" becomes
    // "Binance_LinearSwap.close_60s". A raw column absent from the map raises an error here, which
    // read_raw_features avoids by adding missing ones as NaN columns.
    for (py::handle r : L.raw_columns) result[concat(em, ".", r)] = getitem(raw_features_map, add(prefix, r));
    const double m = py::float_(py::reinterpret_borrow<py::object>(multiplier)).cast<double>();
    // Rescaling must come before the derived rules, which read their sources from result; in the
    // other order prices and sums would be derived from unscaled values.
    for (py::handle name : L.multiplied) {
        py::object k = merged(name);
        result[k] = series_op(getitem(result, k), Op::Mul, m);
    }
    for (py::handle name : L.divided) {
        py::object k = merged(name);
        result[k] = series_op(getitem(result, k), Op::Div, m);
    }
    py::object data = data_sub();
    // Even a plain copy gets its own array, so a later change to a derived series does not reach
    // the raw column it came from.
    for (const DerivedRule& r : derived_rules(L, em)) {
        py::object src = getitem(result, merged(r.source));
        switch (r.op) {
            case Derive::Copy: result[r.key] = series_op(src, Op::Copy); break;
            case Derive::Fill: result[r.key] = series_op(src, Op::Fill); break;
            case Derive::Sum: result[r.key] = series_op(src, Op::Sum); break;
            case Derive::FundingFilled: result[r.key] = data.attr("calculate_funding_time")(src, true); break;
            case Derive::Funding: result[r.key] = data.attr("calculate_funding_time")(src, false); break;
        }
    }
    return result;
}
PV_FUNCTION("process_raw_features(raw_features_map, is_trade, multiplier)", process_raw_features);

}  // namespace

}  // namespace pv::data_glue
