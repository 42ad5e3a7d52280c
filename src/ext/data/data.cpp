// The `data` submodule: the raw data directory (symbol maps, daily symbol
// lists, raw bar files), symbol resolution, source fallback, raw feature
// processing, the date's features map and the long features table.
//
// Small, rarely called steps (JSON files, symbol resolution) use the
// interpreter's own operations so that they fail, and record data issues, in
// its words. Bar files are read natively (native/reader.hpp) with the lock
// released; the date's reader assembles every table straight from the parsed
// columns when all files are complete and otherwise runs the public functions
// one (feed, symbol) pair at a time through the submodule, so a caller may
// replace any of them.
#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/table.hpp"
#include "py/dates.hpp"
#include "native/calendar.hpp"

#include "data/native/reader.hpp"
#include "data/params.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using namespace pv::ops;
using pv::constants;

using pv::data::DayRead;
using pv::data::DayTable;
using pv::data::FileError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- small helpers over the C API -------------------------------------------

// Concatenation of texts (and objects) left to right, as `a + b + c` would.
template <typename... Rest>
py::object concat(py::handle first, Rest&&... rest) {
    py::object acc = py::reinterpret_borrow<py::object>(first);
    ((acc = add(acc, std::forward<Rest>(rest))), ...);
    return acc;
}

std::string std_text(py::handle s, const char* what) {
    if (!PyUnicode_Check(s.ptr()))
        throw py::type_error(std::string(what) + " must be a str, not '" + Py_TYPE(s.ptr())->tp_name + "'");
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) throw py::error_already_set();
    return std::string(u, static_cast<std::size_t>(n));
}

py::object as_int(py::handle o) { return steal(PyNumber_Long(o.ptr())); }

// A text from bytes that came out of a file: undecodable bytes appear as \xNN
// (the "backslashreplace" handler), so no file content can fail the call.
py::str file_text(const std::string& s) {
    return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

py::module_ mod(const char* name) { return py::module_::import(name); }
py::object data_sub() { return pv::sub("data"); }

py::list entry(int a, int b, py::handle c, py::handle message) {
    py::list e;
    e.append(py::make_tuple(a, b, c));
    e.append(message);
    return e;
}

void append_issue(py::handle data_issues, py::handle key, py::handle e) {
    py::object lst = data_issues.attr("setdefault")(key, py::list());
    lst.attr("append")(e);
}

// "Name: text" of the Python error being handled, as the interpreter renders them.
std::string error_entry_text(const py::error_already_set& err) {
    py::object type = err.type();
    py::object value = err.value();
    std::string name = py::str(type.attr("__name__"));
    std::string text = py::str(value);
    return name + ": " + text;
}

std::string interval_text(py::handle interval) { return py::str(interval); }

// This stage reads its dates with the interpreter's strptime: what it accepts
// and the errors it raises.
pv::dates::RunDay run_day(py::handle date) { return pv::dates::run_day(date, pv::dates::Reader::strptime); }

// ---- tables <-> buffers --------------------------------------------------------

// A float64 view of a Series' values (a copy only when they are not float64).
py::array_t<double> series_values(py::handle s, const char* what) {
    if (!py::hasattr(s, "index") || !py::hasattr(s, "to_numpy"))
        throw py::type_error(std::string(what) + " must be a pandas Series, not '" + Py_TYPE(s.ptr())->tp_name + "'");
    py::object arr = s.attr("to_numpy")(py::arg("dtype") = mod("numpy").attr("float64"));
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
}

py::array_t<std::int64_t> stamps_of(py::handle index, const char* what) {
    return pv::table::integer_stamps(index, std::string(what) + " must be indexed by int64 nanosecond time stamps, got dtype ");
}

py::object new_series(py::array values, py::handle index, py::handle name) {
    return mod("pandas").attr("Series")(values, py::arg("index") = index, py::arg("name") = name,
                                        py::arg("copy") = false);
}

// A new column-major table buffer from the C allocator rather than NumPy's:
// NumPy asks the kernel for huge pages on large arrays, and where the kernel
// defragments memory to find them at the first touch (its "madvise" setting),
// filling a date's two gigabytes of tables costs seconds of kernel time more
// than plain pages do. The array owns the memory through a capsule.
py::array_t<double, py::array::f_style> new_table_buffer(std::size_t rows, std::size_t cols) {
    const std::size_t bytes = std::max<std::size_t>(rows * cols * sizeof(double), 1);
    void* mem = std::malloc(bytes);
    if (!mem) throw std::bad_alloc();
    py::capsule owner(mem, [](void* m) { std::free(m); });
    const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
    return py::array_t<double, py::array::f_style>(
        {r, c}, {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(sizeof(double)) * r},
        static_cast<double*>(mem), owner);
}

py::object symbol_columns(const py::list& names) {
    return mod("pandas").attr("Index")(names, py::arg("dtype") = "object", py::arg("name") = "symbol");
}

// Lays the series of one key side by side. Shared stamps: that index. Otherwise
// the union of stamps in ascending time order, NaN where a series has no row.
py::object join_series(const std::vector<py::object>& series, const py::list& names) {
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
        auto out = new_table_buffer(rows, n);
        double* o = out.mutable_data();
        for (std::size_t j = 0; j < n; ++j) {
            if (static_cast<std::size_t>(vals[j].size()) != rows)
                throw py::value_error("a series does not match the length of its index");
            std::memcpy(o + j * rows, vals[j].data(), rows * sizeof(double));
        }
        return frame(out, first_index, symbol_columns(names));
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
    auto out = new_table_buffer(rows, n);
    double* o = out.mutable_data();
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
    return frame(out, index, symbol_columns(names));
}

// ---- symbol maps and daily symbol lists -------------------------------------------

// A JSON file of the data directory, opened only when it is a regular file (or
// a link to one), as bar files are: a FIFO or a device in its place would block
// the date or never end. Checked before it is opened and, opened non-blocking,
// again on the descriptor.
py::object open_regular_file(py::handle path) {
    py::object os = mod("os");
    auto check = [&](py::handle st) {
        const auto mode = st.attr("st_mode").cast<unsigned>();
        if (truth(mod("stat").attr("S_ISREG")(mode))) return;
        const FileError e = pv::data::not_regular_file(mode, std_text(path, "a file path"));
        PyErr_SetString(mod("builtins").attr(e.kind.c_str()).ptr(), e.message.c_str());
        throw py::error_already_set();
    };
    check(os.attr("stat")(path));
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK"));
    try {
        check(os.attr("fstat")(fd));
        return mod("builtins").attr("open")(fd);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
}

// A JSON file's content. A file that is not JSON (or not text) keeps its
// error, with a note naming the file: the parser's own text names only a line.
py::object load_json_file(py::handle path) {
    py::object f = open_regular_file(path);
    py::object result;
    try {
        result = mod("json").attr("load")(f);
    } catch (py::error_already_set& e) {
        f.attr("close")();
        if (e.matches(PyExc_ValueError)) pv::schema::add_note(e, "in the file " + pv::schema::shown(path, 0));
        throw;
    }
    f.attr("close")();
    return result;
}

py::object get_trade_exchange_market(const pv::Call& c) {
    py::handle feeds = c[0];
    py::list trade;
    for (py::handle feed : feeds)
        if (truth(getitem(feed, "is_trade"))) trade.append(feed);
    if (py::len(trade) != 1) throw py::value_error("only support one trade feed");
    py::object feed = trade[0];
    py::object exchange = getitem(feed, "exchange");
    py::object market = getitem(feed, "market");
    return py::make_tuple(exchange, market);
}
PV_FUNCTION("get_trade_exchange_market(feeds)", get_trade_exchange_market);

py::object read_symbol_names_map(const pv::Call& c) {
    py::handle data_dir = c[0], exchange = c[1], mapping = c[2];
    py::object path = concat(data_dir, "/meta_info/overall/", exchange, "_overall.json");
    py::object content = load_json_file(path);
    py::object member = add(mapping, "_symbol_map");
    try {
        return getitem(content, member);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError) && PyDict_Check(content.ptr())) {
            std::string members;
            for (auto item : py::reinterpret_borrow<py::dict>(content))
                members += (members.empty() ? "" : ", ") + pv::schema::shown(item.first);
            pv::schema::add_note(e, "the symbol map file " + pv::schema::shown(path, 0) + " has no member " +
                                        pv::schema::shown(member) + "; its members: " + members);
        }
        throw;
    }
}
PV_FUNCTION("read_symbol_names_map(data_dir, exchange, mapping)", read_symbol_names_map);

