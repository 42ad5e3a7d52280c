// funding_time: the hours to the next funding (time0, the input table itself) and their share of
// the current funding period (time1). The period is the value at the last rise of the hours (where
// the next funding moved forward), rounded to whole hours, halves to even; a period that rounds to
// 0 hours has no length, and time1 is missing there rather than infinite.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void funding_time_recipe(Builder& b) {
    X hours = b.non_interval("funding_time");
    // A missing difference is no rise: the period carries on.
    X rises = where_positive(hours, hours - b.shift(hours, py::int_(1)));
    X period = ffill(round_even(rises));
    b.output("time0", Tail::Short, hours);
    b.output("time1", Tail::Short, hours / where_positive(period, period));
}

const Family kFundingTime{"funding_time", {market()}, funding_time_recipe, zero()};

}  // namespace

PV_FAMILY(kFundingTime);
