// funding_rate: the forward-filled funding rate (rate0, the input table itself), its rolling mean
// over merged bars (rate1), and the gap between the two (rate2). Only swap markets carry funding.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void funding_rate_recipe(Builder& b) {
    X funding_rate0 = b.non_interval("funding_rate");
    X funding_rate = b.merged("funding_rate"), cfunding_rate = b.current("funding_rate");
    X r_funding_rate = b.mean(funding_rate, cfunding_rate);
    b.output("rate0", Tail::Short, funding_rate0, zero());
    b.output("rate1", Tail::T, r_funding_rate);
    b.output("rate2", Tail::T, funding_rate0 - r_funding_rate);
}

const Family kFundingRate{"funding_rate", {merge_step(), seconds(), market()}, funding_rate_recipe, C(ss())};

}  // namespace

PV_FAMILY(kFundingRate);
