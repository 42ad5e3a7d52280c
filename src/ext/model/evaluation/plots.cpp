// The three figure kinds of a model directory: learning curves, feature
// importances and the model performance sheet. Each figure is drawn with
// pyplot, saved through the shared writer and closed, also when drawing or
// saving fails, so a long run of figures never accumulates open canvases (the
// performance sheet alone is 24 x 72 inches at 300 dpi).
#include "model/evaluation/evaluator.hpp"
#include "py/table.hpp"
#include "py/keys.hpp"
#include "tools/figure_png.hpp"
#include "model/evaluation/threads_lock.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pv::model {

py::str metric_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col) {
    return cat(output_dir, "/", model_name, "/results/", ret_col, "/overall/plots/metric_over_iterations.png");
}
py::str importance_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col,
                               py::handle num_iteration) {
    return cat(output_dir, "/", model_name, "/results/", ret_col, "/overall/plots/feature_importance_",
               pv::keys::iteration(num_iteration), ".png");
}
py::str performance_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col,
                                py::handle num_iteration, py::handle signal_idx, py::handle symbol) {
    return cat(output_dir, "/", model_name, "/results/", ret_col, "/", symbol, "/plots/model_performance_",
               pv::keys::iteration(num_iteration), "_", pv::keys::signal(signal_idx), ".png");
}

}  // namespace pv::model

namespace {

using namespace pv::model;

py::module_ plt() { return py::module_::import("matplotlib.pyplot"); }

// pyplot's registry of figures is not made for threads: each call that
// makes or closes a figure through it holds the pyplot lock.
py::object pyplot_figure(py::tuple size) {
    ThreadsLock held(Shared::pyplot);
    return plt().attr("figure")(py::arg("figsize") = size);
}
py::object pyplot_subplots(py::tuple size) {
    ThreadsLock held(Shared::pyplot);
    return plt().attr("subplots")(py::arg("figsize") = size);
}
void pyplot_close(py::handle fig) {
    ThreadsLock held(Shared::pyplot);
    plt().attr("close")(fig);
}

// Matplotlib's "tab10" colours, in palette order.
py::object palette() { return getitem(py::module_::import("matplotlib").attr("colormaps"), "tab10").attr("colors"); }

void legend(py::handle ax, const char* loc) {
    ax.attr("legend")(py::arg("loc") = loc, py::arg("fontsize") = 11, py::arg("framealpha") = 0.9,
                      py::arg("fancybox") = true, py::arg("shadow") = true);
}

py::object legend_of(py::handle ax, const py::list& lines, const char* loc) {
    py::list labels;
    for (py::handle line : lines) labels.append(line.attr("get_label")());
    return ax.attr("legend")(py::arg("handles") = lines, py::arg("labels") = labels, py::arg("loc") = loc,
                             py::arg("fontsize") = 11, py::arg("framealpha") = 0.9, py::arg("fancybox") = true,
                             py::arg("shadow") = true);
}

void grid(py::handle ax) {
    ax.attr("grid")(true, py::arg("alpha") = 0.3, py::arg("linestyle") = "-", py::arg("linewidth") = 0.5);
}

void axis_labels(py::handle ax, py::handle x, py::handle y) {
    ax.attr("set_xlabel")(x, py::arg("fontsize") = 14);
    ax.attr("set_ylabel")(y, py::arg("fontsize") = 14);
}

// The attribute dictionary of `o`, or nothing for an object without one.
py::object dict_of_object(py::handle o) {
    PyObject* d = PyObject_GetAttrString(o.ptr(), "__dict__");
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object out = steal(d);
    return PyDict_Check(d) ? out : py::object();
}

void empty(py::handle o) {
    if (py::object d = dict_of_object(o)) PyDict_Clear(d.ptr());
}

// A saved and closed figure is still held by its own reference cycles (the
// figure and its canvas and manager, every axes and artist and their figure,
// each text holding the renderer and with it the whole RGBA canvas: about
// 1 GiB for a performance sheet) until the garbage collector finds them, so
// a summary's figures would stay in the caller's memory for as long as the
// collector waits, or for good where it is switched off. Nothing outside
// holds a figure once the system's writer has saved it: its artists (with the
// marker styles and bar containers that hold themselves), its canvas and
// manager are emptied, and everything goes at once.
void take_apart(py::handle fig, py::handle canvas) {
    py::object marker_style = py::module_::import("matplotlib.markers").attr("MarkerStyle");
    py::object container = py::module_::import("matplotlib.container").attr("Container");
    auto held = [&](py::handle v) {
        if (py::isinstance(v, marker_style) || py::isinstance(v, container)) empty(v);
    };
    py::list artists = fig.attr("findobj")(py::arg("include_self") = true);
    for (py::handle artist : artists) {
        py::object d = dict_of_object(artist);
        if (!d) continue;
        // (copies: emptying what they hold runs finalizers, which may change the artist's own dict and lists)
        py::list values = steal(PyDict_Values(d.ptr()));
        for (py::handle value : values) {
            if (PyList_Check(value.ptr())) {
                py::list items = steal(PySequence_List(value.ptr()));
                for (py::handle v : items) held(v);
            } else {
                held(value);
            }
        }
        PyDict_Clear(d.ptr());
    }
    if (pv::errors::has_attr(canvas, "manager")) {
        py::object manager = canvas.attr("manager");
        if (!manager.is_none()) empty(manager);
    }
    empty(canvas);
}

// Runs draw(fig), then saves fig through the shared writer and closes it. The
// figure is closed on failure too (the error goes on to the caller). A figure
// saved by the system's own writer is taken apart once closed; a writer the
// caller put in place may keep the figure it was handed, which then stays
// whole.
template <typename Draw>
void draw_save_close(py::object fig, Draw&& draw, py::handle content, py::handle path) {
    // closing gives the figure a fresh canvas: the one drawn on is taken first
    py::object canvas = fig.attr("canvas");
    try {
        draw(fig);
        save_data(fig, content, "figure", path);
    } catch (...) {
        try {
            pyplot_close(fig);
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);  // an interruption while closing goes on instead
        }
        throw;
    }
    pyplot_close(fig);
    if (pv::is_own(pv::sub("tools").attr("save_data"), "save_data")) take_apart(fig, canvas);
}

