// RollingStatisticsCalculator: the one service through which a windowed
// statistic over merged bars is computed on whole time-by-symbol tables. Its
// statistics are the rows of the statistics table (feature/native/statistics.hpp).
// `calculate` evaluates the statistic as one recipe node, natively, the way a
// family's table form evaluates it (feature/native/recipe.hpp), so each
// formula is written once. The members through which the calculation is
// defined run the same kernels and the same recipe step by step: the basic
// statistics at bar ends and inside the current bar, and the derived ones,
// whose recipe is evaluated on whole tables with every window computed by a
// fresh calculator of the feature submodule. `calculate` goes through them
// whenever a caller has replaced one of them, the fresh calculators' class or
// the engine's quantile kernel, or gives tables the native evaluation does not
// take (other layouts or dtypes, settings it would refuse), so every lookup and
// every error stays as the members define it.
#include "py/api.hpp"
#include "py/schema.hpp"

#include "feature/frame.hpp"
#include "feature/native/recipe.hpp"
#include "feature/native/rolling.hpp"
#include "feature/native/statistics.hpp"
#include "native/int64_math.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace pv::feature;
namespace rcp = pv::feature::recipe;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The statistic stat_type names: each name of the table tested once by
// equality, in the table's order; nullptr when it names none.
const Statistic* named(py::handle stat_type) {
    for (size_t i = 0; i < kStatisticCount; ++i) {
        if (opens_name(i) && pv::ops::equals(stat_type, kStatistics[i].name)) return &kStatistics[i];
    }
    return nullptr;
}

[[noreturn]] void unsupported() { throw py::value_error(unsupported_text()); }

// The calculator's fields as one call reads them: each field once, converted
// once, and every step of the call (the members it goes through, the fresh
// calculators it makes, the native evaluation) takes these values, never the
// field again. A field a hostile object answers differently at each reading
// (an __index__ that gives -1, then 1) is thus one value for the whole call.
struct Fields {
    py::object stat_type;
    const Statistic* stat = nullptr;
    int64_t m = 1, r = 1;
    py::object interpolate;
    bool interp = false;  // interpolate's truth, where the call tests it
    double qv = 0.5;      // q as a float, for "quantile"
};

// What a call reads besides stat_type, merge_step and rolling_step.
enum Read : unsigned { kInterpolate = 1, kTruth = 2, kQ = 4 };

// The fields of self (stat_type given where the call has read it already).
Fields read_fields(py::handle self, unsigned read, py::object stat_type = py::object()) {
    Fields f;
    f.stat_type = stat_type ? std::move(stat_type) : py::object(self.attr("stat_type"));
    f.m = int64_field(self, "merge_step");
    f.r = int64_field(self, "rolling_step");
    if (read & (kInterpolate | kTruth)) f.interpolate = self.attr("interpolate");
    if (read & kTruth) f.interp = pv::ops::flag_truth("interpolate", f.interpolate);
    f.stat = named(f.stat_type);
    if (read & kQ) {
        const py::object q = self.attr("q");
        // a missing q fails here, as a conversion
        if (f.stat && f.stat->basic() && f.stat->kernel == Stat::Quantile) f.qv = py::float_(q);
    }
    return f;
}

// The settings of a basic statistic for this call.
StatSpec make_spec(const Fields& f, double limit) {
    if (!f.stat || !f.stat->basic()) unsupported();
    StatSpec s;
    s.stat = f.stat->kernel;
    s.r = f.r;
    s.minp = min_periods(f.r, limit);
    if (s.stat == Stat::Quantile) s.q = f.qv;
    return s;
}

// A fresh calculator of `stat` with the window of f (its merge step, rolling
// step and interpolation as this call read them).
py::object fresh(const Fields& f, py::handle stat, bool interp) {
    return pv::sub("feature").attr("RollingStatisticsCalculator")(stat, py::int_(f.m), py::int_(f.r),
                                                                  py::bool_(interp));
}

