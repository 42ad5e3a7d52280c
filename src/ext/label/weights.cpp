// The weight of every cell: 2 ** (-duration / half_life) with NumPy's power, or
// one for all without a half life.
#include "label/frames.hpp"

#include <algorithm>
#include <optional>

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

py::object rc_calculate_weight(const pv::Call& c) {
    const auto [self, duration] = c.bind<2>();
    Table d(duration);
    py::object half_life = self.attr("half_life");
    if (truth(half_life)) {
        // 2 ** (-duration / half_life) with NumPy's power, as the table library
        // computes it; the exponent is formed natively in one pass when the half
        // life is a plain number that NumPy would divide by as the same double
        py::object np_ = np();
        py::object exponent;
        double hl = 0.0;
        bool plain = PyFloat_CheckExact(half_life.ptr());
        if (plain) {
            hl = PyFloat_AS_DOUBLE(half_life.ptr());
        } else if (PyLong_CheckExact(half_life.ptr())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(half_life.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            plain = !overflow && v >= -(1LL << 53) && v <= (1LL << 53);
            hl = static_cast<double>(v);
        }
        if (!plain) {
            exponent = np_.attr("divide")(np_.attr("negative")(d.dense<double>()), half_life);
            py::object out = np_.attr("power")(2.0, exponent, py::arg("out") = exponent);
            return frame(out, d.index, d.columns);
        }
        const int64_t count = d.rows * d.cols;
        Columns dv = columns_of(d);
        auto e = new_table<double>(d.rows, d.cols);
        nat::DistinctNumbers distinct;
        bool few;
        {
            py::gil_scoped_release nogil;
            nat::negated_quotient(dv.data, dv.cs, d.rows, d.cols, hl, e.mutable_data());
            few = distinct.build(e.data(), count);
        }
        if (few) {
            // durations repeat: the power of each distinct exponent once
            py::array_t<double> powers(static_cast<py::ssize_t>(distinct.size()));
            distinct.values(powers.mutable_data());
            np_.attr("power")(2.0, powers, py::arg("out") = powers);
            {
                py::gil_scoped_release nogil;
                distinct.map(e.data(), powers.data(), e.mutable_data());
            }
            return frame(e, d.index, d.columns);
        }
        std::optional<nat::NumberPacking> numbers;
        {
            py::gil_scoped_release nogil;
            numbers.emplace(e.data(), count);
        }
        if (numbers->size() == count) {
            np_.attr("power")(2.0, e, py::arg("out") = e);
        } else if (numbers->size() > 0) {
            // the invalid cells' durations are NaN: the power of the others only
            py::array_t<double> packed(numbers->size());
            {
                py::gil_scoped_release nogil;
                numbers->pack(packed.mutable_data());
            }
            np_.attr("power")(2.0, packed, py::arg("out") = packed);
            {
                py::gil_scoped_release nogil;
                numbers->unpack(packed.data(), e.mutable_data());
            }
        }
        return frame(e, d.index, d.columns);
    }
    auto ones = new_table<int64_t>(d.rows, d.cols);
    std::fill(ones.mutable_data(), ones.mutable_data() + d.rows * d.cols, int64_t{1});
    return frame(ones, d.index, d.columns);
}
PV_METHOD("ReturnCalculator.calculate_weight(self, duration)", rc_calculate_weight);

}  // namespace
