// The data directory's JSON files and the symbols of a date: the trade feed,
// the symbol map of an exchange, the daily symbol list (the dynamic symbols)
// and each trade symbol's name and multiplier on a feed.
//
// These small, rarely called steps use the interpreter's own operations, so
// that they fail, and record data issues, in its words.
#include "py/arguments.hpp"
#include "py/schema.hpp"

#include "data/glue.hpp"
#include "data/raw.hpp"
#include "data/native/reader.hpp"
#include "native/regular_file.hpp"

#include <cerrno>
#include <string>

namespace pv::data_glue {

namespace {

using pv::data::FileError;

// ---- symbol maps and daily symbol lists -------------------------------------------

// The bytes of a JSON file of the data directory, read as bar files are: only
// a regular file (or a link to one), since a FIFO or a device in its place
// would block the date or never end, and at most kMaxFileBytes. A failure of
// the file system is its own OSError (the one os.stat() or read() raises).
py::bytes read_json_bytes(py::handle path) {
    const std::string name = pv::ops::fs_path(path);
    pv::ByteBuffer bytes;
    pv::FileRead r;
    {
        py::gil_scoped_release nogil;
        r = pv::read_regular_file(name.c_str(), pv::data::kMaxFileBytes, bytes);
    }
    using S = pv::FileRead::Status;
    if (r.status == S::OpenFailed || r.status == S::ReadFailed) {
        errno = r.error;
        if (r.status == S::OpenFailed) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        else PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    if (r.status == S::NotRegular || r.status == S::TooLarge) {
        const FileError e = r.status == S::NotRegular ? pv::data::not_regular_file(r.mode, name)
                                                      : pv::data::too_large(name);
        PyErr_SetString(mod("builtins").attr(e.kind.c_str()).ptr(), e.message.c_str());
        throw py::error_already_set();
    }
    return py::bytes(bytes.data(), static_cast<py::ssize_t>(bytes.size()));
}

// A JSON file's content, its text decoded as open() in text mode decodes it. A
// file that is not JSON (or not text) keeps its error, with a note naming the
// file: the parser's own text names only a line.
py::object load_json_file(py::handle path) {
    py::bytes bytes = read_json_bytes(path);
    py::module_ io = mod("io");
    try {
        py::object text = io.attr("TextIOWrapper")(io.attr("BytesIO")(bytes)).attr("read")();
        return mod("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) pv::schema::add_note(e, "in the file " + pv::schema::shown(path, 0));
        throw;
    }
}

py::object get_trade_exchange_market(const pv::Args<1>& c) {
    const auto [feeds] = c.bind();
    pv::arguments::sequence(pv::schema::Path("feeds"), feeds,
                            "a list of feed dictionaries {\"exchange\", \"market\", \"is_trade\"}");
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

py::object read_symbol_names_map(const pv::Args<3>& c) {
    const auto [data_dir, exchange, mapping] = c.bind();
    check_data_dir(data_dir);
    pv::arguments::text(pv::schema::Path("exchange"), exchange, "a text, the trade feed's exchange (\"Binance\")");
    pv::arguments::text(pv::schema::Path("mapping"), mapping,
                        "a text, the name of the symbol map (the file's member \"<mapping>_symbol_map\")");
    py::object path = concat(fspath_text(data_dir), "/meta_info/overall/", exchange, "_overall.json");
    py::object content = load_json_file(path);
    py::object member = add(mapping, "_symbol_map");
    // The file is required and read by every date: a file of another shape
    // (a list, a map whose value is a number) would fail later, in a lookup
    // or in a reference feed's multiplier, in words that name neither the
    // file nor the member.
    const std::string file = pv::schema::shown(path, 0);
    if (!PyDict_Check(content.ptr()))
        raise(PyExc_TypeError, "the symbol map file " + file + " must hold a JSON object of symbol maps (its member " +
                                   pv::schema::shown(member) + " maps trade symbols to reference symbols), got " +
                                   pv::schema::shown(content));
    py::object symbol_map;
    try {
        symbol_map = getitem(content, member);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError)) {
            std::string members;
            for (auto item : py::reinterpret_borrow<py::dict>(content))
                members += (members.empty() ? "" : ", ") + pv::schema::shown(item.first);
            pv::schema::add_note(e, "the symbol map file " + file + " has no member " +
                                        pv::schema::shown(member) + "; its members: " + members);
        }
        throw;
    }
    const std::string must = "must map each trade symbol to a text (its reference symbol, \"\" or \"NULL\")";
    if (!PyDict_Check(symbol_map.ptr()))
        raise(PyExc_TypeError, "the member " + pv::schema::shown(member) + " of the symbol map file " + file + " " +
                                   must + ", got " + pv::schema::shown(symbol_map));
    for (auto item : py::reinterpret_borrow<py::dict>(symbol_map))
        if (!PyUnicode_Check(item.second.ptr()))
            raise(PyExc_TypeError, "the member " + pv::schema::shown(member) + " of the symbol map file " + file +
                                       " " + must + ", got " + pv::schema::shown(item.first) + ": " +
                                       pv::schema::shown(item.second));
    return symbol_map;
}
PV_FUNCTION("read_symbol_names_map(data_dir, exchange, mapping)", read_symbol_names_map);

// The daily meta info file that lists the symbols of the day before `date`
// (read by the shared rule: "2024022" would name the list of another day).
py::object meta_info_path(py::handle data_dir, py::handle date, py::handle exchange) {
    py::object y = pv::dates::checked_day(date, pv::schema::Path("date"), pv::dates::Reader::strptime).shifted(-1);
    return concat(fspath_text(data_dir), "/meta_info/", y, "/", exchange, "_", y, ".json");
}

py::object read_meta_info(const pv::Args<5>& c) {
    const auto [data_dir, date, exchange, market, data_issues] = c.bind();
    pv::arguments::data_issues(data_issues);
    py::object meta_info = py::none();
    py::object path;
    try {
        path = meta_info_path(data_dir, date, exchange);
        py::object info = load_json_file(path);
        py::object records = getitem(getitem(info, "symbols_info"), market);
        meta_info = mod("pandas").attr("DataFrame")(records).attr("set_index")("symbol");
    } catch (py::error_already_set& err) {
        pv::errors::only_ordinary(err);
        append_issue(data_issues, py::str("dynamic_symbols"),
                     entry(0, 0, py::int_(0), py::str(naming_file(error_entry_text(err), path))));
        meta_info = py::none();
    }
    return py::make_tuple(meta_info, data_issues);
}
PV_FUNCTION("read_meta_info(data_dir, date, exchange, market, data_issues)", read_meta_info);

py::object get_dynamic_symbols(const pv::Args<6>& c) {
    const auto [dynamic_symbols, data_dir, date, exchange, market, data_issues] = c.bind();
    pv::arguments::dictionary(pv::schema::Path("dynamic_symbols"), dynamic_symbols,
                              "a dictionary {\"rule\", \"count\"}, such as {\"rule\": \"top_turnover\", \"count\": 3}");
    pv::arguments::data_issues(data_issues);
    // replaced by what read_meta_info hands back
    py::object issues = py::reinterpret_borrow<py::object>(data_issues);
    py::object rule = getitem(dynamic_symbols, "rule");
    py::object count = getitem(dynamic_symbols, "count");
    py::list result;
    if (!truth(rule)) return py::make_tuple(result, issues);
    // the count as the data parameters' door takes it (a whole float as the int
    // it holds), before any file is read: 1.5 or -1 would cut the ranked list
    // where it means nothing, or from its end
    count = pv::schema::whole("a whole number", {.lo = 0})
                .taken(pv::schema::Path("dynamic_symbols").key("count"), count);
    py::object got = data_sub().attr("read_meta_info")(data_dir, date, exchange, market, issues);
    py::object meta_info = getitem(got, py::int_(0));
    issues = getitem(got, py::int_(1));
    if (meta_info.is_none()) return py::make_tuple(result, issues);
    if (equals(rule, py::str("top_turnover"))) {
        // A turnover that is no number (a text, a flag) is a bad file like any
        // other: recorded, and the date goes on with the static symbols. Texts
        // would otherwise stop the date when mixed with numbers, or rank by
        // their letters ("9" above "10") when all are texts.
        if (contains(meta_info.attr("columns"), py::str("turnover"))) {
            py::list symbols = meta_info.attr("index").attr("tolist")();
            py::list values = getitem(meta_info, "turnover").attr("tolist")();
            for (std::size_t i = 0; i < py::len(values); ++i) {
                py::handle v = values[i];
                if (v.is_none() || pv::whole_numbers::real(v)) continue;
                append_issue(issues, py::str("dynamic_symbols"),
                             entry(0, 0, py::int_(0),
                                   py::str(naming_file("TypeError: the turnover of " + pv::schema::shown(symbols[i]) +
                                                           " is " + pv::schema::shown(v) + ", not a number",
                                                       meta_info_path(data_dir, date, exchange)))));
                return py::make_tuple(result, issues);
            }
        }
        py::object ordered;
        try {
            // largest turnover first, rows without one last, ties in file order
            ordered = meta_info.attr("sort_values")("turnover", py::arg("ascending") = false,
                                                    py::arg("kind") = "stable", py::arg("na_position") = "last");
        } catch (py::error_already_set& err) {
            // A list whose records carry no turnover at all is a bad file like
            // any other: recorded, and the date goes on with the static symbols.
            if (!err.matches(PyExc_KeyError)) throw;
            append_issue(issues, py::str("dynamic_symbols"),
                         entry(0, 0, py::int_(0),
                               py::str(naming_file(error_entry_text(err), meta_info_path(data_dir, date, exchange)))));
            return py::make_tuple(result, issues);
        }
        py::object picked = ordered.attr("head")(count).attr("index").attr("tolist")();
        // A symbol without a UTF-8 form (a lone surrogate, as the list's JSON
        // may escape one) cannot label its bar files' columns, which are UTF-8
        // text: a bad entry of the file, recorded, and the date goes on without it.
        py::list kept;
        for (py::handle s : picked) {
            std::string form;
            if (!PyUnicode_Check(s.ptr()) || pv::ops::utf8_form(s, form)) {
                kept.append(s);
                continue;
            }
            append_issue(issues, py::str("dynamic_symbols"),
                         entry(0, 0, py::int_(0),
                               py::str(naming_file("ValueError: the symbol " + pv::schema::shown(s) +
                                                       " holds a character that has no UTF-8 form (a lone "
                                                       "surrogate), so it labels no bar file column; left out",
                                                   meta_info_path(data_dir, date, exchange)))));
        }
        return py::make_tuple(kept, issues);
    }
    throw py::value_error("only support top_turnover");
}
PV_FUNCTION("get_dynamic_symbols(dynamic_symbols, data_dir, date, exchange, market, data_issues)",
            get_dynamic_symbols);

py::object get_symbol(const pv::Args<4>& c) {
    const auto [trade_symbol, is_trade, symbol_names_map, data_issues] = c.bind();
    pv::arguments::dictionary(pv::schema::Path("symbol_names_map"), symbol_names_map,
                              "a dictionary from trade symbol to reference symbol, as read_symbol_names_map returns it");
    pv::arguments::data_issues(data_issues);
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
        if (!pv::ops::flag_truth("is_trade", is_trade)) symbol = py::none();
    } else if (equals(ref_symbol, trade_symbol)) {
        // the same name on every feed
    } else if (!pv::ops::flag_truth("is_trade", is_trade)) {
        symbol = ref_symbol;
        multiplier = int_call(trade_symbol.attr("replace")(ref_symbol, ""));
    }
    return py::make_tuple(symbol, multiplier, data_issues);
}
PV_FUNCTION("get_symbol(trade_symbol, is_trade, symbol_names_map, data_issues)", get_symbol);

}  // namespace

}  // namespace pv::data_glue
