// The dataset run driver: runs the per-date function for every run date in a
// pool of worker processes, keeps the shared task runs record and the progress
// thread going meanwhile, and joins the daily results.
#include "data/native/kept_days.hpp"
#include "data/native/memory.hpp"
#include "data/window.hpp"
#include "feature/params.hpp"
#include "native/pages.hpp"
#include "parallel/common.hpp"
#include "parallel/dispatch.hpp"
#include "parallel/run/exit_hooks.hpp"
#include "parallel/run/full_folders.hpp"
#include "parallel/helpers.hpp"
#include "parallel/label_cover.hpp"
#include "parallel/run/limit_notes.hpp"
#include "parallel/records.hpp"
#include "parallel/run/checks.hpp"
#include "parallel/run/stop.hpp"
#include "parallel/run/warnings.hpp"
#include "parallel/service.hpp"
#include "py/dates.hpp"
#include "py/keys.hpp"
#include "py/settings.hpp"
#include "py/schema.hpp"
#include "py/whole.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace pv::parallel;

// The run's share of the shared-state service, the progress thread and their
// clean-up. When the run fails or is interrupted, at whatever moment, the
// progress thread is stopped, the run's record ended and its hold on the
// service released, ending the service unless a run of another thread still
// holds it, before the failure travels on, so that nothing outlives the run; a
// completed run leaves the service to the next one. The run counts as closed
// only once every step of its normal end is done: an interrupt in one of them
// (the wait for the progress thread) leaves the rest to the failure's clean-up.
class RunState {
public:
    py::object manager, task_runs, lock, event, thread;
    bool recording = false;
    // the dates the pool's workers had claimed and not stored when the pool failed, by worker
    std::vector<std::pair<long long, std::string>> unstored;

    ~RunState() {
        if (closed_) return;
        // the run's own failure is what the caller must see: a failing clean-up
        // step is set aside (an interrupt meanwhile reaches the caller once the
        // clean-up is done) and the next step still runs
        quietly([this] { stop_thread(); }, "stopping the progress thread");
        drop_shared();
        quietly([this] { end_record(); }, "ending the run's record");
        quietly([this] { release(true); }, "shutting down the shared-state service");
    }

    // Normal end of a run: the thread has shown every date.
    void close() {
        if (thread && truth(thread.attr("is_alive")())) stop_thread();
        drop_shared();
        end_record();
        release(false);
        closed_ = true;
    }

    // The run's dictionary, lock and event, given back to the service now. A
    // proxy left to the garbage collector asks the service to drop its object
    // from a weakref callback, where an interrupt is printed and lost, and
    // the run would return as if none had come: here an interrupt is held
    // back until every one is dropped, and then reaches the caller.
    void drop_shared() {
        for (py::object* shared : {&task_runs, &lock, &event}) {
            py::object proxy = std::move(*shared);
            *shared = py::object();
            if (!proxy) continue;
            quietly(
                [&proxy] {
                    // the proxy's own finalizer: run once, it leaves nothing for the proxy's end to do
                    py::object finalizer = pv::errors::attr_or_none(proxy, "_close");
                    if (!finalizer.is_none() && PyCallable_Check(finalizer.ptr())) finalizer();
                },
                "dropping the run's shared objects");
        }
    }

    // The normal end of the run's dates, `done` of them counted: the thread
    // shows the lines up to that count from what it knows, asking the run's
    // shared objects nothing more, and is waited for while it prints them
    // (standard output that blocks, a pipe read late or a paused terminal,
    // holds the run's end as it would hold a print of the caller's; a Ctrl-C
    // ends the wait). A thread that neither ends nor prints within 2 s (its
    // service does not answer) is left to the run's close.
    void finish_thread(long long done) {
        if (!thread || !event) return;
        request_progress_stop(event, done);
        event.attr("set")();
        py::object monotonic = py::module_::import("time").attr("monotonic");
        const double until = monotonic().cast<double>() + 2.0;
        while (truth(thread.attr("is_alive")())) {
            thread.attr("join")(py::arg("timeout") = 0.05);
            if (!progress_printing(event) && monotonic().cast<double>() > until) break;
        }
    }

    // A service found ended as the run takes its shared objects (killed a
    // moment before the run began) is replaced, as at a run's start.
    void replace_service() {
        drop_shared();
        release(true);
        manager = shared_state_service();
    }

private:
    void end_record() {
        if (recording) end_run_record();
        recording = false;
    }
    void release(bool end) {
        if (!manager) return;
        py::object held = std::move(manager);
        manager = py::object();
        release_shared_state_service(held, end);
    }
    template <typename F>
    static void quietly(F&& step, const char* what) {
        try {
            step();
        } catch (py::error_already_set& e) {
            pv::errors::set_aside(e, what);
        } catch (...) {
        }
    }
    // The stop request stays until the thread has seen it (it takes it back as
    // it ends) or has ended: a wait cut short by an interrupt still stops it.
    void stop_thread() {
        if (!thread || !event) return;
        request_progress_stop(event);
        try {
            event.attr("set")();  // wakes the thread at once
        } catch (py::error_already_set& e) {
            // the service is gone: the thread sees the request (or its own lost connection) within its next wait
            if (!lost_connection(e)) throw;
        }
        thread.attr("join")(py::arg("timeout") = 2.0);
        if (!truth(thread.attr("is_alive")())) clear_progress_stop(event);
    }
    bool closed_ = false;
};

