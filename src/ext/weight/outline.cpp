// How the `weight` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"

namespace pv::outline {

std::span<const Entry> weight() {
    static const Entry kEntries[] = {
        {Step::Import, "numpy", "np"},
        {Step::Import, "pandas", "pd"},
        {Step::Alias, "tools"},
        {Step::Alias, "weight"},
        {Step::Class, "WeightCalculator"},
        {Step::Member, "WeightCalculator.__init__"},
        {Step::Member, "WeightCalculator.calculate_recency_weight"},
        {Step::Member, "WeightCalculator.calculate_max_min_weight"},
        {Step::Member, "WeightCalculator.calculate_sign_balanced_weight"},
        {Step::Member, "WeightCalculator.calculate_weight"},
        {Step::EndClass},
        {Step::Function, "setup_weight"},
    };
    return kEntries;
}

}  // namespace pv::outline
