// Raw returns of every cell (log-price, funding and horizon differences to the
// target, with the durations), their cut at the day's end, and the adjusted
// return (funding, horizon, neutral, discrete; or the duration itself).
#include "label/compressor.hpp"
#include "label/frames.hpp"

#include <array>
#include <optional>

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

// The log-price, funding and cumulative-horizon paths as dense float64 when
// each is a table on the rows and symbols of the target-time table; nothing
// otherwise (the step-by-step path then reports what is wrong, in its order).
std::optional<std::array<F64, 3>> aligned_paths(py::handle prepared, const Table& tt) {
    try {
        std::array<F64, 3> out;
        const char* fields[3] = {"log_price", "funding", "horizon_cs"};
        for (int i = 0; i < 3; ++i) {
            Table x(prepared.attr(fields[i]));
            if (pv::table::compare(x, tt) != pv::table::Mismatch::None) return std::nullopt;
            out[i] = x.dense<double>();
        }
        return out;
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return std::nullopt;
    } catch (py::builtin_exception&) {
        return std::nullopt;
    }
}

// The located targets of the target-time table, with its rows and validity:
// what both ways of computing the raw returns start from.
struct Targets {
    Targets(const Table& target_time, const Table& is_valid)
        : tt(target_time), n(tt.rows), k(tt.cols), ts(stamps(tt.index)), target(tt.dense<int64_t>()),
          rows(ts.data(), n), valid(is_valid.dense<bool>()) {}
    const Table& tt;
    const int64_t n, k;
    I64 ts;
    I64 target;
    nat::RowLocator rows;
    Flags valid;
};

// Nothing to compress and the three paths on the targets' rows and symbols:
// every table comes out of one pass over the cells.
py::object raw_returns_in_one_pass(const Targets& t, const std::array<F64, 3>& paths, py::handle is_issue) {
    const int64_t n = t.n, k = t.k;
    auto ret = new_table<double>(n, k);
    auto funding_ret = new_table<double>(n, k);
    auto horizon_ret = new_table<double>(n, k);
    auto duration = new_table<double>(n, k);
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = nat::raw_returns(t.rows, t.ts.data(), t.target.data(), bytes(t.valid), paths[0].data(), paths[1].data(),
                               paths[2].data(), n, k, ret.mutable_data(), funding_ret.mutable_data(),
                               horizon_ret.mutable_data(), duration.mutable_data());
    }
    if (bad >= 0) raise_missing_target(t.target, bad);
    const Table& tt = t.tt;
    return py::make_tuple(frame(ret, tt.index, tt.columns), frame(funding_ret, tt.index, tt.columns),
                          frame(horizon_ret, tt.index, tt.columns), frame(duration, tt.index, tt.columns), is_issue);
}

// Three passes over the cells: the target rows with the durations, the
// log-price differences (which the compressor sees unmasked), and the
// masking of them with the funding and horizon differences.
py::object raw_returns_step_by_step(py::handle prepared_data, const Targets& t, py::handle compressor,
                                    py::handle is_issue) {
    const Table& tt = t.tt;
    const int64_t n = t.n, k = t.k;
    Positions tpos(n * k);
    auto duration = new_table<double>(n, k);
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = nat::locate_durations(t.rows, t.ts.data(), t.target.data(), bytes(t.valid), n, k, tpos.data(),
                                    duration.mutable_data());
    }
    if (bad >= 0) raise_missing_target(t.target, bad);

    auto path = [&](const char* field) {
        Table x(prepared_data.attr(field));
        require_aligned(x, tt, field);
        return x.dense<double>();
    };
    F64 lp = path("log_price");
    auto log_ret = new_table<double>(n, k);
    {
        py::gil_scoped_release nogil;
        nat::gather_diff(lp.data(), tpos.data(), n, k, log_ret.mutable_data());
    }
    py::object gathered = frame(log_ret, tt.index, tt.columns);
    py::object compressed = compressor(gathered);
    // The cells that yield no label are blanked in place on the table made
    // here, into a new table when the compressor returned one of its own.
    F64 ret_in = log_ret;
    py::array_t<double, py::array::f_style> ret_out = log_ret;
    py::object ret_index = tt.index, ret_columns = tt.columns;
    if (!compressed.is(gathered)) {
        Table x(compressed);
        if (x.rows != n || x.cols != k) throw py::value_error("a compressed return must keep its table's shape");
        ret_in = x.dense<double>();
        ret_out = new_table<double>(n, k);
        ret_index = x.index;
        ret_columns = x.columns;
    }
    F64 fv = path("funding");
    F64 hv = path("horizon_cs");
    auto funding_ret = new_table<double>(n, k);
    auto horizon_ret = new_table<double>(n, k);
    {
        py::gil_scoped_release nogil;
        nat::masked_returns(tpos.data(), bytes(t.valid), fv.data(), hv.data(), ret_in.data(), n, k,
                            funding_ret.mutable_data(), horizon_ret.mutable_data(), ret_out.mutable_data());
    }
    return py::make_tuple(frame(ret_out, ret_index, ret_columns), frame(funding_ret, tt.index, tt.columns),
                          frame(horizon_ret, tt.index, tt.columns), frame(duration, tt.index, tt.columns), is_issue);
}