// Data issues in their final shape: per date, the "_symbols" keys first, then
// the others, each group in ascending text order; per key, the messages in the
// order of their issue sort keys (a stable sort), the sort keys dropped.
py::dict reshape_data_issues(const py::dict& merged) {
    py::dict out;
    for (auto item : merged) {
        py::handle date = item.first, record = item.second;
        struct Key {
            int group;
            std::string text;
            py::object key;
        };
        std::vector<Key> keys;
        for (py::handle key : record) {
            const bool symbols = truth(key.attr("endswith")("_symbols"));
            keys.push_back({symbols ? 0 : 1, pv::ops::str_text(key), py::reinterpret_borrow<py::object>(key)});
        }
        // UTF-8 byte order is code point order
        std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
            return a.group != b.group ? a.group < b.group : a.text < b.text;
        });
        py::dict shaped;
        for (const Key& k : keys) {
            std::vector<py::object> entries;
            for (py::handle e : getitem(record, k.key)) entries.push_back(py::reinterpret_borrow<py::object>(e));
            std::vector<py::object> sort_keys;
            sort_keys.reserve(entries.size());
            for (auto& e : entries) sort_keys.push_back(getitem(e, py::int_(0)));
            std::vector<std::size_t> order(entries.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const int lt = PyObject_RichCompareBool(sort_keys[a].ptr(), sort_keys[b].ptr(), Py_LT);
                if (lt < 0) throw py::error_already_set();
                return lt != 0;
            });
            py::list messages;
            for (std::size_t i : order) messages.append(getitem(entries[i], py::int_(1)));
            shaped[k.key] = messages;
        }
        out[date] = shaped;
    }
    return out;
}

// What the per-date function gave back for one date, by name. The function is
// the caller's to choose, so each item is read where the join needs it, with
// the container's own errors.
struct DailyResult {
    py::handle result;

    py::object full_features_df() const { return getitem(result, py::int_(0)); }
    py::object hqe_full_features_df() const { return getitem(result, py::int_(1)); }
    py::object hqe_feature_plan() const { return getitem(result, py::int_(2)); }
    py::object data_issues() const { return getitem(result, py::int_(3)); }
};

// One date's share of the joined table: its rows, and where its cells went
// when it has none (as the system's own per-date task reports it; None from a
// per-date function that does not).
struct DayRows {
    py::object date;
    std::size_t rows = 0;
    py::object counts;

    bool counted() const { return counts && !counts.is_none(); }
    // a day that read no trade symbol: its empty table has no columns of the others
    bool no_symbol() const { return counted() && contains(counts, py::str("no_symbol")) && flag("no_symbol"); }
    long long count(const char* key) const { return getitem(counts, key).cast<long long>(); }
    bool flag(const char* key) const { return truth(getitem(counts, key)); }
};

std::string date_text(py::handle date) { return pv::ops::str_text(date); }

// Where the rows of dates without any went, stage by stage, summed over the
// dates that report it; empty when none does.
std::string where_rows_went(const std::vector<DayRows>& days) {
    std::vector<const DayRows*> known;
    for (const DayRows& d : days)
        if (d.counted()) known.push_back(&d);
    if (known.empty()) return "";
    std::string no_data;
    std::size_t n_no_data = 0;
    long long priced = 0, featured = 0, labelled = 0, feature_keys = 0, label_keys = 0;
    bool gate = false;
    for (const DayRows* d : known) {
        if (d->count("priced") == 0) {
            no_data += (no_data.empty() ? "" : ", ") + date_text(d->date);
            ++n_no_data;
            continue;
        }
        priced += d->count("priced");
        featured += d->count("featured");
        labelled += d->count("labelled");
        feature_keys = std::max(feature_keys, d->count("feature_keys"));
        label_keys = std::max(label_keys, d->count("label_keys"));
        gate = gate || d->flag("labels_gate");
    }
    std::string text = "Where the rows went";
    if (known.size() < days.size())
        text += " (on the " + std::to_string(known.size()) + " of " + std::to_string(days.size()) +
                " dates whose per-date function reports it)";
    text += ": ";
    const std::size_t n_other = known.size() - n_no_data;
    auto dates_text = [](std::size_t n) { return n == 1 ? std::string("1 date") : std::to_string(n) + " dates"; };
    if (n_no_data) {
        if (n_other)
            text += std::to_string(n_no_data) + " of the " + dates_text(known.size()) + " had";
        else
            text += known.size() == 1 ? "the date had" : "all " + dates_text(known.size()) + " had";
        text += " no price data in the day (" + no_data + ")";
        if (!n_other) return text + ". ";
        text += "; the other " + (n_other == 1 ? std::string("date") : dates_text(n_other)) + " had ";
    } else {
        text += (n_other == 1 ? std::string("the date") : "the " + dates_text(n_other)) + " had ";
    }
    text += std::to_string(priced) + " (ts, symbol) rows with a price: " + std::to_string(priced - featured) +
            " without any feature value";
    if (feature_keys == 0)
        text += " (no feature was computed: feature_params[\"features\"] requests none, or its selector left none)";
    if (gate) {
        text += ", " + std::to_string(featured - labelled) + " more without any label";
        if (label_keys == 0) text += " (no label was computed)";
    }
    text += ", " + std::to_string(labelled) + " more not sampled";
    if (labelled > 0) text += " (see sampler_params: \"min_time\", \"min_move\", \"trigger_mode\")";
    return text + ". ";
}

