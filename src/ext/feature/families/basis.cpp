// basis: the trade market's mid price over the reference market's minus one (basis0), its rolling
// mean over merged bars from the two markets' bar closes (basis1), and the gap between the two
// (basis2). Every request names both markets.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    // Read order: both prices, then each market's completed and current bar closes.
    X price = b.price();
    b.use_reference();
    X ref_price = b.price();
    b.use_trade();
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    b.use_reference();
    X ref_mclose = b.merged("mclose"), ref_cmclose = b.current("mclose");
    X one = b.constant(py::int_(1));
    X basis0 = price / ref_price - one;
    X r_basis = b.mean(mclose / ref_mclose - one, cmclose / ref_cmclose - one);
    b.output("basis0", Tail::ShortTR, basis0, zero());
    b.output("basis1", Tail::TR, r_basis);
    b.output("basis2", Tail::TR, basis0 - r_basis);
}

const Family kBasis{"basis", {merge_step(), seconds(), trade_market(), required_ref_market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY("basis", kBasis);
