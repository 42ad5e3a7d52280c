// The branches of a model directory's label columns (each column's overall
// branch and its symbols' branches): indexed from their folders, narrowed by
// the selectors, and copied by the export, by the same three routines; the
// overall branch only adds its raw models, metric history and importance
// figures.
#include "loss/params.hpp"
#include "model/store/run_record.hpp"
#include "model/store/index.hpp"
#include "model/store/stored_files.hpp"
#include "py/keys.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace pv::model;

// ---- counts in names and keys ---------------------------------------------------------

// Iteration count of a listed file name: the piece after the last "_" of the
// name up to its first ".", less its first two characters, read as an integer
// by the interpreter's own rule (raw_model_ni100.txt gives 100).
py::object iteration_number(py::handle folder, py::handle name) {
    py::object stem = getitem(name.attr("split")("."), 0);
    py::object piece = getitem(stem.attr("split")("_"), -1);
    py::object digits = getitem(piece, py::slice(2, PY_SSIZE_T_MAX, 1));
    try {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(digits);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error(pv::ops::str_text(cat("cannot read an iteration count from the file name '", name,
                                                    "' in '", folder, "' (", py::str(e.value()), ")")));
    }
}

// Iteration count of an index key ("ni100" and "raw_ni100" give 100).
py::object key_number(py::handle key) {
    py::object bare = key.attr("replace")("raw_", "");
    const auto skip = static_cast<py::ssize_t>(std::strlen(pv::keys::kIterationPrefix));
    py::object digits = getitem(bare, py::slice(skip, PY_SSIZE_T_MAX, 1));
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(digits);
}

// Adds the counts of keys (in their order) that `counts` does not hold yet.
void add_counts(py::list& counts, py::handle keys, bool raw_only) {
    for (py::handle k : keys) {
        if (raw_only && !has_text(k, "raw")) continue;
        py::object n = key_number(k);
        if (!contains(counts, n)) counts.append(n);
    }
}

// The names of a plots folder that are model-performance figures of count k.
py::list performance_figures(py::handle plot_dir, py::handle names, py::handle k, const InsideModelDir& inside,
                             bool recorded) {
    py::str marker = cat("_", pv::keys::iteration(k), "_");
    py::list out;
    for (py::handle name : names) {
        if (!starts_with(name, "model_performance") || !has_text(name, marker)) continue;
        py::str path = cat(plot_dir, "/", name);
        if (!recorded) {
            inside.check_entry(path);
            refuse_special_file(path);
        } else if (file_problem(path).empty()) {  // a recorded one that is no file is checked by its export
            inside.check_entry(path);
        }
        out.append(path);
    }
    return out;
}

// The count a performance sheet's name holds ("model_performance_ni50_s0.png"
// gives 50), or None for a name that is no such sheet.
py::object sheet_count(py::handle name) {
    static const std::string prefix = std::string("model_performance_") + pv::keys::kIterationPrefix;
    if (!starts_with(name, prefix.c_str())) return py::none();
    py::object rest = getitem(name, py::slice(static_cast<py::ssize_t>(prefix.size()), PY_SSIZE_T_MAX, 1));
    py::object digits = getitem(rest.attr("split")("_"), 0);
    if (!truth(digits.attr("isdigit")()) || !truth(digits.attr("isascii")())) return py::none();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(digits);
}

// ---- the selected label column ----------------------------------------------------------

// Narrows "results" to "meta" and the selected label column; a horizon that
// names no label column is an error rather than an empty index.
py::object narrow_label_columns(py::handle self, py::handle pred_horizon) {
    py::object results = results_of(self);
    py::str label = label_key(pred_horizon);
    if (!contains(results, label))
        missing_selected(label, label_keys(results),
                         {"label columns", "", "the model directory " + quoted(self.attr("model_dir"))});
    py::dict kept;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(results))
        if (is_text(k, "meta") || equals(k, label)) kept[k] = v;
    setitem(info_dict(self), "results", kept);
    return std::move(label);
}

// ---- one branch (the overall branch or a symbol's) ----------------------------------------

// The names a folder lists; in a directory with a record of its run, only
// those of files that run wrote.
// In a directory with a record, every name the record lists there, whatever
// stands there now: a missing or special file is then found, by name, by the
// reuse or export that needs it (and named when the directory is opened).
py::list recorded_names(py::handle folder, const RecordView& view) {
    if (!view.recorded()) return listdir(folder);
    return view.listed_in(folder);
}

