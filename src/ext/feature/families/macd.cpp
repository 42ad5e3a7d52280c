// macd: the difference of a fast and a slow exponentially weighted mean of the mid close (the MACD
// line), its own exponentially weighted mean (the signal line) and their difference (the
// histogram), each over the price. The three steps are centres of mass in merged bars.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void macd_recipe(Builder& b) {
    X price = b.price();
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    X fast = b.roll(RollStat::Ewm, mclose, cmclose, b.window(b.param("fast_step")));
    X slow = b.roll(RollStat::Ewm, mclose, cmclose, b.window(b.param("slow_step")));
    X macd = fast - slow;
    // The MACD line is its own current value.
    X signal = b.roll(RollStat::Ewm, macd, {}, b.window(b.param("signal_step")));
    // The averages span the longer of the two steps; the signal line a window of
    // signal_step bars over them.
    const Term w = max(p("fast_step"), p("slow_step"));
    b.output("macd0", Tail::T, macd / price, C(w));
    b.output("macd1", Tail::T, signal / price, N(p("signal_step"), w));
    b.output("macd2", Tail::T, (macd - signal) / price, max(C(w), N(p("signal_step"), w)));
}

const Family kMacd{"macd",
                   {merge_step(), centre_of_mass("fast_step"), centre_of_mass("slow_step"),
                    centre_of_mass("signal_step"), market()},
                   macd_recipe, C(max(p("fast_step"), p("slow_step")))};

}  // namespace

PV_FAMILY(kMacd);
