// How the `engine` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"

namespace pv::outline {

std::span<const Entry> engine() {
    static const Entry kEntries[] = {
        {Step::Kernel, "calculate_weighted_quantile"},
        {Step::Kernel, "calculate_rolling_weighted_quantile"},
        {Step::Kernel, "find_first_hitting_time"},
    };
    return kEntries;
}

}  // namespace pv::outline
