// Declarations of the `scaler` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// Lists the scaler module's imports, alias, class hierarchy and setup function as constant data,
// exposed through scaler(). A class row's last field names its base, and each base is declared
// before the classes that use it: Scaler, then LowerUpperScaler, then ClipScaler and TanhScaler,
// which both derive from LowerUpperScaler. These two declare only a constructor and
// transform_data, so their other methods are those declared higher up. A new subclass belongs
// below its base, with its methods between its own Class and EndClass rows.
const Entry kEntries[] = {
    {Step::Import, "scaler", "numpy", "np"},
    {Step::Import, "scaler", "pandas", "pd"},
    {Step::Alias, "scaler", "scaler", nullptr},
    {Step::Class, "scaler", "Scaler", nullptr},
    {Step::Method, "scaler", "Scaler.__init__(self)", nullptr},
    {Step::Method, "scaler", "Scaler.calculate_scaler_stats_dict(self, scaler_fitted_stats_dict, data)", nullptr},
    {Step::Method, "scaler", "Scaler.transform_data(self, scaler_stats_dict, data)", nullptr},
    {Step::Method, "scaler", "Scaler.calculate_scaled_data(self, scaler_stats_dict, raw_train, raw_test)", nullptr},
    {Step::EndClass, "scaler", "Scaler", nullptr},
    {Step::Class, "scaler", "LowerUpperScaler", "Scaler"},
    {Step::Method, "scaler", "LowerUpperScaler.__init__(self, vlimits, qlimits, is_limits_shared)", nullptr},
    {Step::Static, "scaler", "LowerUpperScaler.prepare_lower_and_upper(scaler_stats_dict, data)", nullptr},
    {Step::Method, "scaler", "LowerUpperScaler.calculate_scaler_stats_dict(self, scaler_fitted_stats_dict, data)", nullptr},
    {Step::Method, "scaler", "LowerUpperScaler.transform_data(self, scaler_stats_dict, data)", nullptr},
    {Step::Method, "scaler", "LowerUpperScaler.calculate_scaled_data(self, scaler_stats_dict, raw_train, raw_test)", nullptr},
    {Step::EndClass, "scaler", "LowerUpperScaler", nullptr},
    {Step::Class, "scaler", "ClipScaler", "LowerUpperScaler"},
    {Step::Method, "scaler", "ClipScaler.__init__(self, vlimits, qlimits, is_limits_shared)", nullptr},
    {Step::Method, "scaler", "ClipScaler.transform_data(self, scaler_stats_dict, data)", nullptr},
    {Step::EndClass, "scaler", "ClipScaler", nullptr},
    {Step::Class, "scaler", "TanhScaler", "LowerUpperScaler"},
    {Step::Method, "scaler", "TanhScaler.__init__(self, vlimits, qlimits, is_limits_shared, inner_scale, outer_scale)", nullptr},
    {Step::Method, "scaler", "TanhScaler.transform_data(self, scaler_stats_dict, data)", nullptr},
    {Step::EndClass, "scaler", "TanhScaler", nullptr},
    {Step::Function, "scaler", "setup_scaler(scaler_sub_params)", nullptr},
};

}  // namespace

// Returns a view of the static array, sized from its type. It stays valid for the whole run and is
// the same on each call.
std::span<const Entry> scaler() { return kEntries; }

}  // namespace pv::signatures