// Up to `most` messages of the data issues of one date (or of all dates when
// `date` is null), one per line after `indent`; `total` counts them all.
std::string issue_lines(const py::dict& data_issues, py::handle date, std::size_t most, const std::string& indent,
                        std::size_t& shown, std::size_t& total) {
    std::string lines;
    shown = total = 0;
    for (const auto& day : pv::ops::dict_items(data_issues)) {
        if (date && !equals(day.first, date)) continue;
        for (const auto& key : pv::ops::dict_items(day.second))
            for (py::handle message : key.second) {
                if (shown < most) {
                    lines += indent + date_text(day.first) + " " + pv::ops::str_text(key.first) + ": " +
                             pv::ops::str_text(message);
                    ++shown;
                }
                ++total;
            }
    }
    return lines;
}

// A run whose table has no rows would only fail later, in training, far from
// its cause: it is refused here, with the dates, where their rows went and
// their data issues.
// An empty list of sources is a run of its own kind: every day is all missing
// and, rightly, no data issue says so, so the refusal names the key instead.
[[noreturn]] void no_rows(const py::list& dates, const py::dict& data_issues, const std::vector<DayRows>& days,
                          py::handle data_params) {
    std::string listed;
    for (py::handle d : dates) listed += (listed.empty() ? "" : ", ") + date_text(d);
    std::size_t shown = 0, total = 0;
    const std::string issues = issue_lines(data_issues, py::handle(), 8, "\n  ", shown, total);
    std::string text = "the full features table of the dates " + listed +
                       " has no rows: no date gave a sampled row. " + where_rows_went(days);
    text += total ? "The run's data issues (" + std::to_string(total) + ", the first " + std::to_string(shown) +
                        " below; tools.save_data_issues_and_task_runs writes them all) say what was missing:" + issues
                  : "No data issue was recorded: check the symbols, the dates and the sampler parameters.";
    std::string no_symbol;
    for (const DayRows& d : days)
        if (d.no_symbol()) no_symbol += (no_symbol.empty() ? "" : ", ") + date_text(d.date);
    if (!no_symbol.empty())
        text += " No trade symbol was read on " + no_symbol +
                ": data_params[\"static_symbols\"] and \"dynamic_symbols\" chose none there, or every one is "
                "delisted.";
    // the dictionary as the caller gave it: a run of replaced stages may read no "sources"
    PyObject* found = PyMapping_Check(data_params.ptr()) ? PyObject_GetItem(data_params.ptr(), py::str("sources").ptr())
                                                         : nullptr;
    if (!found) pv::errors::clear_ordinary();
    py::object sources = py::reinterpret_steal<py::object>(found ? found : Py_NewRef(Py_None));
    if (!total && (PyList_Check(sources.ptr()) || PyTuple_Check(sources.ptr())) && py::len(sources) == 0)
        text += " data_params[\"sources\"] is empty: no bar file was read, so every day is all missing.";
    throw py::value_error(text);
}

