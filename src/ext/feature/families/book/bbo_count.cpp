// bbo_count: the mid-price change count of bars whose mid close rose against
// bars whose close fell, over the window, as one imbalance.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void bbo_count_recipe(Builder& b) {
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    X mc = b.merged("mc"), cmc = b.current("mc");
    auto sums = b.rescale({cmc});
    // A completed bar rose when its close is above the close one bar (merge
    // step rows) before; the current bar when its running close is above the
    // last completed close. Strict tests: missing closes count on neither side.
    X is_up = mclose > b.shift(mclose, b.merge_step());
    X is_down = mclose < b.shift(mclose, b.merge_step());
    X is_cup = cmclose > mclose, is_cdown = cmclose < mclose;
    X up_mc = b.mean(mc * is_up, sums[0] * is_cup);
    X down_mc = b.mean(mc * is_down, sums[0] * is_cdown);
    b.output("imbalance", Tail::T, (up_mc - down_mc) / (up_mc + down_mc));
}

const Family kBboCount{"bbo_count", {merge_step(), seconds(), market()}, bbo_count_recipe, N(ss(), lit(2))};

}  // namespace

PV_FAMILY(kBboCount);
