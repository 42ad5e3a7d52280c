// Which cells yield a label: validity (target within the horizon limits and the
// day, duplicates dropped) and the duration limits that clip the targets or
// drop the cells whose durations lie outside fixed or quantile bounds.
#include "label/frames.hpp"
#include "label/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

py::object rc_calculate_is_valid(const pv::Args<4>& c) {
    const auto [self, prepared_data, pred_horizon, target_time] = c.bind();
    py::object limits = self.attr("horizon_limits");
    const double min_h = as_double(mul(getitem(limits, 0), pred_horizon));
    const double max_h = as_double(mul(getitem(limits, 1), pred_horizon));
    const double h = as_double(pred_horizon);
    const int64_t end_time = int64_call(prepared_data.attr("end_time"));

    Table tt(target_time);
    Table hc(prepared_data.attr("horizon_cs"));
    Table pv_(prepared_data.attr("is_valid"));
    require_aligned(hc, tt, "horizon_cs");
    require_aligned(pv_, tt, "is_valid");

    nat::Dedup dedup = nat::Dedup::None;
    py::object method = self.attr("deduplication_method");
    if (truth(method)) {
        if (equals(method, "first"))
            dedup = nat::Dedup::First;
        else if (equals(method, "last"))
            dedup = nat::Dedup::Last;
        else if (tt.cols > 0)
            throw py::value_error("keep must be either \"first\", \"last\" or False");
    }
    I64 ts = stamps(tt.index);
    I64 target = tt.dense<int64_t>();
    nat::RowLocator rows(ts.data(), tt.rows);
    // A "time" label is the price change to a fixed moment, so it needs a price
    // recorded there (or carried between two recorded prices): one after the
    // symbol's last price, or across a loaded day without any, was never seen.
    // The other return types follow the price path and already stop before
    // such a stretch.
    std::vector<int64_t> days;
    const bool recorded_only = equals(prepared_data.attr("return_type"), "time");
    if (recorded_only) days = nat::day_starts(ts.data(), tt.rows);
    const std::vector<int64_t>* checked_days = recorded_only ? &days : nullptr;
    auto valid = new_table<bool>(tt.rows, tt.cols);
    auto issue = new_table<bool>(tt.rows, tt.cols);
    // The paths are read in place when they already are arrays of the right
    // type; the targets are then located within the one pass over the cells
    // (a missing target raises the same KeyError, before any other error).
    py::object hc_values = hc.values(), pv_values = pv_.values();
    if (F64::check_(hc_values) && Flags::check_(pv_values)) {
        F64 v = hc.checked(pv::table::converted<F64>(hc_values));
        Flags pvv = pv_.checked(pv::table::converted<Flags>(pv_values));
        int64_t bad;
        {
            py::gil_scoped_release nogil;
            bad = nat::located_validity(rows, v.data(), bytes(pvv), ts.data(), target.data(), tt.rows, tt.cols, min_h,
                                        max_h, h, end_time, dedup, checked_days, bytes(valid), bytes(issue));
        }
        if (bad >= 0) raise_missing_target(target, bad);
    } else {
        Positions tpos = target_rows(rows, target);
        F64 v = hc.checked(pv::table::converted<F64>(hc_values));
        Flags pvv = pv_.checked(pv::table::converted<Flags>(pv_values));
        py::gil_scoped_release nogil;
        nat::validity(v.data(), bytes(pvv), ts.data(), target.data(), tpos.data(), tt.rows, tt.cols, min_h, max_h, h,
                      end_time, dedup, checked_days, bytes(valid), bytes(issue));
    }
    return py::make_tuple(frame(valid, tt.index, tt.columns), frame(issue, tt.index, tt.columns));
}
PV_METHOD("ReturnCalculator.calculate_is_valid(self, prepared_data, pred_horizon, target_time)",
          rc_calculate_is_valid);

double checked_quantile(py::handle q) {
    const double v = as_double(q);
    if (!(v >= 0.0 && v <= 1.0)) throw py::value_error("percentiles should all be in the interval [0, 1]");
    return v;
}

// The shortest and longest duration (seconds) that each symbol's cells may have.
struct DurationBounds {
    std::vector<double> lower, upper;
};

