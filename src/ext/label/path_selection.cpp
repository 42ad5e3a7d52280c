// The target on the price path: the first barrier touch ("hitting") or one of
// the path's extremes before the target (first, last, dominant, endpoint), with
// the compressor of the raw returns it implies; and the extreme-time search.
#include "label/compressor.hpp"
#include "label/first_touch.hpp"
#include "label/frames.hpp"
#include "label/numbers.hpp"
#include "native/int64_math.hpp"

#include <cstring>
#include <string>

namespace {

using namespace pv::label_glue;
namespace nat = pv::label;

// The smallest significant move of a sub-horizon, in log-return units.
py::object significant_move(py::handle significance, py::handle merge_step, py::handle pred_horizon) {
    // Computes significance * merge_step^0.25 * pred_horizon^0.5 / 10000 with Python's own
    // operators. With significance 2, merge_step 16 and pred_horizon 100 that is 2 * 2 * 10 /
    // 10000 = 0.004.
    return div_(mul(mul(significance, pow_(merge_step, py::float_(0.25))), pow_(pred_horizon, py::float_(0.5))),
                py::int_(10000));
}

// The compressor that candidate_compression_side asks for (the identity when unset).
py::object compressor_for(py::handle side, double min_ret) {
    // Any falsy side, such as None or an empty string, counts as unset, and min_ret then plays no
    // part.
    if (!truth(side)) return identity_compressor();
    if (equals(side, "valid")) return make_compressor(Side::Valid, min_ret);
    if (equals(side, "invalid")) return make_compressor(Side::Invalid, min_ret);
    if (equals(side, "both")) return make_compressor(Side::Both, min_ret);
    throw py::value_error("only support valid, invalid and both");
}

// "hitting": the earlier of each cell's first touch of the significant move and its target.
py::object select_by_hitting(py::handle prepared_data, const Table& tt, py::handle min_ret_obj) {
    const int64_t n = tt.rows, k = tt.cols;
    py::object lp = prepared_data.attr("log_price");
    py::object tvalues = np().attr("asarray")(tt.index, "int64");
    py::object values = lp.attr("to_numpy")();
    // Looked up on the engine module at each call, so a function replaced there from Python is the
    // one that runs.
    py::object hit = pv::sub("engine").attr("find_first_hitting_time");
    I64 first = pv::table::converted<I64>(first_touch(hit, tvalues, values, min_ret_obj));
    I64 target = tt.dense<int64_t>();
    // The loop below reads n * k cells through a raw pointer, so a result of another shape has to
    // be refused here.
    if (first.ndim() != 2 || first.shape(0) != n || first.shape(1) != k)
        throw py::value_error("log_price must have the rows and symbols of the target-time table");
    auto out = new_table<int64_t>(n, k);
    {
        py::gil_scoped_release nogil;
        const int64_t* f = first.data();
        const int64_t* t = target.data();
        int64_t* o = out.mutable_data();
        // Both tables are walked with one flat index, so they must share a memory layout. A touch
        // at 5 with a target of 9 gives 5, while a touch at 12 leaves the target 9.
        for (int64_t i = 0; i < n * k; ++i) o[i] = f[i] <= t[i] ? f[i] : t[i];
    }
    return frame(out, tt.index, tt.columns);
}

// The caller handles "hitting" before coming here, so that name appears in the error text but has
// no branch.
nat::Choice choice_of(py::handle method) {
    if (equals(method, "first")) return nat::Choice::First;
    if (equals(method, "last")) return nat::Choice::Last;
    if (equals(method, "dominant")) return nat::Choice::Dominant;
    if (equals(method, "endpoint")) return nat::Choice::Endpoint;
    throw py::value_error("only support hitting, first, last, dominant and endpoint");
}

// The high (sign 1) or low (sign -1) time of every cell's path up to its
// endpoint, column by column through the instance's find_extreme_time.
void extreme_times(py::handle find, const I64& ts, const I64& endpoint, const F64& lpv, int64_t n, int64_t k, int sign,
                   pv::table::Matrix<int64_t>& dest) {
    // Each pass hands one column of endpoints and log prices to Python and gets back one column of
    // times, so an override of find_extreme_time on the instance takes effect. The GIL must be
    // held throughout.
    for (int64_t col = 0; col < k; ++col) {
        py::object tcol = getitem(endpoint, py::make_tuple(py::slice(py::none(), py::none(), py::none()), col));
        py::object pcol = getitem(lpv, py::make_tuple(py::slice(py::none(), py::none(), py::none()), col));
        I64 r = pv::table::converted<I64>(find(ts, tcol, pcol, sign));
        // The copy below takes exactly n values, so a shorter result would be read past its end.
        if (r.size() != n) throw py::value_error("find_extreme_time must return one time per row");
        // Tables are stored column after column: with n = 4, column 2 starts at offset 8.
        if (n > 0) std::memcpy(dest.mutable_data() + col * n, r.data(), sizeof(int64_t) * n);
    }
}

// "first", "last", "dominant", "endpoint": the chosen one of each cell's
// extremes before its target, or the target itself.
py::object select_by_extremes(py::handle self, py::handle prepared_data, const Table& tt, nat::Choice choice,
                              double min_ret) {
    const int64_t n = tt.rows, k = tt.cols;
    Table lp(prepared_data.attr("log_price"));
    // The cells of both tables are paired by position from here on, so their rows and symbols have
    // to agree first.
    require_aligned(lp, tt, "log_price");
    I64 ts = stamps(tt.index);
    I64 endpoint = tt.dense<int64_t>();
    F64 lpv = lp.dense<double>();
    auto high = new_table<int64_t>(n, k);
    auto low = new_table<int64_t>(n, k);
    py::object find = self.attr("find_extreme_time");
    extreme_times(find, ts, endpoint, lpv, n, k, 1, high);
    extreme_times(find, ts, endpoint, lpv, n, k, -1, low);
    nat::RowLocator rows(ts.data(), n);
    // Converted only after both searches have filled the tables, so the values are right whether
    // the conversion shares the buffer or copies it.
    I64 hview = pv::table::converted<I64>(high), lview = pv::table::converted<I64>(low);
    // The three time tables are turned into row positions, which lets the choice below look up the
    // log price at each high, low and endpoint.
    Positions hpos = target_rows(rows, hview);
    Positions lpos = target_rows(rows, lview);
    Positions epos = target_rows(rows, endpoint);
    auto out = new_table<int64_t>(n, k);
    {
        py::gil_scoped_release nogil;
        nat::choose_extreme(lpv.data(), high.data(), low.data(), endpoint.data(), hpos.data(), lpos.data(), epos.data(),
                            n, k, min_ret, choice, out.mutable_data());
    }
    return frame(out, tt.index, tt.columns);
}

// Returns a pair: the table of chosen target times and the compressor for the raw returns. With no
// selection method the caller's table is handed back unconverted with the identity compressor, and
// neither merge_step nor the compression side is checked.
py::object rc_select_target_time_on_path(const pv::Args<4>& c) {
    const auto [self, prepared_data, pred_horizon, target_time] = c.bind();
    py::object method = self.attr("target_time_selection_method");
    py::object significance = self.attr("candidate_significance");
    py::object side = self.attr("candidate_compression_side");
    if (!truth(method)) return py::make_tuple(py::reinterpret_borrow<py::object>(target_time), identity_compressor());

    py::object min_ret_obj = significant_move(significance, prepared_data.attr("merge_step"), pred_horizon);
    const double min_ret = as_double(min_ret_obj);
    // Built before any path work, so an unsupported side raises before the tables are converted or
    // searched.
    py::object compressor = compressor_for(side, min_ret);

    Table tt(target_time);
    // The hitting search receives the Python number itself, while the extremes work with its
    // double value.
    if (equals(method, "hitting"))
        return py::make_tuple(select_by_hitting(prepared_data, tt, min_ret_obj), compressor);
    const nat::Choice choice = choice_of(method);
    return py::make_tuple(select_by_extremes(self, prepared_data, tt, choice, min_ret), compressor);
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
    // Times need kind 'i' with 8-byte items, so int32, uint64 and datetime64 arrays are all
    // refused. Prices may be floats or signed or unsigned integers, but not booleans.
    const bool ok = stamps ? (kind == 'i' && a.dtype().itemsize() == 8) : (kind == 'f' || kind == 'i' || kind == 'u');
    if (!ok)
        throw py::type_error(std::string("find_extreme_time: ") + name + " must be " +
                             (stamps ? "an int64" : "a float") + " array, not " + std::string(py::str(a.dtype())));
    if (a.ndim() != 1) throw py::value_error(std::string("find_extreme_time: ") + name + " must be one-dimensional");
    return a;
}

// Finds one extreme time per log price. The time arrays may be longer than the prices but not
// shorter, since the search reads them by the same row.
py::object rc_find_extreme_time(const pv::Args<4>& c) {
    const auto [current_tvalues, target_tvalues, log_pvalues, sign] = c.bind();
    I64 cur = pv::table::converted<I64>(extreme_time_arg(current_tvalues, "current_tvalues", true));
    I64 tgt = pv::table::converted<I64>(extreme_time_arg(target_tvalues, "target_tvalues", true));
    F64 lp = pv::table::converted<F64>(extreme_time_arg(log_pvalues, "log_pvalues", false));
    const int direction = static_cast<int>(int64_call(sign));
    const int64_t n = lp.shape(0);
    if (cur.shape(0) < n || tgt.shape(0) < n)
        throw py::value_error("current_tvalues and target_tvalues need one entry per log price");
    const double interval = dump_interval();
    py::array_t<int64_t> out(cur.shape(0));
    // The result starts as a copy of the current times and has their length, so entries beyond the
    // last log price keep their own time.
    if (cur.shape(0) > 0) std::memcpy(out.mutable_data(), cur.data(), sizeof(int64_t) * cur.shape(0));
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        // A negative result means that every row was searched; otherwise it is the row whose
        // target could not be reached. Empty prices skip the search and count as success.
        bad = n > 0 ? nat::extreme_time(cur.data(), tgt.data(), lp.data(), n, interval, direction, out.mutable_data())
                    : -1;
    }
    if (bad >= 0) {
        // Rebuilds the out-of-range position for the message from the nanoseconds between the
        // first row and the failing target. A target 5 s after the first row at an interval of 0.5
        // s gives 10, reported against the n available rows.
        const int64_t k =
            pv::int64_of(static_cast<double>(pv::wrapping_sub(tgt.data()[bad], cur.data()[0])) / 1e9 / interval);
        throw py::index_error("index " + std::to_string(k) + " is out of bounds for axis 0 with size " +
                              std::to_string(n));
    }
    return out;
}
// Bound as static, so the four arguments carry no self, and select_by_extremes can still reach it
// through the instance.
PV_STATIC("ReturnCalculator.find_extreme_time(current_tvalues, target_tvalues, log_pvalues, sign)",
          rc_find_extreme_time);

}  // namespace
