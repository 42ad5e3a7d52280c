// The dataset run's checks before any process starts (checks.hpp).
#include "parallel/run/checks.hpp"

#include "data/params.hpp"
#include "data/window.hpp"
#include "feature/params.hpp"
#include "parallel/common.hpp"
#include "parallel/helpers.hpp"
#include "py/keys.hpp"
#include "py/settings.hpp"
#include "py/schema.hpp"
#include "py/whole.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace pv::parallel {

namespace {

// Whether `f` can be called with `n` positional arguments: 1 yes, 0 no, -1
// unknown (no signature to read).
int takes(py::handle f, std::size_t n) {
    py::object signature;
    try {
        signature = py::module_::import("inspect").attr("signature")(f);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return -1;  // a signature inspect cannot read; an interrupt goes on
        throw;
    }
    py::tuple args(n);
    for (std::size_t i = 0; i < n; ++i) args[i] = py::none();
    try {
        signature.attr("bind")(*args);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError)) return 0;
        throw;
    }
    return 1;
}

// The initializer runs without arguments, the per-date function with the eight
// of a date's task. Given the other way round, each would fail in every worker
// with an arity error that names neither argument.
void check_roles(py::handle initializer, py::handle parallel_function) {
    constexpr std::size_t kPerDate = 8;
    if (initializer.is_none() || takes(parallel_function, kPerDate) != 0 || takes(initializer, 0) != 0 ||
        takes(initializer, kPerDate) != 1)
        return;
    throw py::type_error(
        "initializer and parallel_function look swapped: initializer is " + pv::schema::shown(initializer) +
        ", which takes the eight per-date arguments (date, data_params_dict, feature_params_dict, "
        "return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event) and cannot be "
        "called without arguments as an initializer is, while "
        "parallel_function is " + pv::schema::shown(parallel_function) +
        ", which cannot take them; the per-date function goes in parallel_function, the initializer (run once in "
        "each worker, without arguments) in initializer");
}


// The data directory and its source folders, looked at once in the calling
// process: without the directory every date fails on its first file, and a
// source folder that is not there makes every file of that source missing
// (a run may still go on with the other sources, so that is a warning).
void check_data_folders(py::handle data_params) {
    py::object path = py::module_::import("os").attr("path");
    py::object data_dir = getitem(data_params, "data_dir");
    if (auto problem = pv::data_params::data_dir_problem(data_dir)) {
        const std::string text = problem->text + " (checked by the dataset run before its workers started)";
        PyErr_SetString(problem->type, text.c_str());
        throw py::error_already_set();
    }
    std::size_t i = 0;
    for (py::handle source : getitem(data_params, "sources")) {
        py::object folder = path.attr("join")(data_dir, source);
        if (!truth(path.attr("isdir")(folder))) {
            const std::string text = "data_params[\"sources\"][" + std::to_string(i) + "] names no folder under " +
                                     "data_params[\"data_dir\"]: " + pv::schema::shown(folder, 0) +
                                     " is not there, so every file of that source will be missing";
            if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        }
        ++i;
    }
}

