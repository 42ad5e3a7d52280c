// What each writer records besides its files: the export's fields and the
// summary's frame (record_fields.hpp).
#include "model/store/record_fields.hpp"

#include "model/store/record_check.hpp"
#include "model/store/run_record.hpp"
#include "model/store/index.hpp"
#include "model/store_text.hpp"
#include "model/store/writer_lock.hpp"
#include "py/schema.hpp"
#include "tools/files.hpp"
#include "py/keys.hpp"

#include <optional>
#include <string>

namespace pv::model {

// ---- the export's record ---------------------------------------------------------------------

py::dict export_record_fields(py::handle record, py::handle results, py::handle ret_cols, py::handle symbols,
                              py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx) {
    py::object source = py::reinterpret_borrow<py::object>(record);
    const bool count_chosen = !pred_horizon.is_none() && !num_iteration.is_none();
    const bool signal_chosen = count_chosen && !signal_idx.is_none();
    py::list counts, signals;
    py::object parameters = py::none();
    py::object builtins = py::module_::import("builtins");
    if (!source.is_none()) {
        counts = py::list(getitem(source, "num_iterations"));
        signals = py::list(getitem(source, "signal_idxs"));
        py::object stored = getitem(source, "parameters");
        if (is_dict(stored)) {
            parameters = copy_dict(stored);
            py::object cols = py::reinterpret_borrow<py::dict>(stored).attr("get")("feature_cols");
            py::dict kept;
            if (is_dict(cols))
                for (py::handle rc : ret_cols)
                    if (contains(cols, rc)) kept[rc] = getitem(cols, rc);
            setitem(parameters, "feature_cols", kept);
        }
    } else if (py::len(ret_cols) > 0) {
        py::object overall = getitem(getitem(results, getitem(ret_cols, 0)), "overall");
        for (py::handle k : getitem(overall, "boosters"))
            if (starts_with(k, pv::keys::kRawIterationPrefix) && !equals(k, pv::keys::raw_iteration(py::int_(0))))
                counts.append(builtins.attr("int")(getitem(k, py::slice(6, PY_SSIZE_T_MAX, 1))));
        py::object re = py::module_::import("re");
        for (auto [k, figures] : py::reinterpret_borrow<py::dict>(getitem(getitem(overall, "plots"), "model_performance")))
            for (py::handle f : figures) {
                py::object m = re.attr("search")("_s([0-9]+)\\.png$", f);
                if (m.is_none()) continue;
                py::object i = builtins.attr("int")(m.attr("group")(1));
                if (!contains(signals, i)) signals.append(i);
            }
    }
    // a chosen count or signal is recorded as the number its key names ("10" selects ni10: 10), as the
    // source's record and the reuse's parameters hold them
    auto chosen = [](py::handle selector) {
        py::object n = selected_number(selector);
        py::list one;
        one.append(n.is_none() ? py::reinterpret_borrow<py::object>(selector) : n);
        return one;
    };
    if (count_chosen) counts = chosen(num_iteration);
    if (signal_chosen) signals = chosen(signal_idx);
    py::dict fields;
    fields["ret_cols"] = py::reinterpret_borrow<py::object>(ret_cols);
    fields["evaluated_symbols"] = py::reinterpret_borrow<py::object>(symbols);
    fields["num_iterations"] = counts;
    fields["signal_idxs"] = signals;
    fields["parameters"] = parameters;
    return py::reinterpret_borrow<py::dict>(as_json_value(fields));
}

// ---- the summary's record ----------------------------------------------------------------------

namespace {

constexpr const char* kBasicKeys[] = {"ret_cols", "num_iterations", "signal_idxs", "evaluated_symbols"};
constexpr const char* kDetailKeys[] = {"full_features_stats", "X_scaler_stats", "y_scaler_stats", "raw_model",
                                       "init_score", "model", "metric_over_iterations", "importance",
                                       "insample", "outsample"};

// record[key], whose KeyError gains a note with the whole key path.
py::object entry_of(py::handle obj, py::handle key, const std::string& at) {
    try {
        return getitem(obj, key);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError))
            pv::schema::add_note(e, "model_evaluations" + at + key_text(key) +
                                        " is missing: the model evaluation record given to "
                                        "summarize_and_save_results is the one run_model returns");
        throw;
    }
}

// The raw model's attribute `name`, or None.
py::object raw_model_attr(py::handle details, const char* name) {
    py::object raw = getitem(details, "raw_model");
    return pv::errors::has_attr(raw, name) ? py::object(raw.attr(name)) : py::object(py::none());
}

