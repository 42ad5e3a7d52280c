// high_low_quantile: rolling quantiles of the bar highs and the complementary ones of the lows,
// against the price.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"
#include "feature/frame.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;
using pv::feature::text;

void recipe(Builder& b) {
    b.for_each("quantiles", [&](py::handle q) {
        // The low quantile is 1 - q rounded to as many decimals as the text of
        // q has after its point (none: no decimals).
        const std::string q_text = text(q);
        const size_t point = q_text.find('.');
        const long decimals = point == std::string::npos ? 0 : static_cast<long>(q_text.size() - point - 1);
        py::object complement = py::reinterpret_steal<py::object>(PyNumber_Subtract(py::int_(1).ptr(), q.ptr()));
        if (!complement) throw py::error_already_set();
        py::object low = py::module_::import("builtins").attr("round")(complement, decimals);
        b.output("high_" + q_text, Tail::T);
        b.output("low_" + text(low), Tail::T);
    });
}

const Family kHighLowQuantile{"high_low_quantile", {merge_step(), seconds(), list("quantiles"), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("high_low_quantile", kHighLowQuantile);
