// Declarations of the `sampler` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// Holds the sampler module's imports, aliases and three function signatures as constant rows,
// which sampler() exposes in the order written.
const Entry kEntries[] = {
    {Step::Import, "sampler", "numpy", "np"},
    {Step::Import, "sampler", "pandas", "pd"},
    {Step::Alias, "sampler", "sampler", nullptr},
    {Step::Alias, "sampler", "tools", nullptr},
    {Step::Function, "sampler", "check_is_triggered(trigger_mode, min_time, min_move, time, move)", nullptr},
    {Step::Function, "sampler", "sample_valid_data(price, is_valid, is_move_shared, trigger_mode, min_time, min_move)", nullptr},
    {Step::Function, "sampler", "sample_data(features_map, sampler_params_dict)", nullptr},
};

}  // namespace

// The view points at static storage, so callers may keep it without owning or copying the rows.
std::span<const Entry> sampler() { return kEntries; }

}  // namespace pv::signatures