py::object read_meta_info(const pv::Call& c) {
    py::handle data_dir = c[0], date = c[1], exchange = c[2], market = c[3], data_issues = c[4];
    py::object meta_info = py::none();
    try {
        py::object y = run_day(date).shifted(-1);
        py::object path = concat(data_dir, "/meta_info/", y, "/", exchange, "_", y, ".json");
        py::object info = load_json_file(path);
        py::object records = getitem(getitem(info, "symbols_info"), market);
        meta_info = mod("pandas").attr("DataFrame")(records).attr("set_index")("symbol");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        append_issue(data_issues, py::str("dynamic_symbols"), entry(0, 0, py::int_(0), py::str(error_entry_text(err))));
        meta_info = py::none();
    }
    return py::make_tuple(meta_info, data_issues);
}
PV_FUNCTION("read_meta_info(data_dir, date, exchange, market, data_issues)", read_meta_info);

py::object get_dynamic_symbols(const pv::Call& c) {
    py::handle dynamic_symbols = c[0], data_dir = c[1], date = c[2], exchange = c[3], market = c[4];
    py::object data_issues = py::reinterpret_borrow<py::object>(c[5]);
    py::object rule = getitem(dynamic_symbols, "rule");
    py::object count = getitem(dynamic_symbols, "count");
    py::list result;
    if (!truth(rule)) return py::make_tuple(result, data_issues);
    py::object got = data_sub().attr("read_meta_info")(data_dir, date, exchange, market, data_issues);
    py::object meta_info = getitem(got, py::int_(0));
    data_issues = getitem(got, py::int_(1));
    if (meta_info.is_none()) return py::make_tuple(result, data_issues);
    if (equals(rule, py::str("top_turnover"))) {
        py::object ordered;
        try {
            // largest turnover first, rows without one last, ties in file order
            ordered = meta_info.attr("sort_values")("turnover", py::arg("ascending") = false,
                                                    py::arg("kind") = "stable", py::arg("na_position") = "last");
        } catch (py::error_already_set& err) {
            // A list whose records carry no turnover at all is a bad file like
            // any other: recorded, and the date goes on with the static symbols.
            if (!err.matches(PyExc_KeyError)) throw;
            append_issue(data_issues, py::str("dynamic_symbols"),
                         entry(0, 0, py::int_(0), py::str(error_entry_text(err))));
            return py::make_tuple(result, data_issues);
        }
        py::object picked = ordered.attr("head")(count).attr("index").attr("tolist")();
        return py::make_tuple(picked, data_issues);
    }
    throw py::value_error("only support top_turnover");
}
PV_FUNCTION("get_dynamic_symbols(dynamic_symbols, data_dir, date, exchange, market, data_issues)",
            get_dynamic_symbols);

py::object get_symbol(const pv::Call& c) {
    py::handle trade_symbol = c[0], is_trade = c[1], symbol_names_map = c[2], data_issues = c[3];
    py::object symbol = py::reinterpret_borrow<py::object>(trade_symbol);
    py::object multiplier = py::int_(1);
    py::object ref_symbol = getitem(symbol_names_map, trade_symbol);
    if (equals(ref_symbol, py::str("NULL"))) {
        append_issue(data_issues, trade_symbol,
                     entry(0, 1, py::int_(0), py::str("SymbolDelistedWarning: Trade symbol is delisted")));
        symbol = py::none();
    } else if (equals(ref_symbol, py::str(""))) {
        append_issue(data_issues, trade_symbol,
                     entry(0, 1, py::int_(0), py::str("SymbolDelistedWarning: Ref symbol is delisted")));
        if (!truth(is_trade)) symbol = py::none();
    } else if (equals(ref_symbol, trade_symbol)) {
        // the same name on every feed
    } else if (!truth(is_trade)) {
        symbol = ref_symbol;
        multiplier = as_int(trade_symbol.attr("replace")(ref_symbol, ""));
    }
    return py::make_tuple(symbol, multiplier, data_issues);
}
PV_FUNCTION("get_symbol(trade_symbol, is_trade, symbol_names_map, data_issues)", get_symbol);

// ---- raw bar files -------------------------------------------------------------

struct RawSettings {
    py::object index_name;     // Constants.INDEX_NAME
    py::object interval;       // Constants.DUMP_TIME_INTERVAL
    std::string index_text;
    std::string interval_text;
};

RawSettings raw_settings() {
    py::object C = constants();
    RawSettings s;
    s.index_name = C.attr("INDEX_NAME");
    s.interval = C.attr("DUMP_TIME_INTERVAL");
    s.index_text = std_text(s.index_name, "Constants.INDEX_NAME");
    s.interval_text = interval_text(s.interval);
    return s;
}

py::object bar_file_path(py::handle data_dir, py::handle source, py::handle exchange, py::handle market,
                         py::handle symbol, py::handle date, const std::string& interval) {
    return concat(data_dir, "/", source, "/", exchange.attr("lower")(), "/", market.attr("lower")(), "_qsl2/",
                  py::str(interval), "s/", date, "/", exchange, "_", market, "_", symbol, "_", date, ".csv.zst");
}

// The dump interval in whole seconds, as the empty day table spaces its rows.
std::int64_t interval_seconds(py::handle interval) {
    const std::int64_t step_s = as_int(interval).cast<std::int64_t>();
    if (step_s <= 0) throw py::value_error("Constants.DUMP_TIME_INTERVAL must be a positive number of seconds");
    return step_s;
}

// The rows of a date's file: the stamps of its empty day table.
pv::data::DayGrid day_grid(py::handle date, std::int64_t step_s) {
    const std::int64_t step_ns = step_s * 1000000000LL;
    return {static_cast<std::size_t>(86400 / step_s), pv::day_window(run_day(date).midnight(), step_ns).start, step_ns};
}

