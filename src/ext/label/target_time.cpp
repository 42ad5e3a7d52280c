// The target time of every cell before it is checked: the horizon limits the
// direction and return type allow, the as-of (or first-touch) target, the
// nearest direction's horizon limits, the moves past missing values, and the
// pipeline of every target-time step down to the path selection.
#include "label/first_touch.hpp"
#include "label/frames.hpp"
#include "label/numbers.hpp"
#include "py/schema.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

// Rewrites horizon_limits on the object itself, as a pair of factors that later steps multiply by
// pred_horizon. A second call with the same return type and direction gives the same pair, but
// "time" and "barrier" overwrite the configured values, so these cannot be read back from the
// object afterwards.
py::object rc_update_horizon_limits(const pv::Args<2>& c) {
    const auto [self, prepared_data] = c.bind();
    py::object rt = prepared_data.attr("return_type");
    py::list limits;
    if (equals(rt, "time")) {
        limits.append(1);
        limits.append(1);
    } else if (equals(rt, "barrier")) {
        limits.append(1);
        // An infinite factor leaves the horizon without an upper bound once multiplied by a
        // positive pred_horizon.
        limits.append(py::float_(INFINITY));
    } else {
        py::object direction = self.attr("direction");
        py::object current = self.attr("horizon_limits");
        py::object builtins = py::module_::import("builtins");
        if (equals(direction, "forward")) {
            limits.append(1);
            // Only the side the search looks towards keeps its configured factor; the other is
            // pinned to 1. Current limits of 0.5 and 2 become 1 and 2 for forward, 0.5 and 1 for
            // backward.
            limits.append(getitem(current, 1));
        } else if (equals(direction, "backward")) {
            limits.append(getitem(current, 0));
            limits.append(1);
        } else if (equals(direction, "nearest")) {
            // The range is widened where needed so that it contains the horizon itself: limits of
            // 1.2 and 1.5 become 1 and 1.5.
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

// A cumulative horizon that falls cannot be matched as of (the table library's
// "left keys must be sorted"): the text stays, and a note names the symbol, the
// row where it falls and, measured on the recorded move, the cause.
[[noreturn]] void fail_falling_horizon(py::handle prepared_data, const Table& hc, const I64& ts, const F64& v,
                                       int64_t col) {
    std::string note;
    // The kernel's column starts out as -1, so one outside the table leaves the note empty and the
    // plain error is raised.
    if (col >= 0 && col < hc.cols) {
        const double* h = v.data() + col * hc.rows;
        // Equal neighbours do not count as a fall: for 0, 2, 2, 1 the scan stops at row 3. When no
        // falling row is found, at ends at the row count and the note names the symbol alone.
        int64_t at = 1;
        while (at < hc.rows && h[at] >= h[at - 1]) ++at;
        note = "the cumulative horizon of the symbol " + pv::schema::shown(getitem(hc.columns, py::int_(col))) +
               " falls";
        if (at < hc.rows) note += " at the row stamped " + std::to_string(ts.data()[at]);
        if (pv::ops::flag_truth("is_inner_move", prepared_data.attr("is_inner_move")))
            note += ": it is the basic feature \"move\", the running sum of Constants.MOVE_SOURCE (" +
                    pv::schema::shown(constants().attr("MOVE_SOURCE")) +
                    "), which falls where a bar's move is below 0, and a horizon along it needs a move that "
                    "never falls";
    }
    // Constructing error_already_set takes the pending Python error over into a C++ object, so the
    // note can be attached before it is thrown.
    py::error_already_set e = [] {
        PyErr_SetString(PyExc_ValueError, "left keys must be sorted");
        return py::error_already_set();
    }();
    if (!note.empty()) pv::schema::add_note(e, note);
    throw e;
}

// Gives each cell the stamp of its target. Barrier targets come from the engine's first-touch
// kernel, run on log prices; all others come from an as-of search along the cumulative horizon,
// with pred_horizon as the distance. The direction is read only for the latter.
py::object rc_initialize_target_time(const pv::Args<3>& c) {
    const auto [self, prepared_data, pred_horizon] = c.bind();
    Table hc(prepared_data.attr("horizon_cs"));
    if (equals(prepared_data.attr("return_type"), "barrier")) {
        // A table without rows has no row to find a touch for: its empty table
        // of targets, as the other return types give (the kernel asks for
        // stamps to search among).
        if (hc.rows == 0) return frame(new_table<int64_t>(0, hc.cols), hc.index, hc.columns);
        // first touch of either barrier, through the engine's kernel
        py::object lp = prepared_data.attr("log_price");
        py::object tvalues = np().attr("asarray")(hc.index, "int64");
        py::object values = lp.attr("to_numpy")();
        // The horizon serves as a price distance here, not a length along the path: a pred_horizon
        // of 50 gives a threshold of 0.005 on the log price.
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
        // The direction is checked before the row count, so a bad one raises even for an empty
        // table.
        py::object err = pd().attr("errors").attr("MergeError");
        PyErr_SetObject(err.ptr(), py::str("direction invalid: {}").format(direction).ptr());
        throw py::error_already_set();
    }
    I64 ts = stamps(hc.index);
    F64 v = hc.dense<double>();
    const double h = as_double(pred_horizon);
    auto out = new_table<int64_t>(hc.rows, hc.cols);
    // These defaults stand when the table has no rows and the kernel is skipped: code 0 falls
    // through the switch and the empty table is returned.
    int code = 0;
    int64_t bad = -1;
    if (hc.rows > 0) {
        py::gil_scoped_release nogil;
        code = nat::asof_targets(v.data(), ts.data(), hc.rows, hc.cols, h, dir, out.mutable_data(), &bad);
    }
    // The kernel runs without the GIL and so cannot raise Python errors itself; it reports a code,
    // turned into an exception here once the GIL is held again. Case 2 needs no break because its
    // call never returns.
    switch (code) {
        case 1: throw py::value_error("Merge keys contain null values on left side");
        case 2: fail_falling_horizon(prepared_data, hc, ts, v, bad);
        case 3: throw py::value_error("Merge keys contain null values on right side");
        case 4: throw py::value_error("right keys must be sorted");
        default: break;
    }
    return frame(out, hc.index, hc.columns);
}
PV_METHOD("ReturnCalculator.initialize_target_time(self, prepared_data, pred_horizon)", rc_initialize_target_time);

// Applies to the nearest direction only; for the others the very same table object is handed back.
// The result goes into a new table, so the incoming targets stay unchanged.
py::object rc_adjust_target_time_by_limit_horizon(const pv::Args<4>& c) {
    const auto [self, prepared_data, pred_horizon, target_time] = c.bind();
    if (!equals(self.attr("direction"), "nearest")) return py::reinterpret_borrow<py::object>(target_time);
    py::object limits = self.attr("horizon_limits");
    py::object lo = getitem(limits, 0), hi = getitem(limits, 1);
    const double min_h = as_double(mul(lo, pred_horizon));
    const double max_h = as_double(mul(hi, pred_horizon));
    // Tells on which side of 1 the middle of the limits lies. Limits 0.5 and 2 give 0.25 and a
    // true flag below, 0.5 and 1.2 give -0.15 and a false one; symmetric limits such as 0.5 and
    // 1.5 give exactly 0 and count as true.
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

// The int64 values of the target-time table to change: the table's own block
// when its values are a writable int64 view of it (written straight in), a
// column-major copy otherwise (set back once changed).
struct TargetValues {
    py::array_t<int64_t, py::array::f_style> work;
    bool in_place = false;
};

// The caller must write through work and, when in_place is false, store it back into the table
// itself.
TargetValues writable_targets(const Table& tt) {
    TargetValues out;
    py::object values = tt.frame.attr("to_numpy")();
    py::array arr = py::reinterpret_borrow<py::array>(values);
    // Column-major order is required because the caller addresses a symbol's column as an offset
    // of col * n. Calling to_numpy a second time tells a view from a copy: if each call built a
    // fresh array, the two would share no memory and writes would never reach the table.
    if (py::isinstance<py::array_t<int64_t>>(values) && arr.ndim() == 2 && (arr.flags() & py::array::f_style) &&
        (arr.flags() & pv::table::kAligned) && arr.writeable() &&
        truth(np().attr("shares_memory")(values, tt.frame.attr("to_numpy")()))) {
        out.work = py::reinterpret_borrow<py::array_t<int64_t, py::array::f_style>>(values);
        out.in_place = true;
    } else {
        py::object copy = np().attr("array")(values, "int64", py::arg("order") = "F");
        out.work = pv::table::converted<py::array_t<int64_t, py::array::f_style>>(copy);
    }
    return out;
}

// One symbol's missing-value segments: start stamps, end stamps and start
// rows, refilled symbol after symbol.
struct Segments {
    // Parallel vectors: the same position in all three describes one segment.
    std::vector<int64_t> starts, ends, start_pos;
};

// A segment whose start is no row raises the table library's KeyError naming it.
void read_segments(py::handle list, const nat::RowLocator& rows, Segments& out) {
    out.starts.clear();
    out.ends.clear();
    out.start_pos.clear();
    for (py::handle seg : list) {
        const auto [start, end] = unpack<2>(seg);
        const int64_t s = int64_call(start);
        // Only the start has to be a stamp of the table; the end is stored as given, without a
        // lookup.
        const int64_t p = rows.find(s);
        if (p < 0) {
            PyErr_SetObject(PyExc_KeyError, start.ptr());
            throw py::error_already_set();
        }
        out.starts.push_back(s);
        out.ends.push_back(int64_call(end));
        out.start_pos.push_back(p);
    }
}

// Changes the caller's table and returns that same object, whether the values were written
// directly or through a copy. Segments are looked up by symbol label, while col follows the
// column's position in the value blocks.
py::object rc_adjust_target_time_by_missing_value(const pv::Args<3>& c) {
    const auto [self, prepared_data, target_time] = c.bind();
    Table hc(prepared_data.attr("horizon_cs"));
    py::object segments = prepared_data.attr("missing_value_segments");
    Table tt(target_time);
    require_aligned(hc, tt, "horizon_cs");
    // Stamps and rows from the horizon table also serve the targets, since the alignment check
    // above has passed.
    I64 ts = stamps(hc.index);
    nat::RowLocator rows(ts.data(), hc.rows);
    F64 v = hc.dense<double>();
    TargetValues targets = writable_targets(tt);

    const int64_t n = hc.rows;
    bool changed = false;
    int64_t col = 0;
    Segments seg;
    for (py::handle sym : hc.columns) {
        read_segments(getitem(segments, sym), rows, seg);
        // A symbol without segments keeps its targets and does not set changed, so a table with
        // none at all is never written back.
        if (!seg.starts.empty()) {
            py::gil_scoped_release nogil;
            nat::missing_value_adjust(v.data() + col * n, ts.data(), n, seg.starts.data(), seg.ends.data(),
                                      seg.start_pos.data(), static_cast<int64_t>(seg.starts.size()),
                                      targets.work.mutable_data() + col * n);
            changed = true;
        }
        ++col;
    }
    if (changed && !targets.in_place) {
        py::object all = py::slice(py::none(), py::none(), py::none());
        // Assigning through iloc over all rows and columns replaces the values inside the existing
        // frame, so references held elsewhere see the moved targets.
        tt.frame.attr("iloc").attr("__setitem__")(py::make_tuple(all, all), targets.work);
    }
    return py::reinterpret_borrow<py::object>(target_time);
}
PV_METHOD("ReturnCalculator.adjust_target_time_by_missing_value(self, prepared_data, target_time)",
          rc_adjust_target_time_by_missing_value);

// Each step is called through self, so a Python override of any of them takes effect. The order
// matters: validity is judged on targets already moved by the horizon limits and missing values,
// but before duration limits and path selection. The horizon limits are used as they stand on the
// object, as update_horizon_limits is not called here.
py::object rc_calculate_target_time(const pv::Args<3>& c) {
    const auto [self, prepared_data, pred_horizon] = c.bind();
    py::object tt = self.attr("initialize_target_time")(prepared_data, pred_horizon);
    tt = self.attr("adjust_target_time_by_limit_horizon")(prepared_data, pred_horizon, tt);
    tt = self.attr("adjust_target_time_by_missing_value")(prepared_data, tt);
    const auto [is_valid, is_issue] = unpack<2>(self.attr("calculate_is_valid")(prepared_data, pred_horizon, tt));
    // Clipping changes the targets and passes validity through; dropping does the reverse. Both
    // results are therefore carried on from here.
    const auto [limited_time, limited_valid] =
        unpack<2>(self.attr("adjust_target_time_by_limit_duration")(prepared_data, pred_horizon, tt, is_valid));
    // Path selection may replace the targets but is not given the validity, which is returned as
    // the duration step left it.
    const auto [target_time, compressor] =
        unpack<2>(self.attr("select_target_time_on_path")(prepared_data, pred_horizon, limited_time));
    // calculate_raw_return unpacks this tuple by position, so its order and length must stay in
    // step. The compressor also decides there whether the single-pass computation may be used.
    return py::make_tuple(target_time, limited_valid, is_issue, compressor);
}
PV_METHOD("ReturnCalculator.calculate_target_time(self, prepared_data, pred_horizon)", rc_calculate_target_time);

}  // namespace
