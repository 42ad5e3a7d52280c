// The record of a model directory's run: a hidden JSON file at the directory's
// root (".parvane_record.json") that says which run wrote the directory and
// which files that run wrote, with their sizes and CRC-32s, and the lock that
// keeps two writers out of one directory.
//
// A writer (the evaluator's summary, the store's export) holds the lock for its
// whole write, marks the record "being written" before the first file changes
// and replaces it by the complete record once every file is in place, both
// writes whole. A reader refuses a directory whose record says "being
// written" (its run stopped half way), indexes only the files a complete record
// lists, and checks a file against the record before using it. A directory
// without a record (written by an earlier version, or by hand) is read as it
// always was.
#pragma once

#include "py/api.hpp"

#include <memory>
#include <string>

namespace pv::model {

inline constexpr const char* kRecordFile = ".parvane_record.json";
inline constexpr const char* kLockFile = ".parvane_lock";

// Reads a whole JSON file: the store's reader (model/store_artefacts.cpp).
py::object read_json_file(py::handle path);

// The complete record of `model_dir` (a dictionary, shared by the readers of
// the same record file: never to be changed), or None when it has none.
// A record "being written" raises a ValueError naming the directory (its run
// stopped half way, or a writer is at work on it now); a record this version
// cannot read raises a ValueError naming it.
py::object read_run_record(py::handle model_dir);

// What a complete record lets the index see: every path of the directory is
// visible when there is no record; with one, the files it lists (and the
// caller's own files, which no run writes) and the folders above them.
class RecordView {
public:
    explicit RecordView(py::handle model_dir);
    bool recorded() const { return !record_.is_none(); }
    const py::object& record() const { return record_; }
    // Whether the file at `path` (model_dir + "/" + relative path) exists and,
    // with a record, belongs to the recorded run.
    bool has_file(py::handle path) const;
    // Whether the folder at `path` holds a file of the recorded run (always
    // true, for an existing folder, without a record).
    bool has_folder(py::handle path) const;
    // The recorded list under `key` ("ret_cols", "evaluated_symbols").
    py::object listed(const char* key) const;

private:
    py::object relative(py::handle path) const;  // None for a path outside the directory
    py::object record_;
    py::str prefix_;    // model_dir + "/"
    mutable py::object folders_;  // every folder above a recorded file, relative (a set, made when first asked)
};

// What a load of `model_dir` indexes: the label columns (listing order) and
// the evaluated symbols (those of the first label column), and what it leaves,
// all named in one printed line ("ignored in '<model_dir>/results': ...").
// Without a record: every folder under results whose name begins with "ret-",
// is a label (numbers after "ret-", joined by ",") and holds an "overall"
// folder; other entries are left. With a complete record: its label columns
// and symbols, where they exist; anything else under results (an earlier
// run's files and folders) is left. `meta_kind(stem)` tells what a file of
// results/meta is: 0 no meta file, 1 a file the caller provides (always
// indexed), 2 a file a run writes.
struct ResultsListing {
    py::list ret_cols, symbols;
};
ResultsListing list_results(py::handle model_dir, const RecordView& view, int (*meta_kind)(py::handle stem));

// Raises a ValueError naming `path` when its size or CRC-32 differs from what
// the record of `model_dir` says (a file the record does not list, or a
// directory without a record, passes). `record` is that directory's record.
void verify_recorded(py::handle record, py::handle model_dir, py::handle path);

// The same for a stored model text, whose model directory is the path less
// "/results/<label>/<symbol>/boosters/<file>".
void verify_recorded_model_text(py::handle path);

// An exclusive lock on a directory for one writer: a hidden lock file in it
// (never removed, so no race on its removal exists) holding the holder's
// process id. A second writer fails at once with a BlockingIOError naming the
// directory and the holder's process id. Released when destroyed.
class WriteLock {
public:
    explicit WriteLock(py::handle dir);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int fd_ = -1;
};

// The regular files below model_dir + "/results" (hidden names skipped), by
// relative path ("results/..."), each with what identifies its content on
// disk (device, inode, size, modification time).
py::dict results_snapshot(py::handle model_dir);
// The relative paths of the files that are new or changed since `before`.
py::list changed_files(py::handle model_dir, py::handle before);

// Marks the record of `model_dir` "being written" (by this process, now).
void mark_being_written(py::handle model_dir);

// The complete record of `model_dir`: "written_by", then `fields` ("ret_cols",
// "evaluated_symbols", "num_iterations", "signal_idxs", "parameters", in that
// order), then "files": each relative path of `files` with its size and CRC-32,
// read from `files_root` + "/" + path (the directory itself, or where the files
// stand before they are moved there).
void write_complete_record(py::handle model_dir, const char* written_by, py::handle fields, py::handle files,
                           py::handle files_root);

// ---- the parameters that decide predictions -------------------------------------

// The parameters of a run that decide its predictions, as a record stores
// them: {"X_scaler_sub_params": {...}, "y_scaler_sub_params": {...},
// "loss_sub_params": {...}, "feature_cols": {label column: [...]}}. Of each
// sub-dictionary only the keys its chosen kind reads to compute predictions.
py::dict prediction_parameters(py::handle x_params, py::handle y_params, py::handle loss_params,
                               py::handle feature_cols, py::handle ret_cols);

// A reuse of the model at `model_dir` (whose complete record is `record`) must
// predict with what that model was trained with: the first difference raises
// a ValueError naming the key in model_params_dict, the stored and the given
// value. A record without parameters passes.
void check_reuse_parameters(py::handle record, py::handle model_dir, py::handle given);

// A reuse's loss must give as many outputs per row as the stored model (the
// count of its initial scores); else a ValueError says that the loss's outputs
// don't match the stored model. Stored values of another shape are left to the
// stored model's own checks.
void check_loss_outputs(py::handle info, py::handle model_dir, py::handle ret_cols, py::handle outputs,
                        py::handle loss_name);

// ---- the export's side ---------------------------------------------------------------------------

// The record fields of an export ("ret_cols" ... "parameters") from its index
// (`results`: info_dict["results"] as narrowed, with the exported label columns
// and symbols): the source's record narrowed by the selectors (iteration
// count and signal when selected, the feature columns of the exported label
// columns), or, for a source without a record, the iteration counts of the
// raw models and the signals of the performance sheets it indexed and null
// parameters.
py::dict export_record_fields(py::handle model_dir, py::handle results, py::handle ret_cols, py::handle symbols,
                              py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx);

// ---- the summary's side --------------------------------------------------------------------------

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
// ("parvane_parameters", null unless every label column's has them). The lock
// is held until the object is destroyed.
class SummaryRecord {
public:
    SummaryRecord(py::handle model_dir, py::handle model_evaluations);
    ~SummaryRecord();
    void complete(py::handle model_evaluations);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace pv::model
