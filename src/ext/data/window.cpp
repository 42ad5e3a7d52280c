// The loaded window's size, estimated before any table of it is allocated: by
// each date's reading against this process's room, and by the dataset run's
// door for its workers together against the machine's.
#include "data/window.hpp"

#include "data/raw.hpp"
#include "native/pages.hpp"
#include "py/schema.hpp"

#include <algorithm>
#include <cmath>

#include <sys/resource.h>

namespace pv::data_glue {

namespace {

std::string whole_text(double v) { return std::to_string(static_cast<long long>(v)); }

// What a date takes at its peak beside its loaded window: its features,
// labels, sampled tables and long table are made while the window is held.
// Measured under a memory control group (bench/bench_run_memory.py), a
// worker's first date peaks at 1.2x its window with two feature families and
// 1.5x with every family, and a one-job run of two dates at 1.7-1.9x; a
// date is weighed at twice its window.
constexpr double kDatePeakFactor = 2.0;
// A worker process before its first date (the interpreter, NumPy, pandas,
// LightGBM, Matplotlib, SciPy and this module, which imports them all):
// measured at 94 MiB under a memory control group.
constexpr double kWorkerBytes = 128.0 * 1024 * 1024;

bool address_space_limited() {
    rlimit r{};
    return getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
}

}  // namespace

bool own_raw_reading() {
    py::object data = data_sub();
    return pv::is_own(data.attr("read_raw_features"), "read_raw_features") &&
           pv::is_own(data.attr("create_empty_dataframe"), "create_empty_dataframe");
}

bool estimate_window(py::handle look_back_days, py::handle look_ahead_days, const std::vector<FeedSymbols>& feeds,
                     const std::string& symbols_note, WindowEstimate& out) {
    const double seconds = PyNumber_Check(constants().attr("DUMP_TIME_INTERVAL").ptr())
                               ? pv::ops::as_double(constants().attr("DUMP_TIME_INTERVAL"))
                               : 0.0;
    if (!(seconds >= 1 && seconds <= 86400)) return false;  // the reading names a bad interval itself
    const double back = pv::ops::as_double(look_back_days), ahead = pv::ops::as_double(look_ahead_days);
    const double dates = back + ahead + 1, rows_per_day = std::floor(86400 / seconds);
    // A copy key's table maps its source's memory file and holds no page of
    // its own until written: counted once, as its source. Under an
    // address-space limit every mapping counts, and a table too small for a
    // memory file is a real copy.
    const bool each_mapping = address_space_limited();
    double columns = 0, copies = 0;  // one per key and symbol
    std::size_t symbols = 0, read = 0;
    for (const FeedSymbols& fd : feeds) {
        if (fd.symbols == 0) continue;
        const MarketLists lists = market_lists(fd.market, fd.is_trade);
        const std::vector<DerivedRule> rules = derived_rules(lists, concat(fd.exchange, "_", fd.market));
        std::size_t copy_keys = 0;
        for (const DerivedRule& r : rules) copy_keys += r.op == Derive::Copy;
        const double table_bytes = dates * rows_per_day * static_cast<double>(fd.symbols) * 8;
        if (each_mapping || table_bytes < static_cast<double>(pv::pages::kMinBytes)) copy_keys = 0;
        columns += static_cast<double>((py::len(lists.raw_columns) + rules.size() - copy_keys) * fd.symbols);
        copies += static_cast<double>(copy_keys * fd.symbols);
        symbols = std::max(symbols, fd.symbols);
        ++read;
    }
    if (columns == 0) return false;
    const bool ahead_more = ahead > back;
    const std::string key = ahead_more ? "look_ahead_days" : "look_back_days";
    const std::string other = ahead_more ? "look_back_days" : "look_ahead_days";
    out.what = "data_params[\"" + key + "\"] = " + whole_text(ahead_more ? ahead : back) + " (with " + other + " = " +
               whole_text(ahead_more ? back : ahead) + ")";
    out.shape = whole_text(dates) + " dates x " + whole_text(rows_per_day) + " rows x " + whole_text(columns) +
                " columns of " + std::to_string(symbols) + (symbols == 1 ? " symbol" : " symbols") + symbols_note +
                " on " + std::to_string(read) + (read == 1 ? " feed" : " feeds") + ", 8 bytes a cell";
    if (copies > 0)
        out.shape += "; " + whole_text(copies) + " more columns copy another's values and share its memory";
    else if (each_mapping)
        out.shape += "; copies counted as their own columns, each a mapping under the address-space limit";
    out.bytes = dates * rows_per_day * (columns + 1) * 8;
    return true;
}

void check_run_memory(py::handle data_params, py::handle n_jobs, std::size_t dates) {
    if (!own_raw_reading() || dates == 0) return;
    // The most trade symbols a date reads: the static ones (each once) and the dynamic count, within the
    // symbol map, which holds every trade symbol a date can read (a count beyond the daily list means all).
    // A map that cannot be read stops every date on its own error, which no estimate here should hide.
    py::object trade_exchange;
    for (py::handle feed : getitem(data_params, "feeds"))
        if (truth(getitem(feed, "is_trade"))) trade_exchange = getitem(feed, "exchange");
    py::object symbol_map;
    try {
        symbol_map = data_sub().attr("read_symbol_names_map")(getitem(data_params, "data_dir"), trade_exchange,
                                                               getitem(data_params, "mapping"));
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return;
    }
    const Py_ssize_t mapped = PyObject_Length(symbol_map.ptr());
    if (mapped < 0) {
        pv::errors::clear_ordinary();
        return;
    }
    double most = static_cast<double>(py::len(py::set(getitem(data_params, "static_symbols"))));
    py::object dynamic = getitem(data_params, "dynamic_symbols");
    if (truth(getitem(dynamic, "rule"))) most += pv::ops::as_double(getitem(dynamic, "count"));
    const std::size_t symbols = static_cast<std::size_t>(std::min(most, static_cast<double>(mapped)));
    std::vector<FeedSymbols> feeds;
    for (py::handle feed : getitem(data_params, "feeds"))
        feeds.push_back({getitem(feed, "exchange"), getitem(feed, "market"), getitem(feed, "is_trade"), symbols});
    WindowEstimate w;
    if (!estimate_window(getitem(data_params, "look_back_days"), getitem(data_params, "look_ahead_days"), feeds,
                         " at most (the static symbols and the dynamic count, within the symbol map's " +
                             std::to_string(mapped) + ")",
                         w))
        return;
    const long long workers = mod("joblib").attr("effective_n_jobs")(n_jobs).cast<long long>();
    const std::size_t reading = std::min<std::size_t>(dates, static_cast<std::size_t>(std::max(1LL, workers)));
    // one job runs its dates in this process, whose memory the room already counts
    const bool in_workers = workers > 1;
    const double date_bytes = kDatePeakFactor * w.bytes + (in_workers ? kWorkerBytes : 0.0);
    const double together = date_bytes * static_cast<double>(reading);
    const pv::data::MemoryRoom room = pv::data::machine_room();
    if (room.what.empty() || together <= static_cast<double>(room.bytes)) return;
    std::string text;
    if (w.bytes > static_cast<double>(room.bytes)) {
        text = memory_refusal(w.bytes, w.what, w.shape, room, "the machine has");
    } else {
        const std::string date = "a date takes about twice its loaded window of about " +
                                 pv::data::memory_text(w.bytes) + " (" + w.shape +
                                 ") at its peak, its features, labels and long table made beside it";
        text = "n_jobs = " + py::repr(n_jobs).cast<std::string>() + " with " + w.what + ": ";
        if (in_workers)
            text += "the " + std::to_string(reading) + " workers reading at once (of " + std::to_string(dates) +
                    " dates) hold a loaded window each, and " + date + ", and a worker process about " +
                    pv::data::memory_text(kWorkerBytes) + " before it: about " + pv::data::memory_text(together) +
                    " together, more than the " + pv::data::memory_text(static_cast<double>(room.bytes)) +
                    " the machine has (" + room.what + "): fewer workers (n_jobs) or fewer days fit";
        else
            text += "the dates run in this process, and " + date + ": about " + pv::data::memory_text(together) +
                    ", more than the " + pv::data::memory_text(static_cast<double>(room.bytes)) +
                    " the machine has (" + room.what + "): fewer days fit";
    }
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    py::error_already_set e;
    pv::schema::add_note(e, "checked by the dataset run before its workers started");
    throw e;
}

}  // namespace pv::data_glue