py::object create_empty_dataframe(const pv::Call& c) {
    py::handle date = c[0], exchange = c[1], market = c[2], symbol = c[3];
    py::object C = constants();
    py::object index_name = C.attr("INDEX_NAME");
    py::object interval = C.attr("DUMP_TIME_INTERVAL");
    py::object raw_columns = C.attr("get_raw_features")(market);
    const std::int64_t start = run_day(date).midnight();
    const std::int64_t step_s = interval_seconds(interval);
    const std::int64_t rows = 86400 / step_s;
    py::array_t<std::int64_t> ts(rows);
    auto* t = ts.mutable_data();
    for (std::int64_t k = 0; k < rows; ++k) t[k] = start + (k + 1) * step_s * 1000000000LL;
    py::list labels;
    py::object prefix = concat(exchange, "_", market, "_", symbol, ".");
    for (py::handle r : raw_columns) labels.append(add(prefix, r));
    auto values = new_table_buffer(static_cast<std::size_t>(rows), py::len(labels));
    std::fill(values.mutable_data(), values.mutable_data() + values.size(), kNaN);
    py::object df = frame(values, py::none(), labels);
    df.attr("insert")(0, index_name, ts);
    return df;
}
PV_FUNCTION("create_empty_dataframe(date, exchange, market, symbol)", create_empty_dataframe);

// A day table given as a DataFrame (the empty day table) in native form.
DayTable day_table_from_frame(py::handle df, py::handle index_name) {
    DayTable t;
    py::object ts_col = getitem(df, index_name);
    auto ts = stamps_of(ts_col, "the empty day table");
    t.ts.assign(ts.data(), ts.data() + ts.size());
    const std::size_t rows = t.ts.size();
    for (py::handle col : df.attr("columns")) {
        if (equals(col, index_name)) continue;
        t.labels.push_back(std_text(col, "a raw column label"));
        auto v = series_values(getitem(df, col), "a day table column");
        if (static_cast<std::size_t>(v.size()) != rows) throw py::value_error("ragged day table");
        t.values.insert(t.values.end(), v.data(), v.data() + rows);
    }
    return t;
}

// The data issue entries of one date of one feed symbol: one per failed source
// and one per kind of row dropped from a file read, in the order met; in
// fallback mode, when a later source supplied the day, the one entry that names
// the sources that did not takes the place of their failures.
py::list day_entries(const std::vector<pv::data::SourceIssue>& issues, bool has_table, std::size_t used_source,
                     bool combined, const py::list& source_list, py::handle exchange, py::handle market,
                     py::handle date) {
    py::list entries;
    if (issues.empty()) return entries;
    py::object date_int = as_int(date);
    const bool alternative = !combined && has_table && used_source > 0;
    if (alternative) {
        py::list failed;
        for (std::size_t i = 0; i < used_source; ++i) failed.append(source_list[i]);
        py::object msg = concat(py::str("AlternativeDataWarning: Sources "), py::repr(failed),
                                " are not available for (", exchange, ", ", market, ", ", date, "), using ",
                                source_list[used_source], " instead");
        entries.append(entry(0, 2, date_int, msg));
    }
    for (auto& issue : issues)
        if (!(alternative && issue.failed)) entries.append(entry(0, 2, date_int, file_text(issue.error.entry())));
    return entries;
}

py::object read_raw_features(const pv::Call& c) {
    py::handle data_dir = c[0], sources = c[1], is_sources_combined = c[2], exchange = c[3], market = c[4],
               symbol = c[5], dates = c[6], data_issues = c[7];
    const RawSettings rs = raw_settings();
    const bool combined = truth(is_sources_combined);
    py::list source_list(py::reinterpret_borrow<py::object>(sources));
    py::list date_list(py::reinterpret_borrow<py::object>(dates));
    const std::size_t nd = py::len(date_list), ns = py::len(source_list);

    std::vector<std::vector<std::string>> paths(nd);
    for (std::size_t d = 0; d < nd; ++d)
        for (std::size_t i = 0; i < ns; ++i)
            paths[d].push_back(std_text(bar_file_path(data_dir, source_list[i], exchange, market, symbol,
                                                      date_list[d], rs.interval_text),
                                        "a raw bar file path"));
    const std::int64_t step_s = interval_seconds(rs.interval);
    std::vector<pv::data::DayGrid> grids;
    for (std::size_t d = 0; d < nd; ++d) grids.push_back(day_grid(date_list[d], step_s));
    std::vector<DayRead> days(nd);
    {
        py::gil_scoped_release release;
        pv::data::parallel_for(nd, 0, [&](std::size_t d, unsigned) {
            days[d] = pv::data::read_day(paths[d], combined, rs.index_text, grids[d]);
        });
    }

    std::vector<DayTable> tables(nd);
    for (std::size_t d = 0; d < nd; ++d) {
        py::handle date = date_list[d];
        DayRead& r = days[d];
        py::list entries = day_entries(r.issues, r.has_table, r.used_source, combined, source_list, exchange,
                                       market, date);
        if (py::len(entries)) {
            py::object lst = data_issues.attr("setdefault")(symbol, py::list());
            for (py::handle e : entries) lst.attr("append")(e);
        }
        if (r.has_table) {
            tables[d] = std::move(r.table);
        } else {
            py::object empty = data_sub().attr("create_empty_dataframe")(date, exchange, market, symbol);
            tables[d] = day_table_from_frame(empty, rs.index_name);
        }
    }
    if (nd == 0) throw py::value_error("No objects to concatenate");

    // stack: columns united in order of first appearance, missing cells NaN
    std::vector<std::string> labels;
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
        for (auto& tb : tables) {
            std::copy(tb.ts.begin(), tb.ts.end(), t + off);
            for (std::size_t j = 0; j < tb.cols(); ++j)
                std::memcpy(v + col_of[tb.labels[j]] * rows + off, tb.col(j), tb.rows() * sizeof(double));
            off += tb.rows();
        }
    }
    py::object index = mod("pandas").attr("Index")(ts, py::arg("name") = rs.index_name);
    py::dict raw_features_map;
    py::object getcol = values.attr("__getitem__");
    for (std::size_t j = 0; j < labels.size(); ++j) {
        py::str label = file_text(labels[j]);
        py::object col = getcol(py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j)));
        raw_features_map[label] = new_series(col, index, label);
    }
    return py::make_tuple(raw_features_map, data_issues);
}
PV_FUNCTION("read_raw_features(data_dir, sources, is_sources_combined, exchange, market, symbol, dates, data_issues)",
            read_raw_features);

// ---- raw feature processing ------------------------------------------------------

py::object calculate_funding_time(const pv::Call& c) {
    py::handle raw = c[0], is_non_interval = c[1];
    auto vals = series_values(raw, "raw_funding_time");
    py::object index = raw.attr("index");
    auto ts = stamps_of(index, "raw_funding_time");
    if (ts.size() != vals.size()) throw py::value_error("raw_funding_time does not match the length of its index");
    const bool fill = truth(is_non_interval);
    py::array_t<double> out(vals.size());
    const double* in = vals.data();
    const std::int64_t* t = ts.data();
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        pv::data::funding_hours(in, t, o, static_cast<std::size_t>(out.size()), fill);
    }
    return new_series(out, index, raw.attr("name"));
}
PV_FUNCTION("calculate_funding_time(raw_funding_time, is_non_interval)", calculate_funding_time);

