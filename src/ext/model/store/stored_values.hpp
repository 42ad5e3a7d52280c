// The values a model directory's JSON meta files hold, checked as they are
// loaded: a damaged file (a value edited by hand, cut or written over) is
// refused naming the file and the key path of the value at fault, instead of
// failing later with a bare TypeError or, worse, giving different predictions.
//
// Only what is present is checked (a missing key is for the reader that needs
// it to report), and a label column's entry may be null (kept as null, as the
// store keeps it). Types are JSON's: a number is an integer or a floating-point
// value, never true or false. Finite numbers are asked for only where the
// meaning needs one; statistics keep NaN, the infinities and null, which a run
// writes where a value is missing or not finite. A wrong type is a TypeError,
// a wrong value a ValueError, both reading
// "<file>: ["ret-60"]["overall"][0] must be a finite number, got nan".
#pragma once

#include "py/api.hpp"

#include <string>

namespace pv::model {

enum class StoredValues {
    FeatureImportance,  // label -> iteration key -> feature -> {"gain", "split"}: numbers
    Statistics,         // label -> {"spec", "stats"}: statistics entries of numbers or null
    InitScores,         // label -> row -> list of finite numbers, as many per row
    MetricHistory,      // label -> data set -> metric -> list of numbers
    ScalerLimits,       // label -> {"lower", "upper"} -> row -> column -> limit (the file may be null)
};

// Checks the parsed content of one meta file, `file` naming it in errors.
void check_stored_values(StoredValues kind, py::handle content, const std::string& file);

// The rules of one label column's entry, for readers that hold the entry
// without the file (`label` is its key in the file).
void check_init_scores(py::handle entry, const std::string& file, py::handle label);
void check_scaler_limits(py::handle entry, const std::string& file, py::handle label);

// The columns of one label column's scaler limits, matched by name: every row
// of "lower" and "upper" holds a limit of each of `columns` (the columns the
// stored model scales: its feature columns, or with `features` false its label
// column) and of no other, whatever their order. A ValueError names the file,
// the key path and the column.
void check_scaler_columns(py::handle entry, const std::string& file, py::handle label, py::handle columns,
                          bool features);

}  // namespace pv::model
