// Declarations of the three typed kernels the engine publishes, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// Each kernel states its parameters twice: untyped in the signature used for binding, and typed in
// the docstring, where `q` becomes `double q` and the result type follows the arrow. A change to a
// parameter has to be made in both strings, with the same names and order.
const Entry kEntries[] = {
    {Step::Kernel, "engine", "calculate_weighted_quantile(values, weights, n_total, q)",
     "calculate_weighted_quantile(double[:] values, double[:] weights, int n_total, double q) -> double"},
    {Step::Kernel, "engine",
     "calculate_rolling_weighted_quantile(df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx)",
     "calculate_rolling_weighted_quantile(double[:, :] df_values, double[:, :] cdf_values, int merge_step, int rolling_step, double q, int min_periods, int start_idx) -> double[:, :]"},
    {Step::Kernel, "engine", "find_first_hitting_time(tvalues, log_pvalues, threshold, sign)",
     "find_first_hitting_time(long[:] tvalues, double[:, :] log_pvalues, double threshold, int sign) -> long[:, :]"},
};

}  // namespace

std::span<const Entry> engine() { return kEntries; }

}  // namespace pv::signatures