// Indexes one branch of a label column from its folders: the model texts as
// booster keys ("ni0" for the whole model, "ni<k>" per listed count; the
// overall branch also "raw_ni0" and "raw_ni<k>" for the raw model) and the
// figures (every branch the performance sheets of each count; the overall
// branch also the metric history and the importance figure of each count).
// The counts are read from the names of the booster folder: the raw models'
// in the overall branch, the models' in a symbol's. A symbol without models
// of its own (no training row, with initial scores per symbol) still has its
// performance sheets, so a symbol's sheets add the counts they name.
void index_branch(py::handle entry, py::handle booster_dir, py::handle plot_dir, bool overall,
                  const InsideModelDir& inside, const RecordView& view) {
    // the branch's folders (and the label and symbol folders above them) and
    // each file indexed must resolve inside the model directory
    inside.check(booster_dir);
    inside.check(plot_dir);
    // with a record, a file is indexed where the record lists it (what stands
    // there is checked by whoever uses or copies it); without one, only a
    // regular file (a FIFO or device in its place is refused)
    auto there = [&](py::handle path) {
        if (view.recorded()) {
            if (!view.lists(path)) return false;
            // one that is no regular file (a link to /dev/null, say) is never read: named, not followed
            if (file_problem(path).empty()) inside.check_entry(path);
            return true;
        }
        if (!is_file(path)) {
            refuse_special_file(path);
            return false;
        }
        if (!view.has_file(path)) return false;
        inside.check_entry(path);
        return true;
    };
    py::object boosters = getitem(entry, "boosters");
    py::object plots = getitem(entry, "plots");
    py::object performance = getitem(plots, "model_performance");
    if (overall) {
        py::str raw_model = cat(booster_dir, "/raw_model.txt");
        if (there(raw_model)) setitem(boosters, pv::keys::raw_iteration(py::int_(0)), raw_model);
        py::str metric_plot = cat(plot_dir, "/metric_over_iterations.png");
        if (there(metric_plot)) setitem(plots, "metric_over_iterations", metric_plot);
    }
    py::str model = cat(booster_dir, "/model.txt");
    if (there(model)) setitem(boosters, pv::keys::iteration(py::int_(0)), model);

    py::list counts;
    for (py::handle name : recorded_names(booster_dir, view))
        if (has_text(name, cat("_", pv::keys::kIterationPrefix)) && !starts_with(name, ".") &&
            (!overall || has_text(name, "raw")))
            counts.append(iteration_number(booster_dir, name));
    py::object plot_names;
    if (!overall && is_dir(plot_dir)) {
        plot_names = recorded_names(plot_dir, view);
        for (py::handle name : plot_names) {
            py::object k = sheet_count(name);
            if (!k.is_none() && !contains(counts, k)) counts.append(k);
        }
    }
    for (py::handle k : counts) {
        if (overall) {
            py::str raw_k = cat(booster_dir, "/raw_model_ni", k, ".txt");
            if (there(raw_k)) setitem(boosters, pv::keys::raw_iteration(k), raw_k);
            py::str importance_k = cat(plot_dir, "/feature_importance_ni", k, ".png");
            if (there(importance_k)) setitem(getitem(plots, "feature_importance"), pv::keys::iteration(k), importance_k);
        }
        if (!plot_names) plot_names = recorded_names(plot_dir, view);
        setitem(performance, pv::keys::iteration(k),
                performance_figures(plot_dir, plot_names, k, inside, view.recorded()));
        py::str model_k = cat(booster_dir, "/model_ni", k, ".txt");
        if (there(model_k)) setitem(boosters, pv::keys::iteration(k), model_k);
    }
}

// Narrows one branch to the iteration key `ik`: the boosters of the whole
// models and of that count, the performance sheets of that count (an
// iteration count that the directory lacks fails here with its key) and, with
// a signal index, only that signal's sheets. The overall branch also keeps
// only that count's importance figure.
void narrow_branch(py::handle entry, py::handle ik, py::handle signal_idx, py::handle branch) {
    py::str raw_ik = cat("raw_", ik);
    py::dict kept;
    // the whole model always travels: a reuse loads it
    py::str raw_whole = pv::keys::raw_iteration(py::int_(0)), whole = pv::keys::iteration(py::int_(0));
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(getitem(entry, "boosters")))
        if (equals(k, raw_whole) || equals(k, whole) || equals(k, raw_ik) || equals(k, ik)) kept[k] = v;
    setitem(entry, "boosters", kept);
    py::object plots = getitem(entry, "plots");
    py::dict performance =
        only(getitem(plots, "model_performance"), ik,
             {"iteration counts", pv::keys::kIterationPrefix, quoted(branch)});
    if (contains(plots, py::str("feature_importance"))) {
        py::object importance = getitem(plots, "feature_importance");
        py::dict importance_kept;
        if (contains(importance, ik)) importance_kept[ik] = getitem(importance, ik);
        setitem(plots, "feature_importance", importance_kept);
    }
    setitem(plots, "model_performance", performance);
    if (signal_idx.is_none()) return;
    py::str ending = cat(pv::keys::signal(signal_idx), ".png");
    py::list figures;
    py::object sheets = getitem(performance, ik);
    for (py::handle p : sheets) if (ends_with(p, ending)) figures.append(p);
    // a signal the sheets do not show is not there to export
    if (py::len(figures) == 0 && py::len(sheets) > 0) {
        py::list signals;
        for (py::handle p : sheets) {
            py::object name = base_name(p);
            py::object stem = getitem(name.attr("rsplit")(".", 1), 0);
            py::object tail = getitem(stem.attr("rsplit")("_", 1), -1);
            if (starts_with(tail, "s") && !contains(signals, tail)) signals.append(tail);
        }
        missing_selected(signal_key(signal_idx), signals,
                         {"signals", pv::keys::kSignalPrefix, quoted(branch),
                          " at the iteration count " + count_text(ik)});
    }
    performance[ik] = figures;
}