enum class Op { Mul, Div, Copy, Fill, Sum };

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

// What process_raw_features needs of Constants for one market, read afresh.
struct MarketLists {
    py::object price, move, funding_time;  // bare names of the three sources
    py::object suffix;                     // "_" + interval + "s"
    py::list raw_columns, multiplied, divided, interval, non_interval, basic;
};

MarketLists market_lists(py::handle market, py::handle is_trade) {
    py::object C = constants();
    MarketLists L;
    L.price = C.attr("PRICE_SOURCE");
    L.move = C.attr("MOVE_SOURCE");
    L.funding_time = C.attr("FUNDING_TIME_SOURCE");
    L.suffix = concat(py::str("_"), py::str(C.attr("DUMP_TIME_INTERVAL")), "s");
    L.raw_columns = py::list(C.attr("get_raw_features")(market));
    py::object md = C.attr("get_multiplied_and_divided_features")(market);
    L.multiplied = py::list(getitem(md, py::int_(0)));
    L.divided = py::list(getitem(md, py::int_(1)));
    L.interval = py::list(C.attr("get_interval_features")(market));
    L.non_interval = py::list(C.attr("get_non_interval_features")(market));
    L.basic = py::list(C.attr("get_basic_features")(is_trade));
    return L;
}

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

std::vector<DerivedRule> derived_rules(const MarketLists& L, py::handle em) {
    std::vector<DerivedRule> rules;
    for (py::handle name : L.interval)
        rules.push_back({concat(em, ".c", add(name, L.suffix)), py::reinterpret_borrow<py::object>(name), Derive::Copy});
    for (py::handle x : L.non_interval) {
        py::object key = concat(em, ".", x);
        if (equals(x, "price")) rules.push_back({key, L.price, Derive::Fill});  // forward-filled price
        else if (equals(x, "funding_time")) rules.push_back({key, L.funding_time, Derive::FundingFilled});
        else rules.push_back({key, py::reinterpret_borrow<py::object>(x), Derive::Fill});
    }
    for (py::handle b : L.basic) {
        py::object key = py::reinterpret_borrow<py::object>(b);
        if (equals(b, "price")) rules.push_back({key, L.price, Derive::Copy});  // not filled
        else if (equals(b, "move")) rules.push_back({key, L.move, Derive::Sum});   // running sum
        else if (equals(b, "funding_time")) rules.push_back({key, L.funding_time, Derive::Funding});
        else rules.push_back({key, key, Derive::Copy});
    }
    return rules;
}

