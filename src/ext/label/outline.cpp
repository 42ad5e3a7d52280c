// How the `label` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"

namespace pv::outline {

// Imports come first, then each class opens with Step::Class, lists its members under their
// qualified names and closes with Step::EndClass, which carries no name. The member names are
// spelled as in the PV_METHOD and PV_STATIC signatures beside the bodies, such as
// "ReturnCalculator.find_extreme_time", so a rename has to be made in both places.
std::span<const Entry> label() {
    // Static storage keeps the table alive after the call, which the returned span needs because
    // it only points at the entries. The table is built once, on the first call, and every later
    // call views the same array.
    static const Entry kEntries[] = {
        {Step::Import, "numpy", "np"},
        {Step::Import, "pandas", "pd"},
        {Step::ImportFrom, "collections", "deque"},
        {Step::Alias, "engine"},
        {Step::Alias, "label"},
        {Step::Alias, "tools"},
        {Step::Class, "ReturnPreparedData"},
        {Step::Member, "ReturnPreparedData.__init__"},
        {Step::Member, "ReturnPreparedData.update_merge_step"},
        {Step::Member, "ReturnPreparedData.prepare_basic_data"},
        {Step::Member, "ReturnPreparedData.prepare_cumulative_horizon"},
        {Step::Member, "ReturnPreparedData.prepare_missing_value_segments"},
        {Step::Member, "ReturnPreparedData.prepare_funding"},
        {Step::Member, "ReturnPreparedData.slice_from_start_time"},
        {Step::Member, "ReturnPreparedData.prepare_all"},
        {Step::EndClass},
        {Step::Class, "ReturnCalculator"},
        {Step::Member, "ReturnCalculator.__init__"},
        {Step::Member, "ReturnCalculator.find_extreme_time"},
        {Step::Member, "ReturnCalculator.update_horizon_limits"},
        {Step::Member, "ReturnCalculator.initialize_target_time"},
        {Step::Member, "ReturnCalculator.adjust_target_time_by_limit_horizon"},
        {Step::Member, "ReturnCalculator.adjust_target_time_by_missing_value"},
        {Step::Member, "ReturnCalculator.calculate_is_valid"},
        {Step::Member, "ReturnCalculator.adjust_target_time_by_limit_duration"},
        {Step::Member, "ReturnCalculator.select_target_time_on_path"},
        {Step::Member, "ReturnCalculator.calculate_target_time"},
        {Step::Member, "ReturnCalculator.calculate_raw_return"},
        {Step::Member, "ReturnCalculator.slice_to_end_time"},
        {Step::Member, "ReturnCalculator.adjust_raw_return"},
        {Step::Member, "ReturnCalculator.calculate_weight"},
        {Step::Member, "ReturnCalculator.record_data_issues"},
        {Step::Member, "ReturnCalculator.calculate_return"},
        {Step::EndClass},
        {Step::Function, "calculate_return"},
    };
    // The span takes its length from the array type, so adding or removing an entry needs no count
    // to be updated.
    return kEntries;
}

}  // namespace pv::outline
