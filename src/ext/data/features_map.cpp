// The date's features map: every (feed, trade symbol) pair resolved, then
// either the native reading of the whole date (whole_date.cpp) when the raw
// file functions are the system's own and the files allow, or the public
// functions run one pair at a time through the submodule, so a caller may
// replace any of them, and their series joined per key. Both give the same
// tables and the same data issue entries.
#include "data/grid.hpp"
#include "data/params.hpp"
#include "data/raw.hpp"
#include "data/whole_date.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace pv::data_glue {

namespace {

// A key's table and the buffer of its values (kept while another key's table
// may still be made of them).
struct Joined {
    py::object table;
    std::unique_ptr<TableBuffer> values;
};

// Lays the series of one key side by side. Shared stamps: that index. Otherwise
// the union of stamps in ascending time order, NaN where a series has no row.
Joined join_series(const std::vector<py::object>& series, const py::list& names) {
    const std::size_t n = series.size();
    py::object first_index = series[0].attr("index");
    bool shared = true;
    for (std::size_t j = 1; j < n && shared; ++j) {
        py::object idx = series[j].attr("index");
        shared = idx.is(first_index) || truth(idx.attr("equals")(first_index));
    }
    std::vector<py::array_t<double>> vals;
    vals.reserve(n);
    for (auto& s : series) vals.push_back(series_values(s, "features map series"));
    if (shared) {
        const std::size_t rows = static_cast<std::size_t>(py::len(first_index));
        auto out = std::make_unique<TableBuffer>(rows, n);
        double* o = out->data();
        for (std::size_t j = 0; j < n; ++j) {
            if (static_cast<std::size_t>(vals[j].size()) != rows)
                throw py::value_error("a series does not match the length of its index");
            std::memcpy(o + j * rows, vals[j].data(), rows * sizeof(double));
        }
        py::object table = frame(out->table(), first_index, symbol_columns(names));
        return {table, std::move(out)};
    }
    std::vector<py::array_t<std::int64_t>> stamps;
    std::vector<std::int64_t> all;
    for (std::size_t j = 0; j < n; ++j) {
        stamps.push_back(stamps_of(series[j].attr("index"), "a features map series"));
        const auto& st = stamps.back();
        if (st.size() != vals[j].size()) throw py::value_error("a series does not match the length of its index");
        all.insert(all.end(), st.data(), st.data() + st.size());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const std::size_t rows = all.size();
    auto out = std::make_unique<TableBuffer>(rows, n);
    double* o = out->data();
    std::fill(o, o + rows * n, kNaN);
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t* st = stamps[j].data();
        const double* v = vals[j].data();
        std::vector<char> seen(rows, 0);
        for (py::ssize_t i = 0; i < stamps[j].size(); ++i) {
            const std::size_t pos = static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), st[i]) - all.begin());
            if (seen[pos])
                throw py::value_error("cannot join the series of one key: a series repeats a time stamp "
                                      "while the series differ in stamps");
            seen[pos] = 1;
            o[j * rows + pos] = v[i];
        }
    }
    py::array_t<std::int64_t> union_arr(static_cast<py::ssize_t>(rows));
    std::copy(all.begin(), all.end(), union_arr.mutable_data());
    py::object index = mod("pandas").attr("Index")(union_arr, py::arg("name") = first_index.attr("name"));
    py::object table = frame(out->table(), index, symbol_columns(names));
    return {table, std::move(out)};
}

// A key whose values are another's (a current input key at merge step 1 is a
// copy of its merged input key) takes another table of that key's buffer, so
// the two share their pages until one is written, as the native reading's
// do; only when the tables agree bit for bit on the same axes, whatever the
// functions that made their series.
void share_copies(const std::vector<Feed>& feeds, std::vector<Joined>& joined, const py::dict& position,
                  py::dict& features_map) {
    for (const Feed& fd : feeds) {
        if (fd.pairs.empty()) continue;
        MarketLists lists;
        py::object em;
        std::vector<DerivedRule> rules;
        try {
            lists = market_lists(fd.market, fd.is_trade);
            em = concat(fd.exchange, "_", fd.market);
            rules = derived_rules(lists, em);
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
            continue;  // a market the settings do not list: its tables stay as joined
        }
        for (const DerivedRule& r : rules) {
            if (r.op != Derive::Copy) continue;
            const py::object source = concat(em, ".", add(r.source, lists.suffix));
            if (!position.contains(source) || !position.contains(r.key)) continue;
            Joined& a = joined[position[source].cast<std::size_t>()];
            Joined& b = joined[position[r.key].cast<std::size_t>()];
            if (!a.values || !b.values || a.values.get() == b.values.get()) continue;
            const pv::table::Table ta(a.table), tb(b.table);
            if (pv::table::compare(ta, tb) != pv::table::Mismatch::None) continue;
            const std::size_t cells = static_cast<std::size_t>(ta.rows * ta.cols);
            if (std::memcmp(a.values->data(), b.values->data(), cells * sizeof(double)) != 0) continue;
            b.table = frame(a.values->table(), tb.index, tb.columns);
            b.values.reset();  // its own pages go
            features_map[r.key] = b.table;
        }
    }
}