py::object process_raw_features(const pv::Call& c) {
    py::handle raw_features_map = c[0], is_trade = c[1], multiplier = c[2];
    py::object C = constants();
    py::object price_col = concat(C.attr("PRICE_SOURCE"), "_", py::str(C.attr("DUMP_TIME_INTERVAL")), "s");
    // The feed symbol, from a label of the price column: the first one whose
    // exchange, market and symbol have every raw column of that market in the
    // map, else the first one. A damaged header that renames a column to
    // another symbol's price column thus cannot take the feed's place.
    py::object label;
    py::object C2 = constants();
    for (py::handle key : raw_features_map) {
        py::list parts = key.attr("rsplit")(".", 1);
        if (!equals(parts[py::len(parts) - 1], price_col)) continue;
        if (!label) label = py::reinterpret_borrow<py::object>(key);
        py::list pieces = getitem(key.attr("split")(".", 1), py::int_(0)).attr("split")("_");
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
    auto merged = [&](py::handle name) { return concat(em, ".", rc(name)); };

    py::dict result;
    for (py::handle r : L.raw_columns) result[concat(em, ".", r)] = getitem(raw_features_map, add(prefix, r));
    const double m = py::float_(py::reinterpret_borrow<py::object>(multiplier)).cast<double>();
    for (py::handle name : L.multiplied) {
        py::object k = merged(name);
        result[k] = series_op(getitem(result, k), Op::Mul, m);
    }
    for (py::handle name : L.divided) {
        py::object k = merged(name);
        result[k] = series_op(getitem(result, k), Op::Div, m);
    }
    py::object data = data_sub();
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

// ---- the date's features map ---------------------------------------------------------

struct Pair {
    std::size_t feed;
    py::object trade_symbol;
    py::object symbol;       // feed symbol (None or "" when the feed skips it)
    py::object multiplier;
    py::object issues;       // entries get_symbol recorded for this pair
};

struct Feed {
    py::object exchange, market, is_trade;
    std::vector<std::size_t> pairs;  // pairs read on this feed, trade symbols ascending
};

// The native reading of a date: every (feed symbol, date) block of every file
// is read straight into its block of the merged input key tables, a block whose
// files are missing or unusable takes its next source or stays NaN on its own,
// and the derived keys come from those tables. It gives exactly what the public
// functions give one pair at a time, entries included; where only they can say
// (stamps off the day's grid or out of order, unusual settings) it returns
// None before recording anything.
struct FastRead {
    py::object features_map;                         // None: take the literal reading
    std::vector<std::vector<py::list>> entries;      // per pair (read ones), per date
};

FastRead assemble_fast(const std::vector<Feed>& feeds, const std::vector<Pair>& pairs, py::handle data_dir,
                       const py::list& sources, bool combined, const py::list& dates) {
    FastRead result{py::none(), {}};
    const RawSettings rs = raw_settings();
    const std::int64_t step_s = [&] {
        py::object i = rs.interval;
        if (!PyLong_Check(i.ptr())) return std::int64_t(0);
        return i.cast<std::int64_t>();
    }();
    if (step_s <= 0 || 86400 % step_s != 0) return result;
    const std::size_t ns = py::len(sources), nd = py::len(dates);
    if (nd == 0) return result;
    for (py::handle src : sources)
        if (!PyUnicode_Check(src.ptr())) return result;
    const std::size_t rpd = static_cast<std::size_t>(86400 / step_s);
    const std::size_t rows = rpd * nd;
    const std::int64_t step_ns = step_s * 1000000000LL;
    std::vector<std::int64_t> day_start(nd);
    // each date's rows: one dump interval after its midnight through the next midnight
    for (std::size_t d = 0; d < nd; ++d)
        day_start[d] = pv::day_window(run_day(dates[d]).midnight(), step_ns).start;

    struct FeedPlan {
        MarketLists lists;
        std::vector<std::string> raw_names;                // raw column names
        std::unordered_map<std::string, std::size_t> pos;  // raw column name -> position
        std::vector<py::array_t<double, py::array::f_style>> merged;  // one per raw column
        std::vector<pv::data::BlockSpec> specs;            // per pair: labels in raw column order
    };
    std::vector<FeedPlan> plans(feeds.size());
    auto bad_name = [](const std::string& s) { return s.find('_') != std::string::npos || s.find('.') != std::string::npos; };

    struct Task {
        std::size_t feed, col, date;  // col: position of the pair within the feed
        std::vector<std::string> paths;
    };
    std::vector<Task> tasks;
    for (std::size_t f = 0; f < feeds.size(); ++f) {
        const Feed& fd = feeds[f];
        if (fd.pairs.empty()) continue;
        FeedPlan& P = plans[f];
        P.lists = market_lists(fd.market, fd.is_trade);
        if (!PyUnicode_Check(fd.exchange.ptr()) || !PyUnicode_Check(fd.market.ptr())) return result;
        const std::string ex = std_text(fd.exchange, "exchange"), mk = std_text(fd.market, "market");
        if (bad_name(ex) || bad_name(mk) || !PyUnicode_Check(P.lists.suffix.ptr())) return result;
        const std::string suffix = std_text(P.lists.suffix, "suffix");
        for (py::handle r : P.lists.raw_columns) {
            if (!PyUnicode_Check(r.ptr())) return result;
            std::string name = std_text(r, "raw column");
            if (!P.pos.emplace(name, P.raw_names.size()).second) return result;
            P.raw_names.push_back(name);
        }
        // every name a key is derived from must be a raw column of the market
        auto has = [&](py::handle bare) {
            return PyUnicode_Check(bare.ptr()) && P.pos.count(std_text(bare, "name") + suffix);
        };
        if (!has(P.lists.price)) return result;
        for (auto* lst : {&P.lists.multiplied, &P.lists.divided})
            for (py::handle n : *lst)
                if (!has(n)) return result;
        for (const DerivedRule& r : derived_rules(P.lists, concat(fd.exchange, "_", fd.market)))
            if (!has(r.source)) return result;
        const std::string price_column = std_text(P.lists.price, "price source") + suffix;
        for (std::size_t j = 0; j < fd.pairs.size(); ++j) {
            const Pair& p = pairs[fd.pairs[j]];
            if (!PyUnicode_Check(p.symbol.ptr())) return result;
            const std::string sym = std_text(p.symbol, "symbol");
            if (bad_name(sym)) return result;
            pv::data::BlockSpec spec;
            for (auto& r : P.raw_names) spec.labels.push_back(ex + "_" + mk + "_" + sym + "." + r);
            spec.price_column = price_column;
            P.specs.push_back(std::move(spec));
            for (std::size_t d = 0; d < nd; ++d) {
                Task t{f, j, d, {}};
                for (std::size_t i = 0; i < ns; ++i)
                    t.paths.push_back(std_text(bar_file_path(data_dir, sources[i], fd.exchange, fd.market, p.symbol,
                                                             dates[d], rs.interval_text),
                                               "a raw bar file path"));
                tasks.push_back(std::move(t));
            }
        }
        for (auto& spec : P.specs) spec.index();  // views into labels that no longer move
        for (std::size_t r = 0; r < P.raw_names.size(); ++r) P.merged.push_back(new_table_buffer(rows, fd.pairs.size()));
    }

    // raw pointers for the threads (the arrays stay alive in `plans`)
    std::vector<std::vector<double*>> base(feeds.size());
    for (std::size_t f = 0; f < feeds.size(); ++f)
        for (auto& a : plans[f].merged) base[f].push_back(a.mutable_data());

    std::vector<pv::data::BlockRead> reads(tasks.size());
    {
        py::gil_scoped_release release;
        const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(pv::default_threads(), tasks.size()));
        std::vector<pv::data::BlockScratch> scratch(std::max(1u, threads));
        pv::parallel_for(tasks.size(), threads, [&](std::size_t k, unsigned w) {
            const Task& t = tasks[k];
            const FeedPlan& P = plans[t.feed];
            const auto& spec = P.specs[t.col];
            const std::size_t nc = spec.labels.size();
            std::vector<double*> dest(nc);
            for (std::size_t r = 0; r < nc; ++r) dest[r] = base[t.feed][r] + t.col * rows + t.date * rpd;
            const pv::data::DayGrid grid{rpd, day_start[t.date], step_ns};
            pv::data::read_block(t.paths, combined, rs.index_text, spec, grid, dest.data(), scratch[w], reads[k]);
        });
    }
    for (auto& r : reads)
        if (r.irregular) return result;

    // Per feed: which grid rows some pair has (a key's table holds the union of
    // its series' stamps). A raw column that no day of a pair has is missing.
    struct RowsOf {
        bool full = true;
        std::vector<char> keep;                // per row of the feed's tables, when !full
        std::vector<std::vector<char>> absent; // per pair: rows its own series lacks (empty: none)
    };
    std::vector<RowsOf> feed_rows(feeds.size());
    {
        std::size_t k = 0;
        for (std::size_t f = 0; f < feeds.size(); ++f) {
            const std::size_t n = feeds[f].pairs.size();
            if (n == 0) continue;
            RowsOf& R = feed_rows[f];
            R.absent.assign(n, {});
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t d = 0; d < nd; ++d, ++k) {
                    const auto& r = reads[k];
                    if (r.full) continue;
                    if (R.absent[j].empty()) R.absent[j].assign(rows, 0);
                    for (std::size_t q = 0; q < rpd; ++q) R.absent[j][d * rpd + q] = !r.present[q];
                }
            }
            for (std::size_t j = 0; j < n && R.full; ++j) R.full = R.absent[j].empty();
            if (!R.full) {
                R.keep.assign(rows, 0);
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t q = 0; q < rows; ++q) R.keep[q] |= R.absent[j].empty() || !R.absent[j][q];
                if (std::all_of(R.keep.begin(), R.keep.end(), [](char c) { return c != 0; })) R.keep.clear();
            }
        }
    }

    // The data issue entries, per read pair and date, in the literal order.
    {
        std::size_t k = 0;
        for (std::size_t f = 0; f < feeds.size(); ++f)
            for (std::size_t j = 0; j < feeds[f].pairs.size(); ++j) {
                std::vector<py::list> per_date;
                for (std::size_t d = 0; d < nd; ++d, ++k) {
                    const auto& r = reads[k];
                    per_date.push_back(day_entries(r.issues, r.has_table, r.used_source, combined, sources,
                                                   feeds[f].exchange, feeds[f].market, dates[d]));
                }
                result.entries.push_back(std::move(per_date));
            }
    }

    // one time index for every table of full rows
    py::array_t<std::int64_t> ts(static_cast<py::ssize_t>(rows));
    std::int64_t* t = ts.mutable_data();
    for (std::size_t d = 0; d < nd; ++d)
        for (std::size_t q = 0; q < rpd; ++q) t[d * rpd + q] = day_start[d] + static_cast<std::int64_t>(q) * step_ns;
    py::object full_index = mod("pandas").attr("Index")(ts, py::arg("name") = rs.index_name);

    py::dict features_map;
    for (std::size_t f = 0; f < feeds.size(); ++f) {
        const Feed& fd = feeds[f];
        if (fd.pairs.empty()) continue;
        FeedPlan& P = plans[f];
        const RowsOf& R = feed_rows[f];
        const std::size_t n = fd.pairs.size();
        const std::string suffix = std_text(P.lists.suffix, "suffix");
        py::list names;
        std::vector<double> mult(n);
        for (std::size_t j = 0; j < n; ++j) {
            const Pair& p = pairs[fd.pairs[j]];
            names.append(p.trade_symbol);
            mult[j] = py::float_(p.multiplier).cast<double>();
        }
        py::object columns = symbol_columns(names);
        py::object em = concat(fd.exchange, "_", fd.market);
        auto merged_of = [&](py::handle bare) -> py::array_t<double, py::array::f_style>& {
            return P.merged[P.pos.at(std_text(bare, "name") + suffix)];
        };
        // rescaling, in place in our own buffers, in list order per column
        std::vector<std::pair<double*, Op>> scaling;
        for (py::handle name : P.lists.multiplied) scaling.emplace_back(merged_of(name).mutable_data(), Op::Mul);
        for (py::handle name : P.lists.divided) scaling.emplace_back(merged_of(name).mutable_data(), Op::Div);
        struct Out {
            py::object key;
            const double* src;
            py::array_t<double, py::array::f_style> arr;
            double* dst;
            Derive op;
        };
        std::vector<Out> derived;
        for (DerivedRule& r : derived_rules(P.lists, em)) {
            auto arr = new_table_buffer(rows, n);
            double* dst = arr.mutable_data();
            derived.push_back({std::move(r.key), merged_of(r.source).data(), std::move(arr), dst, r.op});
        }
        {
            py::gil_scoped_release release;
            const std::int64_t* tt = t;
            // every column rescaled before any key is derived from it
            pv::parallel_for(n, 0, [&](std::size_t j, unsigned) {
                for (auto& [a, op] : scaling) {
                    double* col = a + j * rows;
                    if (op == Op::Mul) pv::data::scale_mul(col, col, rows, mult[j]);
                    else pv::data::scale_div(col, col, rows, mult[j]);
                }
            });
            pv::parallel_for(derived.size() * n, 0, [&](std::size_t k, unsigned) {
                const Out& d = derived[k / n];
                const std::size_t j = k % n;
                const double* in = d.src + j * rows;
                double* dst = d.dst + j * rows;
                switch (d.op) {
                    case Derive::Copy: std::memcpy(dst, in, rows * sizeof(double)); break;
                    case Derive::Fill: pv::data::forward_fill(in, dst, rows); break;
                    case Derive::Sum: pv::data::running_sum(in, dst, rows); break;
                    case Derive::FundingFilled: pv::data::funding_hours(in, tt, dst, rows, true); break;
                    case Derive::Funding: pv::data::funding_hours(in, tt, dst, rows, false); break;
                }
                // a fill runs over the pair's own rows: rows its series lacks stay missing
                const bool fills = d.op == Derive::Fill || d.op == Derive::FundingFilled;
                if (fills && !R.absent[j].empty())
                    for (std::size_t q = 0; q < rows; ++q)
                        if (R.absent[j][q]) dst[q] = kNaN;
            });
        }
        std::vector<std::pair<py::object, py::array_t<double, py::array::f_style>>> tables;
        for (std::size_t r = 0; r < P.raw_names.size(); ++r)
            tables.emplace_back(concat(em, ".", py::str(P.raw_names[r])), P.merged[r]);
        for (auto& d : derived) tables.emplace_back(d.key, d.arr);
        P.merged.clear();
        derived.clear();
        if (R.full || R.keep.empty()) {
            for (auto& [key, arr] : tables) features_map[key] = frame(arr, full_index, columns);
            continue;
        }
        // rows no pair of this feed has are not rows of its tables
        std::vector<std::size_t> kept;
        for (std::size_t q = 0; q < rows; ++q)
            if (R.keep[q]) kept.push_back(q);
        const std::size_t m = kept.size();
        py::array_t<std::int64_t> kts(static_cast<py::ssize_t>(m));
        for (std::size_t q = 0; q < m; ++q) kts.mutable_data()[q] = t[kept[q]];
        py::object index = mod("pandas").attr("Index")(kts, py::arg("name") = rs.index_name);
        for (auto& [key, arr] : tables) {
            auto out = new_table_buffer(m, n);
            const double* in = arr.data();
            double* o = out.mutable_data();
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t q = 0; q < m; ++q) o[j * m + q] = in[j * rows + kept[q]];
            arr = py::array_t<double, py::array::f_style>();  // the full buffer goes now
            features_map[key] = frame(out, index, columns);
        }
    }
    result.features_map = features_map;
    return result;
}

