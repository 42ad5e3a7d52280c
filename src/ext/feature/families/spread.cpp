// spread: the relative bid/ask spread of the current row, its window mean and their difference.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("spread0", Tail::Short, {}, zero());
    b.output("spread1", Tail::T);
    b.output("spread2", Tail::T);
}

const Family kSpread{"spread", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("spread", kSpread);