// ---- the date's features map ---------------------------------------------------------

// What the steps of a date's reading share.
struct DateInput {
    pv::data_params::DataParams p;
    py::object data;              // the submodule, whose functions a caller may replace
    py::object exchange, market;  // the trade feed's
    py::object symbol_names_map;
    py::object data_issues;
    py::list dates = py::list();
    std::vector<Feed> feeds;
    std::vector<Pair> pairs;
};

py::object read_symbol_map(const DateInput& in) {
    try {
        return in.data.attr("read_symbol_names_map")(in.p.data_dir, in.exchange, in.p.mapping);
    } catch (py::error_already_set& e) {
        // the first file of a date: a data directory that cannot be read (not
        // there, a file, a folder that refuses, a path with a NUL) fails here
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))
            if (auto problem = pv::data_params::data_dir_problem(in.p.data_dir))
                pv::schema::add_note(e, problem->text);
        throw;
    }
}

// The static symbols and the date's dynamic ones, sorted; what
// get_dynamic_symbols records starts the data issues.
py::list trade_symbols_of_date(DateInput& in) {
    py::object got = in.data.attr("get_dynamic_symbols")(in.p.dynamic_symbols, in.p.data_dir, in.p.date, in.exchange,
                                                         in.market, py::dict());
    py::object dynamic = getitem(got, py::int_(0));
    in.data_issues = getitem(got, py::int_(1));
    py::object builtins = mod("builtins");
    return builtins.attr("sorted")(builtins.attr("set")(add(in.p.static_symbols, dynamic)));
}

py::object symbol_of_pair(const DateInput& in, py::handle trade_symbol, py::handle is_trade) {
    try {
        return in.data.attr("get_symbol")(trade_symbol, is_trade, in.symbol_names_map, py::dict());
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError) && PyDict_Check(in.symbol_names_map.ptr()) &&
            !in.symbol_names_map.contains(trade_symbol))
            pv::schema::add_note(e, "the symbol " + pv::schema::shown(trade_symbol) + " has no entry in the symbol map " +
                                        pv::schema::shown(add(in.p.mapping, "_symbol_map")) + " of " +
                                        pv::schema::shown(concat(in.p.data_dir, "/meta_info/overall/", in.exchange,
                                                                 "_overall.json"),
                                                          0));
        throw;
    }
}

// Every (feed, trade symbol) pair in the reader's order; what get_symbol
// records is kept per pair and replayed in that order.
void resolve_pairs(DateInput& in, const py::list& trade_symbols) {
    for (py::handle feed : in.p.feeds) {
        Feed fd;
        fd.exchange = getitem(feed, "exchange");
        fd.market = getitem(feed, "market");
        fd.is_trade = getitem(feed, "is_trade");
        for (py::handle ts : trade_symbols) {
            py::object r = symbol_of_pair(in, ts, fd.is_trade);
            Pair p{in.feeds.size(), py::reinterpret_borrow<py::object>(ts), getitem(r, py::int_(0)),
                   getitem(r, py::int_(1)), getitem(r, py::int_(2))};
            if (!p.symbol.is_none() && truth(p.symbol)) fd.pairs.push_back(in.pairs.size());
            in.pairs.push_back(std::move(p));
        }
        in.feeds.push_back(std::move(fd));
    }
}

void replay_symbol_issues(const Pair& p, py::handle data_issues) {
    for (const auto& item : pv::ops::dict_items(p.issues)) {
        py::object lst = data_issues.attr("setdefault")(item.first, py::list());
        for (py::handle e : item.second) lst.attr("append")(e);
    }
}

