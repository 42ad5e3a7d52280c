// Shared between the evaluation bodies and the training driver.
#pragma once

#include "model/driver/glue.hpp"

namespace pv::model_glue {

// Each row's initial scores (rows x outputs; a vector for one output), the
// list of the row's symbol in `scores_by_symbol`. A symbol without scores
// raises the dictionary's KeyError.
py::object row_init_scores(py::handle scores_by_symbol, const RowIndex& rows);

// The distinct symbols of the rows, in order of first appearance.
py::list distinct_symbols(const RowIndex& rows);

}  // namespace pv::model_glue
