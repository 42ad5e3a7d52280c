// index: the price against the index price, now, over the window and their difference.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("basis0", Tail::Short, {}, zero());
    b.output("basis1", Tail::T);
    b.output("basis2", Tail::T);
}

const Family kIndex{"index", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("index", kIndex);
