// The outputs of a family that computes the same named values for the trade
// market and, when one is given, the reference market: the trade values under
// the trade tail; then the reference market's own values under its tail and
// each difference (trade − reference) as "<name>_diff" under both.
#pragma once

#include "feature/family.hpp"

#include <string>
#include <vector>

namespace pv::feature::family {

// block(b) declares one market's inputs and computation and returns its values
// in the order of `names`; it runs once per market.
inline void compared_markets(Builder& b, const std::vector<const char*>& names, std::vector<X> (*block)(Builder&)) {
    const std::vector<X> t = block(b);
    for (size_t i = 0; i < names.size(); ++i) b.output(names[i], Tail::T, t[i]);
    if (!b.reference()) return;
    const std::vector<X> r = block(b);
    for (size_t i = 0; i < names.size(); ++i) b.output(names[i], Tail::R, r[i]);
    for (size_t i = 0; i < names.size(); ++i) b.output(std::string(names[i]) + "_diff", Tail::TR, t[i] - r[i]);
}

}  // namespace pv::feature::family
