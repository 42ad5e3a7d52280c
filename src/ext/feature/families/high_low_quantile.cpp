// high_low_quantile: for every requested upper quantile q, the rolling q-quantile of the merged
// trade-bar highs and the (1 − q)-quantile of the lows over the window (the current bar's running
// high and low included), each as the log ratio to the price.
#include "feature/family.hpp"
#include "feature/frame.hpp"

#include <string>

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

// Decimal places of a number's text: 2 for 0.95, 5 for 1e-05, 0 for 1.
long decimals(const std::string& t) {
    const size_t e = t.find_first_of("eE");
    const std::string mantissa = t.substr(0, e);
    const size_t point = mantissa.find('.');
    long d = point == std::string::npos ? 0 : static_cast<long>(mantissa.size() - point - 1);
    if (e != std::string::npos) d -= std::stol(t.substr(e + 1));
    return d < 0 ? 0 : d;
}

void high_low_quantile_recipe(Builder& b) {
    X price = b.price();
    X high = b.merged("high"), low = b.merged("low");
    X chigh = b.current("high"), clow = b.current("low");
    b.for_each("quantiles", [&](py::handle q) {
        // The low quantile is 1 − q rounded to q's decimals, so that 0.9 gives 0.1, not
        // 0.09999999999999998 (a text in exponent form counts its exponent).
        const std::string q_text = pv::ops::str_text(q);
        py::object complement = py::reinterpret_steal<py::object>(PyNumber_Subtract(py::int_(1).ptr(), q.ptr()));
        if (!complement) throw py::error_already_set();
        py::object q_low = py::module_::import("builtins").attr("round")(complement, decimals(q_text));
        Window wh = b.window(), wl = b.window();
        wh.q = py::reinterpret_borrow<py::object>(q);
        wl.q = q_low;
        b.output("high_" + q_text, Tail::T, log(b.roll(RollStat::Quantile, high, chigh, wh) / price));
        b.output("low_" + pv::ops::str_text(q_low), Tail::T, log(b.roll(RollStat::Quantile, low, clow, wl) / price));
    });
}

const Family kHighLowQuantile{"high_low_quantile", {merge_step(), seconds(), quantiles("quantiles"), market()},
                              high_low_quantile_recipe, C(ss())};

}  // namespace

PV_FAMILY(kHighLowQuantile);
