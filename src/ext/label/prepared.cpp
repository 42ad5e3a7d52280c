// `ReturnPreparedData`: the date's price, validity, cumulative-horizon,
// missing-value and funding paths, prepared once per date and then only read
// by the label computations of every horizon.
#include "label/frames.hpp"

#include <vector>

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

// The order must follow the parameters of __init__, because rpd_init pairs names and arguments by
// position alone.
const char* const kFields[] = {"return_type", "is_inner_move", "merge_step", "is_internal_weighted", "start_time",
                               "end_time",    "price",         "move",       "funding_rate",         "funding_time"};

py::object rpd_init(const pv::Args<11>& c) {
    // Every argument after self is stored under its own name (kFields, in parameter order).
    const auto args = c.bind();
    // Position 0 holds self, so field i takes argument i + 1: "return_type" gets args[1] and
    // "funding_time" gets args[10]. Values are stored unchecked; the prepare steps validate them
    // as they read them.
    for (int i = 0; i < 10; ++i) args[0].attr(kFields[i]) = args[i + 1];
    return py::none();
}
PV_METHOD("ReturnPreparedData.__init__(self, return_type, is_inner_move, merge_step, is_internal_weighted, start_time, end_time, price, move, funding_rate, funding_time)",
          rpd_init);

// Forces merge_step to 1 for time and barrier returns, and for range and duration returns on inner
// moves; otherwise the caller's value stays. It overwrites the attribute, so it has to run before
// prepare_basic_data reads it. Refusing unknown return types here lets the later steps treat
// anything but time and barrier as range or duration.
py::object rpd_update_merge_step(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    py::object rt = self.attr("return_type");
    if (equals(rt, "time") || equals(rt, "barrier")) {
        self.attr("merge_step") = py::int_(1);
    } else if (equals(rt, "range") || equals(rt, "duration")) {
        if (pv::ops::flag_truth("is_inner_move", self.attr("is_inner_move"))) self.attr("merge_step") = py::int_(1);
    } else {
        throw py::value_error("only support time, barrier, range and duration");
    }
    return py::none();
}
PV_METHOD("ReturnPreparedData.update_merge_step(self)", rpd_update_merge_step);

int64_t merge_step_of(py::handle self) {
    py::object m = self.attr("merge_step");
    const double v = as_double(m);
    // The negated comparison also refuses NaN, which a plain v < 1.0 would let through. A value of
    // 2.5 fails because it truncates to 2, while 3.0 passes as 3.
    if (!(v >= 1.0) || v != static_cast<double>(static_cast<int64_t>(v)))
        throw py::value_error("merge_step must be a whole number of at least 1");
    return static_cast<int64_t>(v);
}

// Derives boundary_idx, interval_num, is_valid and log_price from the raw price table. The
// attributes are set only at the end, so an error on the way leaves none of them half updated.
py::object rpd_prepare_basic_data(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    Table price(self.attr("price"));
    const double interval = dump_interval();
    const int64_t m = merge_step_of(self);
    I64 ts = stamps(price.index);
    F64 p = price.dense<double>();
    const int64_t n = price.rows, k = price.cols;

    py::array_t<bool> boundary(n);
    py::array_t<int64_t> interval_num(n);
    auto is_valid = new_table<bool>(n, k);
    auto log_price = new_table<double>(n, k);
    {
        py::gil_scoped_release nogil;
        // Must come first, since the price fill below reads the interval_num written here.
        nat::bar_layout(ts.data(), n, interval, m, reinterpret_cast<uint8_t*>(boundary.mutable_data()),
                        interval_num.mutable_data());
        // At this point log_price still holds plain prices; the logarithm is taken in the next
        // step.
        nat::bar_filled_price(p.data(), n, k, interval_num.data(), bytes(is_valid), log_price.mutable_data());
    }
    // NumPy's log, in place on the new array: the cumulative horizons difference
    // neighbouring logs, so they must match the table library's to the last bit
    np().attr("log")(log_price, py::arg("out") = log_price);
    {
        // The GIL is released a second time because the NumPy call in between needs it. The fill
        // works on the logs in place, so it has to follow them.
        py::gil_scoped_release nogil;
        nat::fill_forward_backward(log_price.mutable_data(), n, k);
    }
    self.attr("boundary_idx") = boundary;
    self.attr("interval_num") = interval_num;
    self.attr("is_valid") = frame(is_valid, price.index, price.columns);
    self.attr("log_price") = frame(log_price, price.index, price.columns);
    return py::none();
}
PV_METHOD("ReturnPreparedData.prepare_basic_data(self)", rpd_prepare_basic_data);

