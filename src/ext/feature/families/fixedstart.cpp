// fixedstart: the open, high, low and notional imbalance of the last completed bar (0) and of the
// current one (1) of the fixed bar grid.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    // A completed bar reaches back one bar; the current bar none.
    const Rule completed = C(lit(1)), current = C(lit(0));
    b.output("open0", Tail::T, {}, completed);
    b.output("open1", Tail::T, {}, current);
    b.output("high0", Tail::T, {}, completed);
    b.output("high1", Tail::T, {}, current);
    b.output("low0", Tail::T, {}, completed);
    b.output("low1", Tail::T, {}, current);
    b.output("imbalance0", Tail::T, {}, completed);
    b.output("imbalance1", Tail::T, {}, current);
    b.output("imbalance2", Tail::T, {}, current);
}

const Family kFixedstart{"fixedstart", {merge_step(), market()}, recipe, C(lit(1))};

}  // namespace

PV_FAMILY_LOOK_BACK("fixedstart", kFixedstart);
