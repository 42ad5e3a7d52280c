// The dataset run driver: runs the per-date function for every run date in a
// pool of worker processes, keeps the shared task runs record and the progress
// thread going meanwhile, and joins the daily results.
#include "parallel/common.hpp"
#include "py/schema.hpp"


#include <algorithm>
#include <utility>
#include <vector>

namespace {

using namespace pv::parallel;

// The shared-state service, the progress thread and their clean-up. When the
// run fails, the progress thread is stopped and the service shut down before
// the failure travels on, so neither outlives the run.
class RunState {
public:
    py::object manager, task_runs, lock, event, thread;

    ~RunState() {
        if (closed_) return;
        // the run's own failure is what the caller must see: a failing clean-up
        // step is reported as unraisable and the next step still runs
        quietly([this] { stop_thread(); }, "stopping the progress thread");
        quietly([this] { shutdown(); }, "shutting down the shared-state service");
    }

    // Normal end of a run: the thread has shown every date; the service goes.
    void close() {
        closed_ = true;
        if (thread && truth(thread.attr("is_alive")())) stop_thread();
        shutdown();
    }

private:
    template <typename F>
    static void quietly(F&& step, const char* what) {
        try {
            step();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(what);
        } catch (...) {
        }
    }
    void stop_thread() {
        if (!thread || !event) return;
        request_progress_stop(event);
        try {
            event.attr("set")();
            thread.attr("join")(py::arg("timeout") = 2.0);
        } catch (...) {
            clear_progress_stop(event);
            throw;
        }
        if (!truth(thread.attr("is_alive")())) clear_progress_stop(event);
    }
    void shutdown() {
        if (manager) {
            py::object m = manager;
            manager = py::object();
            m.attr("shutdown")();
        }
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
            keys.push_back({symbols ? 0 : 1, py::str(key).cast<std::string>(), py::reinterpret_borrow<py::object>(key)});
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

// The four parameter dictionaries of a run, in the order of the stages that
// read them.
struct StageDicts {
    py::handle data, feature, ret, sampler;
};

// The driver's own arguments, checked before a process starts: the four
// dictionaries themselves are checked by their stages, which a caller may replace.
void check_arguments(py::handle initializer, py::handle parallel_function, const StageDicts& dicts,
                     py::handle n_jobs) {
    using pv::schema::fail;
    using pv::schema::Path;
    if (!initializer.is_none() && !PyCallable_Check(initializer.ptr()))
        fail(PyExc_TypeError, Path("initializer"), "a callable run once in each worker (or None)", initializer);
    if (!PyCallable_Check(parallel_function.ptr()))
        fail(PyExc_TypeError, Path("parallel_function"), "a callable such as parallel.prepare_daily_full_features_df",
             parallel_function);
    const std::pair<const char*, py::handle> named[] = {{"data_params_dict", dicts.data},
                                                         {"feature_params_dict", dicts.feature},
                                                         {"return_params_dict", dicts.ret},
                                                         {"sampler_params_dict", dicts.sampler}};
    for (const auto& [name, value] : named)
        if (!pv::schema::is_mapping(value)) fail(PyExc_TypeError, Path(name), "a dictionary", value);
    if (!n_jobs.is_none()) {
        pv::schema::whole("a whole number of worker processes (negative: all cores but some)").check(Path("n_jobs"), n_jobs);
        if (pv::ops::as_double(n_jobs) == 0)
            fail(PyExc_ValueError, Path("n_jobs"), "a whole number of worker processes other than 0", n_jobs);
    }
}

// The four dictionaries checked once, before any process starts, by the schema
// of the stage that reads them (a date's copy, with the first date), so a
// mistake stops the run at once instead of after the earlier stages of its
// first date. Only where the run goes through the system's own per-date task and
// stage: a replaced one may read other keys, and is left to check its own.
void check_dictionaries(py::handle parallel_function, const StageDicts& dicts, py::handle first_date) {
    py::object parallel = pv::sub("parallel");
    if (!pv::is_own(parallel_function, "prepare_daily_full_features_df") ||
        !pv::is_own(parallel.attr("prepare_daily_full_features_df_impl"), "prepare_daily_full_features_df_impl"))
        return;
    const struct Stage {
        const char *sub, *fn, *schema;
        py::handle params;
    } stages[] = {{"data", "read_data_to_features_map", "data_params", dicts.data},
                  {"feature", "add_features", "feature_params", dicts.feature},
                  {"label", "calculate_return", "return_params", dicts.ret},
                  {"sampler", "sample_data", "sampler_params", dicts.sampler}};
    for (const Stage& stage : stages) {
        if (!pv::is_own(pv::sub(stage.sub).attr(stage.fn), stage.fn)) continue;
        const pv::schema::Dict* d = pv::schema::find(stage.schema);
        if (!d) continue;
        py::dict dated = unpack_mapping(stage.params);
        dated["date"] = first_date;
        try {
            d->read_for_run(dated);
        } catch (py::error_already_set& e) {
            pv::schema::add_note(e, std::string("checked by the dataset run before its workers started (") +
                                        stage.sub + "." + stage.fn + " reads it for every date)");
            throw;
        }
    }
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

// A run whose table has no rows would only fail later, in training, far from
// its cause: it is refused here, with the dates and their data issues.
[[noreturn]] void no_rows(const py::list& dates, const py::dict& data_issues) {
    std::string listed;
    for (py::handle d : dates) listed += (listed.empty() ? "" : ", ") + py::str(d).cast<std::string>();
    std::string issues;
    std::size_t shown = 0, total = 0;
    for (auto day : data_issues)
        for (auto key : py::reinterpret_borrow<py::dict>(day.second))
            for (py::handle message : key.second) {
                if (shown < 8) {
                    issues += "\n  " + py::str(day.first).cast<std::string>() + " " +
                              py::str(key.first).cast<std::string>() + ": " + py::str(message).cast<std::string>();
                    ++shown;
                }
                ++total;
            }
    std::string text = "the full features table of the dates " + listed +
                       " has no rows: no date gave a sampled row. ";
    text += total ? "The run's data issues (" + std::to_string(total) + ", the first " + std::to_string(shown) +
                        " below; tools.save_data_issues_and_task_runs writes them all) say what was missing:" + issues
                  : "No data issue was recorded: check the symbols, the dates and the sampler parameters.";
    throw py::value_error(text);
}

py::object prepare_full_features_df(const pv::Call& c) {
    const auto [initializer, parallel_function, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, n_jobs] =
        c.bind<7>();
    const StageDicts dicts{data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict};
    py::object parallel = pv::sub("parallel");
    check_arguments(initializer, parallel_function, dicts, n_jobs);

    py::list dates(py::reinterpret_steal<py::object>(
        PySequence_List(pv::sub("tools").attr("Constants").attr("DATES").ptr())));
    if (!dates) throw py::error_already_set();
    // both would start the pool only to fail in every task or in the join
    if (dates.empty()) throw py::value_error("Constants.DATES holds no date to run");
    {
        py::set seen;
        for (py::handle date : dates) {
            if (seen.contains(date)) {
                throw py::value_error("the date " + py::repr(date).cast<std::string>() +
                                      " is listed more than once in Constants.DATES");
            }
            seen.add(date);
        }
    }

    check_dictionaries(parallel_function, dicts, dates[0]);

    RunState run;
    run.manager = start_shared_state_service();
    run.task_runs = parallel.attr("initialize_task_runs")(run.manager, dates);
    py::object recorder = parallel.attr("DurationRecorder")();
    run.lock = run.manager.attr("Lock")();
    run.event = run.manager.attr("Event")();
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = parallel.attr("update_progress_bar"),
                                            py::arg("args") = py::make_tuple(run.task_runs, run.event),
                                            py::arg("daemon") = true);
    thread.attr("start")();
    run.thread = thread;  // only a started thread is stopped on failure

    py::object joblib = py::module_::import("joblib");
    py::list tasks;
    for (py::handle date : dates) {
        tasks.append(joblib.attr("delayed")(parallel_function)(date, data_params_dict, feature_params_dict,
                                                                return_params_dict, sampler_params_dict,
                                                                run.task_runs, run.lock, run.event));
    }
    py::object pool = joblib.attr("Parallel")(py::arg("n_jobs") = n_jobs,
                                              py::arg("initializer") = worker_initializer(initializer));
    py::list results(py::reinterpret_steal<py::object>(PySequence_List(pool(tasks).ptr())));
    if (!results) throw py::error_already_set();

    if (py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0) {
        py::object overall = getitem(run.task_runs, "overall");
        const int eq = PyObject_RichCompareBool(getitem(overall, "n_completed").ptr(),
                                                getitem(getitem(run.task_runs, "overall"), "N").ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
    }

    run.event.attr("set")();
    run.thread.attr("join")(py::arg("timeout") = 2.0);

    std::vector<DailyResult> daily;
    for (py::handle r : results) daily.push_back({r});

    py::object pd = py::module_::import("pandas");
    py::list tables, engine_tables;
    for (const DailyResult& day : daily) {
        tables.append(day.full_features_df());
        engine_tables.append(day.hqe_full_features_df());
    }
    py::object full_features_df = pd.attr("concat")(tables, py::arg("axis") = 0).attr("sort_index")();
    py::object hqe_full_features_df = pd.attr("concat")(engine_tables, py::arg("axis") = 0).attr("sort_index")();
    py::object hqe_feature_plan = daily.front().hqe_feature_plan();

    py::dict merged;
    for (const DailyResult& day : daily) {
        for (auto item : py::reinterpret_borrow<py::object>(day.data_issues().attr("items")())) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
            py::object date = entry[0], issues = entry[1];
            if (truth(issues)) merged[date] = issues;
        }
    }
    py::dict data_issues = reshape_data_issues(merged);

    recorder.attr("record")("total");
    py::object total = getitem(recorder.attr("durations"), "total");
    py::object task_runs = parallel.attr("finalize_task_runs")(run.task_runs, total);
    run.close();
    if (py::len(full_features_df.attr("index")) == 0) no_rows(dates, data_issues);
    return py::make_tuple(full_features_df, hqe_full_features_df, hqe_feature_plan, data_issues, task_runs);
}
PV_FUNCTION("prepare_full_features_df(initializer, parallel_function, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, n_jobs)",
            prepare_full_features_df);

}  // namespace