// The native reading gives what the public functions give only while they
// are the system's own and their inputs are of the kinds it reads.
bool native_reading_applies(const DateInput& in) {
    const py::object& data = in.data;
    bool fast = pv::is_own(data.attr("read_raw_features"), "read_raw_features") &&
                pv::is_own(data.attr("process_raw_features"), "process_raw_features") &&
                pv::is_own(data.attr("calculate_funding_time"), "calculate_funding_time") &&
                pv::is_own(data.attr("create_empty_dataframe"), "create_empty_dataframe") &&
                (PyList_Check(in.p.sources.ptr()) || PyTuple_Check(in.p.sources.ptr()));
    for (auto& p : in.pairs) fast = fast && PyDict_Check(p.issues.ptr());
    return fast;
}

// The loaded window's tables are allocated whole before any file is read (a
// date without files is all missing, as the empty day table is): a window
// this process cannot hold is refused by name, the days that make it named,
// rather than left to the allocator's bare MemoryError or the kernel's kill.
// Only while the raw files are read by the system's own functions, whose
// tables these are.
void check_window_memory(const DateInput& in) {
    if (!own_raw_reading()) return;
    std::vector<FeedSymbols> feeds;
    for (const Feed& fd : in.feeds) feeds.push_back({fd.exchange, fd.market, fd.is_trade, fd.pairs.size()});
    WindowEstimate w;
    if (estimate_window(in.p.look_back_days, in.p.look_ahead_days, feeds, "", w)) check_memory(w.bytes, w.what, w.shape);
}

// Each pair's get_symbol entries, then its dates' entries, as the literal
// reading records them.
void record_native_entries(DateInput& in, FastRead& fr) {
    std::size_t k = 0;
    for (auto& p : in.pairs) {
        replay_symbol_issues(p, in.data_issues);
        if (p.symbol.is_none() || !truth(p.symbol)) continue;
        for (py::list& entries : fr.entries[k++]) {
            if (!py::len(entries)) continue;
            py::object lst = in.data_issues.attr("setdefault")(p.symbol, py::list());
            for (py::handle e : entries) lst.attr("append")(e);
        }
    }
}

// The raw features map a pair's keys are made from, as the native reading
// reads its files: the labels of the pair's own feed symbol alone (a copied or
// renamed file's labels of another symbol would otherwise take the symbol's
// place, and drop its intact days), each series' rows in time order (a file
// written out of order would otherwise sum its moves in that order). Rows
// already in order are only checked; a map that needs neither is passed on
// as it is.
py::object own_rows_in_time_order(py::handle raw_features_map, const Feed& fd, py::handle symbol) {
    if (!PyDict_Check(raw_features_map.ptr())) return py::reinterpret_borrow<py::object>(raw_features_map);
    const py::object head = concat(fd.exchange, "_", fd.market, "_", symbol);
    const py::object series_type = mod("pandas").attr("Series");
    py::dict own;
    bool changed = false;
    py::object ordered_index;  // the last index found in order (the reader's series share one)
    for (const auto& item : pv::ops::dict_items(raw_features_map)) {
        py::handle label = item.first;
        if (PyUnicode_Check(label.ptr()) &&
            !equals(getitem(label.attr("split")(".", 1), py::int_(0)), head)) {
            changed = true;  // another symbol's label: its column counts as missing
            continue;
        }
        py::object series = py::reinterpret_borrow<py::object>(item.second);
        if (py::isinstance(series, series_type)) {
            py::object index = series.attr("index");
            if (!(ordered_index && index.is(ordered_index))) {
                if (truth(index.attr("is_monotonic_increasing"))) {
                    ordered_index = index;
                } else {
                    // stable: rows of one stamp keep the order the reader gave them
                    series = series.attr("sort_index")(py::arg("kind") = "stable");
                    changed = true;
                }
            }
        }
        own[label] = series;
    }
    return changed ? py::object(own) : py::reinterpret_borrow<py::object>(raw_features_map);
}

// The stamps some pair of a feed has (its series share one index per pair),
// for the bars that no file of the feed has. A series without integer stamps
// (a replaced function's) leaves the feed unsaid.
struct StampsHad {
    std::vector<std::int64_t> stamps;
    BarsElsewhere elsewhere;  // bars a file read holds that the source mode did not take, days not read whole
    bool known = true;

    void note(py::handle sub) {
        if (!known) return;
        try {
            for (py::handle key : sub) {
                const py::array_t<std::int64_t> ts = pv::table::integer_stamps(getitem(sub, key).attr("index"), "");
                stamps.insert(stamps.end(), ts.data(), ts.data() + ts.size());
                return;
            }
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
            known = false;
        }
    }