// Writes horizon_cs, the running measure of each return type: elapsed seconds for time, scaled log
// price for barrier, and accumulated movement for range and duration. It reads log_price,
// boundary_idx, interval_num and is_valid, so prepare_basic_data must have run.
py::object rpd_prepare_cumulative_horizon(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    py::object rt = self.attr("return_type");
    Table lp(self.attr("log_price"));
    const int64_t n = lp.rows, k = lp.cols;
    auto out = new_table<double>(n, k);

    if (equals(rt, "time")) {
        I64 ts = stamps(lp.index);
        // Declared after ts, so on leaving the branch the GIL is taken back before the array is
        // released, and it is held again for frame() below.
        py::gil_scoped_release nogil;
        nat::elapsed_seconds(ts.data(), n, k, out.mutable_data());
    } else if (equals(rt, "barrier")) {
        F64 v = lp.dense<double>();
        py::gil_scoped_release nogil;
        // Turns log units into units of 1/10000: a log price of 0.0012 becomes 12.
        nat::scaled(v.data(), n, k, 10000.0, out.mutable_data());
    } else if (pv::ops::flag_truth("is_inner_move", self.attr("is_inner_move"))) {
        // The recorded move is missing on rows without a best bid/offer move:
        // its running sum is carried over them (0 before the first move), so
        // the cumulative horizon is never missing and the as-of match holds.
        Table move(self.attr("move"));
        if (move.rows != n || move.cols != k)
            throw py::value_error("move must have the rows and symbols of price");
        F64 v = move.dense<double>();
        {
            // The inner block ends the release early, because building the frame right after it
            // needs the GIL.
            py::gil_scoped_release nogil;
            nat::scaled_carried(v.data(), n, k, 10000.0, out.mutable_data());
        }
        // This branch labels the result with the index and columns of move, whereas the other
        // branches use those of log_price.
        self.attr("horizon_cs") = frame(out, move.index, move.columns);
        return py::none();
    } else {
        auto boundary = pv::table::converted<py::array_t<bool>>(self.attr("boundary_idx"));
        auto interval_num = pv::table::converted<py::array_t<int64_t>>(self.attr("interval_num"));
        // The native loops index both arrays by row without bounds checks, so their lengths are
        // verified here.
        if (boundary.size() != n || interval_num.size() != n)
            throw py::value_error("boundary_idx and interval_num must have one entry per row of log_price");
        F64 v = lp.dense<double>();
        const auto* b = reinterpret_cast<const uint8_t*>(boundary.data());
        if (pv::ops::flag_truth("is_internal_weighted", self.attr("is_internal_weighted"))) {
            py::gil_scoped_release nogil;
            nat::weighted_horizon(v.data(), b, interval_num.data(), n, k, out.mutable_data());
        } else {
            // Only the unweighted horizon needs the validity flags, so is_valid is loaded in this
            // branch alone.
            Table valid(self.attr("is_valid"));
            if (valid.rows != n || valid.cols != k)
                throw py::value_error("is_valid must have the rows and symbols of log_price");
            Flags vv = valid.dense<bool>();
            py::gil_scoped_release nogil;
            nat::linear_horizon(v.data(), bytes(vv), b, n, k, out.mutable_data());
        }
    }
    self.attr("horizon_cs") = frame(out, lp.index, lp.columns);
    return py::none();
}
PV_METHOD("ReturnPreparedData.prepare_cumulative_horizon(self)", rpd_prepare_cumulative_horizon);