// A value a figure draws as text (in its title, as a tick mark's label) must
// have a UTF-8 form: Matplotlib's font engine takes no other, and fails with
// a dump of its own signature. Refused naming the argument of `method`.
void check_drawn_text(const char* method, const std::string& name, py::handle value) {
    std::string form;
    if (!utf8_form(text(value), form))
        refuse_no_utf8(std::string("ModelEvaluator.") + method + ": " + name, value,
                       "the figure draws it as text, which Matplotlib takes only as UTF-8; give it as UTF-8 text");
}

// ModelEvaluator.plot_metric_over_iterations(self, train_df, test_df,
// output_dir, model_name, ret_col, num_iterations): the first two metrics on
// a left and a right axis, a dashed line at every evaluated iteration count.
py::object plot_metric_over_iterations(const pv::Args<7>& c) {
    const auto [self, train_df, test_df, output_dir, model_name, ret_col, num_iterations] = c.bind();
    constexpr const char* kMethod = "plot_metric_over_iterations";
    check_drawn_text(kMethod, "model_name", model_name);
    check_drawn_text(kMethod, "ret_col", ret_col);
    // each iteration count marks the axis (a list or tuple is read twice without harm;
    // a text marks it with its characters)
    if (PyList_Check(num_iterations.ptr()) || PyTuple_Check(num_iterations.ptr())) {
        std::size_t i = 0;
        for (py::handle k : num_iterations) check_drawn_text(kMethod, "num_iterations[" + std::to_string(i++) + "]", k);
    } else if (PyUnicode_Check(num_iterations.ptr())) {
        check_drawn_text(kMethod, "num_iterations", num_iterations);
    }
    py::object colors = palette();
    py::object iterations = add(train_df.attr("index"), py::int_(1));
    py::list metrics(train_df.attr("columns"));
    py::object made = pyplot_subplots(py::make_tuple(24, 12));
    py::object fig = getitem(made, 0), left = getitem(made, 1);

    draw_save_close(fig, [&](py::handle fig) {
        std::vector<py::object> axes{left};
        if (py::len(metrics) > 1) axes.push_back(left.attr("twinx")());
        struct Slot { const char* loc; int base; };
        const std::array<Slot, 2> slots{{{"lower left", 0}, {"lower right", 2}}};
        py::object last = left;
        for (std::size_t i = 0; i < slots.size() && i < axes.size() && i < py::len(metrics); ++i) {
            py::handle ax = axes[i];
            py::object metric = metrics[i];
            const int base = slots[i].base;
            // the test curve is drawn in row order against the same x values
            ax.attr("plot")(iterations, getitem(train_df, metric).attr("to_numpy")(),
                            py::arg("label") = cat("train ", metric), py::arg("color") = getitem(colors, base));
            ax.attr("plot")(iterations, getitem(test_df, metric).attr("to_numpy")(),
                            py::arg("label") = cat("test ", metric), py::arg("color") = getitem(colors, base + 1));
            ax.attr("set_xlabel")("iteration", py::arg("fontsize") = 14);
            ax.attr("set_ylabel")(text(metric).attr("upper")(), py::arg("fontsize") = 14,
                                  py::arg("fontweight") = "bold", py::arg("color") = getitem(colors, base));
            legend(ax, slots[i].loc);
            grid(ax);
            last = py::reinterpret_borrow<py::object>(ax);
        }
        for (py::handle k : num_iterations)
            last.attr("axvline")(py::arg("x") = k, py::arg("linestyle") = "--", py::arg("color") = getitem(colors, 4));
        fig.attr("suptitle")(cat(model_name, " ", ret_col, ": metric over iterations"), py::arg("fontsize") = 16,
                             py::arg("weight") = "bold", py::arg("y") = 0.92);
    }, cat(ret_col, " metric over iterations"), metric_figure_path(output_dir, model_name, ret_col));
    return py::none();
}
PV_METHOD("ModelEvaluator.plot_metric_over_iterations(self, train_df, test_df, output_dir, model_name, ret_col, num_iterations)",
          plot_metric_over_iterations);

