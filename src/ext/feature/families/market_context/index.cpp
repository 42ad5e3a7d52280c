// index: the mid price over the index price minus one (basis0), its rolling mean over merged bars
// from the bar closes (basis1), and the gap between the two (basis2). Only swap markets carry an
// index price.
#include "feature/families/market_context/basis_outputs.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void index_recipe(Builder& b) {
    X price = b.price(), index_price0 = b.non_interval("index_price");
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    X index_price = b.merged("index_price"), cindex_price = b.current("index_price");
    basis_outputs(b, {price, index_price0, mclose, cmclose, index_price, cindex_price}, Tail::Short, Tail::T);
}

const Family kIndex{"index", {merge_step(), seconds(), market()}, index_recipe, C(ss())};

}  // namespace

PV_FAMILY(kIndex);
