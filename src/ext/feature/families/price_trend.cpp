// price_trend: the rolling least-squares line of the mid close over its own rolling mean against
// time in hours: its slope, its r2 and its value at the row (the prediction).
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void price_trend_recipe(Builder& b) {
    X mclose = b.merged("mclose"), cmclose = b.current("mclose");
    // Hours since the first row, in both forms: hours since the epoch would leave the window's
    // variance of time to cancellation (about 5 % off on a 30-bar window).
    X stamps = b.ts();
    X time = (stamps - first(stamps)) / b.constant(py::float_(1e9)) / b.constant(py::int_(3600));
    X r_mclose = b.mean(mclose, cmclose);
    X norm_mclose = mclose / r_mclose, norm_cmclose = cmclose / r_mclose;
    const LrParts lr = b.lr(time, norm_mclose, time, norm_cmclose, b.window());
    b.output("slope", Tail::T, lr.slope);
    b.output("r2", Tail::T, lr.r2);
    b.output("prediction", Tail::T, lr.slope * time + lr.intercept);
}

const Family kPriceTrend{"price_trend", {merge_step(), seconds(), market()}, price_trend_recipe, N(ss(), ss())};

}  // namespace

PV_FAMILY(kPriceTrend);
