// macd: fast and slow exponential means of the mid price, their difference and its signal line.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    // The averages span the longer of the two steps; the signal line a
    // window of signal_step bars over them.
    const Term w = max(p("fast_step"), p("slow_step"));
    b.output("macd0", Tail::T, {}, C(w));
    b.output("macd1", Tail::T, {}, N(p("signal_step"), w));
    b.output("macd2", Tail::T, {}, max(C(w), N(p("signal_step"), w)));
}

const Family kMacd{"macd", {merge_step(), bars("fast_step"), bars("slow_step"), bars("signal_step"), market()}, recipe, C(max(p("fast_step"), p("slow_step")))};

}  // namespace

PV_FAMILY_LOOK_BACK("macd", kMacd);