// duration_vlimits: fixed bounds scaled by the merge step and the horizon, put
// on the dump grid inwards.
DurationBounds fixed_bounds(py::handle vlimits, py::handle prepared_data, py::handle pred_horizon, int64_t k) {
    const py::int_ p(equals(prepared_data.attr("return_type"), "barrier") ? 2 : 1);
    py::object interval = constants().attr("DUMP_TIME_INTERVAL");
    auto scaled = [&](py::handle v) {
        py::object x = mul(v, pow_(prepared_data.attr("merge_step"), py::float_(0.5)));
        x = mul(x, pow_(pred_horizon, p));
        return as_double(div_(x, interval));
    };
    const double step = as_double(interval);
    const double lo = std::ceil(scaled(getitem(vlimits, 0))) * step;
    const double hi = std::floor(scaled(getitem(vlimits, 1))) * step;
    return {std::vector<double>(k, lo), std::vector<double>(k, hi)};
}

// duration_qlimits: quantiles of the durations of the valid cells only, pooled
// or per symbol.
DurationBounds quantile_bounds(py::handle self, py::handle is_valid, const Table& tt, const I64& ts,
                               const I64& target) {
    const int64_t n = tt.rows, k = tt.cols;
    DurationBounds b{std::vector<double>(k), std::vector<double>(k)};
    py::object qlimits = self.attr("duration_qlimits");
    const double q0 = checked_quantile(getitem(qlimits, 0));
    const double q1 = checked_quantile(getitem(qlimits, 1));
    const bool shared = pv::ops::flag_truth("is_duration_qlimits_shared", self.attr("is_duration_qlimits_shared"));
    Table valid(is_valid);
    require_aligned(valid, tt, "is_valid");
    Flags vv = valid.dense<bool>();
    py::gil_scoped_release nogil;
    const uint8_t* ok = bytes(vv);
    std::vector<double> sample, copy;
    auto collect = [&](int64_t col) {
        // the sample holds numbers only: a target that is no time has no duration
        for (int64_t i = 0; i < n; ++i) {
            if (!ok[col * n + i]) continue;
            const double d = nat::duration_seconds(target.data()[col * n + i], ts.data()[i]);
            if (!std::isnan(d)) sample.push_back(d);
        }
    };
    if (shared) {
        for (int64_t col = 0; col < k; ++col) collect(col);
        copy = sample;
        const double lo = nat::select_quantile(sample, q0, false);
        const double hi = nat::select_quantile(copy, q1, true);
        std::fill(b.lower.begin(), b.lower.end(), lo);
        std::fill(b.upper.begin(), b.upper.end(), hi);
    } else {
        for (int64_t col = 0; col < k; ++col) {
            sample.clear();
            collect(col);
            copy = sample;
            b.lower[col] = nat::select_quantile(sample, q0, false);
            b.upper[col] = nat::select_quantile(copy, q1, true);
        }
    }
    return b;
}

py::object rc_adjust_target_time_by_limit_duration(const pv::Args<5>& c) {
    const auto [self, prepared_data, pred_horizon, target_time, is_valid] = c.bind();
    py::object method = self.attr("duration_handling_method");
    if (!truth(method))
        return py::make_tuple(py::reinterpret_borrow<py::object>(target_time),
                              py::reinterpret_borrow<py::object>(is_valid));
    Table tt(target_time);
    const int64_t n = tt.rows, k = tt.cols;
    I64 ts = stamps(tt.index);
    I64 target = tt.dense<int64_t>();
    py::object vlimits = self.attr("duration_vlimits");
    const DurationBounds b = truth(vlimits) ? fixed_bounds(vlimits, prepared_data, pred_horizon, k)
                                            : quantile_bounds(self, is_valid, tt, ts, target);

    if (equals(method, "clip")) {
        auto out = new_table<int64_t>(n, k);
        {
            py::gil_scoped_release nogil;
            nat::clip_durations(ts.data(), target.data(), n, k, b.lower.data(), b.upper.data(), out.mutable_data());
        }
        return py::make_tuple(frame(out, tt.index, tt.columns), py::reinterpret_borrow<py::object>(is_valid));
    }
    if (equals(method, "drop")) {
        Table valid(is_valid);
        require_aligned(valid, tt, "is_valid");
        Flags vv = valid.dense<bool>();
        auto out = new_table<bool>(n, k);
        {
            py::gil_scoped_release nogil;
            nat::drop_durations(ts.data(), target.data(), bytes(vv), n, k, b.lower.data(), b.upper.data(), bytes(out));
        }
        return py::make_tuple(py::reinterpret_borrow<py::object>(target_time), frame(out, valid.index, valid.columns));
    }
    throw py::value_error("only support clip and drop");
}
PV_METHOD("ReturnCalculator.adjust_target_time_by_limit_duration(self, prepared_data, pred_horizon, target_time, is_valid)",
          rc_adjust_target_time_by_limit_duration);

}  // namespace
