// MergedIntervalFeatureCalculator: the completed-bar and current-bar tables of
// one dump-interval table for one aggregation and merge step.
#include "py/api.hpp"

#include "feature/frame.hpp"
#include "feature/native/merged.hpp"
#include "native/parallel.hpp"

#include <string>
#include <vector>

namespace {

using namespace pv::feature;

// What one pass needs from the calculator and the settings, held as plain C++ values so that
// worker threads can use it without the interpreter lock.
struct Setup {
    Agg agg;
    int64_t m;
    double interval;
};

// Reads everything before checking, so a failing agg_type attribute is reported ahead of a merge
// step below 1, and that ahead of an empty table. Past this point there is at least one row and m
// is at least 1.
Setup setup(py::handle self, int64_t rows) {
    Setup s;
    s.interval = dump_interval();
    s.m = int64_field(self, "merge_step");
    s.agg = agg_named(self.attr("agg_type"));
    check_merge_step(s.m);
    if (rows < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    return s;
}

py::object mifc_init(const pv::Args<3>& c) {
    const auto [self, agg_type, merge_step] = c.bind();
    // Both values are stored as given; setup() converts and checks them at each calculation, so a
    // later change to the attributes takes effect.
    self.attr("agg_type") = agg_type;
    self.attr("merge_step") = merge_step;
    return py::none();
}
PV_METHOD("MergedIntervalFeatureCalculator.__init__(self, agg_type, merge_step)", mifc_init);

// A new table on x's axes whose column j is written by column(grid, runs, j,
// out, scratch), columns on several threads with the interpreter released.
template <typename Column>
py::object merged_table(const Table& x, const Setup& s, const Column& column) {
    // The stamp check can raise and the result is a Python array, so both come before the lock is
    // released; the block below works on raw pointers only.
    py::array_t<int64_t> ts = ascending_stamps(x);
    auto out = pv::table::new_matrix<double>(x.rows, x.cols);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        // The grid and the bar runs depend on the stamps alone, so they are built once and shared
        // read-only by all columns.
        const Grid g = make_grid(ts.data(), x.rows, s.interval, s.m);
        const BarRuns runs = make_bar_runs(g, s.interval);
        pv::for_column_ranges(x.cols, pv::column_threads(x.rows, x.cols), [&](int64_t j0, int64_t j1) {
            // One buffer per range, so threads never share it, while the columns of a range reuse
            // it. Output needs no lock either: column j starts at o + j * rows, for 100 rows
            // column 3 at element 300.
            std::vector<double> scratch;
            for (int64_t j = j0; j < j1; ++j) column(g, runs, j, o + j * x.rows, scratch);
        });
    }
    return pv::ops::frame(out, x.index(), x.columns());
}

py::object non_current(const Table& x, const Setup& s) {
    return merged_table(x, s, [&](const Grid& g, const BarRuns& runs, int64_t j, double* o,
                                  std::vector<double>& scratch) {
        merged_completed(s.agg, g, runs, x.col(j), o, scratch);
    });
}

py::object mifc_non_current(const pv::Args<2>& c) {
    const auto [self, cdf] = c.bind();
    const Table x = read_table(cdf, "cdf");
    return non_current(x, setup(self, x.rows));
}
PV_METHOD("MergedIntervalFeatureCalculator.calculate_non_current_features(self, cdf)", mifc_non_current);

// done: the completed-bar table of x, of x's layout.
py::object current(const Table& x, const Table& done, const Setup& s) {
    return merged_table(x, s, [&](const Grid& g, const BarRuns& runs, int64_t j, double* o, std::vector<double>&) {
        // Pairs x and done by column number, not by label, which is why their layouts must match
        // before this runs.
        merged_current(s.agg, g, runs, x.col(j), done.col(j), o);
    });
}

py::object mifc_current(const pv::Args<3>& c) {
    const auto [self, cdf, new_df] = c.bind();
    const Table x = read_table(cdf, "cdf");
    const Table done = read_table(new_df, "new_df");
    check_same_layout(x, done, "calculate_current_features");
    return current(x, done, setup(self, x.rows));
}
PV_METHOD("MergedIntervalFeatureCalculator.calculate_current_features(self, cdf, new_df)", mifc_current);

py::object mifc_calculate(const pv::Args<2>& c) {
    const auto [self, cdf] = c.bind();
    const std::string cls = "MergedIntervalFeatureCalculator.";
    // The direct path is taken only while both methods are the class's own; otherwise the calls go
    // through the attributes below, so that an override is honoured.
    if (pv::is_own(self, "calculate_non_current_features", cls + "calculate_non_current_features") &&
        pv::is_own(self, "calculate_current_features", cls + "calculate_current_features")) {
        // the settings read once for both tables: a merge step that answers
        // differently at each reading is one bar length for the pair
        const Table x = read_table(cdf, "cdf");
        const Setup s = setup(self, x.rows);
        py::object new_df = non_current(x, s);
        // The completed table is read back as a view without a layout check, since it was built on
        // x's own index and columns.
        return py::make_tuple(new_df, current(x, read_table(new_df, "new_df"), s));
    }
    // Here each built-in method called reads the settings for itself, and
    // calculate_current_features, if not overridden, checks the layout of whatever new_df it
    // receives.
    py::object new_df = self.attr("calculate_non_current_features")(cdf);
    py::object new_cdf = self.attr("calculate_current_features")(cdf, new_df);
    return py::make_tuple(new_df, new_cdf);
}
PV_METHOD("MergedIntervalFeatureCalculator.calculate(self, cdf)", mifc_calculate);

}  // namespace