    void warn_absent(const Feed& fd, const py::list& dates) {
        py::object interval = constants().attr("DUMP_TIME_INTERVAL");
        if (!known || !PyLong_Check(interval.ptr())) return;
        const std::int64_t step_s = interval.cast<std::int64_t>();
        if (step_s <= 0 || step_s > 86400) return;
        const std::vector<std::int64_t> grid = window_stamps(dates, step_s);
        std::sort(stamps.begin(), stamps.end());
        std::vector<std::int64_t>& not_taken = elsewhere.not_taken;
        std::sort(not_taken.begin(), not_taken.end());
        std::vector<char> absent(grid.size()), held(not_taken.empty() ? 0 : grid.size());
        for (std::size_t q = 0; q < grid.size(); ++q) {
            absent[q] = !std::binary_search(stamps.begin(), stamps.end(), grid[q]);
            if (!held.empty()) held[q] = std::binary_search(not_taken.begin(), not_taken.end(), grid[q]);
        }
        const std::size_t rpd = static_cast<std::size_t>(86400 / step_s);
        std::vector<char> unopened(rpd ? grid.size() / rpd : 0, 0);
        for (std::size_t d = 0; d < unopened.size(); ++d)
            unopened[d] = std::find(elsewhere.unopened.begin(), elsewhere.unopened.end(), grid[d * rpd]) !=
                          elsewhere.unopened.end();
        warn_missing_bars(concat(fd.exchange, "_", fd.market), dates, rpd, grid.data(), absent, held, unopened);
    }
};

// The literal reading, one pair at a time through the submodule, the series
// of each key joined.
py::dict read_pair_by_pair(DateInput& in) {
    py::dict collected;  // key -> (list of series, list of trade symbols)
    std::vector<StampsHad> had(in.feeds.size());
    for (auto& p : in.pairs) {
        replay_symbol_issues(p, in.data_issues);
        if (p.symbol.is_none() || !truth(p.symbol)) continue;
        const Feed& fd = in.feeds[p.feed];
        py::object r;
        {
            BarsNotTaken gather(had[p.feed].elsewhere);
            r = in.data.attr("read_raw_features")(in.p.data_dir, in.p.sources, in.p.is_sources_combined, fd.exchange,
                                                  fd.market, p.symbol, in.dates, in.data_issues);
        }
        py::object raw_features_map = own_rows_in_time_order(getitem(r, py::int_(0)), fd, p.symbol);
        in.data_issues = getitem(r, py::int_(1));
        py::object sub = in.data.attr("process_raw_features")(raw_features_map, fd.is_trade, p.multiplier);
        had[p.feed].note(sub);
        for (py::handle key : sub) {
            py::object slot = collected.attr("get")(key);
            if (slot.is_none()) {
                slot = py::make_tuple(py::list(), py::list());
                collected[key] = slot;
            }
            getitem(slot, py::int_(0)).attr("append")(getitem(sub, key));
            getitem(slot, py::int_(1)).attr("append")(p.trade_symbol);
        }
    }
    py::dict features_map, position;
    std::vector<Joined> joined;
    for (auto item : collected) {
        py::list series = getitem(item.second, py::int_(0));
        py::list names = getitem(item.second, py::int_(1));
        std::vector<py::object> v;
        for (py::handle s : series) v.push_back(py::reinterpret_borrow<py::object>(s));
        position[item.first] = py::int_(joined.size());
        joined.push_back(join_series(v, names));
        features_map[item.first] = joined.back().table;
        getitem(item.second, py::int_(0)).attr("clear")();  // the series' memory goes as their table is made
    }
    share_copies(in.feeds, joined, position, features_map);
    for (std::size_t f = 0; f < in.feeds.size(); ++f)
        if (!in.feeds[f].pairs.empty()) had[f].warn_absent(in.feeds[f], in.dates);
    return features_map;
}

