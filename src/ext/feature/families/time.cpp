// time: the calendar position of each row (day of week, time of day as two phases); fixed keys, no
// window.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("day_of_week", Tail::None);
    b.output("time_of_day0", Tail::None);
    b.output("time_of_day1", Tail::None);
}

const Family kTime{"time", {}, recipe, zero()};

}  // namespace

PV_FAMILY_LOOK_BACK("time", kTime);
