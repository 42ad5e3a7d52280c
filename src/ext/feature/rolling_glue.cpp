// RollingStatisticsCalculator: the one service through which a windowed
// statistic over merged bars is computed on whole time-by-symbol tables. The
// window kernels are native (feature/native/rolling.hpp); this file reads the
// calculator's fields and the settings, checks the tables and runs the kernels
// column by column with the interpreter lock released.
#include "py/api.hpp"

#include "feature/frame.hpp"
#include "native/parallel.hpp"
#include "feature/native/rolling.hpp"

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace pv::feature;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kStatNames[] = {"ewm",     "mean",    "max", "min", "quantile", "maxtime",
                                  "mintime", "std",     "lr",  "corr", "maxref",  "minref"};
constexpr int kBasicCount = 7;
constexpr int kStatCount = 12;

const char* const kUnsupported =
    "only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, corr, maxref and minref";

// Index of stat_type among the twelve names (tested by equality, in order), or -1.
int stat_index(py::handle stat_type) {
    for (int i = 0; i < kStatCount; ++i) {
        if (pv::ops::equals(stat_type, kStatNames[i])) return i;
    }
    return -1;
}

Stat basic_stat(int idx) {
    switch (idx) {
        case 0: return Stat::Ewm;
        case 1: return Stat::Mean;
        case 2: return Stat::Max;
        case 3: return Stat::Min;
        case 4: return Stat::Quantile;
        case 5: return Stat::MaxTime;
        default: return Stat::MinTime;
    }
}

struct Fields {
    py::object stat_type;
    int idx = -1;
    int64_t m = 1, r = 1;
    py::object interpolate, q;
};

Fields read_fields(py::handle self) {
    Fields f;
    f.stat_type = self.attr("stat_type");
    f.m = as_int(self.attr("merge_step"));
    f.r = as_int(self.attr("rolling_step"));
    f.interpolate = self.attr("interpolate");
    f.q = self.attr("q");
    f.idx = stat_index(f.stat_type);
    return f;
}

// The settings of a basic statistic for this call.
StatSpec make_spec(const Fields& f, double limit) {
    if (f.idx < 0 || f.idx >= kBasicCount) throw py::value_error(kUnsupported);
    StatSpec s;
    s.stat = basic_stat(f.idx);
    s.r = f.r;
    s.minp = min_periods(f.r, limit);
    if (s.stat == Stat::Quantile) s.q = py::float_(f.q);  // a missing q fails here, as a conversion
    return s;
}

