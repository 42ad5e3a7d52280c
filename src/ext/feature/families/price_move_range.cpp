// price_move_range: the range of the mid price's moves over the window, against the bar's own.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("range0", Tail::T);
    // The price shift reaches merge_step x signal_step dump intervals back.
    b.output("range1", Tail::T, {}, max(C(ss()), C(m() * ss() + lit(1), lit(1))));
}

const Family kPriceMoveRange{"price_move_range", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("price_move_range", kPriceMoveRange);
