// basis: the trade market's price against the reference market's, now, over the window and their
// difference.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("basis0", Tail::ShortTR, {}, zero());
    b.output("basis1", Tail::TR);
    b.output("basis2", Tail::TR);
}

const Family kBasis{"basis", {merge_step(), seconds(), trade_market(), required_ref_market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("basis", kBasis);
