// index: the mid price over the index price minus one (basis0), its rolling mean over merged bars
// from the bar closes (basis1), and the gap between the two (basis2). Only swap markets carry an
// index price.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    X price = b.price(), index_price0 = b.non_interval("index_price");
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    X index_price = b.merged("index_price"), cindex_price = b.current("index_price");
    X one = b.constant(py::int_(1));
    X basis0 = price / index_price0 - one;
    X r_basis = b.mean(mclose / index_price - one, cmclose / cindex_price - one);
    b.output("basis0", Tail::Short, basis0, zero());
    b.output("basis1", Tail::T, r_basis);
    b.output("basis2", Tail::T, basis0 - r_basis);
}

const Family kIndex{"index", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY("index", kIndex);
