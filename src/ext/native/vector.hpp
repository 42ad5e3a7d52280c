// Row loops built a second time for AVX2 and chosen at run time where the
// processor has it. The AVX2 build runs the same IEEE operations (no
// contraction: the project compiles with -ffp-contract=off), only more lanes
// at once, so results do not depend on the build. Python-free.
#pragma once

#include <cstdint>

namespace pv {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
namespace detail {
// fn(begin, end) with everything fn calls inlined here and compiled for AVX2.
template <typename Fn>
__attribute__((target("avx2"), flatten)) void rows_avx2(const Fn& fn, int64_t b, int64_t e) {
    fn(b, e);
}

inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
}  // namespace detail
#endif

// fn(begin, end), through its AVX2 build where the processor has one.
template <typename Fn>
void run_vectorised(const Fn& fn, int64_t b, int64_t e) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    if (detail::has_avx2()) {
        detail::rows_avx2(fn, b, e);
        return;
    }
#endif
    fn(b, e);
}

}  // namespace pv