// ModelEvaluator.plot_feature_importance(self, importance_df, output_dir,
// model_name, ret_col, num_iteration): gain bars (left axis) and split bars
// (right axis) side by side, one group per feature in the frame's order.
py::object plot_feature_importance(const pv::Args<6>& c) {
    const auto [self, importance_df, output_dir, model_name, ret_col, num_iteration] = c.bind();
    constexpr const char* kMethod = "plot_feature_importance";
    check_drawn_text(kMethod, "model_name", model_name);
    check_drawn_text(kMethod, "ret_col", ret_col);
    check_drawn_text(kMethod, "num_iteration", num_iteration);
    py::object colors = palette();
    py::object features = importance_df.attr("index");
    for (py::handle f : features) check_drawn_text(kMethod, "importance_df's feature", f);
    py::object x = np().attr("arange")(py::len(features));
    const double width = 0.35;
    py::object made = pyplot_subplots(py::make_tuple(24, 12));
    py::object fig = getitem(made, 0), left = getitem(made, 1);

    draw_save_close(fig, [&](py::handle fig) {
        py::object right = left.attr("twinx")();
        struct Slot { py::handle ax; const char* type; const char* label; const char* loc; };
        const std::array<Slot, 2> slots{{{left, "gain", "GAIN", "upper left"}, {right, "split", "SPLIT", "upper right"}}};
        for (int i = 0; i < 2; ++i) {
            const Slot& s = slots[i];
            py::object color = getitem(colors, i);
            const double sign = 2.0 * i - 1.0;
            s.ax.attr("bar")(add(x, py::float_(sign * width / 2)), getitem(importance_df, s.type), width,
                             py::arg("label") = s.type, py::arg("color") = color);
            s.ax.attr("set_xticks")(x);
            s.ax.attr("set_xticklabels")(features, py::arg("rotation") = 90, py::arg("ha") = "right",
                                         py::arg("fontsize") = 10);
            s.ax.attr("set_xlabel")("feature", py::arg("fontsize") = 14);
            s.ax.attr("set_ylabel")(s.label, py::arg("fontsize") = 14, py::arg("fontweight") = "bold",
                                    py::arg("color") = color);
            legend(s.ax, s.loc);
            grid(s.ax);
        }
        fig.attr("suptitle")(cat(model_name, " ", ret_col, " ni", num_iteration, ": feature importance"),
                             py::arg("fontsize") = 16, py::arg("weight") = "bold", py::arg("y") = 0.92);
    }, cat(ret_col, " ni", num_iteration, " feature importance"),
       importance_figure_path(output_dir, model_name, ret_col, num_iteration));
    return py::none();
}
PV_METHOD("ModelEvaluator.plot_feature_importance(self, importance_df, output_dir, model_name, ret_col, num_iteration)",
          plot_feature_importance);

// ---- the model performance sheet -------------------------------------------------------------

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A statistic of a statistics frame as a number. A statistic that the entry
// could not supply (no rows, too few rows for std, skew or kurt, no scores for
// an empty sample) is stored without a value or not at all and reads as NaN,
// so the sheet shows "nan" for it; a missing row is an error.
double statistic(py::handle stats_df, const char* row, py::handle column) {
    py::object rows = stats_df.attr("index");
    if (!contains(rows, py::str(row))) getitem(stats_df.attr("loc"), py::str(row));  // the frame's own KeyError
    if (!contains(stats_df.attr("columns"), column)) return kNaN;
    py::object v = stats_df.attr("at")[py::make_tuple(row, column)];
    if (v.is_none()) return kNaN;
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
double statistic(py::handle stats_df, const char* row, const char* column) {
    return statistic(stats_df, row, py::str(column));
}

// NumPy's round to 4 decimals (halves to even), as the sheet prints it.
py::object rounded(double v) { return np().attr("round")(np().attr("float64")(v), 4); }

constexpr std::array<const char*, 14> kTableColumns{"dataset", "size", "min", "max", "mean", "median", "std",
                                                    "skew", "kurt", "loss", "mse", "mae", "corr", "cos"};
constexpr std::array<const char*, 8> kQuantileColumns{"min", "1%", "5%", "10%", "90%", "95%", "99%", "max"};

py::list table_row(const char* dataset, py::handle stats_df) {
    py::list row;
    row.append(dataset);
    const double count = statistic(stats_df, "y_pred", "count");
    row.append(std::isfinite(count) ? py::object(py::str(std::to_string(static_cast<long long>(count))))
                                    : py::object(py::str("nan")));
    for (std::size_t i = 2; i < kTableColumns.size(); ++i) row.append(rounded(statistic(stats_df, "y_pred", kTableColumns[i])));
    return row;
}

// The parts of a performance sheet that the next sheet of the same layout is
// drawn into: its figure, the table, and the axes and legends of its panels.
struct SheetParts {
    py::object fig, table;
    py::object measure;  // the one-pixel renderer its tight box is measured on
    std::array<py::object, 2> quantiles;                 // row 1
    std::array<std::array<py::object, 5>, 2> panels;     // rows 2 to 6 of each sample
    std::array<std::array<py::object, 2>, 2> tail_legends, decay_legends;  // [sample][top, bottom]
};

}  // namespace

