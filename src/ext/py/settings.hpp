// Settings whose values have a range of meaning, read through one check at
// every use (Constants may change between calls, and in each worker): a value
// outside it is named as the setting, where it would otherwise fail far from
// it or, worse, change every result without a word.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/schema.hpp"

#include <string>

namespace pv::settings {

// Constants.ROLLING_WINDOW_NAN_LIMIT: the share of a rolling window's bars that
// may be missing, from 0 up to 1 (not 1 itself). A window then needs
// ceil(n x (1 - limit)) bars with a value: a negative share asks for more bars
// than the window has and empties every windowed feature, a share of 1 or more
// asks for none, which the windows cannot compute.
inline double rolling_window_nan_limit() {
    py::object limit = pv::constants().attr("ROLLING_WINDOW_NAN_LIMIT");
    pv::schema::number("a share of a rolling window's bars that may be missing (0.1 for 10 %)",
                       {.lo = 0, .hi = 1, .hi_open = true})
        .check(pv::schema::Path("Constants.ROLLING_WINDOW_NAN_LIMIT"), limit);
    return pv::ops::as_double(limit);
}

// The bare raw column names a source setting may name: those of the raw
// tables a market has ("LinearSwap" all five, any other market the trade,
// best bid/offer and order-book ones), or all five with no market given.
inline py::list raw_column_names(py::handle market = py::handle()) {
    py::object C = pv::constants();
    const bool every = !market || pv::ops::equals(market, "LinearSwap");
    py::list names;
    for (const char* table : {"RAW_TRADE_FEATURES", "RAW_BBO_FEATURES", "RAW_ORDERBOOK_FEATURES",
                              "RAW_FUNDING_FEATURES", "RAW_INDEX_FEATURES"}) {
        if (!every && (std::string(table) == "RAW_FUNDING_FEATURES" || std::string(table) == "RAW_INDEX_FEATURES"))
            continue;
        for (py::handle n : py::iter(C.attr(table))) names.append(n);
    }
    return names;
}

// One of the settings that name a raw column by its bare name
// (Constants.PRICE_SOURCE, MOVE_SOURCE, FUNDING_TIME_SOURCE): a text, and one
// of the raw columns of `market` (of any market when none is given; the
// funding-time source is the funding feed's, so it is always looked up among
// every raw table). A name that is no raw column would fail far from the
// setting (the price and move sources on a key joined from it) or, for the
// funding-time source, silently leave the "funding_time" feature out.
inline py::object source_setting(const char* name, py::handle market = py::handle()) {
    py::object value = pv::constants().attr(name);
    const pv::schema::Path at(std::string("Constants.") + name);
    pv::schema::text("a text, the bare name of a raw column (such as \"mclose\")").check(at, value);
    const bool funding = std::string(name) == "FUNDING_TIME_SOURCE";
    py::list names = raw_column_names(funding ? py::handle() : market);
    if (pv::ops::contains(names, value)) return value;
    std::string listed;
    for (py::handle n : names) listed += (listed.empty() ? "" : ", ") + py::repr(n).cast<std::string>();
    std::string of = funding || !market ? std::string("the raw tables")
                                        : "the raw tables of the market " + py::repr(market).cast<std::string>();
    pv::ops::raise(PyExc_ValueError, at.text() + " = " + pv::schema::shown(value) +
                                         " names no raw column; it must be the bare name (without the \"_<interval>s\" suffix) of "
                                         "one of the columns of " + of + ": " + listed);
}

// The three source settings, each against the columns of the feeds that read
// it (`feeds`, as data_params["feeds"] lists them): the price source every
// feed's market, the move source the trade feed's only, the funding-time source
// any raw table's.
inline void source_settings(py::handle feeds) {
    for (py::handle feed : feeds) {
        py::object market = pv::ops::getitem(feed, "market");
        source_setting("PRICE_SOURCE", market);
        if (pv::ops::truth(pv::ops::getitem(feed, "is_trade"))) source_setting("MOVE_SOURCE", market);
    }
    source_setting("FUNDING_TIME_SOURCE");
}

// A note naming Constants.FUNDING_TIME_SOURCE for a KeyError of `key` that the
// setting explains, or "". The feature lists leave the column it names out of
// the interval columns (so no "<exchange>_<market>.<column>_<n>s" input, nor its
// current-bar ".c" one, is made of it), and name "funding_time" only in place
// of a column of RAW_FUNDING_FEATURES: a setting that names a column of another
// role ("close", "bbo_mid_move") leaves a stage that reads either key without it.
inline std::string funding_source_note(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return "";
    py::object C = pv::constants();
    py::object source = C.attr("FUNDING_TIME_SOURCE");
    if (!PyUnicode_Check(source.ptr())) return "";
    const std::string k = pv::ops::str_text(key), s = pv::ops::str_text(source);
    const std::string at = "Constants.FUNDING_TIME_SOURCE = " + pv::schema::shown(source);
    const std::string feed_key = ".funding_time";
    if (k == "funding_time" ||
        (k.size() > feed_key.size() && k.compare(k.size() - feed_key.size(), feed_key.size(), feed_key) == 0)) {
        for (py::handle n : C.attr("RAW_FUNDING_FEATURES"))
            if (pv::ops::equals(n, source)) return "";
        return at + " names no column of Constants.RAW_FUNDING_FEATURES, so no feature \"funding_time\" is made: "
                    "the funding-time source is the funding table's column of next-funding times "
                    "(\"funding_time_sec\")";
    }
    const std::size_t dot = k.find('.');
    std::string rest = dot == std::string::npos ? k : k.substr(dot + 1);
    if (rest == s)
        return at + " takes that column as the funding-time source, and the feature lists name \"funding_time\" "
                    "in its place, so no feature " + pv::schema::shown(key) + " is made; the funding-time source is "
                    "the funding table's column of next-funding times (\"funding_time_sec\")";
    if (dot == std::string::npos) return "";
    for (const std::string& head : {s + "_", "c" + s + "_"}) {
        if (rest.compare(0, head.size(), head) != 0) continue;
        const std::string tail = rest.substr(head.size());
        if (tail.size() < 2 || tail.back() != 's') continue;
        if (tail.find_first_not_of("0123456789") != tail.size() - 1) continue;
        return at + " takes the raw column " + pv::schema::shown(source) +
               " as the funding-time source, and the feature lists leave that column out of the interval columns, "
               "so no input " + pv::schema::shown(key) + " is made of it; the funding-time source is the funding "
               "table's column of next-funding times (\"funding_time_sec\")";
    }
    return "";
}

}  // namespace pv::settings
