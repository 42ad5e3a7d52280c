// What each field of a model directory's record must hold (record_check.cpp).
// The record is read by hand-editable JSON, and its names become paths: a label
// column or a symbol names a folder (results/<label>/<symbol>/) and every key
// of "files" a file below the directory. A field of another kind than its
// readers take, or a name that is not one folder name, would otherwise be
// taken quietly: matching no folder (the run's files then "an earlier run's"
// and an export leaving them out), or joined into a path that leads elsewhere.
#pragma once

#include "py/api.hpp"

#include <optional>
#include <string>

namespace pv::model {

// The first field that is not what its readers take: where it is, in JSON's
// own quoting (["evaluated_symbols"][0]), what it must be and what it holds.
struct FieldFault {
    std::string at, must;
    py::object got;
    // "<at> must be <must>, got <repr of got>"
    std::string text() const;
};

// Of a record's fields, those that are there ("written_by", "source",
// "source_record", "ret_cols", "evaluated_symbols", "num_iterations",
// "signal_idxs", "parameters", "files"), checked in that order; the four
// lists are required, and so are "files" when `with_files` (a record as read,
// rather than the fields a writer is about to record beside its files).
// Texts must have a UTF-8 form (no lone surrogate), but for the file-system
// paths ("source" and the keys of "files"), which hold the names of files in
// another encoding as Python decodes them and travel through JSON unchanged.
std::optional<FieldFault> record_fault(py::handle rec, bool with_files);

}  // namespace pv::model