namespace pv::model {

// The figure kept between the sheets of a run (KeptSheets), with the
// Matplotlib settings it was built under.
struct KeptSheet {
    bool held = false;
    SheetParts parts;
    py::object rc;
};

}  // namespace pv::model

namespace {

// The kept sheet of the run of sheets on this thread, if any: a thread draws
// only into the figure its own run keeps.
thread_local KeptSheet* this_threads_sheet = nullptr;

// Lets the kept figure go, taken apart so that its canvas is freed now.
void drop_kept(KeptSheet& k) {
    if (!k.held) return;
    SheetParts parts = std::move(k.parts);
    k.parts = SheetParts();
    k.rc = py::object();
    k.held = false;
    py::object canvas = parts.fig.attr("canvas");
    take_apart(parts.fig, canvas);
}

// The renderer a canvas drew into last (None before its first draw).
py::object canvas_renderer(py::handle fig) {
    py::object d = dict_of_object(fig.attr("canvas"));
    if (!d) return py::none();
    PyObject* r = PyDict_GetItemString(d.ptr(), "renderer");
    return r ? py::reinterpret_borrow<py::object>(r) : py::none();
}

// A kept sheet whose next sheet saves at another size gets a new renderer
// (its canvas, some 400 MB); texts of the figure that this sheet did not draw
// (tick labels beyond the ticks shown, say) still hold the renderer they last
// drew into, which would keep every earlier canvas alive beside the new one,
// a worker growing by a canvas with each size it saved. They let it go; a
// text without one asks its figure for the current one when measured.
// The figure's own walk (findobj) misses some of them: the labels of ticks
// an axis keeps beyond those it shows, and the texts of a table's cells.
void release_old_renderers(const SheetParts& p, py::handle before) {
    py::object now = canvas_renderer(p.fig);
    if (now.is(before)) return;
    auto release = [&](py::handle t) {
        py::object d = dict_of_object(t);
        if (!d) return;
        PyObject* r = PyDict_GetItemString(d.ptr(), "_renderer");
        if (r && r != Py_None && r != now.ptr()) PyDict_SetItemString(d.ptr(), "_renderer", Py_None);
    };
    py::list texts = p.fig.attr("findobj")(py::module_::import("matplotlib.text").attr("Text"));
    for (py::handle t : texts) release(t);
    for (py::handle ax : py::list(p.fig.attr("axes")))
        for (const char* axis : {"xaxis", "yaxis"})
            for (const char* ticks : {"majorTicks", "minorTicks"})
                for (py::handle tick : steal(PySequence_List(ax.attr(axis).attr(ticks).ptr())))
                    for (const char* label : {"label1", "label2"}) release(tick.attr(label));
    if (p.table)
        for (py::handle cell : py::list(p.table.attr("get_celld")().attr("values")())) release(cell.attr("get_text")());
}

// Row 0: the signal's statistics of both samples; drawn again, only the
// values change.
void statistics_table(SheetParts& p, bool again, py::handle gs, py::handle in_stats, py::handle out_stats,
                      py::handle colors) {
    py::list values;
    values.append(table_row("insample", in_stats));
    values.append(table_row("outsample", out_stats));
    if (again) {
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t i = 0; i < kTableColumns.size(); ++i)
                getitem(p.table, py::make_tuple(r + 1, i)).attr("get_text")().attr("set_text")(
                    getitem(getitem(values, static_cast<int>(r)), static_cast<int>(i)));
        return;
    }
    py::object ax = p.fig.attr("add_subplot")(getitem(gs, py::make_tuple(0, py::slice(py::none(), py::none(), py::none()))));
    ax.attr("axis")("off");
    py::list columns;
    for (const char* col : kTableColumns) columns.append(col);
    py::object table = ax.attr("table")(py::arg("cellText") = values, py::arg("colLabels") = columns,
                                        py::arg("loc") = "center", py::arg("bbox") = py::make_tuple(0, 0, 1, 1),
                                        py::arg("cellLoc") = "center");
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(10);
    for (std::size_t i = 0; i < kTableColumns.size(); ++i) {
        py::object header = getitem(table, py::make_tuple(0, i));
        header.attr("set_facecolor")(getitem(colors, 2));
        header.attr("set_text_props")(py::arg("weight") = "bold", py::arg("color") = "white");
        getitem(table, py::make_tuple(1, i)).attr("set_facecolor")("#eaf7ea");
        getitem(table, py::make_tuple(2, i)).attr("set_facecolor")("#eaf7ea");
    }
    p.table = table;
}

