// price_trend: the linear trend of the normalised mid price over the window (slope, fit, prediction).
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("slope", Tail::T);
    b.output("r2", Tail::T);
    b.output("prediction", Tail::T);
}

const Family kPriceTrend{"price_trend", {merge_step(), seconds(), market()}, recipe, N(ss(), ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("price_trend", kPriceTrend);