py::object rc_calculate_raw_return(const pv::Args<3>& c) {
    const auto [self, prepared_data, pred_horizon] = c.bind();
    const auto [target_time, is_valid, is_issue, compressor] =
        unpack<4>(self.attr("calculate_target_time")(prepared_data, pred_horizon));
    Table tt(target_time);
    Table valid(is_valid);
    require_aligned(valid, tt, "is_valid");
    const Targets targets(tt, valid);
    if (compressor.is(identity_compressor_object())) {
        std::optional<std::array<F64, 3>> paths = aligned_paths(prepared_data, tt);
        if (paths) return raw_returns_in_one_pass(targets, *paths, is_issue);
    }
    return raw_returns_step_by_step(prepared_data, targets, compressor, is_issue);
}
PV_METHOD("ReturnCalculator.calculate_raw_return(self, prepared_data, pred_horizon)", rc_calculate_raw_return);

py::object rc_slice_to_end_time(const pv::Args<6>& c) {
    const auto [self, prepared_data, raw_ret, funding_ret, horizon, duration] = c.bind();
    py::object end = prepared_data.attr("end_time");
    py::tuple out(4);
    int i = 0;
    for (py::handle table : {raw_ret, funding_ret, horizon, duration}) out[i++] = loc_slice(table, py::none(), end);
    return out;
}
PV_METHOD("ReturnCalculator.slice_to_end_time(self, prepared_data, raw_ret, funding_ret, horizon, duration)",
          rc_slice_to_end_time);

py::object rc_adjust_raw_return(const pv::Args<7>& c) {
    const auto [self, prepared_data, pred_horizon, raw_ret, funding_ret, horizon, duration] = c.bind();
    nat::Adjustments adj;
    adj.funding = pv::ops::flag_truth("is_funding_adjusting", self.attr("is_funding_adjusting"));
    adj.horizon = pv::ops::flag_truth("is_horizon_adjusting", self.attr("is_horizon_adjusting"));
    adj.neutral = pv::ops::flag_truth("is_neutral", self.attr("is_neutral"));
    adj.discrete = pv::ops::flag_truth("is_discrete", self.attr("is_discrete"));
    if (equals(prepared_data.attr("return_type"), "duration")) {
        // seconds per unit of sub-horizon; nothing else applies
        Table d(duration);
        F64 v = d.dense<double>();
        const double sub = as_double(pred_horizon);
        auto out = new_table<double>(d.rows, d.cols);
        {
            py::gil_scoped_release nogil;
            for (int64_t i = 0; i < d.rows * d.cols; ++i) out.mutable_data()[i] = v.data()[i] / sub;
        }
        return frame(out, d.index, d.columns);
    }
    Table raw(raw_ret);
    Columns rv = columns_of(raw);
    Columns fv, hv;
    if (adj.funding) {
        Table f(funding_ret);
        require_aligned(f, raw, "funding_ret");
        fv = columns_of(f);
    }
    if (adj.horizon) {
        Table hz(horizon);
        require_aligned(hz, raw, "horizon");
        hv = columns_of(hz);
    }
    const double sub = as_double(pred_horizon);
    auto out = new_table<double>(raw.rows, raw.cols);
    {
        py::gil_scoped_release nogil;
        nat::adjust_return(rv.data, rv.cs, fv.data, fv.cs, hv.data, hv.cs, raw.rows, raw.cols, sub, adj,
                           out.mutable_data());
    }
    return frame(out, raw.index, raw.columns);
}
PV_METHOD("ReturnCalculator.adjust_raw_return(self, prepared_data, pred_horizon, raw_ret, funding_ret, horizon, duration)",
          rc_adjust_raw_return);

}  // namespace
