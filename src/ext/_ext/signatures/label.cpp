// Declarations of the `label` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// A Class row opens a class, the method rows after it fill its namespace, and the EndClass row
// with the same name creates it, so a method has to stand between the two rows of its own class.
// Method texts carry the class name as a prefix, which keeps `ReturnCalculator.calculate_return`
// apart from the plain function `calculate_return` in the last row. `find_extreme_time` is a
// Static row and so has no `self`; the other methods here list it first. ReturnPreparedData is
// complete before ReturnCalculator is opened.
const Entry kEntries[] = {
    {Step::Import, "label", "numpy", "np"},
    {Step::Import, "label", "pandas", "pd"},
    {Step::ImportFrom, "label", "collections", "deque"},
    {Step::Alias, "label", "engine", nullptr},
    {Step::Alias, "label", "label", nullptr},
    {Step::Alias, "label", "tools", nullptr},
    {Step::Class, "label", "ReturnPreparedData", nullptr},
    {Step::Method, "label", "ReturnPreparedData.__init__(self, return_type, is_inner_move, merge_step, is_internal_weighted, start_time, end_time, price, move, funding_rate, funding_time)", nullptr},
    {Step::Method, "label", "ReturnPreparedData.update_merge_step(self)", nullptr},
    {Step::Method, "label", "ReturnPreparedData.prepare_basic_data(self)", nullptr},
    {Step::Method, "label", "ReturnPreparedData.prepare_cumulative_horizon(self)", nullptr},
    {Step::Method, "label", "ReturnPreparedData.prepare_missing_value_segments(self)", nullptr},
    {Step::Method, "label", "ReturnPreparedData.prepare_funding(self)", nullptr},
    {Step::Method, "label", "ReturnPreparedData.slice_from_start_time(self)", nullptr},
    {Step::Method, "label", "ReturnPreparedData.prepare_all(self)", nullptr},
    {Step::EndClass, "label", "ReturnPreparedData", nullptr},
    {Step::Class, "label", "ReturnCalculator", nullptr},
    {Step::Method, "label", "ReturnCalculator.__init__(self, direction, horizon_limits, n_multi, multi_limits, half_life, duration_handling_method, duration_vlimits, duration_qlimits, is_duration_qlimits_shared, target_time_selection_method, candidate_significance, candidate_compression_side, deduplication_method, is_funding_adjusting, is_horizon_adjusting, is_neutral, is_discrete)", nullptr},
    {Step::Static, "label", "ReturnCalculator.find_extreme_time(current_tvalues, target_tvalues, log_pvalues, sign)", nullptr},
    {Step::Method, "label", "ReturnCalculator.update_horizon_limits(self, prepared_data)", nullptr},
    {Step::Method, "label", "ReturnCalculator.initialize_target_time(self, prepared_data, pred_horizon)", nullptr},
    {Step::Method, "label", "ReturnCalculator.adjust_target_time_by_limit_horizon(self, prepared_data, pred_horizon, target_time)", nullptr},
    {Step::Method, "label", "ReturnCalculator.adjust_target_time_by_missing_value(self, prepared_data, target_time)", nullptr},
    {Step::Method, "label", "ReturnCalculator.calculate_is_valid(self, prepared_data, pred_horizon, target_time)", nullptr},
    {Step::Method, "label", "ReturnCalculator.adjust_target_time_by_limit_duration(self, prepared_data, pred_horizon, target_time, is_valid)", nullptr},
    {Step::Method, "label", "ReturnCalculator.select_target_time_on_path(self, prepared_data, pred_horizon, target_time)", nullptr},
    {Step::Method, "label", "ReturnCalculator.calculate_target_time(self, prepared_data, pred_horizon)", nullptr},
    {Step::Method, "label", "ReturnCalculator.calculate_raw_return(self, prepared_data, pred_horizon)", nullptr},
    {Step::Method, "label", "ReturnCalculator.slice_to_end_time(self, prepared_data, raw_ret, funding_ret, horizon, duration)", nullptr},
    {Step::Method, "label", "ReturnCalculator.adjust_raw_return(self, prepared_data, pred_horizon, raw_ret, funding_ret, horizon, duration)", nullptr},
    {Step::Method, "label", "ReturnCalculator.calculate_weight(self, duration)", nullptr},
    {Step::Method, "label", "ReturnCalculator.record_data_issues(self, data_issues, pred_horizon, sub_horizon, is_issue)", nullptr},
    {Step::Method, "label", "ReturnCalculator.calculate_return(self, features_map, data_issues, prepared_data, pred_horizon)", nullptr},
    {Step::EndClass, "label", "ReturnCalculator", nullptr},
    {Step::Function, "label", "calculate_return(features_map, data_issues, return_params_dict)", nullptr},
};

}  // namespace

// Hands out a view of the table without copying it; all_entries then places these rows after those
// of `feature` and before those of `loss`. Row order inside the table is kept, so moving a row
// changes when its name is bound.
std::span<const Entry> label() { return kEntries; }

}  // namespace pv::signatures
