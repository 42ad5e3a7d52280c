// Declarations of the `parallel` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// Lists, as constant data, what the parallel module declares: its imports first, then the aliases,
// two classes, the functions and one private helper. Each function or method is a single text
// holding its name and its parameters in order, so renaming or reordering a parameter here changes
// the declared signature. The rows of DurationRecorder and ProgressBar sit between their Class and
// EndClass entries, and neither class names a base. Readers get the table through parallel(),
// which hands it out in the order written.
const Entry kEntries[] = {
    {Step::Import, "parallel", "os", "os"},
    {Step::Import, "parallel", "pandas", "pd"},
    {Step::ImportFrom, "parallel", "threading", "Thread"},
    {Step::ImportFrom, "parallel", "multiprocessing", "Manager"},
    {Step::ImportFrom, "parallel", "joblib", "Parallel"},
    {Step::ImportFrom, "parallel", "joblib", "delayed"},
    {Step::Alias, "parallel", "data", nullptr},
    {Step::Alias, "parallel", "feature", nullptr},
    {Step::Alias, "parallel", "label", nullptr},
    {Step::Alias, "parallel", "parallel", nullptr},
    {Step::Alias, "parallel", "sampler", nullptr},
    {Step::Alias, "parallel", "tools", nullptr},
    {Step::Class, "parallel", "DurationRecorder", nullptr},
    {Step::Method, "parallel", "DurationRecorder.__init__(self)", nullptr},
    {Step::Method, "parallel", "DurationRecorder.record(self, stage)", nullptr},
    {Step::EndClass, "parallel", "DurationRecorder", nullptr},
    {Step::Class, "parallel", "ProgressBar", nullptr},
    {Step::Method, "parallel", "ProgressBar.__init__(self, N)", nullptr},
    {Step::Method, "parallel", "ProgressBar.update(self, n)", nullptr},
    {Step::EndClass, "parallel", "ProgressBar", nullptr},
    {Step::Function, "parallel", "initialize_task_runs(manager, dates)", nullptr},
    {Step::Function, "parallel", "update_progress_bar(task_runs, progress_update_event)", nullptr},
    {Step::Function, "parallel", "update_task_runs_before_running(date, task_runs, progress_lock)", nullptr},
    {Step::Function, "parallel", "prepare_daily_full_features_df_impl(data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict)", nullptr},
    {Step::Function, "parallel", "update_task_runs_after_running(date, task_runs, total_duration, durations, progress_lock, progress_update_event)", nullptr},
    {Step::Function, "parallel", "prepare_daily_full_features_df(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event)", nullptr},
    {Step::Function, "parallel", "finalize_task_runs(task_runs, total_duration)", nullptr},
    {Step::Function, "parallel", "prepare_full_features_df(initializer, parallel_function, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, n_jobs)", nullptr},
    {Step::Private, "parallel", "_parallel_run_helper(owner_pid, initializer)", nullptr},
};

}  // namespace

// The span takes its length from the array's type, so a row can be added without updating a count.
// The array has static storage, which keeps the view valid after the call, and nothing is copied
// or built here.
std::span<const Entry> parallel() { return kEntries; }

}  // namespace pv::signatures
