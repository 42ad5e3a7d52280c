// `ReturnCalculator`: the label calculator of one date. Every step is a method
// reached on the instance, so a caller can override or replace any of them; the
// cell work of each step runs natively on the dense buffers of its tables.
#include "label/frames.hpp"
#include "engine/hitting.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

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

// np.minimum(a, b) of two hitting-time tables: natively when both are int64
// arrays of one shape (the kernel's own results), by NumPy otherwise. A result
// that nothing but the caller holds (a fresh array the kernel made for this
// call) takes the minimum in place instead of a new table.
py::object earlier(py::object a, py::object b) {
    auto exact_i64 = [](py::handle x) {
        if (!py::isinstance<py::array>(x)) return false;
        py::array arr = py::reinterpret_borrow<py::array>(x);
        return arr.dtype().equal(py::dtype::of<int64_t>());
    };
    if (exact_i64(a) && exact_i64(b)) {
        py::array x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
        const bool f = (x.flags() & py::array::f_style) && (y.flags() & py::array::f_style);
        if (x.ndim() == 2 && y.ndim() == 2 && f && x.shape(0) == y.shape(0) && x.shape(1) == y.shape(1)) {
            const auto* xa = static_cast<const int64_t*>(x.data());
            const auto* ya = static_cast<const int64_t*>(y.data());
            const int64_t count = x.shape(0) * x.shape(1);
            // a (the caller's reference) and x are the only holders of a's array
            const bool own = Py_REFCNT(a.ptr()) == 2 && x.writeable() && x.owndata() &&
                             !x.is(y);
            if (own) {
                a = py::object();
                py::gil_scoped_release nogil;
                nat::minimum(xa, ya, count, const_cast<int64_t*>(xa));
                return x;
            }
            auto out = new_table<int64_t>(x.shape(0), x.shape(1));
            {
                py::gil_scoped_release nogil;
                nat::minimum(xa, ya, count, out.mutable_data());
            }
            return out;
        }
    }
    return np().attr("minimum")(a, b);
}

// np.minimum(hit(tvalues, values, threshold, 1), hit(tvalues, values, threshold, -1)):
// the first touch of either barrier from every row. With the engine's kernel
// both searches and the minimum run natively in one pass per column, with the
// kernel's own argument checks and errors; anything else is called as given.
py::object first_touch(py::handle hit, py::handle tvalues, py::handle values, py::handle threshold) {
    if (!pv::is_own(hit, "find_first_hitting_time")) {
        py::object up = pv::call(hit, tvalues, values, threshold, py::int_(1));
        py::object down = pv::call(hit, tvalues, values, threshold, py::int_(-1));
        return earlier(std::move(up), std::move(down));
    }
    const pv::engine::HittingArgs a(tvalues, values, threshold);
    a.check_times();
    auto out = new_table<int64_t>(a.rows(), a.cols());
    {
        py::gil_scoped_release nogil;
        nat::first_touch(a.tvalues.vector<int64_t>(), a.last_time(), a.log_p.matrix<double>(), a.threshold,
                         out.mutable_data());
    }
    return out;
}

