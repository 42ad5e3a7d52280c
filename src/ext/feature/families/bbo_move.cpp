// bbo_move: how directly the mid price travels (net change against movement) and the movement per bar.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    // The net change compares a bar's close with the close of the bar before.
    b.output("net_ratio", Tail::T);
    b.output("move", Tail::T, {}, C(ss()));
}

const Family kBboMove{"bbo_move", {merge_step(), seconds(), market()}, recipe, N(ss(), lit(2))};

}  // namespace

PV_FAMILY_LOOK_BACK("bbo_move", kBboMove);