void check_grid(int64_t m, int64_t n) {
    check_merge_step(m);
    if (n < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
}

py::object rsc_init(const pv::Args<6>& c) {
    const auto [self, stat_type, merge_step, rolling_step, interpolate, q] = c.bind();
    self.attr("stat_type") = stat_type;
    self.attr("merge_step") = merge_step;
    self.attr("rolling_step") = rolling_step;
    self.attr("interpolate") = interpolate;
    self.attr("q") = q;
    return py::none();
}
PV_METHOD("RollingStatisticsCalculator.__init__(self, stat_type, merge_step, rolling_step, interpolate, q=None)",
          rsc_init);

py::object rsc_get_sign(const pv::Args<1>& c) {
    const auto [stat_type] = c.bind();
    PyObject* head = PySequence_GetSlice(stat_type.ptr(), 0, 3);
    if (!head) throw py::error_already_set();
    py::object h = py::reinterpret_steal<py::object>(head);
    const int eq = PyObject_RichCompareBool(h.ptr(), py::str("max").ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return py::int_(eq ? 1 : -1);
}
PV_STATIC("RollingStatisticsCalculator.get_sign(stat_type)", rsc_get_sign);

// Whether v is a real number the interpreter compares by its value: an int, a
// float, a NumPy number, a numbers.Real (Fraction among them) or a Decimal
// (which numbers.Real leaves out). Never a bool.
bool real_number(py::handle v) {
    if (pv::whole_numbers::is_bool(v)) return false;
    if (pv::whole_numbers::real(v)) return true;
    static PyObject* kinds = py::make_tuple(py::module_::import("numbers").attr("Real"),
                                            py::module_::import("decimal").attr("Decimal"))
                                 .release()
                                 .ptr();
    const int r = PyObject_IsInstance(v.ptr(), kinds);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The direction the extremes are sought in: values are compared as sign x value,
// so only the sign of `sign` counts, whatever its size (1 finds maxima, -1
// minima, 0 finds every present value equal). A real number is taken by its
// sign, compared with 0 as the interpreter compares it (-0.5, Fraction(-1, 2)
// and Decimal("-0.5") find minima); anything else, or a NaN, by int() with the
// interpreter's own errors.
int direction_of(py::handle sign) {
    const bool number = real_number(sign);
    py::object s = number ? py::reinterpret_borrow<py::object>(sign) : pv::whole_numbers::int_call(sign);
    auto compared = [&](int op) {
        const int r = PyObject_RichCompareBool(s.ptr(), py::int_(0).ptr(), op);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (number) {
        // NaN first (unequal to itself; a signalling one refuses even that): a
        // Decimal NaN refuses an ordering, and int() refuses every NaN
        bool nan = true;
        try {
            nan = pv::ops::truth(pv::ops::steal(PyObject_RichCompare(s.ptr(), s.ptr(), Py_NE)));
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        }
        if (nan) {
            pv::whole_numbers::int_call(s);
            return 0;
        }
    }
    if (compared(Py_GT)) return 1;
    if (compared(Py_LT)) return -1;
    return 0;
}

py::object rsc_find_rolling_extreme_position(const pv::Args<4>& c) {
    const auto [values, rolling_step, min_periods, sign] = c.bind();
    const auto v = pv::table::converted<py::array_t<double, py::array::c_style | py::array::forcecast>>(
        py::module_::import("numpy").attr("asarray")(values, py::arg("dtype") = "float64"));
    if (v.ndim() != 1) throw py::value_error("values must be one-dimensional");
    const int64_t w = int64_call(rolling_step);
    const int64_t minp = int64_call(min_periods);
    const int direction = direction_of(sign);
    const int64_t n = v.shape(0);
    // The window of position i reaches back to i - rolling_step: a negative step
    // would read past the end of the values (and the int64 minimum overflow).
    if (w < 0 && n > 0)
        throw py::index_error("rolling_step must be 0 or more, got " + std::to_string(w));
    py::array_t<int64_t> pos(n);
    const double* vp = v.data();
    int64_t* pp = pos.mutable_data();
    {
        py::gil_scoped_release nogil;
        std::vector<int64_t> dq;
        extreme_position(vp, n, w, minp, direction, pp, dq);
    }
    return pos;
}
PV_STATIC("RollingStatisticsCalculator.find_rolling_extreme_position(values, rolling_step, min_periods, sign)",
          rsc_find_rolling_extreme_position);

py::object without_interpolate(const Fields& f, py::handle df) {
    const double interval = dump_interval();
    const StatSpec spec = make_spec(f, nan_limit());
    const Table x = read_table(df, "df");
    check_grid(f.m, x.rows);
    py::array_t<int64_t> ts = ascending_stamps(x);
    auto out = pv::table::new_matrix<double>(x.rows, x.cols);
    double* o = out.mutable_data();
    try {
        py::gil_scoped_release nogil;
        const Grid g = make_grid(ts.data(), x.rows, interval, f.m);
        pv::for_column_ranges(x.cols, pv::column_threads(x.rows, x.cols), [&](int64_t j0, int64_t j1) {
            Scratch s;
            for (int64_t j = j0; j < j1; ++j) bar_end_column(spec, g, x.col(j), o + j * x.rows, s);
        });
    } catch (const QuantileLevelError& e) {
        raise_quantile_level(e.q);
    }
    return pv::ops::frame(out, x.index(), x.columns());
}

py::object rsc_calculate_without_interpolate(const pv::Args<2>& c) {
    const auto [self, df] = c.bind();
    return without_interpolate(read_fields(self, kInterpolate | kQ), df);
}
PV_METHOD("RollingStatisticsCalculator.calculate_without_interpolate(self, df)", rsc_calculate_without_interpolate);

py::object with_interpolate(const Fields& f, py::handle df, py::handle cdf, py::handle new_df) {
    const double interval = dump_interval();
    const StatSpec spec = make_spec(f, nan_limit());
    const Table x = read_table(df, "df");
    const Table cx = read_table(cdf, "cdf");
    const Table nd = read_table(new_df, "new_df");
    check_same_layout(x, cx, "calculate_with_interpolate");
    check_same_layout(x, nd, "calculate_with_interpolate");
    check_grid(f.m, x.rows);
    py::array_t<int64_t> ts = ascending_stamps(x);
    auto out = pv::table::new_matrix<double>(x.rows, x.cols);
    double* o = out.mutable_data();
    const int64_t n = x.rows;

    if (f.r <= 0 && !(spec.stat == Stat::Ewm && f.r == 0)) {  // ewm: a centre of mass, 0 is valid
        std::fill(o, o + n * x.cols, kNaN);
        return pv::ops::frame(out, x.index(), x.columns());
    }
    if (spec.stat == Stat::Quantile) {
        // The weighted quantile inside bars is the engine's kernel.
        const int64_t si = start_index(ts.data()[0], interval, f.m);
        // The kernel counts in int: a window (or its minimum count) longer than
        // the bars present acts as one bar more than they, whatever its length.
        const int64_t bars = (si < n ? (n - si - 1) / f.m + 1 : 0) + 1;  // ceil((n - si) / m), no overflow
        py::object res;
        try {
            res = pv::sub("engine").attr("calculate_rolling_weighted_quantile")(
                x.keep, cx.keep, py::int_(f.m), py::int_(std::min(f.r, bars)), py::float_(f.qv),
                py::int_(std::min(spec.minp, bars)), py::int_(si));
        } catch (py::error_already_set& e) {
            // the window and its count are cut to the bars present: only a
            // merge step (and the first bar end, below it) can pass a C int
            if (e.matches(PyExc_OverflowError) && f.m > std::numeric_limits<int>::max())
                pv::schema::add_note(e, "merge_step = " + std::to_string(f.m) +
                                            ": the quantile inside the current bar is the engine's kernel, which "
                                            "takes a merge step up to 2147483647 (2**31 - 1)");
            throw;
        }
        const Table q = read_table(pv::ops::frame(res, x.index(), x.columns()), "quantile");
        for (int64_t j = 0; j < x.cols; ++j) {
            const Col qc = q.col(j), nc = nd.col(j);
            double* oc = o + j * n;
            for (int64_t i = 0; i < n; ++i) oc[i] = qc[i];
            for (int64_t i = si; i < n; i = rows_on(i, f.m, n)) oc[i] = nc[i];
        }
        return pv::ops::frame(out, x.index(), x.columns());
    }
    if (spec.stat == Stat::MaxTime || spec.stat == Stat::MinTime) {
        // The running extreme itself comes from a calculator of "max" or "min".
        py::object head = py::reinterpret_steal<py::object>(PySequence_GetSlice(f.stat_type.ptr(), 0, 3));
        if (!head) throw py::error_already_set();
        py::object rsm_df = fresh(f, head, true).attr("calculate")(df, cdf);
        const Table rsm = read_table(rsm_df, "rsm");
        check_same_layout(x, rsm, "calculate_with_interpolate");
        {
            py::gil_scoped_release nogil;
            const Grid g = make_grid(ts.data(), n, interval, f.m);
            for (int64_t j = 0; j < x.cols; ++j) interpolate_time_column(g, rsm.col(j), nd.col(j), o + j * n);
        }
        return pv::ops::frame(out, x.index(), x.columns());
    }
    {
        py::gil_scoped_release nogil;
        const Grid g = make_grid(ts.data(), n, interval, f.m);
        pv::for_column_ranges(x.cols, pv::column_threads(n, x.cols), [&](int64_t j0, int64_t j1) {
            for (int64_t j = j0; j < j1; ++j) interpolate_column(spec, g, x.col(j), cx.col(j), nd.col(j), o + j * n);
        });
    }
    return pv::ops::frame(out, x.index(), x.columns());
}

py::object rsc_calculate_with_interpolate(const pv::Args<4>& c) {
    const auto [self, df, cdf, new_df] = c.bind();
    return with_interpolate(read_fields(self, kInterpolate | kQ), df, cdf, new_df);
}
PV_METHOD("RollingStatisticsCalculator.calculate_with_interpolate(self, df, cdf, new_df)",
          rsc_calculate_with_interpolate);

py::object rsc_calculate_basic_statistics(const pv::Args<3>& c) {
    const auto [self, df, cdf] = c.bind();
    py::object new_df = self.attr("calculate_without_interpolate")(df);
    if (pv::ops::flag_truth("interpolate", self.attr("interpolate")))
        return self.attr("calculate_with_interpolate")(df, cdf, new_df);
    return new_df;
}
PV_METHOD("RollingStatisticsCalculator.calculate_basic_statistics(self, df, cdf)", rsc_calculate_basic_statistics);

// calculate_basic_statistics on fields read once (its members the system's own).
py::object basic_statistics(const Fields& f, py::handle df, py::handle cdf) {
    py::object new_df = without_interpolate(f, df);
    return f.interp ? with_interpolate(f, df, cdf, new_df) : new_df;
}

// The values of df at the rows whose stamps rst holds (interpolating: inside a
// bar those of cdf, the running values); NaN where rst is.
py::object located_values(py::handle df, py::handle cdf, py::handle rst_df, py::handle index, py::handle columns,
                          int64_t m, bool interp, double interval) {
    const Table vals = read_table(df, "df");
    const Table rst = read_table(rst_df, "rst");
    check_same_layout(vals, rst, "calculate_derived_statistics");
    py::array_t<int64_t> ts = pv::table::stamps(index);
    Table cvals;
    if (interp) {
        cvals = read_table(cdf, "cdf");
        check_same_layout(vals, cvals, "calculate_derived_statistics");
    }
    const int64_t n = vals.rows;
    check_merge_step(m);  // the bar-end rows below are walked by it
    const int64_t si = start_index(ts.data()[0], interval, m);
    auto out = pv::table::new_matrix<double>(n, vals.cols);
    double* o = out.mutable_data();
    std::vector<int64_t> pos(n);
    for (int64_t j = 0; j < vals.cols; ++j) {
        const Col t = rst.col(j);
        locate_rows(t, ts.data(), n, pos.data());
        for (int64_t i = 0; i < n; ++i) {
            if (t[i] == t[i] && pos[i] < 0) {
                throw py::key_error(py::str(py::int_(pv::int64_of(t[i]))));
            }
        }
        const Col v = vals.col(j);
        double* oc = o + j * n;
        if (interp) {
            const Col cv = cvals.col(j);
            for (int64_t i = 0; i < n; ++i) oc[i] = pos[i] >= 0 ? cv[pos[i]] : kNaN;
            for (int64_t i = si; i < n; i = rows_on(i, m, n)) oc[i] = pos[i] >= 0 ? v[pos[i]] : kNaN;
        } else {
            for (int64_t i = 0; i < n; ++i) oc[i] = pos[i] >= 0 ? v[pos[i]] : kNaN;
        }
    }
    return pv::ops::frame(out, index, columns);
}

// The statistic's recipe over the four inputs (x, cx, y, cy: node ids 0 to 3)
// and the nodes of its values (lr: slope, intercept, r2).
std::vector<int> statistic_recipe(rcp::Recipe& graph, const Statistic& stat, const rcp::Window& w, int x, int cx,
                                  int y, int cy) {
    if (stat.basic()) return {graph.kernel(stat.kernel, x, cx, w)};
    if (stat.form == Form::Lr) {
        const rcp::Recipe::LrIds ids = graph.lr(x, y, cx, cy, w);
        return {ids.slope, ids.intercept, ids.r2};
    }
    return {graph.roll(stat.stat, x, cx, stat.two_series() ? y : -1, stat.two_series() ? cy : -1, w)};
}

py::object derived_statistics(const Fields& f, py::handle df, py::handle ref_df, py::handle cdf,
                              py::handle ref_cdf) {
    const int64_t m = f.m;
    const bool interp = f.interp;
    const double interval = dump_interval();
    py::object index = df.attr("index");
    py::object columns = df.attr("columns");
    if (py::len(index) == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    const Statistic* stat = f.stat;
    if (!stat || stat->basic()) unsupported();
    check_merge_step(m);  // as every window of it refuses it

    // The recipe on whole tables: every window through a fresh calculator of
    // its kernel's statistic, the element-wise steps as the table library
    // computes them (aligning tables of other layouts as it does).
    rcp::Recipe graph;
    rcp::Window w;
    w.m = m;
    w.interpolate = interp;
    w.extremes_include_inf = true;
    std::vector<py::object> val;
    for (py::handle table : {df, cdf, ref_df, ref_cdf}) {
        rcp::Node in;
        in.op = rcp::Op::Input;
        graph.add(in);
        val.push_back(py::reinterpret_borrow<py::object>(table));
    }
    const std::vector<int> results = statistic_recipe(graph, *stat, w, 0, 1, 2, 3);
    val.resize(graph.nodes.size());
    for (size_t id = 4; id < graph.nodes.size(); ++id) {
        const rcp::Node& nd = graph.nodes[id];
        py::handle a = nd.a >= 0 ? py::handle(val[nd.a]) : py::handle();
        py::handle b = nd.b >= 0 ? py::handle(val[nd.b]) : a;
        auto number = [&](PyObject* (*op)(PyObject*, PyObject*)) { val[id] = pv::ops::steal(op(a.ptr(), b.ptr())); };
        switch (nd.op) {
            case rcp::Op::Mask: {
                // NaN where either series is missing.
                py::object missing = a.attr("isna")().attr("__or__")(b.attr("isna")());
                val[id] = a.attr("mask")(missing);
                break;
            }
            case rcp::Op::Mul: number(PyNumber_Multiply); break;
            case rcp::Op::Sub: number(PyNumber_Subtract); break;
            case rcp::Op::Div: number(PyNumber_TrueDivide); break;
            case rcp::Op::Sqrt: val[id] = a.attr("__pow__")(0.5); break;
            case rcp::Op::ClipLow: val[id] = a.attr("clip")(py::arg("lower") = nd.value); break;
            case rcp::Op::Roll:
            case rcp::Op::Locate:  // the stamps of the extremes: Gather reads its rows
                val[id] = fresh(f, py::str(basic_of(nd.stat)->name), interp).attr("calculate")(a, b);
                break;
            case rcp::Op::Gather:
                val[id] = located_values(a, b, val[nd.c], index, columns, m, interp, interval);
                break;
            default:
                throw std::logic_error(label(stat->stat) + ": a step the calculator does not take");
        }
    }
    if (results.size() == 1) return val[results[0]];
    py::tuple parts(results.size());
    for (size_t i = 0; i < results.size(); ++i) parts[i] = val[results[i]];
    return parts;
}

py::object rsc_calculate_derived_statistics(const pv::Args<5>& c) {
    const auto [self, df, ref_df, cdf, ref_cdf] = c.bind();
    return derived_statistics(read_fields(self, kTruth), df, ref_df, cdf, ref_cdf);
}
PV_METHOD("RollingStatisticsCalculator.calculate_derived_statistics(self, df, ref_df, cdf, ref_cdf)",
          rsc_calculate_derived_statistics);

// Whether the members calculate would go through, on self and on the fresh
// calculators of the feature submodule, and the engine's quantile kernel are
// the system's own: then evaluating the recipe natively is the same calculation.
bool members_are_own(py::handle self) {
    const std::string cls_name = "RollingStatisticsCalculator.";
    const char* const steps[] = {"calculate_basic_statistics", "calculate_without_interpolate",
                                 "calculate_with_interpolate", "calculate_derived_statistics"};
    for (const char* name : steps) {
        if (!pv::is_own(self, name, cls_name + name)) return false;
    }
    PyObject* raw = PyObject_GetAttrString(pv::sub("feature").ptr(), "RollingStatisticsCalculator");
    if (!raw) {
        pv::errors::clear_ordinary();
        return false;
    }
    py::object cls = py::reinterpret_steal<py::object>(raw);
    for (const char* name : {"__init__", "calculate"}) {
        if (!pv::is_own(cls, name, cls_name + name)) return false;
    }
    for (const char* name : steps) {
        if (!pv::is_own(cls, name, cls_name + name)) return false;
    }
    return pv::is_own(pv::sub("engine"), "calculate_rolling_weighted_quantile", "calculate_rolling_weighted_quantile");
}

bool all_float64(py::handle df) {
    py::object dtypes = df.attr("dtypes");
    return pv::ops::truth(dtypes.attr("eq")(py::dtype::of<double>()).attr("all")());
}

// calculate as one recipe node evaluated natively, or nothing (and no error
// raised) where it must go through the members (see the head of the file).
std::optional<py::object> calculate_natively(const Fields& f, py::handle df, py::handle cdf, py::handle ref_df,
                                             py::handle ref_cdf) {
    const Statistic& stat = *f.stat;
    try {
        rcp::Window w;
        w.m = f.m;
        w.r = f.r;
        w.interpolate = f.interp;
        w.extremes_include_inf = true;  // the calculator locates infinities as values
        if (stat.basic() && stat.kernel == Stat::Quantile) w.q = f.qv;
        if (w.m < 1) return std::nullopt;
        const double interval = dump_interval();
        const double limit = nan_limit();
        // The tables the statistic reads, and those the members would read
        // besides: tables of df's layout, float64 where the table library
        // would compute on them before a window.
        const bool arithmetic = !stat.basic() && stat.form != Form::AtExtreme;
        const bool with_cx = w.interpolate || arithmetic;
        const bool with_cy = stat.two_series() && with_cx;
        std::vector<Table> tables;
        tables.reserve(4);
        for (py::handle t : {df, with_cx ? cdf : py::handle(), stat.two_series() ? ref_df : py::handle(),
                             with_cy ? ref_cdf : py::handle()}) {
            if (!t) {
                tables.emplace_back();
                continue;
            }
            if (t.is_none() || (arithmetic && !all_float64(t))) return std::nullopt;
            tables.push_back(read_table(t, "table"));
            const Table& x = tables.front();
            const Table& u = tables.back();
            if (pv::table::compare(x.rows, x.cols, x.index(), x.columns(), u.rows, u.cols, u.index(), u.columns()) !=
                pv::table::Mismatch::None) {
                return std::nullopt;
            }
        }
        const Table& x = tables[0];
        if (x.rows < 1) return std::nullopt;
        py::array_t<int64_t> ts = ascending_stamps(x);

        rcp::Recipe graph;
        graph.merge_steps = {w.m};
        rcp::StageInputs in;
        auto input = [&](const Table& t, bool used) {
            if (!used) return -1;
            rcp::Node n;
            n.op = rcp::Op::Input;
            const int id = graph.add(n);
            in.resize(id + 1);
            in.read(id, t);
            return id;
        };
        const int ix = input(tables[0], true);
        const int icx = input(tables[1], w.interpolate);
        const int iy = input(tables[2], stat.two_series());
        const int icy = input(tables[3], stat.two_series() && w.interpolate);
        std::vector<int> outputs;
        for (int value : statistic_recipe(graph, stat, w, ix, icx, iy, icy)) {
            rcp::Node o;
            o.op = rcp::Op::Output;
            o.a = value;
            outputs.push_back(graph.add(o));
        }
        graph.finish();
        const size_t nn = graph.nodes.size();
        in.resize(nn);
        rcp::StageOutputs out;
        out.full.assign(nn, nullptr);
        std::vector<pv::table::Matrix<double>> arrays;
        for (int o : outputs) {
            arrays.push_back(pv::table::new_matrix<double>(x.rows, x.cols));
            out.full[o] = arrays.back().mutable_data();
            out.full[graph.nodes[o].a] = out.full[o];  // computed in place
        }
        {
            py::gil_scoped_release nogil;
            const std::vector<Grid> grids{make_grid(ts.data(), x.rows, interval, w.m)};
            rcp::evaluate_stage(graph, 0, grids, x.cols, limit, {}, in, out);
        }
        if (arrays.size() == 1) return pv::ops::frame(arrays[0], x.index(), x.columns());
        py::tuple parts(arrays.size());
        for (size_t i = 0; i < arrays.size(); ++i) parts[i] = pv::ops::frame(arrays[i], x.index(), x.columns());
        return py::object(parts);
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return std::nullopt;  // the members raise what they raise
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

py::object rsc_calculate(const pv::Args<5>& c) {
    const auto [self, df, cdf, ref_df, ref_cdf] = c.bind();
    py::object stat_type = self.attr("stat_type");
    // Without running tables, the bar-end tables stand in for them.
    const py::handle cdf_used = cdf.is_none() ? df : cdf;
    const py::handle ref_cdf_used = ref_cdf.is_none() ? ref_df : ref_cdf;
    const Statistic* stat = named(stat_type);
    if (!stat) unsupported();
    if (members_are_own(self)) {
        // Every field read once, here: the native evaluation and, where it
        // steps aside, the members' own steps take these values.
        const Fields f = read_fields(self, kTruth | (stat->basic() ? unsigned{kQ} : 0u), stat_type);
        if (auto result = calculate_natively(f, df, cdf_used, ref_df, ref_cdf_used)) return *result;
        if (stat->basic()) return basic_statistics(f, df, cdf_used);
        return derived_statistics(f, df, ref_df, cdf_used, ref_cdf_used);
    }
    if (stat->basic()) return self.attr("calculate_basic_statistics")(df, cdf_used);
    return self.attr("calculate_derived_statistics")(df, ref_df, cdf_used, ref_cdf_used);
}
PV_METHOD("RollingStatisticsCalculator.calculate(self, df, cdf=None, ref_df=None, ref_cdf=None)", rsc_calculate);

}  // namespace