// A panel's axes: new on a new sheet, or the kept one emptied of its data
// (lines, bars, points, annotations) and of the data limits they set, so that
// what is drawn next scales it as on new axes. Its labels, title, grid,
// legends and ticks stay.
py::object panel(SheetParts& p, bool again, py::handle gs, int row, int col, py::object& slot) {
    if (!again) {
        slot = p.fig.attr("add_subplot")(getitem(gs, py::make_tuple(row, col)));
        return slot;
    }
    // (a copy: removing a container takes it out of the axes' own list)
    py::list containers = steal(PySequence_List(slot.attr("containers").ptr()));
    for (py::handle c : containers) c.attr("remove")();
    for (const char* kind : {"lines", "patches", "collections", "texts"}) {
        py::list artists = steal(PySequence_List(slot.attr(kind).ptr()));
        for (py::handle a : artists) a.attr("remove")();
    }
    slot.attr("relim")();
    return slot;
}

// Row 1: in-sample against out-of-sample quantiles of one row ("y_true" or
// "y_pred") of the statistics frames, with the identity line.
void quantile_panel(SheetParts& p, bool again, py::handle gs, int col, const char* row, const char* title,
                    py::handle in_stats, py::handle out_stats, py::handle colors) {
    py::object ax = panel(p, again, gs, 1, col, p.quantiles[col]);
    py::list xs, ys;
    std::vector<double> x, y;
    for (const char* q : kQuantileColumns) {
        x.push_back(statistic(in_stats, row, q));
        y.push_back(statistic(out_stats, row, q));
        xs.append(x.back());
        ys.append(y.back());
    }
    // The out-of-sample extreme only when strictly beyond the in-sample one
    // (or when the in-sample one is missing).
    double s_min = x.front(), s_max = x.back();
    if (std::isnan(s_min) || y.front() < s_min) s_min = y.front();
    if (std::isnan(s_max) || y.back() > s_max) s_max = y.back();
    ax.attr("plot")(xs, ys, py::arg("marker") = "o", py::arg("markersize") = 5, py::arg("color") = getitem(colors, 0),
                    py::arg("label") = "quantiles");
    py::object line = np().attr("linspace")(s_min, s_max);
    ax.attr("plot")(line, line, py::arg("linestyle") = "--", py::arg("label") = "identity line",
                    py::arg("color") = getitem(colors, 1));
    if (!again) legend(ax, "upper left");
    int sign = -1;
    for (std::size_t i = 0; i < kQuantileColumns.size(); ++i, sign = -sign) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;  // a point without a value has no label
        ax.attr("annotate")(kQuantileColumns[i], py::make_tuple(x[i], y[i]), py::arg("textcoords") = "offset points",
                            py::arg("xytext") = py::make_tuple(0, 8 * sign), py::arg("fontsize") = 7,
                            py::arg("alpha") = 0.8, py::arg("ha") = "center", py::arg("va") = "center");
    }
    if (again) return;
    axis_labels(ax, py::str("insample quantiles"), py::str("outsample quantiles"));
    ax.attr("set_title")(title);
    grid(ax);
}

// The columns of a frame whose names begin with "y_true_decay", ordered by the
// multiplier after the "-".
py::list decay_columns(py::handle df) {
    py::list cols;
    for (py::handle col : df.attr("columns"))
        if (starts_with(col, "y_true_decay")) cols.append(col);
    py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::list keyed;
    for (py::handle col : cols) keyed.append(py::make_tuple(float_type(getitem(col.attr("split")("-"), 1)), col));
    keyed.attr("sort")(py::arg("key") = py::module_::import("operator").attr("itemgetter")(0));
    py::list out;
    for (py::handle pair : keyed) out.append(getitem(pair, 1));
    return out;
}

// The sorted values of a series less its `extreme` smallest and largest ones;
// values without a number are left out of the histogram.
py::object trimmed(py::handle series, Py_ssize_t extreme) {
    py::object values = np().attr("sort")(series.attr("to_numpy")(py::arg("dtype") = "float64"));
    const Py_ssize_t n = py::len(values);
    py::object kept = getitem(values, py::slice(extreme, std::max(extreme, n - extreme), 1));
    return getitem(kept, np().attr("isfinite")(kept));
}

