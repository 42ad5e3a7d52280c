// Declarations of the `weight` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// Lists the weight module's imports, aliases, its one class and setup_weight as constant rows,
// read through weight(). WeightCalculator has no base, and its constructor and four other methods
// lie between its Class and EndClass rows.
const Entry kEntries[] = {
    {Step::Import, "weight", "numpy", "np"},
    {Step::Import, "weight", "pandas", "pd"},
    {Step::Alias, "weight", "tools", nullptr},
    {Step::Alias, "weight", "weight", nullptr},
    {Step::Class, "weight", "WeightCalculator", nullptr},
    {Step::Method, "weight", "WeightCalculator.__init__(self, recency_method, recency_limit, max_min_ratio, vlimits, qlimits, is_qlimits_shared, is_clipped, is_sign_balanced, is_scale_adjusting, is_pos_neg_shared)", nullptr},
    {Step::Method, "weight", "WeightCalculator.calculate_recency_weight(self, ts)", nullptr},
    {Step::Method, "weight", "WeightCalculator.calculate_max_min_weight(self, y, symbol)", nullptr},
    {Step::Method, "weight", "WeightCalculator.calculate_sign_balanced_weight(self, y, symbol)", nullptr},
    {Step::Method, "weight", "WeightCalculator.calculate_weight(self, y, ts, symbol)", nullptr},
    {Step::EndClass, "weight", "WeightCalculator", nullptr},
    {Step::Function, "weight", "setup_weight(weight_sub_params)", nullptr},
};

}  // namespace

// Gives a view of static data whose length follows the array, so added rows are picked up without
// any change here.
std::span<const Entry> weight() { return kEntries; }

}  // namespace pv::signatures