py::object pow_(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object div_(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

int64_t as_int64(py::handle o) {
    const long long v = PyLong_AsLongLong(py::int_(py::reinterpret_borrow<py::object>(o)).ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// ---------------------------------------------------------------- construction

py::object rc_init(const pv::Args<18>& c) {
    // Every argument after self is stored under its own name (kOptions, in parameter order).
    const auto args = c.bind();
    for (int i = 0; i < 17; ++i) args[0].attr(kOptions[i]) = args[i + 1];
    return py::none();
}
PV_METHOD("ReturnCalculator.__init__(self, direction, horizon_limits, n_multi, multi_limits, half_life, duration_handling_method, duration_vlimits, duration_qlimits, is_duration_qlimits_shared, target_time_selection_method, candidate_significance, candidate_compression_side, deduplication_method, is_funding_adjusting, is_horizon_adjusting, is_neutral, is_discrete)",
          rc_init);

py::object rc_update_horizon_limits(const pv::Args<2>& c) {
    const auto [self, prepared_data] = c.bind();
    py::object rt = prepared_data.attr("return_type");
    py::list limits;
    if (equals(rt, "time")) {
        limits.append(1);
        limits.append(1);
    } else if (equals(rt, "barrier")) {
        limits.append(1);
        limits.append(py::float_(INFINITY));
    } else {
        py::object direction = self.attr("direction");
        py::object current = self.attr("horizon_limits");
        py::object builtins = py::module_::import("builtins");
        if (equals(direction, "forward")) {
            limits.append(1);
            limits.append(getitem(current, 1));
        } else if (equals(direction, "backward")) {
            limits.append(getitem(current, 0));
            limits.append(1);
        } else if (equals(direction, "nearest")) {
            limits.append(builtins.attr("min")(getitem(current, 0), 1));
            limits.append(builtins.attr("max")(getitem(current, 1), 1));
        } else {
            throw py::value_error("only support forward, backward and nearest");
        }
    }
    self.attr("horizon_limits") = limits;
    return py::none();
}
PV_METHOD("ReturnCalculator.update_horizon_limits(self, prepared_data)", rc_update_horizon_limits);

// ---------------------------------------------------------------- first targets

py::object rc_initialize_target_time(const pv::Args<3>& c) {
    const auto [self, prepared_data, pred_horizon] = c.bind();
    Table hc(prepared_data.attr("horizon_cs"));
    if (equals(prepared_data.attr("return_type"), "barrier")) {
        // first touch of either barrier, through the engine's kernel
        py::object lp = prepared_data.attr("log_price");
        py::object tvalues = np().attr("asarray")(hc.index, "int64");
        py::object values = lp.attr("to_numpy")();
        py::object threshold = div_(pred_horizon, py::int_(10000));
        py::object hit = pv::sub("engine").attr("find_first_hitting_time");
        return frame(first_touch(hit, tvalues, values, threshold), hc.index, hc.columns);
    }
    py::object direction = self.attr("direction");
    nat::Direction dir;
    if (equals(direction, "forward"))
        dir = nat::Direction::Forward;
    else if (equals(direction, "backward"))
        dir = nat::Direction::Backward;
    else if (equals(direction, "nearest"))
        dir = nat::Direction::Nearest;
    else {
        py::object err = pd().attr("errors").attr("MergeError");
        PyErr_SetObject(err.ptr(), py::str("direction invalid: {}").format(direction).ptr());
        throw py::error_already_set();
    }
    I64 ts = stamps(hc.index);
    F64 v = hc.dense<double>();
    const double h = as_double(pred_horizon);
    auto out = new_table<int64_t>(hc.rows, hc.cols);
    int code = 0;
    int64_t bad = -1;
    if (hc.rows > 0) {
        py::gil_scoped_release nogil;
        code = nat::asof_targets(v.data(), ts.data(), hc.rows, hc.cols, h, dir, out.mutable_data(), &bad);
    }
    switch (code) {
        case 1: throw py::value_error("Merge keys contain null values on left side");
        case 2: throw py::value_error("left keys must be sorted");
        case 3: throw py::value_error("Merge keys contain null values on right side");
        case 4: throw py::value_error("right keys must be sorted");
        default: break;
    }
    return frame(out, hc.index, hc.columns);
}
PV_METHOD("ReturnCalculator.initialize_target_time(self, prepared_data, pred_horizon)", rc_initialize_target_time);

// ---------------------------------------------------------------- horizon limits

py::object rc_adjust_target_time_by_limit_horizon(const pv::Args<4>& c) {
    const auto [self, prepared_data, pred_horizon, target_time] = c.bind();
    if (!equals(self.attr("direction"), "nearest")) return py::reinterpret_borrow<py::object>(target_time);
    py::object limits = self.attr("horizon_limits");
    py::object lo = getitem(limits, 0), hi = getitem(limits, 1);
    const double min_h = as_double(mul(lo, pred_horizon));
    const double max_h = as_double(mul(hi, pred_horizon));
    const double lean = (as_double(lo) + as_double(hi)) / 2.0 - 1.0;

    Table hc(prepared_data.attr("horizon_cs"));
    Table tt(target_time);
    require_aligned(hc, tt, "horizon_cs");
    I64 ts = stamps(tt.index);
    I64 target = tt.dense<int64_t>();
    nat::RowLocator rows(ts.data(), tt.rows);
    Positions tpos = target_rows(rows, target);
    F64 v = hc.dense<double>();
    auto out = new_table<int64_t>(tt.rows, tt.cols);
    {
        py::gil_scoped_release nogil;
        nat::limit_horizon(v.data(), ts.data(), target.data(), tpos.data(), tt.rows, tt.cols, min_h, max_h,
                           lean >= 0.0, out.mutable_data());
    }
    return frame(out, tt.index, tt.columns);
}
PV_METHOD("ReturnCalculator.adjust_target_time_by_limit_horizon(self, prepared_data, pred_horizon, target_time)",
          rc_adjust_target_time_by_limit_horizon);

// ---------------------------------------------------------------- missing values

py::object rc_adjust_target_time_by_missing_value(const pv::Args<3>& c) {
    const auto [self, prepared_data, target_time] = c.bind();
    Table hc(prepared_data.attr("horizon_cs"));
    py::object segments = prepared_data.attr("missing_value_segments");
    Table tt(target_time);
    require_aligned(hc, tt, "horizon_cs");
    I64 ts = stamps(hc.index);
    nat::RowLocator rows(ts.data(), hc.rows);
    F64 v = hc.dense<double>();

    // Write straight into the table's own block when its values are a
    // writable int64 view of it; otherwise change a copy and set it back.
    py::object values = tt.frame.attr("to_numpy")();
    py::array_t<int64_t, py::array::f_style> work;
    bool in_place = false;
    {
        py::array arr = py::reinterpret_borrow<py::array>(values);
        if (py::isinstance<py::array_t<int64_t>>(values) && arr.ndim() == 2 &&
            (arr.flags() & py::array::f_style) && arr.writeable() &&
            truth(np().attr("shares_memory")(values, tt.frame.attr("to_numpy")()))) {
            work = py::reinterpret_borrow<py::array_t<int64_t, py::array::f_style>>(values);
            in_place = true;
        } else {
            work = py::array_t<int64_t, py::array::f_style>::ensure(np().attr("array")(values, "int64", py::arg("order") = "F"));
        }
    }
    const int64_t n = hc.rows;
    bool changed = false;
    int64_t col = 0;
    std::vector<int64_t> starts, ends, start_pos;
    for (py::handle sym : hc.columns) {
        py::object lst = getitem(segments, sym);
        starts.clear();
        ends.clear();
        start_pos.clear();
        for (py::handle seg : lst) {
            const auto [start, end] = unpack<2>(seg);
            const int64_t s = as_int64(start);
            const int64_t p = rows.find(s);
            if (p < 0) {
                PyErr_SetObject(PyExc_KeyError, start.ptr());
                throw py::error_already_set();
            }
            starts.push_back(s);
            ends.push_back(as_int64(end));
            start_pos.push_back(p);
        }
        if (!starts.empty()) {
            py::gil_scoped_release nogil;
            nat::missing_value_adjust(v.data() + col * n, ts.data(), n, starts.data(), ends.data(),
                                      start_pos.data(), static_cast<int64_t>(starts.size()),
                                      work.mutable_data() + col * n);
            changed = true;
        }
        ++col;
    }
    if (changed && !in_place) {
        py::object all = py::slice(py::none(), py::none(), py::none());
        tt.frame.attr("iloc").attr("__setitem__")(py::make_tuple(all, all), work);
    }
    return py::reinterpret_borrow<py::object>(target_time);
}
PV_METHOD("ReturnCalculator.adjust_target_time_by_missing_value(self, prepared_data, target_time)",
          rc_adjust_target_time_by_missing_value);

// ---------------------------------------------------------------- validity

py::object rc_calculate_is_valid(const pv::Args<4>& c) {
    const auto [self, prepared_data, pred_horizon, target_time] = c.bind();
    py::object limits = self.attr("horizon_limits");
    const double min_h = as_double(mul(getitem(limits, 0), pred_horizon));
    const double max_h = as_double(mul(getitem(limits, 1), pred_horizon));
    const double h = as_double(pred_horizon);
    const int64_t end_time = as_int64(prepared_data.attr("end_time"));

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
    auto valid = new_table<bool>(tt.rows, tt.cols);
    auto issue = new_table<bool>(tt.rows, tt.cols);
    // The paths are read in place when they already are arrays of the right
    // type; the targets are then located within the one pass over the cells
    // (a missing target raises the same KeyError, before any other error).
    py::object hc_values = hc.values(), pv_values = pv_.values();
    if (F64::check_(hc_values) && Flags::check_(pv_values)) {
        F64 v = hc.checked(F64::ensure(hc_values));
        Flags pvv = pv_.checked(Flags::ensure(pv_values));
        int64_t bad;
        {
            py::gil_scoped_release nogil;
            bad = nat::located_validity(rows, v.data(), bytes(pvv), ts.data(), target.data(), tt.rows, tt.cols, min_h,
                                        max_h, h, end_time, dedup, bytes(valid), bytes(issue));
        }
        if (bad >= 0) {
            PyErr_SetObject(PyExc_KeyError, py::int_(target.data()[bad]).ptr());
            throw py::error_already_set();
        }
    } else {
        Positions tpos = target_rows(rows, target);
        F64 v = hc.checked(F64::ensure(hc_values));
        Flags pvv = pv_.checked(Flags::ensure(pv_values));
        py::gil_scoped_release nogil;
        nat::validity(v.data(), bytes(pvv), ts.data(), target.data(), tpos.data(), tt.rows, tt.cols, min_h, max_h, h,
                      end_time, dedup, bytes(valid), bytes(issue));
    }
    return py::make_tuple(frame(valid, tt.index, tt.columns), frame(issue, tt.index, tt.columns));
}
PV_METHOD("ReturnCalculator.calculate_is_valid(self, prepared_data, pred_horizon, target_time)",
          rc_calculate_is_valid);

// ---------------------------------------------------------------- duration limits

double checked_quantile(py::handle q) {
    const double v = as_double(q);
    if (!(v >= 0.0 && v <= 1.0)) throw py::value_error("percentiles should all be in the interval [0, 1]");
    return v;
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
    std::vector<double> lower(k), upper(k);

    py::object vlimits = self.attr("duration_vlimits");
    if (truth(vlimits)) {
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
        std::fill(lower.begin(), lower.end(), lo);
        std::fill(upper.begin(), upper.end(), hi);
    } else {
        py::object qlimits = self.attr("duration_qlimits");
        const double q0 = checked_quantile(getitem(qlimits, 0));
        const double q1 = checked_quantile(getitem(qlimits, 1));
        const bool shared = truth(self.attr("is_duration_qlimits_shared"));
        Table valid(is_valid);
        require_aligned(valid, tt, "is_valid");
        Flags vv = valid.dense<bool>();
        py::gil_scoped_release nogil;
        const uint8_t* ok = bytes(vv);
        // quantiles of the durations of the valid cells only, pooled or per symbol
        std::vector<double> sample, copy;
        auto collect = [&](int64_t col) {
            for (int64_t i = 0; i < n; ++i)
                if (ok[col * n + i]) sample.push_back(static_cast<double>(target.data()[col * n + i] - ts.data()[i]) / 1e9);
        };
        if (shared) {
            for (int64_t col = 0; col < k; ++col) collect(col);
            copy = sample;
            const double lo = nat::select_quantile(sample, q0, false);
            const double hi = nat::select_quantile(copy, q1, true);
            std::fill(lower.begin(), lower.end(), lo);
            std::fill(upper.begin(), upper.end(), hi);
        } else {
            for (int64_t col = 0; col < k; ++col) {
                sample.clear();
                collect(col);
                copy = sample;
                lower[col] = nat::select_quantile(sample, q0, false);
                upper[col] = nat::select_quantile(copy, q1, true);
            }
        }
    }

    if (equals(method, "clip")) {
        auto out = new_table<int64_t>(n, k);
        {
            py::gil_scoped_release nogil;
            nat::clip_durations(ts.data(), target.data(), n, k, lower.data(), upper.data(), out.mutable_data());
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
            nat::drop_durations(ts.data(), target.data(), bytes(vv), n, k, lower.data(), upper.data(), bytes(out));
        }
        return py::make_tuple(py::reinterpret_borrow<py::object>(target_time), frame(out, valid.index, valid.columns));
    }
    throw py::value_error("only support clip and drop");
}
PV_METHOD("ReturnCalculator.adjust_target_time_by_limit_duration(self, prepared_data, pred_horizon, target_time, is_valid)",
          rc_adjust_target_time_by_limit_duration);

// ---------------------------------------------------------------- path selection

// The identity compressor: one function object for the process, so that the
// raw-return step can tell it from any other (calling it changes nothing).
py::handle identity_compressor_object() {
    static PyObject* identity =
        py::cpp_function([](py::object raw_ret) { return raw_ret; }, py::name("compressor")).release().ptr();
    return identity;
}
py::object identity_compressor() { return py::reinterpret_borrow<py::object>(identity_compressor_object()); }

enum class Side { Valid, Invalid, Both };

// Compressor of the raw log returns against the smallest significant move.
// Clipping follows the table library's scalar clip: a NaN bound clips
// nothing and crossed bounds are put in order.
py::object make_compressor(Side side, double min_ret) {
    return py::cpp_function(
        [side, min_ret](py::object raw_ret) {
            Table raw(raw_ret);
            F64 v = raw.dense<double>();
            auto out = new_table<double>(raw.rows, raw.cols);
            {
                py::gil_scoped_release nogil;
                const double* x = v.data();
                double* o = out.mutable_data();
                const int64_t count = raw.rows * raw.cols;
                double lo = -min_ret, hi = min_ret;
                if (lo > hi) std::swap(lo, hi);
                const bool clip = side != Side::Invalid && !std::isnan(min_ret);
                const bool zero = side != Side::Valid;
                for (int64_t i = 0; i < count; ++i) {
                    double r = x[i];
                    if (clip && !std::isnan(r)) r = r < lo ? lo : (r > hi ? hi : r);
                    if (zero && std::fabs(x[i]) < min_ret) r = 0.0;
                    o[i] = r;
                }
            }
            return frame(out, raw.index, raw.columns);
        },
        py::name("compressor"));
}

py::object rc_select_target_time_on_path(const pv::Args<4>& c) {
    const auto [self, prepared_data, pred_horizon, target_time] = c.bind();
    py::object method = self.attr("target_time_selection_method");
    py::object significance = self.attr("candidate_significance");
    py::object side = self.attr("candidate_compression_side");
    if (!truth(method)) return py::make_tuple(py::reinterpret_borrow<py::object>(target_time), identity_compressor());

    py::object merge_step = prepared_data.attr("merge_step");
    py::object min_ret_obj = div_(mul(mul(significance, pow_(merge_step, py::float_(0.25))),
                                      pow_(pred_horizon, py::float_(0.5))),
                                  py::int_(10000));
    const double min_ret = as_double(min_ret_obj);

    py::object compressor = identity_compressor();
    if (truth(side)) {
        if (equals(side, "valid"))
            compressor = make_compressor(Side::Valid, min_ret);
        else if (equals(side, "invalid"))
            compressor = make_compressor(Side::Invalid, min_ret);
        else if (equals(side, "both"))
            compressor = make_compressor(Side::Both, min_ret);
        else
            throw py::value_error("only support valid, invalid and both");
    }

    Table tt(target_time);
    const int64_t n = tt.rows, k = tt.cols;
    if (equals(method, "hitting")) {
        py::object lp = prepared_data.attr("log_price");
        py::object tvalues = np().attr("asarray")(tt.index, "int64");
        py::object values = lp.attr("to_numpy")();
        py::object hit = pv::sub("engine").attr("find_first_hitting_time");
        I64 first = I64::ensure(first_touch(hit, tvalues, values, min_ret_obj));
        I64 target = tt.dense<int64_t>();
        if (!first || first.ndim() != 2 || first.shape(0) != n || first.shape(1) != k)
            throw py::value_error("log_price must have the rows and symbols of the target-time table");
        auto out = new_table<int64_t>(n, k);
        {
            py::gil_scoped_release nogil;
            const int64_t* f = first.data();
            const int64_t* t = target.data();
            int64_t* o = out.mutable_data();
            for (int64_t i = 0; i < n * k; ++i) o[i] = f[i] <= t[i] ? f[i] : t[i];
        }
        return py::make_tuple(frame(out, tt.index, tt.columns), compressor);
    }
    nat::Choice choice;
    if (equals(method, "first"))
        choice = nat::Choice::First;
    else if (equals(method, "last"))
        choice = nat::Choice::Last;
    else if (equals(method, "dominant"))
        choice = nat::Choice::Dominant;
    else if (equals(method, "endpoint"))
        choice = nat::Choice::Endpoint;
    else
        throw py::value_error("only support hitting, first, last, dominant and endpoint");

    Table lp(prepared_data.attr("log_price"));
    require_aligned(lp, tt, "log_price");
    I64 ts = stamps(tt.index);
    I64 endpoint = tt.dense<int64_t>();
    F64 lpv = lp.dense<double>();
    auto high = new_table<int64_t>(n, k);
    auto low = new_table<int64_t>(n, k);
    py::object find = self.attr("find_extreme_time");
    py::object np_ = np();
    for (int sign : {1, -1}) {
        auto& dest = sign == 1 ? high : low;
        for (int64_t col = 0; col < k; ++col) {
            py::object tcol = getitem(endpoint, py::make_tuple(py::slice(py::none(), py::none(), py::none()), col));
            py::object pcol = getitem(lpv, py::make_tuple(py::slice(py::none(), py::none(), py::none()), col));
            I64 r = I64::ensure(find(ts, tcol, pcol, sign));
            if (!r) throw py::error_already_set();
            if (r.size() != n) throw py::value_error("find_extreme_time must return one time per row");
            std::memcpy(dest.mutable_data() + col * n, r.data(), sizeof(int64_t) * n);
        }
    }
    nat::RowLocator rows(ts.data(), n);
    I64 hview = I64::ensure(high), lview = I64::ensure(low);
    Positions hpos = target_rows(rows, hview);
    Positions lpos = target_rows(rows, lview);
    Positions epos = target_rows(rows, endpoint);
    auto out = new_table<int64_t>(n, k);
    {
        py::gil_scoped_release nogil;
        nat::choose_extreme(lpv.data(), high.data(), low.data(), endpoint.data(), hpos.data(), lpos.data(), epos.data(),
                            n, k, min_ret, choice, out.mutable_data());
    }
    return py::make_tuple(frame(out, tt.index, tt.columns), compressor);
}
PV_METHOD("ReturnCalculator.select_target_time_on_path(self, prepared_data, pred_horizon, target_time)",
          rc_select_target_time_on_path);

// One array argument of find_extreme_time, checked before any conversion (a
// cast would read None as an error without a message and truncate floats and
// texts to stamps): the times must be int64, the log prices real numbers.
py::object extreme_time_arg(py::handle o, const char* name, bool stamps) {
    if (!py::isinstance<py::array>(o))
        throw py::type_error(std::string("find_extreme_time: ") + name + " must be a NumPy array, not '" +
                             Py_TYPE(o.ptr())->tp_name + "'");
    py::array a = py::reinterpret_borrow<py::array>(o);
    const char kind = a.dtype().kind();
    const bool ok = stamps ? (kind == 'i' && a.dtype().itemsize() == 8) : (kind == 'f' || kind == 'i' || kind == 'u');
    if (!ok)
        throw py::type_error(std::string("find_extreme_time: ") + name + " must be " +
                             (stamps ? "an int64" : "a float") + " array, not " + std::string(py::str(a.dtype())));
    if (a.ndim() != 1) throw py::value_error(std::string("find_extreme_time: ") + name + " must be one-dimensional");
    return a;
}

py::object rc_find_extreme_time(const pv::Args<4>& c) {
    const auto [current_tvalues, target_tvalues, log_pvalues, sign] = c.bind();
    I64 cur = I64::ensure(extreme_time_arg(current_tvalues, "current_tvalues", true));
    I64 tgt = I64::ensure(extreme_time_arg(target_tvalues, "target_tvalues", true));
    F64 lp = F64::ensure(extreme_time_arg(log_pvalues, "log_pvalues", false));
    if (!cur || !tgt || !lp) throw py::error_already_set();
    const int direction = static_cast<int>(as_int64(sign));
    const int64_t n = lp.shape(0);
    if (cur.shape(0) < n || tgt.shape(0) < n)
        throw py::value_error("current_tvalues and target_tvalues need one entry per log price");
    const double interval = dump_interval();
    py::array_t<int64_t> out(cur.shape(0));
    std::memcpy(out.mutable_data(), cur.data(), sizeof(int64_t) * cur.shape(0));
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = n > 0 ? nat::extreme_time(cur.data(), tgt.data(), lp.data(), n, interval, direction, out.mutable_data())
                    : -1;
    }
    if (bad >= 0) {
        const int64_t k = static_cast<int64_t>(static_cast<double>(tgt.data()[bad] - cur.data()[0]) / 1e9 / interval);
        throw py::index_error("index " + std::to_string(k) + " is out of bounds for axis 0 with size " +
                              std::to_string(n));
    }
    return out;
}
PV_STATIC("ReturnCalculator.find_extreme_time(current_tvalues, target_tvalues, log_pvalues, sign)",
          rc_find_extreme_time);

// ---------------------------------------------------------------- pipeline

py::object rc_calculate_target_time(const pv::Args<3>& c) {
    const auto [self, prepared_data, pred_horizon] = c.bind();
    py::object tt = self.attr("initialize_target_time")(prepared_data, pred_horizon);
    tt = self.attr("adjust_target_time_by_limit_horizon")(prepared_data, pred_horizon, tt);
    tt = self.attr("adjust_target_time_by_missing_value")(prepared_data, tt);
    const auto [is_valid, is_issue] = unpack<2>(self.attr("calculate_is_valid")(prepared_data, pred_horizon, tt));
    const auto [limited_time, limited_valid] =
        unpack<2>(self.attr("adjust_target_time_by_limit_duration")(prepared_data, pred_horizon, tt, is_valid));
    const auto [target_time, compressor] =
        unpack<2>(self.attr("select_target_time_on_path")(prepared_data, pred_horizon, limited_time));
    return py::make_tuple(target_time, limited_valid, is_issue, compressor);
}
PV_METHOD("ReturnCalculator.calculate_target_time(self, prepared_data, pred_horizon)", rc_calculate_target_time);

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
    } catch (py::error_already_set&) {
        return std::nullopt;
    } catch (py::builtin_exception&) {
        return std::nullopt;
    }
}

py::object rc_calculate_raw_return(const pv::Args<3>& c) {
    const auto [self, prepared_data, pred_horizon] = c.bind();
    const auto [target_time, is_valid, is_issue, compressor] =
        unpack<4>(self.attr("calculate_target_time")(prepared_data, pred_horizon));
    Table tt(target_time);
    Table valid(is_valid);
    require_aligned(valid, tt, "is_valid");
    const int64_t n = tt.rows, k = tt.cols;
    I64 ts = stamps(tt.index);
    I64 target = tt.dense<int64_t>();
    nat::RowLocator rows(ts.data(), n);
    Flags vv = valid.dense<bool>();

    if (compressor.is(identity_compressor_object())) {
        // Nothing to compress: with the three paths on the targets' rows and
        // symbols, every table comes out of one pass over the cells.
        std::optional<std::array<F64, 3>> paths = aligned_paths(prepared_data, tt);
        if (paths) {
            auto ret = new_table<double>(n, k);
            auto funding_ret = new_table<double>(n, k);
            auto horizon_ret = new_table<double>(n, k);
            auto duration = new_table<double>(n, k);
            int64_t bad;
            {
                py::gil_scoped_release nogil;
                bad = nat::raw_returns(rows, ts.data(), target.data(), bytes(vv), (*paths)[0].data(),
                                       (*paths)[1].data(), (*paths)[2].data(), n, k, ret.mutable_data(),
                                       funding_ret.mutable_data(), horizon_ret.mutable_data(),
                                       duration.mutable_data());
            }
            if (bad >= 0) {
                PyErr_SetObject(PyExc_KeyError, py::int_(target.data()[bad]).ptr());
                throw py::error_already_set();
            }
            return py::make_tuple(frame(ret, tt.index, tt.columns), frame(funding_ret, tt.index, tt.columns),
                                  frame(horizon_ret, tt.index, tt.columns), frame(duration, tt.index, tt.columns),
                                  is_issue);
        }
    }

    // Three passes over the cells: the target rows with the durations, the
    // log-price differences (which the compressor sees unmasked), and the
    // masking of them with the funding and horizon differences.
    Positions tpos(n * k);
    auto duration = new_table<double>(n, k);
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = nat::locate_durations(rows, ts.data(), target.data(), bytes(vv), n, k, tpos.data(),
                                    duration.mutable_data());
    }
    if (bad >= 0) {
        PyErr_SetObject(PyExc_KeyError, py::int_(target.data()[bad]).ptr());
        throw py::error_already_set();
    }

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
        nat::masked_returns(tpos.data(), bytes(vv), fv.data(), hv.data(), ret_in.data(), n, k,
                            funding_ret.mutable_data(), horizon_ret.mutable_data(), ret_out.mutable_data());
    }
    return py::make_tuple(frame(ret_out, ret_index, ret_columns), frame(funding_ret, tt.index, tt.columns),
                          frame(horizon_ret, tt.index, tt.columns), frame(duration, tt.index, tt.columns), is_issue);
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
    adj.funding = truth(self.attr("is_funding_adjusting"));
    adj.horizon = truth(self.attr("is_horizon_adjusting"));
    adj.neutral = truth(self.attr("is_neutral"));
    adj.discrete = truth(self.attr("is_discrete"));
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

