// How the `scaler` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"

namespace pv::outline {

// The order of entries matters: a derived class names its base in the third field, so Scaler comes
// before LowerUpperScaler, and that before ClipScaler and TanhScaler. Members stand between their
// Class and EndClass steps, and their names match the signatures registered in scaler.cpp, so a
// renamed method has to change in both places.
std::span<const Entry> scaler() {
    static const Entry kEntries[] = {
        {Step::Import, "numpy", "np"},
        {Step::Import, "pandas", "pd"},
        {Step::Alias, "scaler"},
        {Step::Class, "Scaler"},
        {Step::Member, "Scaler.__init__"},
        {Step::Member, "Scaler.calculate_scaler_stats_dict"},
        {Step::Member, "Scaler.transform_data"},
        {Step::Member, "Scaler.calculate_scaled_data"},
        {Step::EndClass},
        {Step::Class, "LowerUpperScaler", "Scaler"},
        {Step::Member, "LowerUpperScaler.__init__"},
        {Step::Member, "LowerUpperScaler.prepare_lower_and_upper"},
        {Step::Member, "LowerUpperScaler.calculate_scaler_stats_dict"},
        {Step::Member, "LowerUpperScaler.transform_data"},
        {Step::Member, "LowerUpperScaler.calculate_scaled_data"},
        {Step::EndClass},
        {Step::Class, "ClipScaler", "LowerUpperScaler"},
        {Step::Member, "ClipScaler.__init__"},
        {Step::Member, "ClipScaler.transform_data"},
        {Step::EndClass},
        {Step::Class, "TanhScaler", "LowerUpperScaler"},
        {Step::Member, "TanhScaler.__init__"},
        {Step::Member, "TanhScaler.transform_data"},
        {Step::EndClass},
        {Step::Function, "setup_scaler"},
    };
    // The span only points at the array, which is static so that it outlives the call.
    return kEntries;
}

}  // namespace pv::outline
