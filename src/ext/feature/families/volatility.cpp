// volatility: the rolling standard deviation of the merged bars' log returns of the trade close
// (the current bar's partial return entering by its elapsed fraction), and the distances from the
// price to the window's highest high and lowest low over the close's standard deviation plus a
// tenth of the price.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void volatility_recipe(Builder& b) {
    X price = b.price();
    X high = b.merged("high"), low = b.merged("low"), close = b.merged("close");
    X chigh = b.current("high"), clow = b.current("low"), cclose = b.current("close");
    // The shift counts dump intervals: from a bar end it reaches the previous bar end.
    X close_return = log(close / b.shift(close, b.merge_step()));
    X cclose_return = log(cclose / close);
    b.output("ret_std", Tail::T, b.roll(RollStat::Std, close_return, cclose_return, b.window()));
    X r_high = b.max(high, chigh), r_low = b.min(low, clow);
    X r_close_std = b.roll(RollStat::Std, close, cclose, b.window());
    X tenth = b.constant(py::float_(0.1));
    b.output("std_norm_high", Tail::T, (r_high - price) / (r_close_std + tenth * price), C(ss()));
    b.output("std_norm_low", Tail::T, (r_low - price) / (r_close_std + tenth * price), C(ss()));
}

const Family kVolatility{"volatility", {merge_step(), seconds(), market()}, volatility_recipe, N(ss(), lit(2))};

}  // namespace

PV_FAMILY(kVolatility);
