// How the `sampler` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"

namespace pv::outline {

std::span<const Entry> sampler() {
    static const Entry kEntries[] = {
        {Step::Import, "numpy", "np"},
        {Step::Import, "pandas", "pd"},
        {Step::Alias, "sampler"},
        {Step::Alias, "tools"},
        {Step::Function, "check_is_triggered"},
        {Step::Function, "sample_valid_data"},
        {Step::Function, "sample_data"},
    };
    return kEntries;
}

}  // namespace pv::outline
