// kline_engulfing: the notional-weighted count of bars that engulf the kline_step bars before them,
// smoothed over signal_step bars.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("oc_imbalance", Tail::T);
    b.output("hl_imbalance", Tail::T);
}

const Family kKlineEngulfing{"kline_engulfing", {merge_step(), bars("kline_step"), bars("signal_step"), market()}, recipe, N(p("signal_step"), p("kline_step"))};

}  // namespace

PV_FAMILY_LOOK_BACK("kline_engulfing", kKlineEngulfing);