// A summary must not overwrite the stored model a label column's raw model was
// loaded from: refused when `dir` is that model's directory, lies inside it or
// holds it.
void refuse_reused_source(py::handle dir, py::handle model_evaluations) {
    py::object details = getitem(model_evaluations, "details");
    py::object realpath = os().attr("path").attr("realpath");
    py::object target = realpath(dir);
    for (py::handle rc : getitem(getitem(model_evaluations, "basic"), "ret_cols")) {
        py::object source = raw_model_attr(getitem(details, rc), "parvane_source");
        if (!truth(source)) continue;
        py::object from = realpath(text(source));
        const char* how = nullptr;
        if (equals(from, target)) how = "is";
        else if (pv::files::within(target, from)) how = "lies inside";
        else if (pv::files::within(from, target)) how = "holds";
        if (!how) continue;
        PyErr_Format(PyExc_ValueError,
                     "cannot write the model directory '%S': it %s '%S', the stored model this run reused "
                     "(existing_model_dir), whose files it would overwrite; write it under another model name "
                     "or output folder",
                     dir.ptr(), how, text(source).ptr());
        throw py::error_already_set();
    }
}

// A summary writes only inside its directory: a "results" folder (or a label,
// symbol, "boosters" or "plots" folder below it) that is a link leading out
// would have the run's files written into another folder, which the store
// then refuses to read. Checked before anything is written; folders that are
// not there yet are made by the summary itself.
void refuse_folders_leading_out(py::handle dir, py::handle model_evaluations) {
    py::object path = os().attr("path");
    if (!truth(path.attr("lexists")(dir))) return;
    py::object root = path.attr("realpath")(dir);
    auto check = [&](py::handle folder) {
        if (!truth(path.attr("lexists")(folder))) return false;
        py::object real = path.attr("realpath")(folder);
        if (pv::files::within(real, root)) return true;
        PyErr_Format(PyExc_ValueError,
                     "cannot write the model directory '%S': '%S' leads outside it (it resolves to '%S'), and a "
                     "model directory's files are written only inside it; remove the link and write again",
                     dir.ptr(), folder.ptr(), real.ptr());
        throw py::error_already_set();
    };
    py::str results = cat(dir, "/results");
    if (!check(results)) return;
    check(cat(results, "/meta"));
    py::object basic = getitem(model_evaluations, "basic");
    py::list branches;
    branches.append("overall");
    for (py::handle s : getitem(basic, "evaluated_symbols")) branches.append(s);
    for (py::handle rc : getitem(basic, "ret_cols")) {
        py::str column = cat(results, "/", rc);
        if (!check(column)) continue;
        for (py::handle b : branches) {
            py::str branch = cat(column, "/", b);
            if (!check(branch)) continue;
            check(cat(branch, "/boosters"));
            check(cat(branch, "/plots"));
        }
    }
}

// The parameters the raw models carry, with the feature columns of every label
// column, or None unless every label column's raw model carries them.
py::object raw_models_parameters(py::handle basic, py::handle details) {
    py::object parameters = py::none();
    py::object ret_cols = getitem(basic, "ret_cols");
    for (py::handle rc : ret_cols) {
        py::object p = raw_model_attr(getitem(details, rc), "parvane_parameters");
        if (!is_dict(p)) {
            parameters = py::none();
            break;
        }
        if (parameters.is_none()) parameters = copy_dict(p);
        py::object cols = py::reinterpret_borrow<py::dict>(p).attr("get")("feature_cols");
        if (!is_dict(cols) || !contains(cols, rc)) {
            parameters = py::none();
            break;
        }
    }
    if (!parameters.is_none()) {
        py::dict cols;
        py::object given = getitem(parameters, "feature_cols");
        for (py::handle rc : ret_cols) cols[rc] = getitem(given, rc);
        setitem(parameters, "feature_cols", cols);
    }
    return parameters;
}

// The run's fields as its record will hold them must read back: a label
// column or symbol that is no folder name of its own would have the summary
// write where its name leads (outside the directory, for "../x") and the
// record refused by every reader. Refused before anything is written.
void refuse_unreadable_fields(py::handle dir, py::handle basic) {
    py::dict fields;
    for (const char* key : kBasicKeys) fields[key] = getitem(basic, key);
    const auto f = record_fault(as_json_value(fields), false);
    if (!f) return;
    const std::string why = "model_evaluations[\"basic\"]" + f->text();
    PyErr_Format(PyExc_ValueError,
                 "cannot write the model directory '%S': %s (each label column and symbol names a folder of it, "
                 "and its record must read back as written)",
                 dir.ptr(), why.c_str());
    throw py::error_already_set();
}

}  // namespace

void check_evaluation_record(py::handle model_evaluations) {
    py::object basic = entry_of(model_evaluations, py::str("basic"), "");
    for (const char* key : kBasicKeys) entry_of(basic, py::str(key), "[\"basic\"]");
    py::object details = entry_of(model_evaluations, py::str("details"), "");
    for (py::handle rc : getitem(basic, "ret_cols")) {
        py::object d = entry_of(details, rc, "[\"details\"]");
        const std::string at = "[\"details\"]" + key_text(rc);
        for (const char* key : kDetailKeys) entry_of(d, py::str(key), at);
    }
}

