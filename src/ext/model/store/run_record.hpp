// The record of a model directory's run: a JSON file at the directory's root
// ("parvane_record.json") that says which run wrote the directory and which
// files that run wrote, with their sizes and CRC-32s. Its name is visible so
// that the usual copies (`cp -r m/* c/`, rsync, zip tools) carry it with the
// files it guards; it lies outside "results" and "scripts", so no index holds
// it. Directories written while the record was hidden (".parvane_record.json")
// are read through that name when the visible one is absent; the next write
// of the directory replaces it by the visible one.
//
// A writer (the evaluator's summary, the store's export) holds the directory's
// lock (writer_lock.hpp) for its whole write, marks the record "being
// written" before the first file changes and replaces it by the complete
// record once every file is in place, both writes whole. A reader refuses a directory whose record says "being
// written" (its run stopped half way), indexes only the files a complete record
// lists, and checks a file against the record before using it. A directory
// without a record (written by hand, or by a version that kept none) is read
// whole: every file in it counts.
#pragma once

#include "py/api.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace pv::model {

// Values and keys in the form a record's JSON holds them, so that what a run
// hands a writer compares equal to what a reader gets back from the file.

// A JSON object, as read back.
inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
// A JSON array, as read back.
inline bool is_list(py::handle o) { return PyList_Check(o.ptr()); }

// A value as JSON would give it back: tuples become lists, NumPy numbers plain
// numbers, anything else JSON cannot hold its text; so what a run attaches
// compares equal to what a record read back holds.
py::object as_json_value(py::handle value);

// ["key"] (a text key in double quotes, as JSON writes it).
std::string key_text(py::handle key);

// The record itself.

inline constexpr const char* kRecordFile = "parvane_record.json";
inline constexpr const char* kHiddenRecordFile = ".parvane_record.json";  // the name older directories hold

// The record file of `model_dir` that readers read and messages name:
// model_dir + "/" + kRecordFile, or the hidden name when only that exists.
py::str record_path(py::handle model_dir);

// Reads a whole JSON file: the store's reader (artefacts.cpp).
py::object read_json_file(py::handle path);

// The complete record of `model_dir` (a dictionary, shared by the readers of
// the same record file: never to be changed), or None when it has none.
// A record "being written" raises a ValueError naming the directory (its run
// stopped half way, or a writer is at work on it now); a record this version
// cannot read raises a ValueError naming it.
py::object read_run_record(py::handle model_dir);

// The record a reader opened `model_dir` with, held for as long as it uses
// what it opened (a loaded ModelInfo, a reuse): a tuple (the identity of the
// record file, the record or None). Every later read is checked against the
// held record, never against whatever record stands there then: a run that
// completes into the directory meanwhile would otherwise vouch for its own
// files beside what was read of the earlier run.
py::tuple open_run_record(py::handle model_dir);
// Raises a ValueError naming `model_dir` and saying to reopen it when its
// record is no longer the one `held` holds (another run wrote the directory
// since it was opened, or is writing it now). One stat when nothing changed.
void refuse_rewritten(py::handle model_dir, py::handle held);

// The record a ModelInfo was opened with (the (identity, record) tuple of
// open_run_record), held beside the instance rather than among its fields,
// or None; and holding it for an instance (model_info.cpp).
py::object held_opened_record(py::handle info);
void hold_opened_record(py::handle info, py::handle held);

// The record a reuse opened its stored model with, by the index it reuses
// (`info_dict`, as run_model passes it from step to step): held once the
// stored model is opened, found by the later steps that read its files.
void hold_reused_record(py::handle info_dict, py::handle model_dir, py::handle held);
// Lets go of the record held for `info_dict` (the reuse has ended; the index,
// which may be large, is no longer kept alive by it). Never raises.
void release_reused_record(py::handle info_dict) noexcept;
// The held (identity, record) tuple of `info_dict`, or None for an index no
// reuse opened (built otherwise: its files are checked against the record
// that stands there).
py::object reused_record(py::handle info_dict);
// For an index a reuse opened: its held record, once the directory is known
// not to have been written again since (else refused as refuse_rewritten
// refuses); for another index a null object (no held record).
py::object held_reuse_record(py::handle info_dict);
// The record the reuse of `info_dict` checks `model_dir`'s files against: the
// held one, refused when the directory was written again since; else the one
// that stands there.
py::object reuse_record(py::handle info_dict, py::handle model_dir);

