// A label column's two sample sets as the run evaluates them: rows grouped by
// symbol once, labels as arrays, where their rows sit in the caller's table
// (for the prediction columns written there), and their statistics entries
// per group ("overall", then each evaluated symbol).
#pragma once

#include "model/driver/glue.hpp"

#include "model/native/rows.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pv::model_glue {

inline bool same_rows(py::handle a, py::handle b) { return pv::table::same_axis(a, b); }

// One sample set (the train or the test rows) of a label column: its rows
// grouped by symbol once, the labels as arrays, and where its rows sit in the
// caller's table (for the prediction columns).
struct SampleSet {
    RowIndex rows;
    pv::model::Groups groups;  // "overall", then each evaluated symbol
    py::array_t<double> y_raw, y_scaled;
    py::object index;
    std::vector<int64_t> at;  // row of the full table of each row; empty: align with the table library
};

SampleSet sample_set(py::handle y_raw, py::handle y_scaled, py::handle symbol_list_tail);

// The caller's table: its rows as (ts, symbol code) once per run, for placing
// the rows of a sample set.
struct FullRows {
    bool ready = false, sorted = false;
    RowIndex rows;
};

// Finds where the rows of `s` sit in the caller's table `df` (s.at), reading
// the table's rows into `full` the first time; s.at stays empty where the
// rows cannot be placed by a merge walk (either side unsorted by time).
void locate(FullRows& full, py::handle df, SampleSet& s);

// Column `name` of the caller's table = the train signal on the train rows and
// the test signal on the test rows, NaN elsewhere, as assigning the joined
// series (aligned on the table's index) would give.
void write_prediction(py::handle df, py::handle name, const FullRows& full, const SampleSet& train,
                      const SampleSet& test, py::handle train_signal, py::handle test_signal, bool same_index);

// ---- statistics per group ----------------------------------------------------

// The statistics entries of one column per group (overall, then each
// evaluated symbol), the scores included where y was given.
struct GroupStats {
    std::vector<double> values;
    std::size_t width = 0, groups = 0;
    const double* at(std::size_t col, std::size_t g) const { return values.data() + (col * groups + g) * width; }
};

GroupStats group_stats(const std::vector<const double*>& cols, const SampleSet& s, bool with_y, bool prediction,
                       const std::vector<double>& qs);

// The rows of group g (all rows for "overall").
std::size_t group_size(const SampleSet& s, std::size_t g);

// The entry of column `col` and group g (kind 0: the label, 1: a feature,
// 2: a prediction with its loss).
py::dict entry(const EntryKeys& keys, const GroupStats& stats, std::size_t col, std::size_t g, int kind,
               std::size_t rows, py::handle loss = py::handle());

// One statistics entry through the submodule's own (possibly replaced)
// functions: the group's slice of `data` described, then scored against the
// same slice of `y` (kind 1: a feature, kind 2: a prediction with the loss).
// A symbol without rows in the set is described as an empty slice.
py::dict entry_through_functions(py::handle model, py::handle percentiles, py::handle data, py::handle y,
                                 const SampleSet& s, std::size_t g, py::handle symbol, int kind, py::handle raw,
                                 py::handle calculate_loss);

// calculate_loss of the group's raw predictions against its scaled labels,
// with unit weights; None for a group without rows (the loss is not called).
py::object group_loss(py::handle calculate_loss, py::handle raw, const SampleSet& s, std::size_t g);

}  // namespace pv::model_glue
