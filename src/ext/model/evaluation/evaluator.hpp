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

}  // namespace pv::model