// A trade symbol whose price is missing on every row of the run date: the
// later stages drop it without a word. Where a data issue entry of the date
// already explains it (its files missing or unreadable) it is said there;
// otherwise (files read that lack the price column, or hold no price, or no
// source to read at all) a UserWarning names the symbol, the date and which.
void warn_symbols_without_price(const DateInput& in, py::handle features_map, const pv::dates::RunDay& day) {
    py::object price = features_map.attr("get")("price");
    if (price.is_none() || !py::isinstance(price, mod("pandas").attr("DataFrame"))) return;
    const pv::table::Table table(price);
    if (table.rows == 0 || table.cols == 0) return;
    const pv::DayWindow window = day.window(constants().attr("DUMP_TIME_INTERVAL"));
    auto values = table.dense<double>();
    auto stamps = stamps_of(table.index, "the price table");
    const std::size_t rows = static_cast<std::size_t>(table.rows);
    const double* v = values.data();
    const std::int64_t* t = stamps.data();
    py::object date_int = int_call(in.p.date);
    py::object issue_key = py::make_tuple(0, 2, date_int);
    const std::string price_column = pv::ops::str_text(concat(py::str(constants().attr("PRICE_SOURCE")), "_",
                                                              py::str(constants().attr("DUMP_TIME_INTERVAL")), "s"));
    // with no source to read, no file was read that could explain it
    const bool no_source = (PyList_Check(in.p.sources.ptr()) || PyTuple_Check(in.p.sources.ptr())) &&
                           py::len(in.p.sources) == 0;
    for (std::int64_t j = 0; j < table.cols; ++j) {
        const double* col = v + static_cast<std::size_t>(j) * rows;
        bool any = false;
        for (std::size_t i = 0; i < rows && !any; ++i)
            any = t[i] >= window.start && t[i] <= window.end && !std::isnan(col[i]);
        if (any) continue;
        py::object symbol = getitem(table.columns, py::int_(j));
        py::object entries = in.data_issues.attr("get")(symbol);
        bool explained = false;
        if (!entries.is_none())
            for (py::handle e : entries) {
                py::object key = pv::ops::getitem(e, py::int_(0));
                if (equals(key, issue_key)) {
                    explained = true;
                    break;
                }
            }
        if (explained) continue;
        const std::string why = no_source ? "data_params[\"sources\"] is empty, so no bar file was read and every "
                                            "row of the day misses "
                                          : "its bar files of the date were read, yet every row of the day misses ";
        const std::string text = "NoPriceWarning: the trade symbol " + py::repr(symbol).cast<std::string>() +
                                 " has no price on " + pv::ops::str_text(in.p.date) + ": " + why +
                                 pv::data::py_repr(price_column) +
                                 " (Constants.PRICE_SOURCE), so the later stages drop the symbol";
        PV_DATA_WARNING(PyExc_UserWarning, text);
    }
}

}  // namespace

py::object read_features_map(py::handle data_params_dict, WindowRows rows) {
    // every key checked before any file is read; two feeds of one exchange-market
    // (each table would get two columns per symbol) are refused there too
    DateInput in{pv::data_params::bind(data_params_dict), data_sub()};
    // the run date by the rule every stage reads it with, before any file is
    // read; what else that rule takes than a plain text goes on as its plain text
    const pv::dates::RunDay day = pv::dates::params_day(in.p.date, "data_params");
    std::int64_t plain = 0;
    if (!pv::dates::plain_day(in.p.date, plain)) in.p.date = pv::dates::day_text(day.day);
    py::object trade = in.data.attr("get_trade_exchange_market")(in.p.feeds);
    in.exchange = getitem(trade, py::int_(0));
    in.market = getitem(trade, py::int_(1));
    in.symbol_names_map = read_symbol_map(in);
    const py::list trade_symbols = trade_symbols_of_date(in);
    resolve_pairs(in, trade_symbols);
    check_window_memory(in);
    in.dates = day.around(in.p.look_back_days, in.p.look_ahead_days);
    const ReadingFor reading(pv::ops::str_text(in.p.date));

    const bool combined = truth(in.p.is_sources_combined);
    if (native_reading_applies(in)) {
        FastRead fr = assemble_fast(in.feeds, in.pairs, in.p.data_dir,
                                    py::list(in.p.sources), combined, in.dates, rows);
        if (!fr.features_map.is_none()) {
            record_native_entries(in, fr);
            warn_symbols_without_price(in, fr.features_map, day);
            return py::make_tuple(fr.features_map, in.data_issues);
        }
    }
    py::dict features_map = read_pair_by_pair(in);
    warn_symbols_without_price(in, features_map, day);
    return py::make_tuple(features_map, in.data_issues);
}

namespace {

py::object read_data_to_features_map(const pv::Args<1>& c) {
    const auto [data_params_dict] = c.bind();
    return read_features_map(data_params_dict, WindowRows::as_files_have);
}
PV_FUNCTION("read_data_to_features_map(data_params_dict)", read_data_to_features_map);

}  // namespace

}  // namespace pv::data_glue