// A date that gave no rows while others did is left out of the table; the
// caller hears of it, with the reason and the date's data issues, rather than
// finding a day missing later.
void warn_empty_dates(const py::dict& data_issues, const std::vector<DayRows>& days) {
    for (const DayRows& d : days) {
        if (d.rows) continue;
        std::string why;
        if (d.counted()) {
            const long long priced = d.count("priced"), featured = d.count("featured"), labelled = d.count("labelled");
            if (d.no_symbol())
                why = "it read no trade symbol (none listed, or every one delisted)";
            else if (priced == 0)
                why = "it had no price data in the day";
            else if (featured == 0)
                why = "none of its " + std::to_string(priced) + " (ts, symbol) rows with a price had a feature value";
            else if (labelled == 0)
                why = "none of its " + std::to_string(featured) + " rows with a price and a feature had a label";
            else
                why = "the sampler took none of its " + std::to_string(labelled) + " rows with a feature" +
                      (d.flag("labels_gate") ? " and a label" : "");
        }
        std::size_t shown = 0, total = 0;
        const std::string issues = issue_lines(data_issues, d.date, 8, "\n  ", shown, total);
        std::string text = "the date " + date_text(d.date) + " gave no rows to the full features table (other dates did)";
        if (!why.empty()) text += ": " + why;
        text += total ? "; its data issues (" + std::to_string(total) + ", the first " + std::to_string(shown) +
                            " below):" + issues
                      : "; no data issue was recorded for it";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
}

// The run's dates, read once from Constants.DATES and checked here, in the
// calling process: a date a worker cannot read would otherwise fail in every
// task (or, for a number, deep inside a stage's date reader), and an empty or
// repeating list would start the pool only to fail in the join. The list's
// order is the caller's and is kept as given: the date weights rise along it,
// and the daily results, data issues and task runs follow it. Nothing here
// sorts the dates.
py::list run_dates() {
    py::object setting = pv::sub("tools").attr("Constants").attr("DATES");
    const char* what = "a list of \"%Y%m%d\" texts such as [\"20240131\", \"20240201\"]";
    if (PyUnicode_Check(setting.ptr()) || PyBytes_Check(setting.ptr()) || PyDict_Check(setting.ptr()) ||
        !PySequence_Check(setting.ptr()))
        throw py::type_error(std::string("Constants.DATES must be ") + what + ", got " + pv::ops::str_text(py::repr(setting)));
    py::list dates(py::reinterpret_steal<py::object>(PySequence_List(setting.ptr())));
    if (!dates) throw py::error_already_set();
    if (dates.empty()) throw py::value_error("Constants.DATES holds no date to run");
    py::set seen;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        py::handle date = dates[i];
        const std::string at = "Constants.DATES[" + std::to_string(i) + "]";
        if (!PyUnicode_Check(date.ptr()))
            throw py::type_error(at + " must be a \"%Y%m%d\" text such as \"20240131\", got " +
                                 pv::ops::str_text(py::repr(date)) + " (" + Py_TYPE(date.ptr())->tp_name + ")");
        const std::string text = pv::ops::str_text(date);
        bool plain = text.size() == 8 && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (plain) {
            try {
                pv::dates::run_day(date, pv::dates::Reader::strptime);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                plain = false;
            }
        }
        if (!plain)
            throw py::value_error(at + " must be a \"%Y%m%d\" text of a real date such as \"20240131\", got " +
                                  pv::ops::str_text(py::repr(date)));
        if (seen.contains(date))
            throw py::value_error("the date " + pv::ops::str_text(py::repr(date)) +
                                  " is listed more than once in Constants.DATES");
        seen.add(date);
    }
    return dates;
}

// The dump interval is an integer number of seconds: its text names the raw
// files' folder and ends every raw column name ("600s", "_600s"), so a float,
// even a whole one, would have every worker look for "600.0s" and "_600.0s"
// and fail on its first date.
void check_dump_interval_setting(py::handle interval) {
    PyObject* o = interval.ptr();
    if (PyNumber_Check(o) && !PyIndex_Check(o) && !PySequence_Check(o))
        pv::ops::raise(PyExc_TypeError, "Constants.DUMP_TIME_INTERVAL must be a whole number of seconds given as an int, such "
                             "as 10, 60 or 600, got " + pv::ops::str_text(py::repr(interval)) + " (" +
                             Py_TYPE(o)->tp_name + "): the raw files' folder and the raw column names are written "
                             "with its text");
    pv::dates::check_dump_interval(interval);
}

py::object run_pool(RunState& run, PoolAtWork* at_work, std::optional<pv::pages::KeepForRun>& keep_tables,
                    py::handle manager, py::handle parallel, py::handle initializer, py::handle parallel_function,
                    const StageDicts& dicts, py::handle n_jobs, const py::list& dates);
std::size_t pool_workers(py::handle n_jobs, std::size_t dates);

// A pool that broke because a process ran out of memory (a result that could
// not be unpickled, say) says only that it broke: the MemoryError is in its
// chain, where the pool carries it over from its own thread as the text of a
// traceback. The note names it, and the address-space limit where one is set.
std::string out_of_memory_note(const py::error_already_set& e) {
    if (!e.matches(py::module_::import("concurrent.futures.process").attr("BrokenProcessPool"))) return "";
    std::string found;
    in_chain(e, [&](PyObject* link) {
        const std::string text = pv::ops::str_text(py::handle(link));
        if (PyErr_GivenExceptionMatches(link, PyExc_MemoryError)) {
            found = "MemoryError" + (text.empty() ? std::string() : ": " + text);
        } else {
            // a traceback's text ends with its exception's line (the pool's wraps it in triple quotes)
            const std::size_t end = text.find_last_not_of("\n \"");
            const std::size_t start = end == std::string::npos ? end : text.rfind('\n', end);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            const std::string last = end == std::string::npos ? "" : text.substr(from, end - from + 1);
            if (last == "MemoryError" || last.rfind("MemoryError: ", 0) == 0) found = last;
        }
        return !found.empty();
    });
    if (found.empty()) return "";
    std::string note = "the pool broke because a process ran out of memory (" + found + ")";
    struct rlimit lim {};
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        note += ", under the address-space limit RLIMIT_AS (ulimit -v) of " +
                pv::data::memory_text(static_cast<double>(lim.rlim_cur)) +
                " that this process and each of its workers have: fewer workers (n_jobs), fewer days or a higher "
                "limit fit";
    return note;
}