// A new panel's axis labels, title, legend and grid (a kept panel has them).
void dress(py::handle ax, const char* x, const char* y, py::handle title) {
    axis_labels(ax, py::str(x), py::str(y));
    ax.attr("set_title")(title);
    legend(ax, "upper left");
    grid(ax);
}

// Rows 2 to 6 of one sample's column.
void sample_panels(SheetParts& p, bool again, py::handle gs, int j, const char* dataset_type, py::handle sample_df,
                   py::handle stats_df, py::handle colors, py::handle decay_multipliers) {
    py::object y_true = getitem(sample_df, "y_true");
    py::object y_pred = getitem(sample_df, "y_pred");
    py::object y_true_decay = getitem(sample_df, decay_columns(sample_df));
    py::str dataset(dataset_type);
    auto& axes = p.panels[j];

    py::object ax2 = panel(p, again, gs, 2, j, axes[0]);
    ax2.attr("scatter")(y_pred, y_true, py::arg("s") = 1, py::arg("label") = dataset, py::arg("color") = getitem(colors, 0));
    if (!again) dress(ax2, "y_pred", "y_true", py::str("scatter plot: y_true vs y_pred"));

    py::object ax3 = panel(p, again, gs, 3, j, axes[1]);
    const double cut = 0.01;
    const auto extreme = static_cast<Py_ssize_t>(cut * static_cast<double>(py::len(y_true)));
    ax3.attr("hist")(trimmed(y_true, extreme), py::arg("bins") = 50, py::arg("label") = cat(dataset, " y_true"),
                     py::arg("alpha") = 0.5, py::arg("color") = getitem(colors, 0));
    ax3.attr("hist")(trimmed(y_pred, extreme), py::arg("bins") = 50, py::arg("label") = cat(dataset, " y_pred"),
                     py::arg("alpha") = 0.5, py::arg("color") = getitem(colors, 1));
    if (!again)
        dress(ax3, "y", "count", cat("distribution: remove double sides ", py::int_(static_cast<int>(100 * cut)), "% outliers"));

    py::object ax4 = panel(p, again, gs, 4, j, axes[2]);
    const int groups = 100;
    py::object qcut_group = pd().attr("qcut")(y_pred, groups, py::arg("labels") = false, py::arg("duplicates") = "drop");
    py::object qcut_mean = y_true.attr("groupby")(qcut_group).attr("mean")().attr("sort_index")();
    ax4.attr("plot")(qcut_mean, py::arg("marker") = "o", py::arg("markersize") = 5,
                     py::arg("label") = cat(dataset, " ", py::int_(groups), " groups"),
                     py::arg("color") = getitem(colors, 0));
    if (!again) dress(ax4, "group", "mean(y_true)", py::str("group mean: qcut by y_pred"));

    py::object ax5 = panel(p, again, gs, 5, j, axes[3]);
    py::object ax6 = panel(p, again, gs, 6, j, axes[4]);
    py::object to_datetime = pd().attr("to_datetime");
    const std::array<double, 3> qs{0.01, 0.05, 0.1};
    std::array<py::list, 2> lines, decay_lines;  // top, bottom
    for (int side = 0; side < 2; ++side) {
        const bool top = side == 0;
        for (std::size_t k = 0; k < qs.size(); ++k) {
            const double q = qs[k];
            const int pct = static_cast<int>(100 * (top ? 1 - q : q));
            const double threshold = statistic(stats_df, "y_pred", cat(py::int_(pct), "%"));
            py::object mask = top ? y_pred.attr("__gt__")(threshold) : y_pred.attr("__lt__")(threshold);
            py::object cumsum = getitem(y_true, mask).attr("cumsum")();
            py::object decay_mean = getitem(y_true_decay, mask).attr("mean")();
            py::str label = cat(dataset, top ? " top " : " bottom ", py::int_(static_cast<int>(q * 100)), "% (",
                                rounded(threshold), ")");
            py::object color = getitem(colors, 2 * static_cast<int>(k) + side);
            py::object stamps = to_datetime(cumsum.attr("index").attr("get_level_values")(0));
            py::object over_time = cumsum.attr("groupby")(stamps).attr("last")();
            lines[side].append(getitem(ax5.attr("plot")(over_time, py::arg("label") = label, py::arg("color") = color), 0));
            decay_lines[side].append(getitem(
                ax6.attr("plot")(decay_multipliers, decay_mean.attr("to_numpy")(), py::arg("marker") = "o",
                                 py::arg("markersize") = 5, py::arg("label") = label, py::arg("color") = color),
                0));
        }
    }
    if (again) {
        // the kept legends show the thresholds of this sheet
        for (int side = 0; side < 2; ++side) {
            for (auto [legend, drawn] : {std::pair{p.tail_legends[j][side], lines[side]},
                                         std::pair{p.decay_legends[j][side], decay_lines[side]}}) {
                py::list texts = legend.attr("get_texts")();
                for (std::size_t k = 0; k < py::len(drawn); ++k)
                    texts[k].attr("set_text")(drawn[k].attr("get_label")());
            }
        }
        return;
    }
    py::object legend_top = legend_of(ax5, lines[0], "upper left");
    py::object legend_top_decay = legend_of(ax6, decay_lines[0], "upper left");
    py::object legend_bottom = legend_of(ax5, lines[1], "lower left");
    py::object legend_bottom_decay = legend_of(ax6, decay_lines[1], "lower left");
    p.tail_legends[j] = {legend_top, legend_bottom};
    p.decay_legends[j] = {legend_top_decay, legend_bottom_decay};
    ax5.attr("add_artist")(legend_top);
    ax5.attr("add_artist")(legend_bottom);
    axis_labels(ax5, py::str("ts"), py::str("cumsum(y_true)"));
    ax5.attr("set_title")("signal performance: tail cumsum over time");
    grid(ax5);
    ax6.attr("add_artist")(legend_top_decay);
    ax6.attr("add_artist")(legend_bottom_decay);
    axis_labels(ax6, py::str("multiplier"), py::str("mean(y_true)"));
    ax6.attr("set_title")("signal decay: tail mean over pred horizon");
    grid(ax6);
}