// A market the feature request reads must be one a feed reads: otherwise the
// feature stage of every date stops on its missing input (a KeyError, as here).
void check_feature_markets(py::handle data_params, py::handle feature_params) {
    std::vector<std::string> fed;
    std::string listed;
    for (py::handle feed : getitem(data_params, "feeds")) {
        fed.push_back(pv::ops::str_text(getitem(feed, "exchange")) + "_" +
                      pv::ops::str_text(getitem(feed, "market")));
        listed += (listed.empty() ? "" : ", ") + fed.back();
    }
    for (const auto& use : pv::feature_params::request_markets(getitem(feature_params, "features"))) {
        const std::string market = pv::ops::str_text(use.market);
        if (std::find(fed.begin(), fed.end(), market) != fed.end()) continue;
        const std::string text = use.at.text() + " names the market " + pv::schema::shown(use.market) +
                                 ", which no feed reads: data_params[\"feeds\"] reads " + listed;
        PyErr_SetObject(PyExc_KeyError, py::str(text).ptr());
        py::error_already_set e;
        pv::schema::add_note(e, "checked by the dataset run before its workers started");
        throw e;
    }
}

}  // namespace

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
    check_roles(initializer, parallel_function);
    // a function that cannot take a date's eight arguments (the run's own
    // driver, which takes seven) would fail on every date with an arity error
    // that names no argument
    if (takes(parallel_function, 8) == 0)
        fail(PyExc_TypeError, Path("parallel_function"),
             std::string("a callable that takes a date's eight arguments (date, data_params_dict, feature_params_dict, "
                         "return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event), "
                         "such as parallel.prepare_daily_full_features_df") +
                 (pv::is_own(parallel_function, "prepare_full_features_df")
                      ? " (prepare_full_features_df is the run's driver itself, not the function it runs per date)"
                      : ""),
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

// Each task carries the initializer, the per-date function and the four
// dictionaries to a worker process: one that cannot be pickled would fail the
// run in the pool, with an error that names none of them.
void check_task_travels(py::handle initializer, py::handle parallel_function, const StageDicts& dicts) {
    if (!initializer.is_none())
        check_travels("initializer", initializer,
                      "The initializer must be a module-level function that imports the module inside (def "
                      "init_worker(): import parvane._ext as ext; ext.tools.set_constants(CONSTANTS)), or a "
                      "functools.partial of one with picklable arguments (functools.partial(ext.tools.set_constants, "
                      "CONSTANTS)); a lambda or a local function travels with what it refers to, which must "
                      "then be picklable too");
    check_travels("parallel_function", parallel_function,
                  "A per-date function of a module of its own travels by reference, as "
                  "parallel.prepare_daily_full_features_df does; one of the main script, a local one or a lambda "
                  "travels by value, with the globals and closure values it uses, which must be picklable too");
    const std::pair<const char*, py::handle> named[] = {{"data_params_dict", dicts.data},
                                                         {"feature_params_dict", dicts.feature},
                                                         {"return_params_dict", dicts.ret},
                                                         {"sampler_params_dict", dicts.sampler}};
    for (const auto& [name, value] : named)
        check_travels(name, value, "A parameter dictionary holds plain values (texts, numbers, lists, dictionaries)");
}

// The four dictionaries checked once, before any process starts, by the schema
// of the stage that reads them (a date's copy, with the first date), so a
// mistake stops the run at once instead of after the earlier stages of its
// first date. Only where the run goes through the system's own per-date task and
// stage: a replaced one may read other keys, and is left to check its own. Then
// what the own stages read together: the feature request's markets against the
// feeds, and the loaded windows of the workers reading at once against memory;
// and the settings the own data and feature stages read (a run whose stage is
// the caller's own may never read them, and is not refused for them).
void check_dictionaries(py::handle parallel_function, const StageDicts& dicts, const py::list& dates,
                        py::handle n_jobs) {
    py::handle first_date = dates[0];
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
    py::object data_dated, feature_dated;  // the dictionaries checked, of own stages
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
        if (std::string(stage.sub) == "data") {
            check_data_folders(dated);
            data_dated = dated;
            // the raw columns the settings name, read by the own data stage for each feed
            if (pv::is_own(pv::sub("data").attr("process_raw_features"), "process_raw_features")) {
                try {
                    pv::settings::source_settings(getitem(dated, "feeds"));
                } catch (py::error_already_set& e) {
                    pv::schema::add_note(e, "checked by the dataset run before its workers started");
                    throw;
                }
            }
        }
        if (std::string(stage.sub) == "feature") {
            feature_dated = dated;
            // the share of a rolling window's bars that may be missing, read by the own
            // feature stage's windows
            try {
                pv::settings::rolling_window_nan_limit();
            } catch (py::error_already_set& e) {
                pv::schema::add_note(e, "checked by the dataset run before its workers started");
                throw;
            }
        }
    }
    if (data_dated && feature_dated) check_feature_markets(data_dated, feature_dated);
    if (data_dated) pv::data_glue::check_run_memory(data_dated, feature_dated, dicts.sampler, n_jobs, dates.size());
}

}  // namespace pv::parallel
