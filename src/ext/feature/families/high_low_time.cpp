// high_low_time: how long ago, as a fraction of the window, the trade bars made the window's
// highest high and lowest low (the current bar's running high and low included), the difference of
// their exponential decays, and each age over its own rolling mean.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void high_low_time_recipe(Builder& b) {
    X high = b.merged("high"), low = b.merged("low");
    X chigh = b.current("high"), clow = b.current("low");
    // The age is divided by signal_time itself, not by the window's whole bars.
    X signal_time = b.constant(b.param("signal_time"));
    X r_high_time = b.roll(RollStat::MaxTime, high, chigh, b.window()) / signal_time;
    X r_low_time = b.roll(RollStat::MinTime, low, clow, b.window()) / signal_time;
    b.output("high_time0", Tail::T, r_high_time);
    b.output("low_time0", Tail::T, r_low_time);
    b.output("high_low_time_diff", Tail::T, exp(-r_high_time) - exp(-r_low_time));
    // Each age over its rolling mean, the age being its own current value.
    const Rule twice = max(C(ss()), N(ss(), ss()));
    b.output("high_time1", Tail::T, r_high_time / b.roll(RollStat::Mean, r_high_time, {}, b.window()), twice);
    b.output("low_time1", Tail::T, r_low_time / b.roll(RollStat::Mean, r_low_time, {}, b.window()), twice);
}

const Family kHighLowTime{"high_low_time", {merge_step(), seconds(), market()}, high_low_time_recipe, C(ss())};

}  // namespace

PV_FAMILY(kHighLowTime);