// Copies what one branch of `model_dir` names into the folder `target` of the
// copy, count by count: the raw models first, then any count that only a
// model or a figure names, so nothing indexed is left out. Figures of the
// count 0 are not exported. Each file is read once and written from what was
// read, after those bytes were checked against the record of the run (and a
// model text checked to be whole: one that is not stops the export, a
// ValueError naming the file, instead of being handed on). A symbol's branch
// has no raw models, metric history or importance figures.
// A writer the caller put in place of tools.save_data copies from the stored
// file's path, which another process may have replaced since its bytes were
// checked: its copy is checked against the record too. Every model text must
// have the `outputs` of the loss its label column was trained with.
void copy_branch(py::handle model_dir, py::handle record, py::handle entry, py::handle target,
                 const ExpectedOutputs& outputs) {
    auto copy = [&](py::handle source, py::handle to, std::string_view bytes) {
        if (write_copy(source, to, bytes)) verify_recorded_copy(record, model_dir, source, to);
    };
    auto copy_figure = [&](py::handle plot) {
        py::bytes bytes = read_recorded(record, model_dir, plot, kFigureBytes, "figure");
        copy(plot, cat(target, "/plots/", base_name(plot)), std::string_view(bytes));
    };
    py::object boosters = getitem(entry, "boosters");
    py::object plots = getitem(entry, "plots");
    py::object performance = getitem(plots, "model_performance");
    const bool overall = contains(plots, py::str("feature_importance"));
    py::object importance = overall ? getitem(plots, "feature_importance") : py::object(py::dict());
    if (overall) {
        py::object metric_plot = getitem(plots, "metric_over_iterations");
        if (!metric_plot.is_none()) copy_figure(metric_plot);
    }
    py::list counts;
    add_counts(counts, boosters, true);
    add_counts(counts, boosters, false);
    add_counts(counts, importance, false);
    add_counts(counts, performance, false);
    for (py::handle k : counts) {
        py::str ik = pv::keys::iteration(k);
        for (py::str key : {py::str(cat("raw_", ik)), ik}) {
            if (!contains(boosters, key)) continue;
            py::object model = getitem(boosters, key);
            const std::string checked = checked_model_text(model, record, outputs);
            copy(model, cat(target, "/boosters/", base_name(model)), checked);
        }
        if (equals(k, py::int_(0))) continue;
        if (contains(importance, ik)) copy_figure(getitem(importance, ik));
        if (contains(performance, ik))
            for (py::handle plot : getitem(performance, ik)) copy_figure(plot);
    }
}

// The outputs per row of the loss that the stored model of `ret_col` was
// trained with: as the parameters of its record name that loss (1 for the
// built-in loss, a custom loss its own count), else as its initial scores
// hold them (a value per output in each row); none asked when neither says.
ExpectedOutputs stored_outputs(py::handle self, py::handle record, py::handle ret_col) {
    py::object model_dir = self.attr("model_dir");
    py::object params = record.is_none() ? py::object(py::none()) : py::object(record.attr("get")("parameters"));
    py::object loss = is_dict(params) ? py::object(params.attr("get")("loss_sub_params")) : py::object(py::none());
    if (is_dict(loss)) {
        py::object name = loss.attr("get")("name");
        const pv::loss::CustomLoss* custom = truth(name) ? pv::loss::find_custom_loss(name) : nullptr;
        if (!truth(name) || custom) {
            const int64_t count = custom ? custom->outputs : 1;
            const std::string which = custom ? "the loss " + py::repr(name).cast<std::string>() : "the built-in loss";
            return {count, "its loss gives " + std::to_string(count) + " (" + which + ", as its record " +
                               quoted(record_path(model_dir)) + " says)"};
        }
    }
    py::object init = meta_of(self).attr("get")("init_score");
    py::object scores = is_dict(init) ? py::object(init.attr("get")(ret_col)) : py::object(py::none());
    if (!is_dict(scores) || py::len(scores) == 0) return {};
    py::object row = getitem(scores, getitem(py::list(scores), 0));
    if (!is_list(row) || py::len(row) == 0) return {};
    const auto count = static_cast<int64_t>(py::len(row));
    return {count, "its initial scores of " + pv::ops::str_text(ret_col) + " give " + std::to_string(count) +
                       " per row (" + quoted(cat(model_dir, "/results/meta/init_score.json")) + ")"};
}

