// `ReturnCalculator`: the label calculator of one date. Every step is a method
// reached on the instance, so a caller can override or replace any of them; the
// cell work of each step runs natively on the dense buffers of its tables.
//
// Here: its construction and the label of one horizon (the weighted sum over its
// sub-horizons, with the data issues each one records); every other step lives
// in the file named after its job.
#include "label/frames.hpp"
#include "label/numbers.hpp"
#include "py/keys.hpp"

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

const char* const kOptions[] = {"direction",
                                "horizon_limits",
                                "n_multi",
                                "multi_limits",
                                "half_life",
                                "duration_handling_method",
                                "duration_vlimits",
                                "duration_qlimits",
                                "is_duration_qlimits_shared",
                                "target_time_selection_method",
                                "candidate_significance",
                                "candidate_compression_side",
                                "deduplication_method",
                                "is_funding_adjusting",
                                "is_horizon_adjusting",
                                "is_neutral",
                                "is_discrete"};

py::object rc_init(const pv::Args<18>& c) {
    // Every argument after self is stored under its own name (kOptions, in parameter order).
    const auto args = c.bind();
    for (int i = 0; i < 17; ++i) args[0].attr(kOptions[i]) = args[i + 1];
    return py::none();
}
PV_METHOD("ReturnCalculator.__init__(self, direction, horizon_limits, n_multi, multi_limits, half_life, duration_handling_method, duration_vlimits, duration_qlimits, is_duration_qlimits_shared, target_time_selection_method, candidate_significance, candidate_compression_side, deduplication_method, is_funding_adjusting, is_horizon_adjusting, is_neutral, is_discrete)",
          rc_init);

py::object rc_record_data_issues(const pv::Args<5>& c) {
    const auto [self, data_issues, pred_horizon, sub_horizon, is_issue] = c.bind();
    Table issue(is_issue);
    Flags f = issue.dense<bool>();
    const int64_t n = issue.rows;
    py::str message = py::str("DataInsufficientWarning: Target time exceeds current samples for (pred_horizon={}, "
                              "sub_horizon={})")
                          .format(pred_horizon, sub_horizon);
    int64_t col = 0;
    for (py::handle sym : issue.columns) {
        const uint8_t* v = bytes(f) + col * n;
        bool any = false;
        for (int64_t i = 0; i < n && !any; ++i) any = v[i] != 0;
        ++col;
        if (!any) continue;
        const int has = PySequence_Contains(data_issues.ptr(), sym.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) {
            if (PyObject_SetItem(data_issues.ptr(), sym.ptr(), py::list().ptr()) < 0) throw py::error_already_set();
        }
        py::list entry;
        entry.append(py::make_tuple(2, pred_horizon, sub_horizon));
        entry.append(message);
        getitem(data_issues, sym).attr("append")(entry);
    }
    return py::reinterpret_borrow<py::object>(data_issues);
}
PV_METHOD("ReturnCalculator.record_data_issues(self, data_issues, pred_horizon, sub_horizon, is_issue)",
          rc_record_data_issues);

// label = sum(ret * weight) / sum(weight), summed sub-horizon by sub-horizon:
// natively while each return and weight line up with each other and with the
// first, by the table library's own arithmetic from the first pair that does
// not. The label is written over the numerator at the end.
class WeightedSum {
public:
    void include(py::handle ret, py::handle weight) {
        Table rt(ret), wt(weight);
        if (!lines_up(rt, wt)) {
            include_by_table_library(ret, weight);
            return;
        }
        F64 rv = rt.dense<double>(), wv = wt.dense<double>();
        if (count == 0) {
            n = rt.rows;
            k = rt.cols;
            index = rt.index;
            columns = rt.columns;
            num = new_table<double>(n, k);
            den = new_table<double>(n, k);
        }
        {
            py::gil_scoped_release nogil;
            nat::accumulate_weighted(rv.data(), wv.data(), n * k, count == 0, num.mutable_data(), den.mutable_data());
        }
        ++count;
    }

    py::object label() {
        if (count == 0) {
            // no sub-horizon: both sums are the number 0
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw py::error_already_set();
        }
        if (py_num) return div_(py_num, py_den);
        {
            py::gil_scoped_release nogil;
            nat::quotient(num.data(), den.data(), n * k, num.mutable_data());
        }
        return frame(num, index, columns);
    }

private:
    bool lines_up(const Table& rt, const Table& wt) const {
        return !py_num && rt.rows == wt.rows && rt.cols == wt.cols &&
               (count == 0 || (rt.rows == n && rt.cols == k && truth(rt.index.attr("equals")(index)) &&
                               truth(rt.columns.attr("equals")(columns)))) &&
               truth(rt.index.attr("equals")(wt.index)) && truth(rt.columns.attr("equals")(wt.columns));
    }

    void include_by_table_library(py::handle ret, py::handle weight) {
        if (!py_num) {
            if (count == 0) {
                py_num = py::int_(0);
                py_den = py::int_(0);
            } else {
                py_num = frame(num, index, columns);
                py_den = frame(den, index, columns);
            }
        }
        py_num = add(py_num, mul(ret, weight));
        py_den = add(py_den, weight);
        ++count;
    }

    py::array_t<double, py::array::f_style> num, den;
    py::object index, columns;
    int64_t n = 0, k = 0, count = 0;
    py::object py_num, py_den;  // the table library's own sums, once the tables do not line up
};

py::object rc_calculate_return(const pv::Args<5>& c) {
    const auto [self, features_map, data_issues, prepared_data, pred_horizon] = c.bind();
    // record_data_issues returns the dictionary the next sub-horizon records into.
    py::object issues = py::reinterpret_borrow<py::object>(data_issues);
    py::object n_multi = self.attr("n_multi");
    py::object multi_limits = self.attr("multi_limits");
    self.attr("update_horizon_limits")(prepared_data);
    py::object np_ = np();
    py::object fractions = np_.attr("linspace")(getitem(multi_limits, 0), getitem(multi_limits, 1), n_multi);
    py::object subs = np_.attr("round")(mul(fractions, pred_horizon)).attr("astype")(np_.attr("int64"));

    WeightedSum sum;
    for (py::handle sub_horizon : subs) {
        const auto [raw_ret, funding_ret, horizon, duration, is_issue] =
            unpack<5>(self.attr("calculate_raw_return")(prepared_data, sub_horizon));
        issues = self.attr("record_data_issues")(issues, pred_horizon, sub_horizon, is_issue);
        const auto [cut_ret, cut_funding_ret, cut_horizon, cut_duration] =
            unpack<4>(self.attr("slice_to_end_time")(prepared_data, raw_ret, funding_ret, horizon, duration));
        py::object ret = self.attr("adjust_raw_return")(prepared_data, sub_horizon, cut_ret, cut_funding_ret,
                                                        cut_horizon, cut_duration);
        py::object weight = self.attr("calculate_weight")(cut_duration);
        sum.include(ret, weight);
    }
    py::object label = sum.label();
    py::object key = pv::keys::label(pred_horizon);
    if (PyObject_SetItem(features_map.ptr(), key.ptr(), label.ptr()) < 0) throw py::error_already_set();
    return py::make_tuple(features_map, issues);
}
PV_METHOD("ReturnCalculator.calculate_return(self, features_map, data_issues, prepared_data, pred_horizon)",
          rc_calculate_return);

}  // namespace