// The complete record the directory held before this summary, or None (none,
// one of a stopped run, or one this version cannot read: all written again).
py::object earlier_record(py::handle dir) {
    try {
        return read_run_record(dir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// When the record gives no parameters (one built by hand, or by a version
// that attached none), the directory's known parameters stay if they still
// describe its models: every label column's raw model is byte for byte the
// one the earlier record lists (same size and CRC-32), with feature columns
// recorded for it. Otherwise the new models' parameters are unknown: null.
py::object kept_parameters(py::handle earlier, py::handle ret_cols, py::handle files) {
    if (earlier.is_none()) return py::none();
    py::object params = getitem(earlier, "parameters");
    if (!is_dict(params)) return py::none();
    py::object cols = py::reinterpret_borrow<py::dict>(params).attr("get")("feature_cols");
    py::object before = getitem(earlier, "files");
    if (!is_dict(cols) || py::len(ret_cols) == 0) return py::none();
    py::dict kept_cols;
    for (py::handle rc : ret_cols) {
        py::str rel = cat("results/", rc, "/overall/boosters/raw_model.txt");
        py::object now = files.attr("get")(rel), then = before.attr("get")(rel);
        if (now.is_none() || then.is_none() || !equals(now, then) || !contains(cols, rc)) return py::none();
        kept_cols[rc] = getitem(cols, rc);
    }
    py::object out = copy_dict(params);
    setitem(out, "feature_cols", kept_cols);
    return out;
}

struct SummaryRecord::State {
    py::object dir;
    std::optional<WriteLock> lock;
    py::dict before;
    py::object earlier;
};

SummaryRecord::SummaryRecord(py::handle model_dir, py::handle model_evaluations) : s_(new State) {
    s_->dir = text(model_dir);
    check_evaluation_record(model_evaluations);
    refuse_unreadable_fields(s_->dir, getitem(model_evaluations, "basic"));
    refuse_reused_source(s_->dir, model_evaluations);
    refuse_folders_leading_out(s_->dir, model_evaluations);
    makedirs(s_->dir);
    s_->lock.emplace(s_->dir);
    s_->earlier = earlier_record(s_->dir);
    s_->before = results_snapshot(s_->dir);
    mark_being_written(s_->dir);
}

SummaryRecord::~SummaryRecord() = default;

namespace {

// The files of a summary: among those new or changed since it began, the
// ones it writes, that is the meta files a run writes and the folders of its
// label columns. The caller's own meta files (the dataset half's records, a
// log) and anything else written into the directory meanwhile are not the
// summary's, and its record does not claim them.
bool summary_writes(py::handle rel, py::handle ret_cols) {
    if (const int kind = meta_file_kind(rel); kind >= 0) return kind == 2;
    py::str r = text(rel);
    for (py::handle rc : ret_cols)
        if (truth(r.attr("startswith")(cat("results/", rc, "/")))) return true;
    return false;
}

}  // namespace

void SummaryRecord::complete(py::handle model_evaluations) {
    py::object basic = getitem(model_evaluations, "basic");
    py::object details = getitem(model_evaluations, "details");
    py::dict fields;
    for (const char* key : kBasicKeys) fields[key] = getitem(basic, key);
    py::object ret_cols = getitem(basic, "ret_cols");
    py::list written;
    for (py::handle rel : changed_files(s_->dir, s_->before))
        if (summary_writes(rel, ret_cols)) written.append(rel);
    py::dict listed = digest_listed(written, s_->dir);
    py::object parameters = raw_models_parameters(basic, details);
    if (parameters.is_none()) parameters = kept_parameters(s_->earlier, fields["ret_cols"], listed);
    fields["parameters"] = parameters;
    write_listed_record(s_->dir, "summarize_and_save_results", as_json_value(fields), listed);
    warn_earlier_run(listed);
}

// Writing over the directory of an earlier run is allowed (a run may be
// written again under its name), but not silently: the files of the earlier
// run that this one did not replace stay there, unrecorded (the store leaves
// them out), and the caller is told once how many.
void SummaryRecord::warn_earlier_run(py::handle listed) const {
    Py_ssize_t earlier = 0, left = 0;
    for (auto [rel, id] : s_->before) {
        (void)id;
        if (is_callers_file(rel)) continue;
        ++earlier;
        if (!contains(listed, rel) && is_file(cat(s_->dir, "/", rel))) ++left;
    }
    if (earlier == 0 && s_->earlier.is_none()) return;
    const std::string message = "summarize_and_save_results wrote over the model directory '" +
                                pv::ops::str_text(s_->dir) + "', which held an earlier run: " +
                                std::to_string(left) + (left == 1 ? " file" : " files") +
                                " of that run remain there unrecorded (not written by this run, so its record "
                                "leaves them out and the store ignores them)";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace pv::model