void check_grid(int64_t m, int64_t n) {
    if (m < 1) throw py::value_error("merge_step must be at least 1, got " + std::to_string(m));
    if (n < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
}

py::object rsc_init(const pv::Call& c) {
    py::handle self = c[0];
    self.attr("stat_type") = c[1];
    self.attr("merge_step") = c[2];
    self.attr("rolling_step") = c[3];
    self.attr("interpolate") = c[4];
    self.attr("q") = c[5];
    return py::none();
}
PV_BODY("RollingStatisticsCalculator.__init__", rsc_init);

py::object rsc_get_sign(const pv::Call& c) {
    PyObject* head = PySequence_GetSlice(c[0].ptr(), 0, 3);
    if (!head) throw py::error_already_set();
    py::object h = py::reinterpret_steal<py::object>(head);
    const int eq = PyObject_RichCompareBool(h.ptr(), py::str("max").ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return py::int_(eq ? 1 : -1);
}
PV_BODY("RollingStatisticsCalculator.get_sign", rsc_get_sign);

py::object rsc_find_rolling_extreme_position(const pv::Call& c) {
    py::array_t<double, py::array::c_style | py::array::forcecast> v =
        py::module_::import("numpy").attr("asarray")(c[0], py::arg("dtype") = "float64");
    if (v.ndim() != 1) throw py::value_error("values must be one-dimensional");
    const int64_t w = as_int(c[1]);
    const int64_t minp = as_int(c[2]);
    const int sign = static_cast<int>(as_int(c[3]));
    const int64_t n = v.shape(0);
    py::array_t<int64_t> pos(n);
    const double* vp = v.data();
    int64_t* pp = pos.mutable_data();
    {
        py::gil_scoped_release nogil;
        std::vector<int64_t> dq;
        extreme_position(vp, n, w, minp, sign, pp, dq);
    }
    return pos;
}
PV_BODY("RollingStatisticsCalculator.find_rolling_extreme_position", rsc_find_rolling_extreme_position);

py::object rsc_calculate_without_interpolate(const pv::Call& c) {
    py::handle self = c[0];
    const Fields f = read_fields(self);
    const double interval = dump_interval();
    const StatSpec spec = make_spec(f, nan_limit());
    const Table df = read_table(c[1], "df");
    check_grid(f.m, df.rows);
    py::array_t<int64_t> ts = ascending_stamps(df);
    auto out = pv::table::new_matrix<double>(df.rows, df.cols);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        const Grid g = make_grid(ts.data(), df.rows, interval, f.m);
        pv::for_column_ranges(df.cols, pv::column_threads(df.rows, df.cols), [&](int64_t j0, int64_t j1) {
            Scratch s;
            for (int64_t j = j0; j < j1; ++j) bar_end_column(spec, g, df.col(j), o + j * df.rows, s);
        });
    }
    return pv::ops::frame(out, df.index(), df.columns());
}
PV_BODY("RollingStatisticsCalculator.calculate_without_interpolate", rsc_calculate_without_interpolate);

py::object rsc_calculate_with_interpolate(const pv::Call& c) {
    py::handle self = c[0];
    const Fields f = read_fields(self);
    const double interval = dump_interval();
    const StatSpec spec = make_spec(f, nan_limit());
    const Table df = read_table(c[1], "df");
    const Table cdf = read_table(c[2], "cdf");
    const Table nd = read_table(c[3], "new_df");
    check_same_layout(df, cdf, "calculate_with_interpolate");
    check_same_layout(df, nd, "calculate_with_interpolate");
    check_grid(f.m, df.rows);
    py::array_t<int64_t> ts = ascending_stamps(df);
    auto out = pv::table::new_matrix<double>(df.rows, df.cols);
    double* o = out.mutable_data();
    const int64_t n = df.rows;

    if (f.r <= 0 && !(spec.stat == Stat::Ewm && f.r == 0)) {  // ewm: a centre of mass, 0 is valid
        std::fill(o, o + n * df.cols, kNaN);
        return pv::ops::frame(out, df.index(), df.columns());
    }
    if (spec.stat == Stat::Quantile) {
        // The weighted quantile inside bars is the engine's kernel.
        const int64_t si = start_index(ts.data()[0], interval, f.m);
        py::object res = pv::sub("engine").attr("calculate_rolling_weighted_quantile")(
            df.keep, cdf.keep, py::int_(f.m), py::int_(f.r), f.q, py::int_(spec.minp), py::int_(si));
        const Table q = read_table(pv::ops::frame(res, df.index(), df.columns()), "quantile");
        for (int64_t j = 0; j < df.cols; ++j) {
            const Col qc = q.col(j), nc = nd.col(j);
            double* oc = o + j * n;
            for (int64_t i = 0; i < n; ++i) oc[i] = qc[i];
            for (int64_t i = si; i < n; i += f.m) oc[i] = nc[i];
        }
        return pv::ops::frame(out, df.index(), df.columns());
    }
    if (spec.stat == Stat::MaxTime || spec.stat == Stat::MinTime) {
        // The running extreme itself comes from a calculator of "max" or "min".
        py::object head = py::reinterpret_steal<py::object>(PySequence_GetSlice(f.stat_type.ptr(), 0, 3));
        if (!head) throw py::error_already_set();
        py::object rsm_df = pv::sub("feature").attr("RollingStatisticsCalculator")(
            head, self.attr("merge_step"), self.attr("rolling_step"), true).attr("calculate")(c[1], c[2]);
        const Table rsm = read_table(rsm_df, "rsm");
        check_same_layout(df, rsm, "calculate_with_interpolate");
        {
            py::gil_scoped_release nogil;
            const Grid g = make_grid(ts.data(), n, interval, f.m);
            for (int64_t j = 0; j < df.cols; ++j) interpolate_time_column(g, rsm.col(j), nd.col(j), o + j * n);
        }
        return pv::ops::frame(out, df.index(), df.columns());
    }
    {
        py::gil_scoped_release nogil;
        const Grid g = make_grid(ts.data(), n, interval, f.m);
        pv::for_column_ranges(df.cols, pv::column_threads(n, df.cols), [&](int64_t j0, int64_t j1) {
            for (int64_t j = j0; j < j1; ++j) interpolate_column(spec, g, df.col(j), cdf.col(j), nd.col(j), o + j * n);
        });
    }
    return pv::ops::frame(out, df.index(), df.columns());
}
PV_BODY("RollingStatisticsCalculator.calculate_with_interpolate", rsc_calculate_with_interpolate);

py::object rsc_calculate_basic_statistics(const pv::Call& c) {
    py::handle self = c[0];
    py::object new_df = self.attr("calculate_without_interpolate")(c[1]);
    if (pv::ops::truth(self.attr("interpolate"))) return self.attr("calculate_with_interpolate")(c[1], c[2], new_df);
    return new_df;
}
PV_BODY("RollingStatisticsCalculator.calculate_basic_statistics", rsc_calculate_basic_statistics);

// A fresh calculator of a basic statistic with this calculator's window.
py::object fresh(py::handle self, const char* stat) {
    return pv::sub("feature").attr("RollingStatisticsCalculator")(
        stat, self.attr("merge_step"), self.attr("rolling_step"), self.attr("interpolate"));
}

py::object rsc_calculate_derived_statistics(const pv::Call& c) {
    py::handle self = c[0];
    py::object df = py::reinterpret_borrow<py::object>(c[1]);
    py::object ref_df = py::reinterpret_borrow<py::object>(c[2]);
    py::object cdf = py::reinterpret_borrow<py::object>(c[3]);
    py::object ref_cdf = py::reinterpret_borrow<py::object>(c[4]);
    const int64_t m = as_int(self.attr("merge_step"));
    py::object stat_type = self.attr("stat_type");
    const bool interp = pv::ops::truth(self.attr("interpolate"));
    const double interval = dump_interval();
    py::object index = df.attr("index");
    py::object columns = df.attr("columns");
    if (py::len(index) == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    const int idx = stat_index(stat_type);

    auto mean = [&](py::handle a, py::handle ca) { return fresh(self, "mean").attr("calculate")(a, ca); };

    if (idx == 7) {  // std
        py::object m1 = mean(df, cdf);
        py::object m2 = mean(df * df, cdf * cdf);
        // Rounding can leave E[x^2] - E[x]^2 slightly below zero for a constant
        // window; the variance is clamped at 0 so such a window gives 0, not NaN.
        py::object var = (m2 - m1 * m1).attr("clip")(py::arg("lower") = 0.0);
        return var.attr("__pow__")(0.5);
    }
    if (idx == 8 || idx == 9) {  // lr, corr
        py::object c1 = df.attr("isna")().attr("__or__")(ref_df.attr("isna")());
        py::object x = df.attr("mask")(c1), y = ref_df.attr("mask")(c1);
        py::object c2 = cdf.attr("isna")().attr("__or__")(ref_cdf.attr("isna")());
        py::object cx = cdf.attr("mask")(c2), cy = ref_cdf.attr("mask")(c2);
        py::object mx = mean(x, cx);
        py::object my = mean(y, cy);
        py::object mxx = mean(x * x, cx * cx);
        py::object myy = mean(y * y, cy * cy);
        py::object mxy = mean(x * y, cx * cy);
        py::object cov = mxy - mx * my;
        py::object vx = mxx - mx * mx;
        py::object vy = myy - my * my;
        if (idx == 8) {
            py::object slope = cov / vx;
            py::object intercept = my - slope * mx;
            py::object r2 = cov * cov / (vx * vy);
            return py::make_tuple(slope, intercept, r2);
        }
        return cov / (vx * vy).attr("__pow__")(0.5);
    }
    if (idx == 10 || idx == 11) {  // maxref, minref
        py::object rst_df = fresh(self, idx == 10 ? "maxtime" : "mintime").attr("calculate")(ref_df, ref_cdf);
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
        const int64_t si = start_index(ts.data()[0], interval, m);
        auto out = pv::table::new_matrix<double>(n, vals.cols);
        double* o = out.mutable_data();
        std::vector<int64_t> pos(n);
        for (int64_t j = 0; j < vals.cols; ++j) {
            const Col t = rst.col(j);
            locate_rows(t, ts.data(), n, pos.data());
            for (int64_t i = 0; i < n; ++i) {
                if (t[i] == t[i] && pos[i] < 0) {
                    throw py::key_error(py::str(py::int_(static_cast<int64_t>(t[i]))));
                }
            }
            const Col v = vals.col(j);
            double* oc = o + j * n;
            if (interp) {
                const Col cv = cvals.col(j);
                for (int64_t i = 0; i < n; ++i) oc[i] = pos[i] >= 0 ? cv[pos[i]] : kNaN;
                for (int64_t i = si; i < n; i += m) oc[i] = pos[i] >= 0 ? v[pos[i]] : kNaN;
            } else {
                for (int64_t i = 0; i < n; ++i) oc[i] = pos[i] >= 0 ? v[pos[i]] : kNaN;
            }
        }
        return pv::ops::frame(out, index, columns);
    }
    throw py::value_error(kUnsupported);
}
PV_BODY("RollingStatisticsCalculator.calculate_derived_statistics", rsc_calculate_derived_statistics);

py::object rsc_calculate(const pv::Call& c) {
    py::handle self = c[0];
    py::object df = py::reinterpret_borrow<py::object>(c[1]);
    py::object cdf = py::reinterpret_borrow<py::object>(c[2]);
    py::object ref_df = py::reinterpret_borrow<py::object>(c[3]);
    py::object ref_cdf = py::reinterpret_borrow<py::object>(c[4]);
    py::object stat_type = self.attr("stat_type");
    if (cdf.is_none()) cdf = df;
    if (ref_cdf.is_none()) ref_cdf = ref_df;
    const int idx = stat_index(stat_type);
    if (idx >= 0 && idx < kBasicCount) return self.attr("calculate_basic_statistics")(df, cdf);
    if (idx >= kBasicCount) return self.attr("calculate_derived_statistics")(df, ref_df, cdf, ref_cdf);
    throw py::value_error(kUnsupported);
}
PV_BODY("RollingStatisticsCalculator.calculate", rsc_calculate);

}  // namespace
