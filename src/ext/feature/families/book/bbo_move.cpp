// bbo_move: how directly the mid price travels: per bar the absolute log
// change of the mid close against the bar's gross mid move (net_ratio), and
// the gross move itself (move), each as a window mean.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void bbo_move_recipe(Builder& b) {
    X mclose = b.merged("mclose"), move = b.merged("bbo_mid_move");
    X cmclose = b.current("mclose"), cmove = b.current("bbo_mid_move");
    // The net change of a bar runs from the close one bar (merge step rows)
    // before; the current bar's from the last completed close. Both ratios
    // set a change against the movement of the same span, so the running
    // movement enters the current ratio unscaled.
    X net_move = abs(log(mclose / b.shift(mclose, b.merge_step())));
    X net_cmove = abs(log(cmclose / mclose));
    X net_ratio = net_move / move, net_cratio = net_cmove / cmove;
    b.output("net_ratio", Tail::T, b.mean(net_ratio, net_cratio), N(ss(), lit(2)));
    auto scaled = b.rescale({cmove});
    b.output("move", Tail::T, b.mean(move, scaled[0]), C(ss()));
}

const Family kBboMove{"bbo_move", {merge_step(), seconds(), market()}, bbo_move_recipe, N(ss(), lit(2))};

}  // namespace

PV_FAMILY(kBboMove);