py::object read_data_to_features_map(const pv::Call& c) {
    // every key checked before any file is read; two feeds of one exchange-market
    // (each table would get two columns per symbol) are refused there too
    const pv::data_params::DataParams p = pv::data_params::bind(c[0]);
    const py::object &data_dir = p.data_dir, &look_back_days = p.look_back_days,
                     &look_ahead_days = p.look_ahead_days, &static_symbols = p.static_symbols,
                     &dynamic_symbols = p.dynamic_symbols, &feeds = p.feeds, &sources = p.sources,
                     &is_sources_combined = p.is_sources_combined, &mapping = p.mapping, &date = p.date;

    py::object data = data_sub();
    py::object trade = data.attr("get_trade_exchange_market")(feeds);
    py::object exchange = getitem(trade, py::int_(0)), market = getitem(trade, py::int_(1));

    py::object symbol_names_map = data.attr("read_symbol_names_map")(data_dir, exchange, mapping);
    py::object got = data.attr("get_dynamic_symbols")(dynamic_symbols, data_dir, date, exchange, market, py::dict());
    py::object dynamic = getitem(got, py::int_(0));
    py::object data_issues = getitem(got, py::int_(1));
    py::object builtins = mod("builtins");
    py::list trade_symbols = builtins.attr("sorted")(builtins.attr("set")(add(static_symbols, dynamic)));

    const py::list dates = run_day(date).around(look_back_days, look_ahead_days);

    // Resolve every (feed, trade symbol) pair in the reader's order; what
    // get_symbol records is kept per pair and replayed in that order below.
    std::vector<Feed> feed_list;
    std::vector<Pair> pairs;
    for (py::handle feed : feeds) {
        Feed fd;
        fd.exchange = getitem(feed, "exchange");
        fd.market = getitem(feed, "market");
        fd.is_trade = getitem(feed, "is_trade");
        for (py::handle ts : trade_symbols) {
            py::object r;
            try {
                r = data.attr("get_symbol")(ts, fd.is_trade, symbol_names_map, py::dict());
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_KeyError) && PyDict_Check(symbol_names_map.ptr()) &&
                    !symbol_names_map.contains(ts))
                    pv::schema::add_note(e, "the symbol " + pv::schema::shown(ts) + " has no entry in the symbol map " +
                                                pv::schema::shown(add(mapping, "_symbol_map")) + " of " +
                                                pv::schema::shown(concat(data_dir, "/meta_info/overall/", exchange,
                                                                         "_overall.json"),
                                                                  0));
                throw;
            }
            Pair p{feed_list.size(), py::reinterpret_borrow<py::object>(ts), getitem(r, py::int_(0)),
                   getitem(r, py::int_(1)), getitem(r, py::int_(2))};
            if (!p.symbol.is_none() && truth(p.symbol)) fd.pairs.push_back(pairs.size());
            pairs.push_back(std::move(p));
        }
        feed_list.push_back(std::move(fd));
    }
    auto replay = [&](const Pair& p) {
        for (auto item : py::reinterpret_borrow<py::dict>(p.issues)) {
            py::object lst = data_issues.attr("setdefault")(item.first, py::list());
            for (py::handle e : item.second) lst.attr("append")(e);
        }
    };

    const bool combined = truth(is_sources_combined);
    bool fast = pv::is_own(data.attr("read_raw_features"), "read_raw_features") &&
                pv::is_own(data.attr("process_raw_features"), "process_raw_features") &&
                pv::is_own(data.attr("calculate_funding_time"), "calculate_funding_time") &&
                pv::is_own(data.attr("create_empty_dataframe"), "create_empty_dataframe") &&
                PyList_Check(sources.ptr());
    for (auto& p : pairs) fast = fast && PyDict_Check(p.issues.ptr());
    if (fast) {
        FastRead fr = assemble_fast(feed_list, pairs, data_dir, py::reinterpret_borrow<py::list>(sources), combined,
                                    dates);
        if (!fr.features_map.is_none()) {
            std::size_t k = 0;
            for (auto& p : pairs) {
                replay(p);
                if (p.symbol.is_none() || !truth(p.symbol)) continue;
                for (py::list& entries : fr.entries[k++]) {
                    if (!py::len(entries)) continue;
                    py::object lst = data_issues.attr("setdefault")(p.symbol, py::list());
                    for (py::handle e : entries) lst.attr("append")(e);
                }
            }
            return py::make_tuple(fr.features_map, data_issues);
        }
    }

    // The literal path, one pair at a time through the submodule.
    py::dict collected;  // key -> (list of series, list of trade symbols)
    for (auto& p : pairs) {
        replay(p);
        if (p.symbol.is_none() || !truth(p.symbol)) continue;
        const Feed& fd = feed_list[p.feed];
        py::object r = data.attr("read_raw_features")(data_dir, sources, is_sources_combined, fd.exchange, fd.market,
                                                      p.symbol, dates, data_issues);
        py::object raw_features_map = getitem(r, py::int_(0));
        data_issues = getitem(r, py::int_(1));
        py::object sub = data.attr("process_raw_features")(raw_features_map, fd.is_trade, p.multiplier);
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
    py::dict features_map;
    for (auto item : collected) {
        py::list series = getitem(item.second, py::int_(0));
        py::list names = getitem(item.second, py::int_(1));
        std::vector<py::object> v;
        for (py::handle s : series) v.push_back(py::reinterpret_borrow<py::object>(s));
        features_map[item.first] = join_series(v, names);
    }
    return py::make_tuple(features_map, data_issues);
}
PV_FUNCTION("read_data_to_features_map(data_params_dict)", read_data_to_features_map);

