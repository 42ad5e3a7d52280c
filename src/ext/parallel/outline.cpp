// How the `parallel` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"

namespace pv::outline {

// Each name here has its counterpart in a declaration's signature text up to the parenthesis:
// "DurationRecorder.record" goes with PV_METHOD("DurationRecorder.record(self, stage)") in
// progress.cpp, and "_parallel_owner" with PV_PRIVATE("_parallel_owner(of)") in records.cpp. So a
// rename has to be made in both places. A Member entry carries its class's name as a prefix and
// stands between that class's Class entry and the EndClass that closes it, which has no name of
// its own.
std::span<const Entry> parallel() {
    // Static because the returned span only points at these entries: a local array would be gone
    // once the function returns.
    static const Entry kEntries[] = {
        {Step::Import, "os", "os"},
        {Step::Import, "pandas", "pd"},
        {Step::ImportFrom, "threading", "Thread"},
        {Step::ImportFrom, "multiprocessing", "Manager"},
        {Step::ImportFrom, "joblib", "Parallel"},
        {Step::ImportFrom, "joblib", "delayed"},
        {Step::Alias, "data"},
        {Step::Alias, "feature"},
        {Step::Alias, "label"},
        {Step::Alias, "parallel"},
        {Step::Alias, "sampler"},
        {Step::Alias, "tools"},
        {Step::Class, "DurationRecorder"},
        {Step::Member, "DurationRecorder.__init__"},
        {Step::Member, "DurationRecorder.record"},
        {Step::EndClass},
        {Step::Class, "ProgressBar"},
        {Step::Member, "ProgressBar.__init__"},
        {Step::Member, "ProgressBar.update"},
        {Step::EndClass},
        {Step::Function, "initialize_task_runs"},
        {Step::Function, "update_progress_bar"},
        {Step::Function, "update_task_runs_before_running"},
        {Step::Function, "prepare_daily_full_features_df_impl"},
        {Step::Function, "update_task_runs_after_running"},
        {Step::Function, "prepare_daily_full_features_df"},
        {Step::Function, "finalize_task_runs"},
        {Step::Function, "prepare_full_features_df"},
        {Step::Private, "_parallel_run_helper"},
        {Step::Private, "_parallel_run_task"},
        {Step::Private, "_parallel_run_date"},
        {Step::Private, "_parallel_owner"},
    };
    // The span takes its length from the array's type, so an added entry needs no count changed.
    return kEntries;
}

}  // namespace pv::outline
