// time: the UTC weekday (Sunday 0, as 64-bit integers) and the time of day as a point on the unit
// circle, the same in every column; the basic feature "price" gives only the rows and columns.
#include "feature/family.hpp"

#include <numbers>

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void time_recipe(Builder& b) {
    b.basic("price");
    X stamps = b.ts();
    auto days = [&]() { return stamps / b.constant(py::float_(1e9)) / b.constant(py::int_(86400)); };
    // Whole days since the epoch (a Thursday, weekday 4): floored in both forms, so the
    // expression gives the weekday too, not the fractional position in the week.
    X whole = floor_div(days(), b.constant(py::int_(1)));
    b.output_integer("day_of_week", Tail::None, mod(whole + b.constant(py::int_(4)), b.constant(py::int_(7))));
    auto phase = [&]() { return days() * b.constant(py::int_(2)) * b.constant(py::float_(std::numbers::pi)); };
    b.output("time_of_day0", Tail::None, cos(phase()));
    b.output("time_of_day1", Tail::None, sin(phase()));
}

const Family kTime{"time", {}, time_recipe, zero()};

}  // namespace

PV_FAMILY(kTime);
