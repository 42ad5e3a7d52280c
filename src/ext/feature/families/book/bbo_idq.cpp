// bbo_idq: the window means of the best-level queue changes of the bid and of
// the ask, as (bid - ask) / (|bid| + |ask|).
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void bbo_idq_recipe(Builder& b) {
    X bid = b.merged("bid_idq"), ask = b.merged("ask_idq");
    X cbid = b.current("bid_idq"), cask = b.current("ask_idq");
    // The queue changes add up over a bar: the running sums are projected to whole bars.
    auto sums = b.rescale({cbid, cask});
    X r_bid = b.mean(bid, sums[0]);
    X r_ask = b.mean(ask, sums[1]);
    b.output("imbalance", Tail::T, (r_bid - r_ask) / (abs(r_bid) + abs(r_ask)));
}

const Family kBboIdq{"bbo_idq", {merge_step(), seconds(), market()}, bbo_idq_recipe, C(ss())};

}  // namespace

PV_FAMILY(kBboIdq);
