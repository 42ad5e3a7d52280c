// ob_volume: the bid/ask notional imbalance of each requested book level over the window.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"
#include "feature/frame.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;
using pv::feature::text;

void recipe(Builder& b) {
    b.for_each("levels", [&](py::handle level) { b.output("imbalance_l" + text(level), Tail::T); });
}

const Family kObVolume{"ob_volume", {merge_step(), seconds(), list("levels"), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("ob_volume", kObVolume);