// The Matplotlib settings now, to tell whether a kept figure was built under
// the same ones; None where they cannot be compared.
py::object settings_now() { return py::dict(py::module_::import("matplotlib").attr("rcParams")); }
bool same_settings(py::handle a, py::handle b) {
    try {
        return equals(a, b);
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return false;
    }
}

// Whether every panel of the sheet has data limits in both directions: only
// then are its axes scaled by this sheet's data alone. A panel without any
// (a line of missing values, no rows past a threshold) keeps the limits its
// axes had before, which a kept figure would take from the previous sheet.
bool scaled_by_data(const SheetParts& p) {
    py::object isfinite = np().attr("isfinite");
    auto known = [&](const py::object& ax) {
        return truth(isfinite(ax.attr("dataLim").attr("get_points")()).attr("all")());
    };
    for (const py::object& ax : p.quantiles)
        if (!known(ax)) return false;
    for (const auto& column : p.panels)
        for (const py::object& ax : column)
            if (!known(ax)) return false;
    return true;
}

// ModelEvaluator.plot_model_performance(self, insample_df, outsample_df,
// insample_stats_df, outsample_stats_df, output_dir, model_name, ret_col,
// num_iteration, signal_idx, evaluated_symbol)
py::object plot_model_performance(const pv::Args<11>& c) {
    const auto [self, insample_df, outsample_df, insample_stats_df, outsample_stats_df, output_dir, model_name,
                ret_col, num_iteration, signal_idx, evaluated_symbol] = c.bind();
    constexpr const char* kMethod = "plot_model_performance";
    check_drawn_text(kMethod, "model_name", model_name);
    check_drawn_text(kMethod, "ret_col", ret_col);
    check_drawn_text(kMethod, "num_iteration", num_iteration);
    check_drawn_text(kMethod, "signal_idx", signal_idx);
    check_drawn_text(kMethod, "evaluated_symbol", evaluated_symbol);
    py::object colors = palette();
    py::list decay_multipliers;
    for (py::handle col : decay_columns(outsample_df))
        decay_multipliers.append(py::float_(getitem(col.attr("split")("-"), 1)));
    for (py::handle stats_df : {insample_stats_df, outsample_stats_df}) {
        py::object median = contains(stats_df.attr("columns"), py::str("50%")) ? getitem(stats_df, "50%")
                                                                               : py::object(py::float_(kNaN));
        pv::table::set_column(stats_df, py::str("median"), median);
    }
    const std::array<const char*, 2> dataset_types{"insample", "outsample"};
    const std::array<py::handle, 2> samples{insample_df, outsample_df};
    const std::array<py::handle, 2> stats{insample_stats_df, outsample_stats_df};
    const bool both_drawn = py::len(insample_df.attr("index")) != 0 && py::len(outsample_df.attr("index")) != 0;
    py::str content = cat(ret_col, " ni", num_iteration, " s", signal_idx, " ", evaluated_symbol, " model performance");
    py::str path = performance_figure_path(output_dir, model_name, ret_col, num_iteration, signal_idx, evaluated_symbol);

    auto draw = [&](SheetParts& p, bool again) {
        py::object gs = py::none();
        if (!again) {
            py::list ratios;
            for (double r : {0.25, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}) ratios.append(r);
            gs = py::module_::import("matplotlib.gridspec").attr("GridSpec")(
                7, 2, py::arg("figure") = p.fig, py::arg("height_ratios") = ratios, py::arg("hspace") = 0.2);
        }
        statistics_table(p, again, gs, insample_stats_df, outsample_stats_df, colors);
        quantile_panel(p, again, gs, 0, "y_true", "label quantiles: insample vs outsample", insample_stats_df,
                       outsample_stats_df, colors);
        quantile_panel(p, again, gs, 1, "y_pred", "signal quantiles: insample vs outsample", insample_stats_df,
                       outsample_stats_df, colors);
        for (int j = 0; j < 2; ++j) {
            if (py::len(samples[j].attr("index")) == 0) {
                for (int row = 2; row <= 6; ++row) {
                    py::object ax = p.fig.attr("add_subplot")(getitem(gs, py::make_tuple(row, j)));
                    ax.attr("set_xticks")(py::list());
                    ax.attr("set_yticks")(py::list());
                }
                continue;
            }
            sample_panels(p, again, gs, j, dataset_types[j], samples[j], stats[j], colors, decay_multipliers);
        }
        p.fig.attr("suptitle")(cat(model_name, " ", ret_col, " ni", num_iteration, " s", signal_idx, " ",
                                   evaluated_symbol, ": model performance"),
                               py::arg("fontsize") = 16, py::arg("weight") = "bold", py::arg("y") = 0.9);
    };

    // A sheet with both samples drawn is kept for the next one, while a run
    // keeps sheets and nobody but the system's own writer sees the figure.
    KeptSheet* kept = this_threads_sheet;
    const bool keeping = kept && both_drawn && pv::is_own(pv::sub("tools").attr("save_data"), "save_data");
    py::object rc = keeping ? settings_now() : py::object();
    if (keeping && kept->held && same_settings(kept->rc, rc)) {
        KeptSheet& k = *kept;
        bool drawn = false;
        try {
            py::object before = canvas_renderer(k.parts.fig);
            draw(k.parts, true);
            if (scaled_by_data(k.parts)) {
                {
                    pv::tools::MeasuredLayout measured(k.parts.fig, k.parts.measure);
                    save_data(k.parts.fig, content, "figure", path);
                }
                release_old_renderers(k.parts, before);
                drawn = true;
            }
        } catch (...) {
            try {
                drop_kept(k);
            } catch (py::error_already_set& e) {
                pv::errors::only_ordinary(e);  // an interruption while dropping it goes on instead
            }
            throw;
        }
        if (drawn) return py::none();
    }
    if (kept) drop_kept(*kept);  // one sheet's canvas at a time
    if (keeping) {
        // a sheet drawn on a figure of its own, outside pyplot, which holds no figure it did not make
        SheetParts p;
        p.fig = py::module_::import("matplotlib.figure").attr("Figure")(py::arg("figsize") = py::make_tuple(24, 72));
        pv::tools::white_first_canvas(p.fig);
        py::object canvas = p.fig.attr("canvas");
        bool keep = false;
        try {
            draw(p, false);
            keep = scaled_by_data(p);
            pv::tools::MeasuredLayout measured(p.fig, p.measure);
            save_data(p.fig, content, "figure", path);
        } catch (...) {
            try {
                take_apart(p.fig, canvas);
            } catch (py::error_already_set& e) {
                pv::errors::only_ordinary(e);
            }
            throw;
        }
        if (!keep) {
            take_apart(p.fig, canvas);
            return py::none();
        }
        kept->parts = std::move(p);
        kept->rc = rc;
        kept->held = true;
        return py::none();
    }
    py::object fig = pyplot_figure(py::make_tuple(24, 72));
    draw_save_close(fig, [&](py::handle fig) {
        SheetParts p;
        p.fig = py::reinterpret_borrow<py::object>(fig);
        draw(p, false);
    }, content, path);
    return py::none();
}
PV_METHOD("ModelEvaluator.plot_model_performance(self, insample_df, outsample_df, insample_stats_df, outsample_stats_df, output_dir, model_name, ret_col, num_iteration, signal_idx, evaluated_symbol)",
          plot_model_performance);

}  // namespace

namespace pv::model {

KeptSheets::KeptSheets() : sheet_(new KeptSheet), outer_(this_threads_sheet) { this_threads_sheet = sheet_; }

KeptSheets::~KeptSheets() {
    this_threads_sheet = outer_;
    try {
        drop_kept(*sheet_);
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "letting the kept performance sheet go");
    } catch (...) {
    }
    delete sheet_;
}

void KeptSheets::keep_for_good() {
    if (this_threads_sheet) return;
    this_threads_sheet = new KeptSheet;  // never freed: the thread's sheets go into it while it lives
}

void KeptSheets::let_go() {
    if (this_threads_sheet) drop_kept(*this_threads_sheet);
}

}  // namespace pv::model
