// rsi: the relative strength of rising and falling mid-price moves over signal_step bars.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("rsi0", Tail::T);
    b.output("rsi1", Tail::T);
}

const Family kRsi{"rsi", {merge_step(), bars("signal_step"), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("rsi", kRsi);
