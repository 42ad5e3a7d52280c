// price_move_range: the mean mid-price bar range (high − low) over the window relative to the price
// (range0), and the mean price change per bar over that range (range1).
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void price_move_range_recipe(Builder& b) {
    X price = b.price();
    X mhigh = b.merged("mhigh"), mlow = b.merged("mlow");
    X cmhigh = b.current("mhigh"), cmlow = b.current("mlow");
    // A plain row shift: the price signal_step merged bars back, on every row.
    py::object rows = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(b.merge_step().ptr(), b.signal_step().ptr()));
    if (!rows) throw py::error_already_set();
    X price_diff = (price - b.shift(price, rows)) / b.constant(b.signal_step());
    X r_range = b.mean(mhigh - mlow, cmhigh - cmlow);
    b.output("range0", Tail::T, r_range / price);
    // The price shift reaches merge_step x signal_step dump intervals back.
    b.output("range1", Tail::T, price_diff / r_range, max(C(ss()), C(m() * ss() + lit(1), lit(1))));
}

const Family kPriceMoveRange{"price_move_range", {merge_step(), seconds(), market()}, price_move_range_recipe, C(ss())};

}  // namespace

PV_FAMILY(kPriceMoveRange);