// ---- the overall branches and the symbol branches ------------------------------------------

py::object load_overall(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    py::str file_dir = cat(self.attr("model_dir"), "/results");
    const InsideModelDir inside(self.attr("model_dir"));
    py::object results = results_of(self);
    const RecordView view(self.attr("model_dir"), opened_run_record(self));
    for (py::handle ret_col : label_keys(results)) {
        py::str branch = cat(file_dir, "/", ret_col, "/overall");
        index_branch(getitem(getitem(results, ret_col), "overall"), cat(branch, "/boosters"), cat(branch, "/plots"),
                     true, inside, view);
    }
    const Selectors s = selectors(self);
    if (s.pred_horizon.is_none()) return py::none();
    py::object label = narrow_label_columns(self, s.pred_horizon);
    if (s.num_iteration.is_none()) return py::none();
    narrow_branch(getitem(getitem(results_of(self), label), "overall"), iteration_key(s.num_iteration), s.signal_idx,
                  cat(file_dir, "/", label, "/overall"));
    return py::none();
}
PV_METHOD("ModelInfo.load_overall(self)", load_overall);

// Copies every file that the overall branches name.
py::object save_overall(const pv::Args<2>& c) {
    const auto [self, output_dir] = c.bind();
    if (exported_alone(self, output_dir, "save_overall")) return py::none();
    py::object results = results_of(self);
    py::object record = opened_run_record(self);
    for (py::handle ret_col : label_keys(results))
        copy_branch(self.attr("model_dir"), record, getitem(getitem(results, ret_col), "overall"),
                    cat(output_dir, "/results/", ret_col, "/overall"), stored_outputs(self, record, ret_col));
    return py::none();
}
PV_METHOD("ModelInfo.save_overall(self, output_dir)", save_overall);

py::object load_evaluated_symbols(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    py::str file_dir = cat(self.attr("model_dir"), "/results");
    const InsideModelDir inside(self.attr("model_dir"));
    py::object results = results_of(self);
    py::list ret_cols = label_keys(results);
    py::list symbols = symbol_keys(results, ret_cols);
    const RecordView view(self.attr("model_dir"), opened_run_record(self));
    for (py::handle ret_col : ret_cols) {
        for (py::handle symbol : symbols) {
            py::str branch = cat(file_dir, "/", ret_col, "/", symbol);
            index_branch(getitem(getitem(results, ret_col), symbol), cat(branch, "/boosters"), cat(branch, "/plots"),
                         false, inside, view);
        }
    }
    const Selectors s = selectors(self);
    if (s.pred_horizon.is_none()) return py::none();
    py::object label = narrow_label_columns(self, s.pred_horizon);
    if (s.num_iteration.is_none()) return py::none();
    py::str ik = iteration_key(s.num_iteration);
    py::object column = getitem(results_of(self), label);
    for (py::handle symbol : symbols)
        narrow_branch(getitem(column, symbol), ik, s.signal_idx, cat(file_dir, "/", label, "/", symbol));
    return py::none();
}
PV_METHOD("ModelInfo.load_evaluated_symbols(self)", load_evaluated_symbols);

// Copies every model text and every figure that the symbol branches name.
py::object save_evaluated_symbols(const pv::Args<2>& c) {
    const auto [self, output_dir] = c.bind();
    if (exported_alone(self, output_dir, "save_evaluated_symbols")) return py::none();
    py::object results = results_of(self);
    py::list ret_cols = label_keys(results);
    py::list symbols = symbol_keys(results, ret_cols);
    py::object record = opened_run_record(self);
    for (py::handle ret_col : ret_cols) {
        const ExpectedOutputs outputs = stored_outputs(self, record, ret_col);
        for (py::handle symbol : symbols)
            copy_branch(self.attr("model_dir"), record, getitem(getitem(results, ret_col), symbol),
                        cat(output_dir, "/results/", ret_col, "/", symbol), outputs);
    }
    return py::none();
}
PV_METHOD("ModelInfo.save_evaluated_symbols(self, output_dir)", save_evaluated_symbols);

}  // namespace