// The service serves each connection of the run from a thread of its own, its
// workers' included: under an address-space limit, which the service inherits,
// the threads a run would need are weighed before any worker starts, as the
// workers' loaded windows are (a service that cannot start one ends the run
// later, with a note naming the limit).
void check_service_room(py::handle manager, bool in_processes, py::handle n_jobs, std::size_t dates) {
    const std::string refusal = service_room_refusal(manager, in_processes ? pool_workers(n_jobs, dates) : 0);
    if (refusal.empty()) return;
    const std::string text = "n_jobs = " + pv::ops::str_text(py::repr(n_jobs)) + ": " + refusal;
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    py::error_already_set e;
    pv::schema::add_note(e, "checked by the dataset run before its workers started");
    throw e;
}

// A thread of this process that could not start (joblib's pool starting its
// manager thread, say) fails the run with the interpreter's bare "can't start
// new thread", or with what the pool's clean-up then says ("cannot join thread
// before it is started"): under an address-space limit or the user's limit of
// processes and threads the note names the limit.
std::string thread_start_note(const py::error_already_set& e) {
    std::string limits;
    struct rlimit lim {};
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        limits = "its address-space limit RLIMIT_AS (ulimit -v) of " +
                 pv::data::memory_text(static_cast<double>(lim.rlim_cur));
    if (const std::string nproc = process_limit(); !nproc.empty())
        limits += (limits.empty() ? "" : ", or ") + nproc + ", which counts every thread of the run's processes";
    if (limits.empty()) return "";
    const bool found = in_chain(e, [](PyObject* link) {
        return PyErr_GivenExceptionMatches(link, PyExc_RuntimeError) &&
               pv::ops::str_text(py::handle(link)) == "can't start new thread";
    });
    if (!found) return "";
    return "a thread of this process could not start (RuntimeError: can't start new thread) under " + limits +
           ": a higher limit, or n_jobs = 1 (the tasks run in this process, with no pool threads), fits";
}

// This process starts threads of its own for a run with worker processes: the
// progress thread, the run record's, and the pool's manager thread and the
// feeder thread of its task queue. One that cannot start under an
// address-space limit leaves the run waiting for ever when it is the pool's
// (the manager thread dies, and no task ever ends), so they are weighed before
// any worker starts, as the service's threads are.
void check_own_room(bool in_processes, py::handle n_jobs) {
    if (!in_processes) return;
    struct rlimit lim {};
    std::uint64_t mapped = 0;
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || !pv::data::address_space_used(mapped))
        return;
    constexpr std::size_t threads = 4;
    const std::uint64_t cap = static_cast<std::uint64_t>(lim.rlim_cur);
    if (pv::data::address_space_room(cap, mapped, threads) > 0) return;
    const double needed = static_cast<double>(UINT64_MAX - pv::data::address_space_room(UINT64_MAX, 0, threads));
    const std::string text =
        "n_jobs = " + pv::ops::str_text(py::repr(n_jobs)) + ": a run with worker processes starts " +
        std::to_string(threads) + " threads in this process (the progress thread, the run record's, and the pool's "
        "manager thread and task queue feeder): with a stack and a malloc arena each and room for its work, about " +
        pv::data::memory_text(needed) + " beside the " + pv::data::memory_text(static_cast<double>(mapped)) +
        " it maps now, more than its address-space limit RLIMIT_AS (ulimit -v) of " +
        pv::data::memory_text(static_cast<double>(cap)) +
        ": a higher limit, or n_jobs = 1 (the tasks run in this process, with no pool threads), fits";
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    py::error_already_set e;
    pv::schema::add_note(e, "checked by the dataset run before its workers started");
    throw e;
}

// The run's task runs record, lock and event, from the service the run holds.
// A service that ended before the run reached it (killed a moment before)
// refuses the first of them: it is replaced once, as a run's start replaces a
// service found ended, and the objects taken from the new one.
void take_shared_objects(RunState& run, py::handle parallel, const py::list& dates) {
    for (int attempt = 0;; ++attempt) {
        try {
            run.task_runs = parallel.attr("initialize_task_runs")(run.manager, dates);
            run.lock = run.manager.attr("Lock")();
            run.event = run.manager.attr("Event")();
            return;
        } catch (py::error_already_set& e) {
            if (attempt > 0 || !lost_connection(e) || !service_ended(run.manager)) throw;
        }
        run.replace_service();
    }
}

// The workers a pool of worker processes runs a run's dates in: joblib's
// count for `n_jobs`, at most one per date.
std::size_t pool_workers(py::handle n_jobs, std::size_t dates) {
    const long long jobs = py::module_::import("joblib").attr("effective_n_jobs")(n_jobs).cast<long long>();
    return std::max<std::size_t>(1, std::min<std::size_t>(dates, static_cast<std::size_t>(std::max(1LL, jobs))));
}