// ---- the long features table ---------------------------------------------------------

struct LongInput : pv::table::Values<double> {  // the table's values, kept alive
    std::size_t stamps = 0;  // which distinct index
    std::vector<std::ptrdiff_t> col_at;  // column at each union symbol (-1: none)
};

// The distinct row indexes of the map's tables: most tables share one index
// object (or an equal one), so each is read and aligned once.
struct Stamps {
    py::object index;
    py::array_t<std::int64_t> values;
    std::vector<std::int64_t> sorted;           // ascending, unique
    std::vector<std::ptrdiff_t> sorted_row;     // table row of each sorted stamp
    std::vector<std::ptrdiff_t> row_at;         // table row at each union stamp (-1: none)
};

std::size_t stamps_of_table(std::vector<Stamps>& all, py::handle df, py::handle key) {
    py::object index = df.attr("index");
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].index.is(index)) return i;
    auto vals = stamps_of(index, "a features map table");
    const std::int64_t* v = vals.data();
    const std::size_t n = static_cast<std::size_t>(vals.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& o = all[i].values;
        if (static_cast<std::size_t>(o.size()) == n && std::equal(v, v + n, o.data())) return i;
    }
    Stamps st;
    st.index = index;
    st.values = vals;
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = v[i - 1] < v[i];
    st.sorted.assign(v, v + n);
    st.sorted_row.resize(n);
    for (std::size_t i = 0; i < n; ++i) st.sorted_row[i] = static_cast<std::ptrdiff_t>(i);
    if (!ascending) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
        for (std::size_t i = 0; i < n; ++i) {
            st.sorted[i] = v[order[i]];
            st.sorted_row[i] = static_cast<std::ptrdiff_t>(order[i]);
            if (i > 0 && st.sorted[i] == st.sorted[i - 1])
                throw py::value_error("table " + std::string(py::repr(key)) + " repeats a time stamp");
        }
    }
    all.push_back(std::move(st));
    return all.size() - 1;
}

LongInput table_view(py::handle df, py::handle key, std::vector<Stamps>& stamps) {
    if (!py::hasattr(df, "columns") || !py::hasattr(df, "to_numpy"))
        throw py::type_error("features map value for " + std::string(py::repr(key)) + " must be a DataFrame, not '" +
                             Py_TYPE(df.ptr())->tp_name + "'");
    LongInput t;
    static_cast<pv::table::Values<double>&>(t) = pv::table::read<double>(df, "features map table must be 2-dimensional");
    t.stamps = stamps_of_table(stamps, df, key);
    if (stamps[t.stamps].values.size() != t.rows || static_cast<py::ssize_t>(py::len(df.attr("columns"))) != t.cols)
        throw py::value_error("features map table does not match its index or columns");
    return t;
}

// Column of the table at each union symbol.
void align_columns(LongInput& t, py::handle df, const py::dict& sym_pos, std::size_t n_sym, py::handle key) {
    t.col_at.assign(n_sym, -1);
    py::list columns(df.attr("columns"));
    for (std::size_t j = 0; j < py::len(columns); ++j) {
        PyObject* pos = PyDict_GetItemWithError(sym_pos.ptr(), columns[j].ptr());
        if (!pos) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        auto& slot = t.col_at[PyLong_AsSize_t(pos)];
        if (slot >= 0) throw py::value_error("table " + std::string(py::repr(key)) + " repeats a symbol");
        slot = static_cast<std::ptrdiff_t>(j);
    }
}

