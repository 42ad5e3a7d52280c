// The store's export: the folder tree of the copy, the meta files by key, and
// the whole export (save_all), staged beside the output folder and moved into
// place only when complete, under the output folder's lock and with a record
// of what the copy holds.
#include "model/store/record_check.hpp"
#include "model/store/record_fields.hpp"
#include "model/store/run_record.hpp"
#include "model/store/index.hpp"
#include "model/store/writer_lock.hpp"
#include "tools/files.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace pv::model;

// The folder tree of the copy.
py::object make_output_dirs(const pv::Args<2>& c) {
    const auto [self, output_dir] = c.bind();
    if (exported_alone(self, output_dir, "make_output_dirs")) return py::none();
    py::object pred_horizon = self.attr("pred_horizon");
    py::object results = results_of(self);
    py::list ret_cols;
    if (!pred_horizon.is_none()) {
        py::str label = label_key(pred_horizon);
        getitem(results, label);  // the horizon's column must be indexed
        ret_cols.append(label);
    } else {
        ret_cols = label_keys(results);
    }
    if (py::len(ret_cols) == 0)
        throw py::value_error(pv::ops::str_text(cat("no label column to export: the index of '",
                                                    self.attr("model_dir"),
                                                    "' holds no folder whose name begins with 'ret-'")));
    py::list symbols;
    for (py::handle k : getitem(results, getitem(ret_cols, 0))) symbols.append(k);

    makedirs(text(output_dir));
    makedirs(cat(output_dir, "/results"));
    makedirs(cat(output_dir, "/results/meta"));
    for (py::handle ret_col : ret_cols) {
        py::str column = cat(output_dir, "/results/", ret_col);
        makedirs(column);
        for (py::handle symbol : symbols) {
            py::str folder = cat(column, "/", symbol);
            makedirs(folder);
            makedirs(cat(folder, "/boosters"));
            makedirs(cat(folder, "/plots"));
        }
    }
    return py::none();
}
PV_METHOD("ModelInfo.make_output_dirs(self, output_dir)", make_output_dirs);

// The writer of each meta key, by name.
py::object save_meta(const pv::Args<2>& c) {
    const auto [self, output_dir] = c.bind();
    if (exported_alone(self, output_dir, "save_meta")) return py::none();
    py::list keys;
    for (py::handle k : meta_of(self)) keys.append(k);
    for (py::handle k : keys) pv::call(self.attr(cat("save_", k)), output_dir);
    return py::none();
}
PV_METHOD("ModelInfo.save_meta(self, output_dir)", save_meta);

py::object save_results(const pv::Args<2>& c) {
    const auto [self, output_dir] = c.bind();
    if (exported_alone(self, output_dir, "save_results")) return py::none();
    call_steps(self, {"save_meta", "save_overall", "save_evaluated_symbols"}, output_dir);
    return py::none();
}
PV_METHOD("ModelInfo.save_results(self, output_dir)", save_results);

// The resolved output folder of an export. An empty name is refused as
// creating it would be (realpath would read it as the working folder). An
// output folder that is the model directory, lies inside it or holds it
// (resolved paths) is refused before anything is written: the copy would
// overwrite or recurse into its own source.
py::object export_target(py::handle model_dir, py::handle output) {
    py::object path = os().attr("path");
    if (!truth(output)) {
        PyErr_SetObject(PyExc_FileNotFoundError,
                        py::make_tuple(2, py::str("No such file or directory"), output).ptr());
        throw py::error_already_set();
    }
    py::object source = path.attr("realpath")(text(model_dir));
    py::object target = path.attr("realpath")(output);
    const char* refusal = nullptr;
    if (equals(source, target)) refusal = "the output folder is the model directory";
    else if (pv::files::within(target, source)) refusal = "the output folder lies inside the model directory";
    else if (pv::files::within(source, target)) refusal = "the model directory lies inside the output folder";
    if (refusal) {
        PyErr_Format(PyExc_ValueError, "cannot export the model directory '%S' into '%S': %s", model_dir.ptr(),
                     output.ptr(), refusal);
        throw py::error_already_set();
    }
    return target;
}

// What an export's record names as its source: the resolved model directory,
// so an export repeated from the same source into the same folder is told
// from one over another run's directory.
py::object export_source(py::handle model_dir) { return os().attr("path").attr("realpath")(text(model_dir)); }