py::object prepare_full_features_df(const pv::Args<7>& c) {
    const auto [initializer, parallel_function, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, n_jobs_given] =
        c.bind();
    const StageDicts dicts{data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict};
    py::object parallel = pv::sub("parallel");
    check_arguments(initializer, parallel_function, dicts, n_jobs_given);
    // a whole float is the number it holds, as for every other count
    const py::object n_jobs = n_jobs_given.is_none() ? py::object(py::none())
                                                     : pv::whole_numbers::python_int(n_jobs_given);

    const bool in_processes = pool_uses_processes(n_jobs);
    if (in_processes) check_task_travels(initializer, parallel_function, dicts);

    py::list dates = run_dates();
    // every stage reads the dump interval for each date: a bad one is named here,
    // before a worker starts, rather than in every task (the settings only some
    // stages read are checked with those stages' dictionaries)
    try {
        check_dump_interval_setting(pv::sub("tools").attr("Constants").attr("DUMP_TIME_INTERVAL"));
    } catch (py::error_already_set& e) {
        pv::schema::add_note(e, "checked by the dataset run before its workers started");
        throw;
    }

    check_dictionaries(parallel_function, dicts, dates, n_jobs);
    check_own_room(in_processes, n_jobs);

    sweep_leftovers();
    watch_forks();
    // declared before the run's state, so it ends after that state's clean-up
    std::optional<PoolAtWork> at_work;
    if (in_processes) at_work.emplace();
    // tasks run here repeat a date's tables as a worker's do: their memory is
    // kept for the next date and given back when the run ends
    std::optional<pv::pages::KeepForRun> keep_tables;
    std::optional<pv::data::KeepDaysForRun> keep_days;  // and the day blocks its next date's window shares
    if (!in_processes) {
        keep_tables.emplace();
        keep_days.emplace();
    }
    RunStop stop;  // outlives the run's clean-up
    // a worker killed by SIGKILL is blamed on the out-of-memory killer only where its count rose meanwhile
    const pv::data::OomKills oom_at_start = pv::data::oom_kills();
    RunState run;
    py::object manager;
    try {
        // the service's start can meet the machine's limits too; interrupted, it is ended through its
        // process handle's kill
        give_process_handles_kill();
        run.manager = shared_state_service();
        check_service_room(run.manager, in_processes, n_jobs, dates.size());
        run.recording = begin_run_record(n_jobs);
        manager = run.manager;
        take_shared_objects(run, parallel, dates);
        manager = run.manager;
        py::object out = run_pool(run, at_work ? &*at_work : nullptr, keep_tables, manager, parallel, initializer,
                                  parallel_function, dicts, n_jobs, dates);
        return out;
    } catch (py::error_already_set& e) {
        std::string note;
        try {
            if (run.manager || manager) note = service_end_note(run.manager ? run.manager : manager, e);
            if (note.empty()) {
                // the worker that ended, and the machine's limit that ended it where one is known
                note = worker_end_note(e, run.task_runs, run.unstored);
                const std::string limit = terminated_worker_note(e, oom_at_start);
                // both say which signal ended it: the worker's note keeps its words, the limit's its cause
                if (!limit.empty()) note = note.empty() ? limit : note + limit.substr(limit.find(", "));
            }
            if (note.empty()) note = out_of_memory_note(e);
            if (note.empty()) note = thread_start_note(e);
            if (note.empty()) note = open_files_note(e);
            if (note.empty()) note = no_room_note(e, kDatasetRun, py::none());
            if (note.empty()) note = process_limit_note(e);
        } catch (py::error_already_set& looking) {
            // an interrupt while the service is waited for reaches the caller after the run's clean-up
            pv::errors::set_aside(looking, "looking at the shared-state service of a failed run");
        }
        if (!note.empty()) pv::schema::add_note(e, note);
        throw;
    }
}
PV_FUNCTION("prepare_full_features_df(initializer, parallel_function, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, n_jobs)",
            prepare_full_features_df);

// A joined table in the order of its rows, as sort_index() gives it: a table
// already in that order is its own result (sort_index would only copy it; its
// sort is stable, so rows of equal index keep their order either way).
py::object sorted_rows(py::object joined) {
    if (truth(joined.attr("index").attr("is_monotonic_increasing"))) return joined;
    return joined.attr("sort_index")();
}

