// basis: the trade market's mid price over the reference market's minus one (basis0), its rolling
// mean over merged bars from the two markets' bar closes (basis1), and the gap between the two
// (basis2). Every request names both markets.
#include "feature/families/market_context/basis_outputs.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void basis_recipe(Builder& b) {
    // Read order: both prices, then each market's completed and current bar closes.
    X price = b.price();
    b.use_reference();
    X ref_price = b.price();
    b.use_trade();
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    b.use_reference();
    X ref_mclose = b.merged("mclose"), ref_cmclose = b.current("mclose");
    basis_outputs(b, {price, ref_price, mclose, cmclose, ref_mclose, ref_cmclose}, Tail::ShortTR, Tail::TR);
}

const Family kBasis{"basis", {merge_step(), seconds(), trade_market(), required_ref_market()}, basis_recipe, C(ss())};

}  // namespace

PV_FAMILY(kBasis);