// What a complete record lets the index see: every path of the directory is
// visible when there is no record; with one, the files it lists (and the
// caller's own files, which no run writes) and the folders above them.
class RecordView {
public:
    explicit RecordView(py::handle model_dir);
    // The view of `record` (as read from model_dir, or None).
    RecordView(py::handle model_dir, py::handle record);
    bool recorded() const { return !record_.is_none(); }
    const py::object& record() const { return record_; }
    // Whether the file at `path` (model_dir + "/" + relative path) exists and,
    // with a record, belongs to the recorded run.
    bool has_file(py::handle path) const;
    // Whether the record lists the file at `path`, whatever stands there now.
    bool lists(py::handle path) const;
    // The names the record lists directly in the folder at `path` (in the
    // record's order), whether or not they are there.
    py::list listed_in(py::handle path) const;
    // Each listed file that is missing or no regular file now, as
    // "<relative path> (<what is there>)", in the record's order (looked at
    // with lstat and stat: never opened).
    py::list unusable() const;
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
    mutable py::object by_folder_;  // relative folder -> the names listed in it (made when first asked)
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

// What stands at `path` when it is no regular file (links followed): "" for a
// regular file, else "missing", "a dangling link", "a folder", "a FIFO", ...,
// or "a link to a FIFO" and the like. Looked at, never opened.
std::string file_problem(py::handle path);

// Raises a ValueError naming `path` (`doing`: what refuses, such as "cannot
// export") when the record of `model_dir` lists it and it is missing or no
// regular file (looked at, never opened).
void refuse_unusable(py::handle record, py::handle model_dir, py::handle path, const char* doing);

// A reuse of `model_dir` refuses (ValueError naming the file) when a file it
// reads is listed by the record but missing or no regular file: the JSON meta
// files, each label column's whole raw model and the whole model of each key
// of its initial scores, each as the index files it ("raw_model_ni0.txt" and
// "model_ni0.txt" where the run wrote the count 0, else "raw_model.txt" and
// "model.txt"). A text the reuse does not read is not required.
void require_reused_files(py::handle model_dir, py::handle record);

// Raises a ValueError naming `path` when the size or CRC-32 of `bytes`, the
// content of `path` already read, differs from what the record of
// `model_dir` says (a file the record does not list, one of the caller's own
// meta files, or a directory without a record, passes; `record` is that
// directory's record). The check is of the very bytes that are then loaded or
// copied, so a file replaced in between is never used in place of the
// recorded one.
void verify_recorded_bytes(py::handle record, py::handle model_dir, py::handle path, std::string_view bytes);
// Its first look, without reading: a regular file of another size than the
// recorded one is refused as verify_recorded_bytes refuses it.
void verify_recorded_size(py::handle record, py::handle model_dir, py::handle path);
// The bytes of the file at `path` (at most `limit`, read as read_stored_file
// reads, `what` naming its kind), read once and checked against the record:
// what is then parsed or copied is what was checked.
py::bytes read_recorded(py::handle record, py::handle model_dir, py::handle path, std::size_t limit,
                        const char* what);

// After a writer the caller put in place of tools.save_data copied `source`
// (a file of `model_dir`) to `copy`: refuses (ValueError naming both) a copy
// of another size or CRC-32 than the record lists for the source (the file
// was replaced between its check and the copy). A source the record does not
// vouch for, or a copy the writer did not make, passes.
void verify_recorded_copy(py::handle record, py::handle model_dir, py::handle source, py::handle copy);

// The model directory of a stored model text (the path less
// "/results/<label>/<symbol>/boosters/<file>"), or None for another path.
py::object model_text_dir(py::handle path);

// Whether the relative path `rel` ("results/meta/data_issues.json") is one of
// the caller's own meta files (the dataset half's records, the feature
// comparison and plan, the log): the caller writes them, may write them again
// at any time, and no record vouches for them.
bool is_callers_file(py::handle rel);
// What the relative path `rel` is among the meta files: -1 outside
// "results/meta/", else meta_kind of its stem (0 no meta file, 1 the caller's,
// 2 one a run writes; index.hpp).
int meta_file_kind(py::handle rel);

// The regular files below model_dir + "/results" (hidden names skipped), by
// relative path ("results/..."), each with what identifies its content on
// disk (device, inode, size, modification time).
py::dict results_snapshot(py::handle model_dir);
// The regular files below root + "/scripts" by relative path ("scripts/..."),
// hidden names skipped: an export records the scripts it copied.
py::list copied_scripts(py::handle root);
// The relative paths of the files that are new or changed since `before`.
py::list changed_files(py::handle model_dir, py::handle before);

// Marks the record of `model_dir` "being written" (by this process, now).
void mark_being_written(py::handle model_dir);

// What tells one record of a directory from another: the SHA-256 (hex) of
// `record` as canonical JSON (keys sorted), so the same record written again
// gives the same text; None for no record. An export's record names its
// source's this way ("source_record").
py::object record_digest(py::handle record);

// The "files" entries (relative path -> {"size", "crc32"}) of `files`, read
// from `files_root` + "/" + path (the directory itself, or where the files
// stand before they are moved there); and the complete record of `model_dir`
// written from them: "written_by" (and "source", an export's resolved source
// directory, and "source_record", the record_digest of the source's record,
// when `fields` holds them), then `fields` ("ret_cols",
// "evaluated_symbols", "num_iterations", "signal_idxs", "parameters", in that
// order), then "files".
py::dict digest_listed(py::handle files, py::handle files_root);
void write_listed_record(py::handle model_dir, const char* written_by, py::handle fields, py::handle listed);

}  // namespace pv::model
