// spread: the relative bid/ask spread of the latest quotes (spread0), its mean
// over the window of merged bars (spread1), and their difference (spread2).
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void spread_recipe(Builder& b) {
    X bid = b.merged("bid_p"), ask = b.merged("ask_p");
    X cbid = b.current("bid_p"), cask = b.current("ask_p");
    X two = b.constant(py::int_(2));
    auto relative = [&](X bid_p, X ask_p) { return (ask_p - bid_p) / ((bid_p + ask_p) / two); };
    // Each side keeps its last quote over rows without one.
    X bid0 = ffill(cbid);
    X ask0 = ffill(cask);
    X spread0 = relative(bid0, ask0);
    X spread = relative(bid, ask);
    X cspread = relative(cbid, cask);
    X r_spread = b.mean(spread, cspread);
    b.output("spread0", Tail::Short, spread0, zero());
    b.output("spread1", Tail::T, r_spread);
    b.output("spread2", Tail::T, spread0 - r_spread);
}

const Family kSpread{"spread", {merge_step(), seconds(), market()}, spread_recipe, C(ss())};

}  // namespace

PV_FAMILY(kSpread);