// Stores a dictionary from each symbol to its list of (start, end) times of missing data. Needs
// is_valid and, except for time returns, boundary_idx from prepare_basic_data.
py::object rpd_prepare_missing_value_segments(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    py::object rt = self.attr("return_type");
    Table valid(self.attr("is_valid"));
    py::dict segments;
    const bool none = equals(rt, "time");
    if (none) {
        // Time returns skip the search, but every symbol still gets an empty list, so lookups by
        // symbol and the later slicing work unchanged.
        for (py::handle sym : valid.columns) segments[sym] = py::list();
        self.attr("missing_value_segments") = segments;
        return py::none();
    }
    auto boundary = pv::table::converted<py::array_t<bool>>(self.attr("boundary_idx"));
    if (boundary.size() != valid.rows)
        throw py::value_error("boundary_idx must have one entry per row of is_valid");
    Flags vv = valid.dense<bool>();
    py::array_t<int64_t> ts = pv::table::stamps(valid.index);
    const int64_t n = valid.rows;
    // One vector serves all the columns, so missing_runs has to leave only the current column's
    // runs in it.
    std::vector<std::pair<int64_t, int64_t>> runs;
    int64_t col = 0;
    for (py::handle sym : valid.columns) {
        {
            py::gil_scoped_release nogil;
            // The flags lie column after column, so col * n is where this symbol begins; col must
            // advance in step with the symbol loop.
            nat::missing_runs(bytes(vv) + col * n, reinterpret_cast<const uint8_t*>(boundary.data()), n, runs);
        }
        py::list lst;
        // Runs come back as row positions and are stored as times: a run (3, 5) becomes (ts[3],
        // ts[5]).
        for (auto& r : runs) lst.append(py::make_tuple(getitem(ts, r.first), getitem(ts, r.second)));
        segments[sym] = lst;
        ++col;
    }
    self.attr("missing_value_segments") = segments;
    return py::none();
}
PV_METHOD("ReturnPreparedData.prepare_missing_value_segments(self)", rpd_prepare_missing_value_segments);

py::object rpd_prepare_funding(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    Table rate(self.attr("funding_rate"));
    Table ftime(self.attr("funding_time"));
    // Rates and times are paired cell by cell below, so the two tables must agree before their
    // buffers are read.
    pv::table::require_aligned(rate, ftime, "funding_rate and funding_time must have the same rows and symbols");
    F64 r = rate.dense<double>();
    F64 f = ftime.dense<double>();
    auto out = new_table<double>(rate.rows, rate.cols);
    {
        py::gil_scoped_release nogil;
        nat::funding_path(r.data(), f.data(), rate.rows, rate.cols, out.mutable_data());
    }
    self.attr("funding") = frame(out, rate.index, rate.columns);
    return py::none();
}
PV_METHOD("ReturnPreparedData.prepare_funding(self)", rpd_prepare_funding);

// Cuts the prepared tables down to the rows from start_time on, so every other prepare step must
// have run. boundary_idx and interval_num are not cut: once earlier rows have been dropped, they
// no longer match log_price in length.
py::object rpd_slice_from_start_time(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    py::object s = self.attr("start_time");
    // The day's rows are copied out: every horizon reads them many times as
    // dense columns, and the tables over the whole window are released.
    for (const char* name : {"is_valid", "log_price", "horizon_cs"})
        self.attr(name) = loc_slice(self.attr(name), s, py::none()).attr("copy")();
    py::object segments = self.attr("missing_value_segments");
    py::dict kept;
    for (py::handle key : segments) {
        py::list lst;
        for (py::handle seg : getitem(segments, key)) {
            // A segment is kept or dropped whole by its start alone. With a start time of 100,
            // (100, 110) stays and (90, 120) goes.
            const int r = PyObject_RichCompareBool(getitem(seg, 0).ptr(), s.ptr(), Py_GE);
            // The comparison returns -1 when Python raised, which must not be taken for true.
            if (r < 0) throw py::error_already_set();
            if (r) lst.append(seg);
        }
        // Symbols with no segment left keep an empty list, so the set of keys does not change.
        kept[key] = lst;
    }
    self.attr("missing_value_segments") = kept;
    self.attr("funding") = loc_slice(self.attr("funding"), s, py::none()).attr("copy")();
    return py::none();
}
PV_METHOD("ReturnPreparedData.slice_from_start_time(self)", rpd_slice_from_start_time);

// Runs the steps in the order their data requires: merge_step is settled before the bars are laid
// out, the horizons and missing segments build on the basic data, and slicing comes last because
// it cuts what the others produced. Each step is called through the instance, so overrides apply,
// and the first error stops the sequence.
py::object rpd_prepare_all(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    for (const char* step : {"update_merge_step", "prepare_basic_data", "prepare_cumulative_horizon",
                             "prepare_missing_value_segments", "prepare_funding", "slice_from_start_time"})
        self.attr(step)();
    return py::none();
}
PV_METHOD("ReturnPreparedData.prepare_all(self)", rpd_prepare_all);

}  // namespace
