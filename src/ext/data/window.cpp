// The loaded window's size, estimated before any table of it is allocated: by
// each date's reading against this process's room, and by the dataset run's
// door for its workers together against the machine's.
#include "data/window.hpp"

#include "data/native/run_peak.hpp"
#include "data/raw.hpp"
#include "native/pages.hpp"
#include "native/parallel.hpp"
#include "py/schema.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <sys/resource.h>

namespace pv::data_glue {

namespace {

std::string whole_text(double v) { return std::to_string(static_cast<long long>(v)); }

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
    double widest = 0;               // the most raw columns of a feed's file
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
        widest = std::max(widest, static_cast<double>(py::len(lists.raw_columns)));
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
    out.file_bytes = rows_per_day * (widest + 1) * 8;
    return true;
}

namespace {

// The parameter sets of a feature request over every family (a family's
// entry is a list of them); 0 where the request is not the own stage's.
double feature_sets(py::handle feature_params) {
    if (!feature_params) return 0;
    py::object features = getitem(feature_params, "features");
    if (!PyDict_Check(features.ptr())) return 0;
    double sets = 0;
    for (const auto& item : pv::ops::dict_items(features)) {
        const Py_ssize_t n = PyList_Check(item.second.ptr()) || PyTuple_Check(item.second.ptr())
                                 ? PyObject_Length(item.second.ptr())
                                 : 1;
        sets += static_cast<double>(std::max<Py_ssize_t>(n, 1));
    }
    return sets;
}

// A number of the sampler's dictionary, or `none` where it holds none (a
// replaced sampler reads its own keys).
double sampler_number(py::handle sampler_params, const char* key, double none) {
    if (!sampler_params || !PyMapping_Check(sampler_params.ptr())) return none;
    py::object v = py::reinterpret_steal<py::object>(PyMapping_GetItemString(sampler_params.ptr(), key));
    if (!v) {
        pv::errors::clear_ordinary();
        return none;
    }
    if (PyBool_Check(v.ptr()) || !PyNumber_Check(v.ptr())) return none;
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1 && PyErr_Occurred()) {
        pv::errors::clear_ordinary();
        return none;
    }
    return d;
}

double sampled_share(py::handle sampler_params) {
    const double interval = PyNumber_Check(constants().attr("DUMP_TIME_INTERVAL").ptr())
                                ? pv::ops::as_double(constants().attr("DUMP_TIME_INTERVAL"))
                                : 0.0;
    const double min_time = sampler_number(sampler_params, "min_time", 0);
    const double min_move = sampler_number(sampler_params, "min_move", 0);
    bool any = true;
    if (sampler_params && PyMapping_Check(sampler_params.ptr())) {
        py::object mode = py::reinterpret_steal<py::object>(PyMapping_GetItemString(sampler_params.ptr(),
                                                                                   "trigger_mode"));
        if (!mode) pv::errors::clear_ordinary();
        else if (PyUnicode_Check(mode.ptr())) any = !pv::ops::equals(mode, "all");
    }
    // NaN thresholds are refused by the sampler itself; weigh every row meanwhile
    if (!(min_time >= 0) || !(min_move >= 0)) return 1;
    return pv::data::sample_share(interval, min_time, min_move, any);
}

}  // namespace

void check_run_memory(py::handle data_params, py::handle feature_params, py::handle sampler_params,
                      py::handle n_jobs, std::size_t dates) {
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
    // one job runs its dates in this process, whose memory the room already counts
    const bool in_workers = workers > 1;
    // A date is read by a team of threads (pv::default_threads() of the process that reads it), each holding
    // the file it reads. The pool gives each worker its share of the cores as its thread cap
    // (OMP_NUM_THREADS, unless this process has one, which the workers then inherit).
    const unsigned own_threads = pv::default_threads();
    const long long cores = std::getenv("OMP_NUM_THREADS") ? 0 : mod("joblib").attr("cpu_count")().cast<long long>();
    auto threads_of = [&](long long k) {
        if (k <= 1 || cores <= 0) return own_threads;
        return static_cast<unsigned>(std::clamp<long long>(cores / k, 1, own_threads));
    };
    const double interval = pv::ops::as_double(constants().attr("DUMP_TIME_INTERVAL"));
    pv::data::RunShape shape;
    shape.window = w.bytes;
    shape.date_cells = std::floor(86400 / interval) * static_cast<double>(symbols);
    shape.feature_entries = feature_sets(feature_params);
    shape.sample_share = sampled_share(sampler_params);
    shape.dates = dates;
    shape.workers = in_workers ? static_cast<std::size_t>(workers) : 1;
    shape.threads = threads_of(in_workers ? workers : 1);
    shape.file_bytes = w.file_bytes;
    const pv::data::RunPeak peak = pv::data::run_peak(shape);
    const pv::data::MemoryRoom room = pv::data::machine_room();
    if (room.what.empty() || peak.total <= static_cast<double>(room.bytes)) return;
    std::string text;
    if (w.bytes > static_cast<double>(room.bytes)) {
        text = memory_refusal(w.bytes, w.what, w.shape, room, "the machine has");
    } else {
        const std::string machine = "more than the " + pv::data::memory_text(static_cast<double>(room.bytes)) +
                                    " the machine has (" + room.what + ")";
        const std::string sets = whole_text(shape.feature_entries);
        const std::string date = "a loaded window of about " + pv::data::memory_text(w.bytes) + " (" + w.shape +
                                 "), the features of " + sets +
                                 (shape.feature_entries == 1 ? " parameter set" : " parameter sets") +
                                 ", labels and a sampled result of about " + pv::data::memory_text(peak.result);
        text = "n_jobs = " + py::repr(n_jobs).cast<std::string>() + " with " + w.what + ": ";
        if (in_workers) {
            const std::size_t reading = std::min<std::size_t>(dates, shape.workers);
            // the most workers that fit, as the run would weigh them
            std::size_t fit = 0;
            for (std::size_t k = shape.workers - 1; k >= 1 && !fit; --k) {
                pv::data::RunShape fewer = shape;
                fewer.workers = k;  // 1: the dates in this process
                fewer.threads = threads_of(static_cast<long long>(k));
                if (pv::data::run_peak(fewer).total <= static_cast<double>(room.bytes)) fit = k;
            }
            text += "the " + std::to_string(shape.workers) + " workers (" + std::to_string(reading) +
                    " reading at once, of " + std::to_string(dates) + " dates) take up to about " +
                    pv::data::memory_text(peak.date + peak.process) + " each at their peak (" + date +
                    (dates > reading ? ", the blocks kept for a next date" : "") +
                    ", and the process itself), and the run about " + pv::data::memory_text(peak.caller) +
                    " beside them for its service, their results and the join: about " +
                    pv::data::memory_text(peak.total) + " together, " + machine + ": " +
                    (fit > 1   ? "at most " + std::to_string(fit) + " workers (n_jobs = " + std::to_string(fit) +
                                   ") or fewer days fit"
                     : fit == 1 ? "the dates in this process (n_jobs = 1) or fewer days fit"
                                : "fewer workers (n_jobs) or fewer days fit");
        } else {
            text += "the dates run in this process, which takes about " + pv::data::memory_text(peak.total) +
                    " at its peak (" + date + (dates > 1 ? ", the blocks kept for its next date, the results of " +
                                                               std::to_string(dates) + " dates and their join"
                                                         : ", its join") +
                    ", and the run's service)" +
                    ", " + machine + ": fewer days fit";
        }
    }
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    py::error_already_set e;
    pv::schema::add_note(e, "checked by the dataset run before its workers started");
    throw e;
}

}  // namespace pv::data_glue
