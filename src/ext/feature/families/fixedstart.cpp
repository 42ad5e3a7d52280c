// fixedstart: the open, high and low of the last completed merged bar (0) and of the current bar
// (1) against the price, and the buy/sell notional imbalance of each bar and of both together. No
// window: the current bar's running sums enter as they are.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void fixedstart_recipe(Builder& b) {
    X price = b.price();
    X open = b.merged("open"), high = b.merged("high"), low = b.merged("low");
    X copen = b.current("open"), chigh = b.current("high"), clow = b.current("low");
    X bpq = b.merged("bpq"), spq = b.merged("spq"), cbpq = b.current("bpq"), cspq = b.current("spq");
    // A completed bar reaches back one bar; the current bar none.
    const Rule completed = C(lit(1)), current = C(lit(0));
    b.output("open0", Tail::T, log(open / price), completed);
    b.output("open1", Tail::T, log(copen / price), current);
    b.output("high0", Tail::T, log(high / price), completed);
    b.output("high1", Tail::T, log(chigh / price), current);
    b.output("low0", Tail::T, log(low / price), completed);
    b.output("low1", Tail::T, log(clow / price), current);
    b.output("imbalance0", Tail::T, (bpq - spq) / (bpq + spq), completed);
    b.output("imbalance1", Tail::T, (cbpq - cspq) / (cbpq + cspq), current);
    // Both bars: completed first, in exactly this association.
    b.output("imbalance2", Tail::T, (((bpq + cbpq) - spq) - cspq) / (((bpq + cbpq) + spq) + cspq), current);
}

const Family kFixedstart{"fixedstart", {merge_step(), market()}, fixedstart_recipe, C(lit(1))};

}  // namespace

PV_FAMILY(kFixedstart);
