// What each writer of a model directory records besides the files: the export's
// record fields, taken from its source and narrowed by its selectors, and the
// summary's frame around its steps (its input checked, the directory locked and
// marked "being written", then completed with the parameters its raw models
// carry).
#pragma once

#include "py/api.hpp"

#include <memory>

namespace pv::model {

// ---- the export ---------------------------------------------------------------------------------

// The record fields of an export ("ret_cols" ... "parameters") from its index
// (`results`: info_dict["results"] as narrowed, with the exported label columns
// and symbols): the source's record (`record`, the one it was opened with) narrowed by the selectors (iteration
// count and signal when selected, the feature columns of the exported label
// columns), or, for a source without a record, the iteration counts of the
// raw models and the signals of the performance sheets it indexed and null
// parameters.
py::dict export_record_fields(py::handle record, py::handle results, py::handle ret_cols, py::handle symbols,
                              py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx);

// ---- the summary --------------------------------------------------------------------------------

// A model evaluation record must hold every key the summary reads: a missing
// one is the dictionary's own KeyError, with a note giving its whole path
// (model_evaluations["basic"]["ret_cols"]).
void check_evaluation_record(py::handle model_evaluations);

// The record of one summary into `model_dir`, made before its first step: the
// evaluation record's keys checked; refused (ValueError) when a label column's
// raw model was loaded from a stored model (its attribute "parvane_source")
// that is this directory, lies inside it or holds it, since the summary would
// overwrite the files it reused; then the directory made (exist-ok), locked,
// its results listed, and its record marked "being written". `complete` writes
// the complete record once every step has written its files: the files that
// are new or changed since, and the parameters the raw models carry
// ("parvane_parameters", null unless every label column's has them); the
// record lists only the files the summary writes. A directory that held an
// earlier run is written over with one UserWarning naming it and how many of
// that run's files remain unrecorded. The lock is held until the object is
// destroyed.
class SummaryRecord {
public:
    SummaryRecord(py::handle model_dir, py::handle model_evaluations);
    ~SummaryRecord();
    void complete(py::handle model_evaluations);

private:
    void warn_earlier_run(py::handle listed) const;
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace pv::model