// The run from the shared-state service on: the task runs record, the progress
// thread, the pool, and the join of the daily results. `at_work` is null when
// the pool runs its tasks in this process; `keep_tables` keeps their tables'
// memory for their next date meanwhile.
py::object run_pool(RunState& run, PoolAtWork* at_work, std::optional<pv::pages::KeepForRun>& keep_tables,
                    py::handle manager, py::handle parallel, py::handle initializer, py::handle parallel_function,
                    const StageDicts& dicts, py::handle n_jobs, const py::list& dates) {
    py::handle data_params_dict = dicts.data, feature_params_dict = dicts.feature, return_params_dict = dicts.ret,
               sampler_params_dict = dicts.sampler;
    py::object recorder = parallel.attr("DurationRecorder")();
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = parallel.attr("update_progress_bar"),
                                            py::arg("args") = py::make_tuple(run.task_runs, run.event),
                                            py::arg("daemon") = true);
    thread.attr("start")();
    run.thread = thread;  // only a started thread is stopped on failure

    // Each task carries the run's initializer: a worker kept from an earlier run
    // runs it before its first task of this run (see run_task), so a run after
    // a change of settings samples as the same run in a fresh process would.
    py::object joblib = py::module_::import("joblib");
    py::object token = new_run_token();
    auto task_args = [&](py::handle date) {
        return py::make_tuple(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict,
                              run.task_runs, run.lock, run.event);
    };
    // A pool of worker processes gets one task per date, each a slot that the
    // worker taking it fills with a date of its choosing (dispatch.hpp): the
    // dates go out as workers free up, a worker keeps consecutive dates where it
    // can, and a date's result leaves its worker as the date ends, in a file of
    // the pool folder or, where that has no room, of the run's own folder,
    // never through the pool's pipe. Tasks run here take the dates in their order.
    const py::object folder = at_work ? run_temp_folder() : py::object(py::none());
    std::string own_why;
    struct OwnFolder {
        py::object path;
        ~OwnFolder() { remove_run_folder(path); }
    } own{at_work ? new_run_folder(own_why) : py::object(py::none())};
    const std::size_t workers = at_work ? pool_workers(n_jobs, dates.size()) : 1;
    py::object claims = py::none();
    if (at_work) {
        std::string pool_why;
        claims = new_date_claims(folder, dates.size(), workers, pool_why);
        if (claims.is_none()) claims = new_date_claims(own.path, dates.size(), workers, own_why);
        if (claims.is_none())
            pv::ops::raise(PyExc_OSError, "the run's claims file, where its workers take their dates, could not be "
                                          "made in the pool folder " + (pool_why.empty() ? "(none)" : pool_why) +
                                          " or the run's own folder " + own_why);
    }
    // the caller's warnings filters as the run begins: a date run elsewhere keeps only the warnings they may show
    const py::object filters = caller_filters();
    py::list tasks;
    StoppingTasks stopping;
    if (at_work) {
        py::object task = joblib.attr("delayed")(run_date_function());
        const py::tuple args = py::make_tuple(data_params_dict, feature_params_dict, return_params_dict,
                                              sampler_params_dict, run.task_runs, run.lock, run.event);
        // a slot more per worker but one: a worker waiting to see whether it should take a date out of another's
        // share holds a slot meanwhile, and the worker whose share it is still finds one for that date
        for (std::size_t i = 0; i < dates.size() + workers - 1; ++i)
            tasks.append(task(token, initializer, parallel_function, dates, args, claims, own.path, filters));
    } else {
        py::object function = run_task_function();
        // threads of this process: no date begins once one has failed (one job takes them in order and stops)
        if (pool_workers(n_jobs, dates.size()) > 1) {
            stopping = stop_on_failure(function, filters);
            function = stopping.task;
        }
        py::object task = joblib.attr("delayed")(function);
        for (py::handle date : dates) tasks.append(task(token, initializer, parallel_function, task_args(date)));
    }
    // a pool that runs its tasks here starts no worker: it neither needs the
    // workers' initializer nor lets the workers kept for the next run go
    // one slot at a time to each worker as it frees up
    py::object pool = joblib.attr("Parallel")(
        py::arg("n_jobs") = n_jobs, py::arg("initializer") = at_work ? worker_initializer(initializer) : py::object(py::none()),
        py::arg("temp_folder") = folder, py::arg("batch_size") = 1);
    py::list results;
    {
        struct Strays {
            py::handle folder;
            ~Strays() { remove_stored_results(folder); }
        } strays{folder};
        if (at_work) {
            watch_worker_ends();
            watch_executor_start();
        }
        InterruptsHeld held(at_work ? pool : py::none());  // until the executor and its workers are started
        try {
            results = py::reinterpret_steal<py::list>(
                PySequence_List(pool(at_work ? tasks_recording_semaphores(tasks) : py::object(tasks)).ptr()));
            if (!results) throw py::error_already_set();
        } catch (py::error_already_set&) {
            // a pool of threads ended by an interrupt leaves its threads finishing their dates: no
            // warning of theirs reaches the caller, who gets its own filters back before the error
            stopping.leave();
            // what each worker was at, for the note on a worker that ended (its claims file goes with the run)
            if (at_work)
                for (const auto& [pid, position] : unstored_dates(pv::ops::fs_path(claims), dates.size()))
                    run.unstored.emplace_back(pid, date_text(dates[position]));
            throw;
        }
        if (at_work) results = collect_results(results, pv::ops::fs_path(claims), own.path, dates.size(), dates);
        if (stopping.marker) results = results_in_order(results, stopping.marker);
    }
    if (at_work) at_work->pool_ran();
    // no date is left: what was kept for the next one goes before the join needs the memory, and so does
    // what the C allocator keeps of the results' pickled bytes
    keep_tables.reset();
    pv::data::drop_kept_days();
    pv::pages::give_back_next_date();

    if (py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0) {
        py::object overall = getitem(run.task_runs, "overall");
        const int eq = PyObject_RichCompareBool(getitem(overall, "n_completed").ptr(),
                                                getitem(getitem(run.task_runs, "overall"), "N").ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) {
            // every date ran, yet not every date was counted: a per-date
            // function of the caller's own that does not count its date
            PyErr_SetNone(PyExc_AssertionError);
            py::error_already_set e;
            pv::schema::add_note(
                e, "task_runs[\"overall\"][\"n_completed\"] is " +
                       pv::ops::str_text(py::repr(getitem(overall, "n_completed"))) + " after the " +
                       pv::ops::str_text(py::repr(getitem(overall, "N"))) +
                       " dates ran: the per-date function (parallel_function) must count its date, calling "
                       "parallel.update_task_runs_before_running(date, task_runs, progress_lock) as it starts and "
                       "parallel.update_task_runs_after_running(date, task_runs, total_duration, durations, "
                       "progress_lock, progress_update_event) as it ends, as "
                       "parallel.prepare_daily_full_features_df does");
            throw e;
        }
    }

    run.finish_thread(getitem(getitem(run.task_runs, "overall"), "n_completed").cast<long long>());

    std::vector<DailyResult> daily;
    for (py::handle r : results) daily.push_back({r});

    py::object pd = py::module_::import("pandas");
    py::list tables, engine_tables;
    std::vector<DayRows> days;
    LabelCover cover;
    const DailyResult* plan_day = nullptr;  // the engine's plan is the first date's that read a symbol
    for (std::size_t i = 0; i < daily.size(); ++i) {
        py::object table = daily[i].full_features_df();
        DayRows day{i < dates.size() ? py::object(dates[i]) : py::object(py::none())};
        // the counts a day without rows carries are the driver's, not the caller's
        if (pv::errors::has_attr(table, "attrs")) {
            py::object attrs = table.attr("attrs");
            if (PyDict_Check(attrs.ptr()) && contains(attrs, py::str(kRowsByStage)))
                day.counts = attrs.attr("pop")(kRowsByStage);
            if (PyDict_Check(attrs.ptr()) && contains(attrs, py::str(kLabelCover)))
                cover.add(attrs.attr("pop")(kLabelCover));
        }
        const Py_ssize_t n = PyObject_Length(table.ptr());
        if (n < 0) pv::errors::clear_ordinary();  // not sized: the join says what is wrong with it
        day.rows = n < 0 ? 1 : static_cast<std::size_t>(n);
        days.push_back(day);
        if (day.no_symbol()) continue;
        tables.append(table);
        engine_tables.append(daily[i].hqe_full_features_df());
        if (!plan_day) plan_day = &daily[i];
    }
    if (tables.empty()) {  // no date read a symbol: the no-rows error below names them
        tables.append(daily.front().full_features_df());
        engine_tables.append(daily.front().hqe_full_features_df());
    }
    // The join holds at most about twice the result's bytes at once: the daily
    // tables and the joined ones, then the joined ones and, where their rows
    // are out of order, the sorted ones (the daily tables are gone by then).
    py::object full_features_df = pd.attr("concat")(tables, py::arg("axis") = 0);
    py::object hqe_full_features_df = pd.attr("concat")(engine_tables, py::arg("axis") = 0);
    py::object hqe_feature_plan = (plan_day ? plan_day : &daily.front())->hqe_feature_plan();

    py::dict merged;
    for (const DailyResult& day : daily) {
        for (auto item : py::reinterpret_borrow<py::object>(day.data_issues().attr("items")())) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
            py::object date = entry[0], issues = entry[1];
            if (truth(issues)) merged[date] = issues;
        }
    }
    py::dict data_issues = reshape_data_issues(merged);
    plan_day = nullptr;
    daily.clear();
    results = py::list();
    tables = py::list();
    engine_tables = py::list();
    // The memory the daily tables leave goes back to the system, or the sort's copies would come on top of
    // it: tables made here (a one-job run) leave ranges a stage would keep for a moment, and tables that came
    // in on the pool's result thread leave free memory in the C allocator's arena of that thread.
    pv::pages::give_back_next_date();
    full_features_df = sorted_rows(std::move(full_features_df));
    hqe_full_features_df = sorted_rows(std::move(hqe_full_features_df));

    recorder.attr("record")("total");
    py::object total = getitem(recorder.attr("durations"), "total");
    py::object task_runs = parallel.attr("finalize_task_runs")(run.task_runs, total);
    run.close();
    if (py::len(full_features_df.attr("index")) == 0) no_rows(dates, data_issues, days, data_params_dict);
    warn_empty_dates(data_issues, days);
    cover.warn(return_params_dict, full_features_df);
    return py::make_tuple(full_features_df, hqe_full_features_df, hqe_feature_plan, data_issues, task_runs);
}

}  // namespace
