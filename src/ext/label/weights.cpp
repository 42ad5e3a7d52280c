// The weight of every cell: 2 ** (-duration / half_life) with NumPy's power, or
// one for all without a half life.
#include "label/frames.hpp"

#include <algorithm>
#include <optional>

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

// The half life as the double NumPy would divide by: a float, or an int that
// converts exactly; nothing for any other number.
std::optional<double> plain_half_life(py::handle half_life) {
    if (PyFloat_CheckExact(half_life.ptr())) return PyFloat_AS_DOUBLE(half_life.ptr());
    if (PyLong_CheckExact(half_life.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(half_life.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && v >= -(1LL << 53) && v <= (1LL << 53)) return static_cast<double>(v);
    }
    return std::nullopt;
}

// Any other half life: NumPy divides and raises to the power itself.
py::object decay_weights_by_numpy(const Table& d, py::handle half_life) {
    py::object np_ = np();
    py::object exponent = np_.attr("divide")(np_.attr("negative")(d.dense<double>()), half_life);
    py::object out = np_.attr("power")(2.0, exponent, py::arg("out") = exponent);
    return frame(out, d.index, d.columns);
}

// 2 ** e of every exponent, in place, by NumPy's power: once per distinct
// exponent when durations repeat, over the numbers only (the invalid cells'
// durations are NaN) otherwise.
void powers_of_two(const nat::DistinctNumbers& distinct, bool few, pv::table::Matrix<double>& e, int64_t count) {
    py::object np_ = np();
    if (few) {
        py::array_t<double> powers(static_cast<py::ssize_t>(distinct.size()));
        distinct.values(powers.mutable_data());
        np_.attr("power")(2.0, powers, py::arg("out") = powers);
        py::gil_scoped_release nogil;
        distinct.map(e.data(), powers.data(), e.mutable_data());
        return;
    }
    std::optional<nat::NumberPacking> numbers;
    {
        py::gil_scoped_release nogil;
        numbers.emplace(e.data(), count);
    }
    if (numbers->size() == count) {
        np_.attr("power")(2.0, e, py::arg("out") = e);
    } else if (numbers->size() > 0) {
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
}

// A plain half life: the exponent formed natively in one pass, then its powers.
py::object decay_weights(const Table& d, double hl) {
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
    powers_of_two(distinct, few, e, count);
    return frame(e, d.index, d.columns);
}

py::object rc_calculate_weight(const pv::Args<2>& c) {
    const auto [self, duration] = c.bind();
    Table d(duration);
    py::object half_life = self.attr("half_life");
    if (truth(half_life)) {
        // 2 ** (-duration / half_life) with NumPy's power, as the table library
        // computes it; the exponent is formed natively when the half life is a
        // plain number that NumPy would divide by as the same double
        if (const std::optional<double> hl = plain_half_life(half_life)) return decay_weights(d, *hl);
        return decay_weights_by_numpy(d, half_life);
    }
    auto ones = new_table<int64_t>(d.rows, d.cols);
    std::fill(ones.mutable_data(), ones.mutable_data() + d.rows * d.cols, int64_t{1});
    return frame(ones, d.index, d.columns);
}
PV_METHOD("ReturnCalculator.calculate_weight(self, duration)", rc_calculate_weight);

}  // namespace