// An export never replaces the model directory of another run: refused
// (ValueError naming the output folder and what it holds) before anything is
// written when the output folder's record names a run that is not an earlier
// export of the same source (a summary's, or an export of another source).
// An output folder with no record, with a record this version cannot read, or
// with the record of an export that stopped half way (which the export
// writes again), or of an export by a version that named no source, is
// written as before.
void refuse_other_run(py::handle model_dir, py::handle output, py::handle target) {
    py::object rec;
    try {
        rec = read_run_record(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (rec.is_none()) return;
    py::object written_by = rec.attr("get")("written_by");
    py::object source = rec.attr("get")("source");
    std::string held;
    if (is_text(written_by, "load_and_save_model_info")) {
        if (source.is_none() || equals(source, export_source(model_dir))) return;
        held = "an export of '" + pv::ops::str_text(source) + "'";
    } else {
        held = "the model directory of a run written by " + pv::ops::str_text(written_by);
    }
    py::list cols = py::list(rec.attr("get")("ret_cols", py::list()));
    std::string labels;
    for (py::handle c : cols) labels += (labels.empty() ? "" : ", ") + pv::ops::str_text(c);
    PyErr_Format(PyExc_ValueError,
                 "cannot export the model directory '%S' into '%S': it holds %s (label columns %s; its record "
                 "'%S'), which the export would replace; export into another folder, or remove that one first",
                 text(model_dir).ptr(), output.ptr(), held.c_str(), labels.empty() ? "none" : labels.c_str(),
                 record_path(target).ptr());
    throw py::error_already_set();
}

// The missing folder `target` and the missing folders above it, outermost first.
py::list missing_folders(py::handle target) {
    py::object path = os().attr("path");
    py::list created;
    for (py::object p = py::reinterpret_borrow<py::object>(target); !truth(path.attr("lexists")(p));
         p = path.attr("dirname")(p))
        created.insert(0, p);
    return created;
}

// Every file the export would copy or rewrite from the record's run is looked
// at before anything is written: each indexed model text and figure of the
// kept branches, and the record's meta files and scripts entries must be
// there, be regular files, and have the recorded size (stat only, never an
// open). Their content is checked where it is read, once: the meta files as
// the directory was opened, the model texts and figures as they are copied
// (the copy is written from the checked bytes), the scripts on their copy. A
// directory without a record has nothing to compare with.
void check_export_sources(py::handle self, py::handle record) {
    py::object model_dir = self.attr("model_dir");
    if (record.is_none()) return;
    const std::string doing = "cannot export the model directory " + py::repr(model_dir).cast<std::string>();
    auto require = [&](py::handle path) {
        refuse_unusable(record, model_dir, path, doing.c_str());
        verify_recorded_size(record, model_dir, path);
    };
    for (py::handle rel : getitem(record, "files"))
        if ((starts_with(rel, "results/meta/") && !is_callers_file(rel)) || starts_with(rel, "scripts/"))
            require(cat(model_dir, "/", rel));
    py::object results = results_of(self);
    const py::str whole = pv::keys::iteration(py::int_(0));
    for (py::handle rc : label_keys(results)) {
        for (auto [branch, entry] : py::reinterpret_borrow<py::dict>(getitem(results, rc))) {
            (void)branch;
            for (auto [key, path] : py::reinterpret_borrow<py::dict>(getitem(entry, "boosters"))) require(path);
            py::object plots = getitem(entry, "plots");
            py::object metric = plots.attr("get")("metric_over_iterations");
            if (!metric.is_none()) require(metric);
            // figures of the count 0 are not exported
            for (const char* kind : {"feature_importance", "model_performance"}) {
                py::object figures = plots.attr("get")(kind);
                if (figures.is_none()) continue;
                for (auto [key, f] : py::reinterpret_borrow<py::dict>(figures)) {
                    if (equals(key, whole)) continue;
                    if (PyUnicode_Check(f.ptr())) require(f);
                    else for (py::handle one : f) require(one);
                }
            }
        }
    }
}

// The scripts are copied as a tree (links followed, special files skipped),
// so the check of the recorded ones is made on the copy: each staged file the
// source's record lists must hold the recorded size and CRC-32, or the export
// stops naming the source's file (it changed while it was copied).
void check_copied_scripts(py::handle model_dir, py::handle opened, py::handle stage, py::handle scripts) {
    py::object record = getitem(opened, 1);
    if (record.is_none()) return;
    py::object recorded = getitem(record, "files");
    py::list listed;
    for (py::handle rel : scripts)
        if (contains(recorded, rel)) listed.append(rel);
    for (auto [rel, entry] : digest_listed(listed, stage)) {
        if (equals(entry, getitem(recorded, rel))) continue;
        refuse_rewritten(model_dir, opened);  // another run's scripts: say so
        PyErr_Format(PyExc_ValueError,
                     "cannot export the model directory '%S': '%S' is not the file its run wrote (it changed while "
                     "it was copied; the record '%S' says otherwise); write the model directory again",
                     text(model_dir).ptr(), cat(model_dir, "/", rel).ptr(), record_path(model_dir).ptr());
        throw py::error_already_set();
    }
}

// The fields of the copy's record: what it holds of its source's record, the
// resolved source and which record of it the copy's files were read by.
py::dict copy_record_fields(py::handle self, py::handle opened) {
    py::object results = results_of(self);
    py::list ret_cols = label_keys(results);
    const Selectors s = selectors(self);
    py::dict fields = export_record_fields(getitem(opened, 1), results, ret_cols, symbol_keys(results, ret_cols),
                                           s.pred_horizon, s.num_iteration, s.signal_idx);
    fields["source"] = export_source(self.attr("model_dir"));
    fields["source_record"] = record_digest(getitem(opened, 1));
    // a folder of the source whose name is no UTF-8 text (a directory without
    // a record, made by hand) would give the copy a record no reader takes
    if (const auto f = record_fault(fields, false)) {
        PyErr_Format(PyExc_ValueError,
                     "cannot export the model directory '%S': the record of its copy would not read back (%s)",
                     text(self.attr("model_dir")).ptr(), f->text().c_str());
        throw py::error_already_set();
    }
    return fields;
}

// The record of an earlier step's export of the same source and selection
// that `target` holds, or None. A step exported alone keeps those files
// recorded beside its own, so steps run one by one into one folder end with
// the record save_all would give, not with the last step's files alone. Those
// entries vouch for files read by the source's record then: a step read by
// another record of the source (another run was written into it since), or
// beside entries whose record says not which source record they came from,
// is refused (ValueError naming the folder) before anything is written, so
// the folder's record never vouches for two runs, and its files are left as
// they were.
py::object earlier_step_record(py::handle model_dir, py::handle output, py::handle target, py::handle fields) {
    py::object rec;
    try {
        rec = read_run_record(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
    if (rec.is_none() || !is_text(rec.attr("get")("written_by"), "load_and_save_model_info")) return py::none();
    for (const char* key : {"source", "ret_cols", "evaluated_symbols", "num_iterations", "signal_idxs"})
        if (!equals(rec.attr("get")(key), getitem(fields, key))) return py::none();
    if (contains(rec, py::str("source_record")) && equals(getitem(rec, "source_record"), getitem(fields, "source_record")))
        return rec;
    PyErr_Format(PyExc_ValueError,
                 "cannot export the model directory '%S' into '%S' by one step: that folder holds an earlier step's "
                 "export of another record of it (another run was written into the model directory since, or the "
                 "record '%S' does not say which), and one folder never holds the files of two runs; export it again "
                 "whole (save_all, or load_and_save_model_info with output_dir)",
                 text(model_dir).ptr(), output.ptr(), record_path(target).ptr());
    throw py::error_already_set();
}

// Moves the complete copy from `stage` into the output folder under the
// copy's own record of what it holds (`fields`): marked before its first file
// reaches the output folder, completed once all are there. `earlier`: the
// record of an earlier step there whose files this one, a step of the export
// called by itself, keeps recorded (or None).
void publish_copy(py::handle self, py::handle opened, py::handle stage, py::handle target, py::handle fields,
                  py::handle earlier) {
    py::list files = copied_scripts(stage);
    check_copied_scripts(self.attr("model_dir"), opened, stage, files);
    // the caller's own meta files travel with the copy as they are, unclaimed (the caller may write them again)
    for (auto item : results_snapshot(stage))
        if (!is_callers_file(item.first)) files.append(item.first);
    pv::files::move_into(stage, target, [&] { mark_being_written(target); });
    py::dict listed = digest_listed(files, target);
    // an earlier step's files keep their recorded entries (never digested again, so a file changed since is
    // still refused by a reader); those this step wrote anew, or that are gone, drop out
    if (!earlier.is_none())
        for (auto [rel, entry] : py::reinterpret_borrow<py::dict>(getitem(earlier, "files")))
            if (!contains(listed, rel) && truth(os().attr("path").attr("isfile")(cat(target, "/", rel))))
                listed[rel] = entry;
    write_listed_record(target, "load_and_save_model_info", fields, listed);
}

// What a failed export made goes: its stage, a new output folder (its lock
// and anything moved in) and the folders made above it, as far as they are
// empty.
void undo_export(py::handle stage, py::list created, py::handle target) {
    if (stage) pv::files::remove_tree(stage);
    for (Py_ssize_t i = py::len(created) - 1; i >= 0; --i) {
        py::object folder = created[static_cast<size_t>(i)];
        if (equals(folder, target)) {
            pv::files::remove_tree(folder);
            continue;
        }
        try {
            os().attr("rmdir")(folder);
        } catch (py::error_already_set& e) {
            pv::errors::only_ordinary(e);
        }
    }
}

// The stage of the export under way in this thread (its file-system path),
// empty when there is none: a step called with it as its output folder is
// the export's own and writes there; any other is a whole export of its own.
thread_local std::string t_stage;

struct StageScope {
    std::string before;
    explicit StageScope(std::string stage) : before(std::exchange(t_stage, std::move(stage))) {}
    ~StageScope() { t_stage = std::move(before); }
};

// A whole export of `self` into `output_dir`, by `steps`. The copy is written
// into a hidden folder beside the output folder and moved into place only
// when complete (merged into it, links there replaced), so a failed export
// leaves nothing behind, folders it created for it included. The output
// folder is locked for the whole export (one writer at a time) and receives a
// record of the copy (run_record.hpp), so files an earlier export or run left
// there are not taken for the copy's. Everything is read and checked against
// the record the directory was opened with; a directory written again since
// is refused before anything is written.
void export_by_steps(py::handle self, py::handle output_dir, const std::vector<std::string>& steps, bool alone) {
    py::object output = text(path_argument(output_dir, "output_dir"));
    py::object opened = opened_record(self);
    refuse_rewritten(self.attr("model_dir"), opened);
    py::object target = export_target(self.attr("model_dir"), output);
    refuse_other_run(self.attr("model_dir"), output, target);
    check_export_sources(self, getitem(opened, 1));
    const py::dict fields = copy_record_fields(self, opened);
    py::object path = os().attr("path");
    py::object parent = path.attr("dirname")(target);
    const py::list created = missing_folders(target);
    py::object stage;
    std::optional<WriteLock> lock;
    try {
        // the output folder, made for its lock: one writer at a time
        makedirs(target);
        lock.emplace(target);
        const py::object earlier =
            alone ? earlier_step_record(self.attr("model_dir"), output, target, fields) : py::object(py::none());
        stage = pv::files::make_stage(parent, path.attr("basename")(target));
        {
            const StageScope scope(fs_path(stage));
            for (const std::string& step : steps) pv::call(self.attr(step.c_str()), stage);
        }
        publish_copy(self, opened, stage, target, fields, earlier);
    } catch (...) {
        undo_export(stage, created, target);
        throw;
    }
}

py::object save_all(const pv::Args<2>& c) {
    const auto [self, output_dir] = c.bind();
    export_by_steps(self, output_dir, {"make_output_dirs", "save_scripts", "save_results"}, false);
    return py::none();
}
PV_METHOD("ModelInfo.save_all(self, output_dir)", save_all);

}  // namespace

bool pv::model::exported_alone(py::handle self, py::handle output_dir, const char* step) {
    if (!t_stage.empty() && PyUnicode_Check(output_dir.ptr()) && fs_path(output_dir) == t_stage) return false;
    // the folders first: every step writes into them
    if (std::string(step) == "make_output_dirs") export_by_steps(self, output_dir, {step}, true);
    else export_by_steps(self, output_dir, {"make_output_dirs", step}, true);
    return true;
}
