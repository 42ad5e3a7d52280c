// volume_spike_ohlcv: the open, high, low, close and vwap of the window's largest-notional bar against
// the price; with a reference market also its vwap and the difference.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("open", Tail::T);
    b.output("high", Tail::T);
    b.output("low", Tail::T);
    b.output("close", Tail::T);
    b.output("vwap", Tail::T);
    if (!b.reference()) return;
    b.output("vwap", Tail::R);
    b.output("vwap_diff", Tail::TR);
}

const Family kVolumeSpikeOhlcv{"volume_spike_ohlcv", {merge_step(), seconds(), trade_market(), ref_market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("volume_spike_ohlcv", kVolumeSpikeOhlcv);
