// How the `tools` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"
#include "tools/settings.hpp"

namespace pv::outline {

// Lists the steps that make up the submodule as a constant table: names to import first, then the
// `Constants` class from its opening to its closing entry, then the module's functions.
std::span<const Entry> tools() {
    // The settings entry precedes the class's members because reset_settings compares the class's
    // names with settings first and operations after; in another order it would delete and set
    // every name again.
    static const Entry kEntries[] = {
        {Step::Import, "os", "os"},
        {Step::Import, "time", "time"},
        {Step::Import, "json", "json"},
        {Step::Import, "shutil", "shutil"},
        {Step::Import, "numpy", "np"},
        {Step::Import, "pandas", "pd"},
        {Step::ImportFrom, "datetime", "datetime"},
        {Step::Alias, "tools"},
        {Step::Class, "Constants"},
        {Step::Settings, nullptr, nullptr, &pv::tools::add_settings},
        {Step::Member, "Constants.set"},
        {Step::Member, "Constants.get_raw_features"},
        {Step::Member, "Constants.get_multiplied_and_divided_features"},
        {Step::Member, "Constants.get_interval_features"},
        {Step::Member, "Constants.get_non_interval_features"},
        {Step::Member, "Constants.get_basic_features"},
        {Step::Member, "Constants.get_agg_type"},
        {Step::EndClass},
        {Step::Function, "get_current_time"},
        {Step::Function, "get_required_cols"},
        {Step::Function, "calculate_date_weight"},
        {Step::Function, "save_data"},
        {Step::Function, "set_constants"},
        {Step::Function, "save_data_issues_and_task_runs"},
        {Step::Private, "_parameter_schemas"},
    };
    // The span only points at the array, which is static so that it outlives this call.
    return kEntries;
}

}  // namespace pv::outline
