// The paths a `ModelEvaluator` writes, joined as given like every path of a
// model directory: the model directory itself, shared by the evaluator's
// steps, and the files of the three figure kinds, shared by the figure methods
// (which write them) and the evaluator's run of figures (which names the file
// of a figure that failed).
#pragma once

#include "model/store_text.hpp"

namespace pv::model {

// "<output_dir>/<model_name>"
inline py::str model_root(py::handle self) { return cat(self.attr("output_dir"), "/", self.attr("model_name")); }

// <output_dir>/<model_name>/results/<ret_col>/overall/plots/metric_over_iterations.png
py::str metric_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col);
// .../overall/plots/feature_importance_ni<k>.png
py::str importance_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col,
                               py::handle num_iteration);
// .../<symbol>/plots/model_performance_ni<k>_s<i>.png
py::str performance_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col,
                                py::handle num_iteration, py::handle signal_idx, py::handle symbol);

struct KeptSheet;

// While a run of figures draws its performance sheets on this thread, each
// sheet is drawn into the figure of the sheet before it (its axes, ticks,
// fixed texts and Agg canvas kept, only the data and the changing texts
// replaced), which saves most of what building and drawing a sheet costs; the
// files are those of sheets drawn each on a fresh figure. The kept figure
// (its canvas alone about 400 MB) belongs to the run that keeps it: only
// sheets drawn on its thread while it lives go into it (a run on another
// thread keeps its own), and it is let go when the run ends. A figure
// worker keeps its sheet for as long as it lives.
class KeptSheets {
public:
    KeptSheets();
    KeptSheets(const KeptSheets&) = delete;
    KeptSheets& operator=(const KeptSheets&) = delete;
    ~KeptSheets();
    // For the rest of this thread's life (a figure worker's), unless a run
    // on it keeps sheets now.
    static void keep_for_good();
    // Lets this thread's kept figure go now (a figure worker whose room no
    // longer holds it beside the sheets of other workers); the next sheet is
    // drawn on a fresh figure and kept again.
    static void let_go();

private:
    KeptSheet* sheet_;
    KeptSheet* outer_;  // the sheet of a run on this thread that this one stands in for
};

}  // namespace pv::model
