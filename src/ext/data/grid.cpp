// The loaded window's grid (grid.hpp): the window's stamps, the warning for
// bars no file of a market has, and the pipeline's map laid on every row.
#include "data/grid.hpp"

#include "native/calendar.hpp"
#include "py/errors.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <unordered_map>

namespace pv::data_glue {

namespace {

// "2024-01-02 12:00:10" of a stamp (nanoseconds since the epoch, UTC).
std::string clock_text(std::int64_t ns) {
    const std::int64_t s = ns >= 0 ? ns / 1000000000 : -((-(ns + 1)) / 1000000000) - 1;
    const std::int64_t day = s >= 0 ? s / 86400 : -((-(s + 1)) / 86400) - 1;
    const std::int64_t sec = s - day * 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    pv::civil_from_days(day, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(sec / 3600), static_cast<long long>(sec / 60 % 60),
                  static_cast<long long>(sec % 60));
    return buf;
}

// The index a table on `index` is laid on to hold every stamp of `grid` (both
// ascending), or None: every stamp there already, or no ascending stamps (the
// later stages say what is wrong with such a table).
py::object rows_with_window(py::handle index, const std::vector<std::int64_t>& grid) {
    try {
        const py::array_t<std::int64_t> ts = pv::table::stamps(index);
        const std::int64_t* t = ts.data();
        const std::size_t n = static_cast<std::size_t>(ts.size());
        if (n == grid.size() && std::memcmp(t, grid.data(), n * sizeof(std::int64_t)) == 0) return py::none();
        if (std::adjacent_find(t, t + n, std::greater_equal<>()) != t + n) return py::none();
        std::vector<std::int64_t> rows;
        rows.reserve(n + grid.size());
        std::set_union(t, t + n, grid.begin(), grid.end(), std::back_inserter(rows));
        if (rows.size() == n) return py::none();
        py::array_t<std::int64_t> arr(static_cast<py::ssize_t>(rows.size()));
        std::copy(rows.begin(), rows.end(), arr.mutable_data());
        return mod("pandas").attr("Index")(arr, py::arg("name") = index.attr("name"));
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return py::none();
    }
}

}  // namespace

std::vector<std::int64_t> window_stamps(const py::list& dates, std::int64_t interval_s) {
    std::vector<std::int64_t> out;
    if (interval_s <= 0) return out;
    const std::int64_t rows = 86400 / interval_s, step = interval_s * 1000000000LL;
    out.reserve(static_cast<std::size_t>(rows) * py::len(dates));
    for (py::handle date : dates) {
        const std::int64_t midnight = run_day(date).midnight();
        for (std::int64_t k = 1; k <= rows; ++k) out.push_back(midnight + k * step);
    }
    return out;
}

void warn_missing_bars(py::handle em, const py::list& dates, std::size_t rows_per_day, const std::int64_t* stamps,
                       const std::vector<char>& absent, const std::vector<char>& elsewhere,
                       const std::vector<char>& unopened) {
    const std::size_t nd = py::len(dates);
    for (std::size_t d = 0; d < nd && (d + 1) * rows_per_day <= absent.size(); ++d) {
        std::size_t count = 0, first = 0, last = 0, held = 0;
        for (std::size_t q = d * rows_per_day; q < (d + 1) * rows_per_day; ++q) {
            if (!absent[q]) continue;
            if (count++ == 0) first = q;
            last = q;
            held += q < elsewhere.size() && elsewhere[q];
        }
        if (count == 0) continue;
        auto bar = [&](std::size_t q) { return clock_text(stamps[q]) + " UTC (" + std::to_string(stamps[q]) + ")"; };
        const std::string which = count == 1 ? ", the bar ending " + bar(first)
                                             : ", from the bar ending " + bar(first) + " to the bar ending " + bar(last);
        const std::string bars = std::to_string(count) + (count == 1 ? " bar" : " bars") + " of " +
                                 pv::ops::str_text(dates[d]) + which;
        // a source fallback mode never opened may hold them: only the files read are known
        const bool unread = d < unopened.size() && unopened[d];
        const std::string none = unread ? "no bar file read" : "no bar file";
        std::string text;
        if (held == 0) {
            text = "MissingBarsWarning: " + none + " of " + pv::ops::str_text(em) + " has " + bars;
        } else {
            // a file read holds them, but the source mode took another file's rows for the day
            text = "MissingBarsWarning: the tables of " + pv::ops::str_text(em) + " lack " + bars + "; " +
                   (held == count ? std::string(count == 1 ? "a bar file of the date read holds it"
                                                           : "a bar file of the date read holds them")
                                  : std::to_string(held) + " of them a bar file of the date read holds, the other " +
                                        std::to_string(count - held) + " " + none) +
                   ", but the source mode took another file's rows for the day (fallback mode takes one file a "
                   "day; combined mode adds to its first file only the bars that file is known to have lost)";
        }
        if (unread) text += "; fallback mode opens no source after the file it takes for a day";
        text += std::string(": the market has no value there, and a dataset run reads ") +
                (count == 1 ? "it as a row" : "them as rows") + " without values" + run_date_note();
        PV_DATA_WARNING(PyExc_UserWarning, text);
    }
}

py::object on_window_rows(py::handle features_map, py::handle data_params) {
    py::object same = py::reinterpret_borrow<py::object>(features_map);
    if (!PyDict_Check(features_map.ptr()) || PyDict_Size(features_map.ptr()) == 0) return same;
    std::vector<std::int64_t> grid;
    try {
        const pv::dates::RunDay day = run_day(getitem(data_params, "date"));
        const py::list dates = day.around(getitem(data_params, "look_back_days"), getitem(data_params, "look_ahead_days"));
        py::object interval = constants().attr("DUMP_TIME_INTERVAL");
        if (!PyLong_Check(interval.ptr())) return same;
        grid = window_stamps(dates, interval.cast<std::int64_t>());
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return same;  // parameters the reading took otherwise: the map goes on as read
    }
    if (grid.empty()) return same;
    py::object data_frame = mod("pandas").attr("DataFrame");
    // per index object of the map: the index its tables are reindexed to (None: every row there)
    std::unordered_map<PyObject*, py::object> seen;
    std::vector<py::object> held;  // keeps the indexes seen alive, so their addresses stay theirs
    std::vector<std::pair<py::object, py::object>> laid;  // (key, target index) of the tables that lack rows
    for (const auto& item : pv::ops::dict_items(features_map)) {
        if (!py::isinstance(item.second, data_frame)) continue;
        py::object index = item.second.attr("index");
        auto it = seen.find(index.ptr());
        if (it == seen.end()) {
            held.push_back(index);
            it = seen.emplace(index.ptr(), rows_with_window(index, grid)).first;
        }
        if (!it->second.is_none()) laid.emplace_back(py::reinterpret_borrow<py::object>(item.first), it->second);
    }
    if (laid.empty()) return same;
    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(features_map.ptr()));
    if (!out) throw py::error_already_set();
    for (auto& [key, index] : laid) out[key] = getitem(out, key).attr("reindex")(py::arg("index") = index);
    return out;
}

}  // namespace pv::data_glue