py::object transform_features_map_to_full_features_df(const pv::Call& c) {
    py::handle fm = c[0];
    py::object tools = pv::sub("tools");
    py::object basic = tools.attr("Constants").attr("get_basic_features")();
    py::object others = tools.attr("get_required_cols")(fm);
    py::list feature_cols = tools.attr("get_required_cols")(fm, "feature");
    py::list required(add(py::list(basic), py::list(others)));

    std::vector<Stamps> stamps;
    std::vector<LongInput> tables;
    std::vector<py::object> frames;
    for (py::handle k : required) {
        frames.push_back(getitem(fm, k));
        tables.push_back(table_view(frames.back(), k, stamps));
    }
    // the feature tables among them (every feature key is a required column)
    std::vector<std::size_t> features;
    {
        py::dict at;
        for (std::size_t k = 0; k < py::len(required); ++k) at[required[k]] = py::int_(k);
        for (py::handle f : feature_cols) features.push_back(getitem(at, f).cast<std::size_t>());
    }

    // The rows any feature can give: the union of the feature tables' stamps,
    // merged from the already sorted distinct indexes.
    std::vector<std::int64_t> ts_union;
    {
        std::vector<char> used(stamps.size(), 0);
        for (std::size_t f : features) used[tables[f].stamps] = 1;
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            if (!used[i]) continue;
            std::vector<std::int64_t> merged;
            merged.reserve(ts_union.size() + stamps[i].sorted.size());
            std::set_union(ts_union.begin(), ts_union.end(), stamps[i].sorted.begin(), stamps[i].sorted.end(),
                           std::back_inserter(merged));
            ts_union.swap(merged);
        }
    }
    const std::size_t n_ts = ts_union.size();
    // each distinct index aligned once against the union, by one merge walk
    for (auto& st : stamps) {
        st.row_at.assign(n_ts, -1);
        std::size_t i = 0;
        for (std::size_t q = 0; q < n_ts && i < st.sorted.size(); ++q) {
            while (i < st.sorted.size() && st.sorted[i] < ts_union[q]) ++i;
            if (i < st.sorted.size() && st.sorted[i] == ts_union[q]) st.row_at[q] = st.sorted_row[i++];
        }
    }

    py::set sym_set;
    for (std::size_t f : features)
        for (py::handle s : frames[f].attr("columns")) sym_set.add(s);
    py::list syms = mod("builtins").attr("sorted")(sym_set);
    py::dict sym_pos;
    for (std::size_t s = 0; s < py::len(syms); ++s) sym_pos[syms[s]] = py::int_(s);
    const std::size_t n_sym = py::len(syms);
    for (std::size_t k = 0; k < tables.size(); ++k) align_columns(tables[k], frames[k], sym_pos, n_sym, required[k]);

    // Rows: the (stamp, symbol) cells some feature holds, in (stamp, symbol)
    // order; found block by block of stamps on the thread pool.
    const std::size_t block = 1024;
    const std::size_t n_blocks = (n_ts + block - 1) / block;
    std::vector<char> mask(n_ts * n_sym, 0);
    std::vector<std::size_t> block_rows(n_blocks + 1, 0);
    std::vector<std::int64_t> tc, sc;
    std::size_t n_out = 0;
    {
        py::gil_scoped_release release;
        pv::parallel_for(n_blocks, 0, [&](std::size_t b, unsigned) {
            const std::size_t q0 = b * block, q1 = std::min(n_ts, q0 + block);
            for (std::size_t f : features) {
                const LongInput& t = tables[f];
                const auto& row_at = stamps[t.stamps].row_at;
                for (std::size_t s = 0; s < n_sym; ++s) {
                    if (t.col_at[s] < 0) continue;
                    const double* col = t.data + t.col_at[s] * t.cs;
                    for (std::size_t q = q0; q < q1; ++q)
                        if (row_at[q] >= 0 && !std::isnan(col[row_at[q] * t.rs])) mask[q * n_sym + s] = 1;
                }
            }
            std::size_t count = 0;
            for (std::size_t x = q0 * n_sym; x < q1 * n_sym; ++x) count += mask[x];
            block_rows[b + 1] = count;
        });
        for (std::size_t b = 0; b < n_blocks; ++b) block_rows[b + 1] += block_rows[b];
        n_out = block_rows[n_blocks];
        tc.resize(n_out);
        sc.resize(n_out);
        pv::parallel_for(n_blocks, 0, [&](std::size_t b, unsigned) {
            std::size_t r = block_rows[b];
            const std::size_t q0 = b * block, q1 = std::min(n_ts, q0 + block);
            for (std::size_t q = q0; q < q1; ++q)
                for (std::size_t s = 0; s < n_sym; ++s)
                    if (mask[q * n_sym + s]) {
                        tc[r] = static_cast<std::int64_t>(q);
                        sc[r] = static_cast<std::int64_t>(s);
                        ++r;
                    }
        });
    }

    // Column by column: each output column gathered from its table on its own.
    const std::size_t n_req = tables.size();
    auto out = new_table_buffer(n_out, n_req);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        pv::parallel_for(n_req, 0, [&](std::size_t k, unsigned) {
            const LongInput& t = tables[k];
            const auto& row_at = stamps[t.stamps].row_at;
            double* dst = o + k * n_out;
            for (std::size_t r = 0; r < n_out; ++r) {
                const std::ptrdiff_t i = row_at[tc[r]], j = t.col_at[sc[r]];
                dst[r] = (i >= 0 && j >= 0) ? t.data[i * t.rs + j * t.cs] : kNaN;
            }
        });
    }

    // Levels of only the stamps and symbols that have rows, codes renumbered.
    std::vector<std::int64_t> ts_code(n_ts, -1), sym_code(n_sym, -1);
    for (std::size_t r = 0; r < n_out; ++r) {
        ts_code[tc[r]] = 0;
        sym_code[sc[r]] = 0;
    }
    py::list sym_level;
    std::vector<std::int64_t> ts_level;
    for (std::size_t q = 0; q < n_ts; ++q)
        if (ts_code[q] == 0) {
            ts_code[q] = static_cast<std::int64_t>(ts_level.size());
            ts_level.push_back(ts_union[q]);
        }
    for (std::size_t s = 0; s < n_sym; ++s)
        if (sym_code[s] == 0) {
            sym_code[s] = static_cast<std::int64_t>(py::len(sym_level));
            sym_level.append(syms[s]);
        }
    py::array_t<std::int64_t> ts_codes(static_cast<py::ssize_t>(n_out)), sym_codes(static_cast<py::ssize_t>(n_out));
    {
        std::int64_t* a = ts_codes.mutable_data();
        std::int64_t* b = sym_codes.mutable_data();
        for (std::size_t r = 0; r < n_out; ++r) {
            a[r] = ts_code[tc[r]];
            b[r] = sym_code[sc[r]];
        }
    }
    py::array_t<std::int64_t> ts_arr(static_cast<py::ssize_t>(ts_level.size()));
    std::copy(ts_level.begin(), ts_level.end(), ts_arr.mutable_data());

    py::object pd = mod("pandas");
    py::object np = mod("numpy");
    py::object first = frames[0];
    py::list names;
    names.append(first.attr("index").attr("name"));
    names.append(first.attr("columns").attr("name"));
    py::list levels;
    levels.append(pd.attr("Index")(ts_arr, py::arg("dtype") = np.attr("int64")));
    levels.append(pd.attr("Index")(sym_level, py::arg("dtype") = "object"));
    py::list codes;
    codes.append(ts_codes);
    codes.append(sym_codes);
    py::object index = pd.attr("MultiIndex")(py::arg("levels") = levels, py::arg("codes") = codes,
                                             py::arg("names") = names, py::arg("verify_integrity") = false);
    py::object columns = pd.attr("Index")(required, py::arg("dtype") = "object");
    return frame(out, index, columns);
}
PV_FUNCTION("transform_features_map_to_full_features_df(features_map)", transform_features_map_to_full_features_df);

}  // namespace