py::object rc_calculate_weight(const pv::Args<2>& c) {
    const auto [self, duration] = c.bind();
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

    // label = sum(ret * weight) / sum(weight), summed sub-horizon by sub-horizon;
    // the label is written over the numerator at the end
    py::array_t<double, py::array::f_style> num, den;
    py::object index, columns;
    int64_t n = 0, k = 0, count = 0;
    py::object py_num, py_den;  // the table library's own arithmetic when the tables do not line up
    for (py::handle sub_horizon : subs) {
        const auto [raw_ret, funding_ret, horizon, duration, is_issue] =
            unpack<5>(self.attr("calculate_raw_return")(prepared_data, sub_horizon));
        issues = self.attr("record_data_issues")(issues, pred_horizon, sub_horizon, is_issue);
        const auto [cut_ret, cut_funding_ret, cut_horizon, cut_duration] =
            unpack<4>(self.attr("slice_to_end_time")(prepared_data, raw_ret, funding_ret, horizon, duration));
        py::object ret = self.attr("adjust_raw_return")(prepared_data, sub_horizon, cut_ret, cut_funding_ret,
                                                        cut_horizon, cut_duration);
        py::object weight = self.attr("calculate_weight")(cut_duration);
        Table rt(ret), wt(weight);
        const bool dense = !py_num && rt.rows == wt.rows && rt.cols == wt.cols &&
                           (count == 0 || (rt.rows == n && rt.cols == k && truth(rt.index.attr("equals")(index)) &&
                                           truth(rt.columns.attr("equals")(columns)))) &&
                           truth(rt.index.attr("equals")(wt.index)) && truth(rt.columns.attr("equals")(wt.columns));
        if (!dense) {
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
            continue;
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
    if (count == 0) {
        // no sub-horizon: both sums are the number 0
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    py::object label;
    if (py_num) {
        label = div_(py_num, py_den);
    } else {
        {
            py::gil_scoped_release nogil;
            nat::quotient(num.data(), den.data(), n * k, num.mutable_data());
        }
        label = frame(num, index, columns);
    }
    py::object key = add(py::str("ret-"), py::str(pred_horizon));
    if (PyObject_SetItem(features_map.ptr(), key.ptr(), label.ptr()) < 0) throw py::error_already_set();
    return py::make_tuple(features_map, issues);
}
PV_METHOD("ReturnCalculator.calculate_return(self, features_map, data_issues, prepared_data, pred_horizon)",
          rc_calculate_return);

}  // namespace
