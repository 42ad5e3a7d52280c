// The model info store: indexes a stored model directory (or an exported copy)
// into `info_dict`, narrows the index to one horizon, iteration count and
// signal index, and exports what remains as a new model directory.
//
// The scripts folder and the eleven meta files are one table of artefacts
// {name, path, kind}: every `load_<name>` and `save_<name>` method is the same
// pair of bodies run on its row, so a path, a kind or a narrowing rule is
// written once. The folders of label columns and symbols are indexed by
// listing the directory; only names that exist are recorded, so an export
// copies exactly what is there.
#include "model/run_record.hpp"
#include "model/store_text.hpp"
#include "model/stored_files.hpp"
#include "model/stored_values.hpp"
#include "py/schema.hpp"
#include "tools/files.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace pv::model;

enum class Kind {
    Folder,    // a folder recorded by path, copied as a tree
    File,      // a file recorded by path, copied whole
    Json,      // a JSON file read into the index, written back as JSON
};

// How a JSON artefact is narrowed by the selectors (each level only when the
// selectors before it are given).
enum class Narrow {
    None,
    Label,           // label key
    LabelIteration,  // label key, then iteration key
    Statistics,      // label key, then iteration and signal keys of "prediction"
    MetricHistory,   // label key, then the first `num_iteration` values of each list
};

struct Artefact {
    const char* name;  // meta key (the file's stem) and the suffix of load_/save_
    const char* path;  // below the model directory
    Kind kind;
    Narrow narrow;
    StoredValues values = StoredValues::Statistics;  // what a JSON artefact holds (stored_values.hpp)
    std::size_t limit = 0;                           // the most bytes a JSON artefact's file may have
};

// The scripts folder, then the meta files in the order of the meta keys.
constexpr Artefact kArtefacts[] = {
    {"scripts", "/scripts", Kind::Folder, Narrow::None},
    {"data_issues", "/results/meta/data_issues.json", Kind::File, Narrow::None},
    {"feature_comparison", "/results/meta/feature_comparison.json", Kind::File, Narrow::None},
    {"feature_plan", "/results/meta/feature_plan.json", Kind::File, Narrow::None},
    {"log", "/results/meta/log.txt", Kind::File, Narrow::None},
    {"task_runs", "/results/meta/task_runs.json", Kind::File, Narrow::None},
    {"feature_importance", "/results/meta/feature_importance.json", Kind::Json, Narrow::LabelIteration,
     StoredValues::FeatureImportance, kImportanceBytes},
    {"full_features_stats", "/results/meta/full_features_stats.json", Kind::Json, Narrow::Statistics,
     StoredValues::Statistics, kStatisticsBytes},
    {"init_score", "/results/meta/init_score.json", Kind::Json, Narrow::Label, StoredValues::InitScores,
     kInitScoreBytes},
    {"metric_over_iterations", "/results/meta/metric_over_iterations.json", Kind::Json, Narrow::MetricHistory,
     StoredValues::MetricHistory, kImportanceBytes},
    {"X_scaler_stats", "/results/meta/X_scaler_stats.json", Kind::Json, Narrow::Label, StoredValues::ScalerLimits,
     kStatisticsBytes},
    {"y_scaler_stats", "/results/meta/y_scaler_stats.json", Kind::Json, Narrow::Label, StoredValues::ScalerLimits,
     kStatisticsBytes},
};

bool is_meta(const Artefact& a) { return a.kind != Kind::Folder; }

const Artefact* meta_artefact(py::handle stem) {
    for (const Artefact& a : kArtefacts)
        if (is_meta(a) && is_text(stem, a.name)) return &a;
    return nullptr;
}

// ---- selectors and keys ----------------------------------------------------------------

struct Selectors {
    py::object pred_horizon, num_iteration, signal_idx;
};

Selectors selectors(py::handle self) {
    return {self.attr("pred_horizon"), self.attr("num_iteration"), self.attr("signal_idx")};
}

py::str label_key(py::handle pred_horizon) { return cat("ret-", pred_horizon); }
py::str iteration_key(py::handle num_iteration) { return cat("ni", num_iteration); }
py::str signal_key(py::handle signal_idx) { return cat("s", signal_idx); }

py::object info_dict(py::handle self) { return self.attr("info_dict"); }
py::object results_of(py::handle self) { return getitem(info_dict(self), "results"); }
py::object meta_of(py::handle self) { return getitem(results_of(self), "meta"); }

// The keys of "results" that name label columns, in the index's order.
py::list label_keys(py::handle results) {
    py::list out;
    for (py::handle k : results) if (starts_with(k, "ret-")) out.append(k);
    return out;
}

// The evaluated symbols: the keys of the first label column other than
// "overall" (none when the index holds no label column).
py::list symbol_keys(py::handle results, py::handle ret_cols) {
    py::list out;
    if (py::len(ret_cols) == 0) return out;
    for (py::handle k : getitem(results, getitem(ret_cols, 0)))
        if (!is_text(k, "overall")) out.append(k);
    return out;
}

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
        throw py::value_error(cat("cannot read an iteration count from the file name '", name, "' in '", folder,
                                  "' (", py::str(e.value()), ")")
                                  .cast<std::string>());
    }
}

// Iteration count of an index key ("ni100" and "raw_ni100" give 100).
py::object key_number(py::handle key) {
    py::object bare = key.attr("replace")("raw_", "");
    py::object digits = getitem(bare, py::slice(2, PY_SSIZE_T_MAX, 1));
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
py::list performance_figures(py::handle plot_dir, py::handle names, py::handle k, const InsideModelDir& inside) {
    py::str marker = cat("_ni", k, "_");
    py::list out;
    for (py::handle name : names) {
        if (!starts_with(name, "model_performance") || !has_text(name, marker)) continue;
        py::str path = cat(plot_dir, "/", name);
        inside.check_entry(path);
        refuse_special_file(path);
        out.append(path);
    }
    return out;
}

// The count a performance sheet's name holds ("model_performance_ni50_s0.png"
// gives 50), or None for a name that is no such sheet.
py::object sheet_count(py::handle name) {
    static const char* const prefix = "model_performance_ni";
    if (!starts_with(name, prefix)) return py::none();
    py::object rest = getitem(name, py::slice(static_cast<py::ssize_t>(std::strlen(prefix)), PY_SSIZE_T_MAX, 1));
    py::object digits = getitem(rest.attr("split")("_"), 0);
    if (!truth(digits.attr("isdigit")()) || !truth(digits.attr("isascii")())) return py::none();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(digits);
}

// ---- the skeleton, the scripts folder and the meta files ---------------------------------

py::object info_init(const pv::Call& c) {
    const auto [self, model_dir, pred_horizon, num_iteration, signal_idx] = c.bind<5>();
    self.attr("model_dir") = model_dir;
    self.attr("pred_horizon") = pred_horizon;
    self.attr("num_iteration") = num_iteration;
    self.attr("signal_idx") = signal_idx;
    return py::none();
}
PV_METHOD("ModelInfo.__init__(self, model_dir, pred_horizon, num_iteration, signal_idx)", info_init);

py::dict overall_skeleton() {
    py::dict plots;
    plots["metric_over_iterations"] = py::none();
    plots["feature_importance"] = py::dict();
    plots["model_performance"] = py::dict();
    py::dict entry;
    entry["boosters"] = py::dict();
    entry["plots"] = plots;
    return entry;
}

py::dict symbol_skeleton() {
    py::dict plots;
    plots["model_performance"] = py::dict();
    py::dict entry;
    entry["boosters"] = py::dict();
    entry["plots"] = plots;
    return entry;
}

// ModelInfo.initialize_info_dict(self): the index skeleton from the listings
// of "results" and of its first label column (model/run_record.hpp): only
// label folders count, and in a directory with a record of its run only that
// run's label columns and symbols. What is left is named in one printed line.
// A directory whose record says its run stopped half way is refused.
int meta_kind(py::handle stem) {
    const Artefact* a = meta_artefact(stem);
    return !a ? 0 : a->kind == Kind::File ? 1 : 2;
}

py::object initialize_info_dict(const pv::Call& c) {
    const auto [self] = c.bind<1>();
    const RecordView view(self.attr("model_dir"));
    const ResultsListing listing = list_results(self.attr("model_dir"), view, meta_kind);
    const py::list& ret_cols = listing.ret_cols;
    const py::list& symbols = listing.symbols;
    py::dict meta;
    for (const Artefact& a : kArtefacts)
        if (is_meta(a)) meta[a.name] = py::none();
    py::dict results;
    results["meta"] = meta;
    for (py::handle ret_col : ret_cols) {
        py::dict entry;
        entry["overall"] = overall_skeleton();
        for (py::handle symbol : symbols) entry[symbol] = symbol_skeleton();
        results[ret_col] = entry;
    }
    py::dict info;
    info["scripts"] = py::none();
    info["results"] = results;
    self.attr("info_dict") = info;
    return py::none();
}
PV_METHOD("ModelInfo.initialize_info_dict(self)", initialize_info_dict);

// Reads a whole JSON file of the model directory, the only way the store reads
// one: a regular file of at most `limit` bytes (stored_files.hpp), its text
// UTF-8 (objects keep the file's member order; NaN and the infinities are
// read as numbers, as the shared writer writes them).
py::object read_json(py::handle path, std::size_t limit) {
    // the parser's own error (or the file's) keeps its type and text; the note names the file
    try {
        py::object content = read_stored_file(path, limit, "meta file").attr("decode")("utf-8");
        return py::module_::import("json").attr("loads")(content);
    } catch (py::error_already_set& e) {
        pv::schema::add_note(e, "raised while reading " + py::str(path).cast<std::string>());
        throw;
    }
}

}  // namespace

// The store's reader for the other JSON file of a model directory, its run record.
py::object pv::model::read_json_file(py::handle path) { return read_json(path, kRecordBytes); }

namespace {

// The parsed content of a JSON artefact (at `path`), narrowed by the selectors.
py::object narrowed(const Artefact& a, py::object parsed, const Selectors& s, py::handle path) {
    if (a.narrow == Narrow::None || s.pred_horizon.is_none()) return parsed;
    // scaler statistics stored as null (no label column was scaled) hold nothing to cut
    if (a.values == StoredValues::ScalerLimits && parsed.is_none()) return parsed;
    py::str label = label_key(s.pred_horizon);
    const std::string file = quoted(path);
    py::dict out = only(parsed, label, {"label columns", "", file});
    // a label column stored as null has no level below to narrow
    if (a.narrow == Narrow::Label || s.num_iteration.is_none() || getitem(out, label).is_none()) return out;

    const std::string of_label = " of " + py::str(label).cast<std::string>();
    if (a.narrow == Narrow::LabelIteration) {
        out[label] = only(getitem(out, label), iteration_key(s.num_iteration),
                          {"iteration counts", "ni", file, of_label});
    } else if (a.narrow == Narrow::Statistics) {
        py::object stats = getitem(getitem(out, label), "stats");
        py::str ik = iteration_key(s.num_iteration);
        setitem(stats, "prediction",
                only(getitem(stats, "prediction"), ik, {"iteration counts", "ni", file, of_label}));
        if (!s.signal_idx.is_none()) {
            py::object prediction = getitem(stats, "prediction");
            setitem(prediction, ik,
                    only(getitem(prediction, ik), signal_key(s.signal_idx),
                         {"signals", "s", file, of_label + " at the iteration count " + count_text(ik)}));
        }
    } else if (a.narrow == Narrow::MetricHistory) {
        // The iteration count 0 stands for the whole model everywhere else, so
        // a count of 0 or less keeps every value instead of none.
        const int positive = PyObject_RichCompareBool(s.num_iteration.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (positive) {
            py::slice head(py::none(), s.num_iteration, py::none());
            py::dict history;
            for (auto [data_set, metrics] : py::reinterpret_borrow<py::dict>(getitem(out, label))) {
                py::dict cut;
                for (auto [metric, values] : py::reinterpret_borrow<py::dict>(metrics))
                    cut[metric] = getitem(values, head);
                history[data_set] = cut;
            }
            out[label] = history;
        }
    }
    return out;
}

// ModelInfo.load_<name>(self) for every artefact.
py::object load_artefact(const pv::Call& c) {
    const auto [self] = c.bind<1>();
    const Artefact& a = *static_cast<const Artefact*>(c.data());
    const Selectors s = selectors(self);
    py::str path = cat(self.attr("model_dir"), a.path);
    if (a.kind == Kind::Folder) {
        // A model directory without its scripts folder is indexed (and
        // exported) without one, like a missing meta file.
        setitem(info_dict(self), a.name, is_dir(path) ? py::object(path) : py::object(py::none()));
        return py::none();
    }
    // nothing below "results" that leads out of the directory is read or copied
    const InsideModelDir inside(self.attr("model_dir"));
    if (a.kind == Kind::File) {
        if (truth(os().attr("path").attr("lexists")(path))) {
            inside.check(path);
            refuse_special_file(path);
        }
        setitem(meta_of(self), a.name, is_file(path) ? py::object(path) : py::object(py::none()));
        return py::none();
    }
    if (truth(os().attr("path").attr("lexists")(path))) inside.check(path);
    // in a directory with a record of its run, only that run's file, and only as that run wrote it
    const RecordView view(self.attr("model_dir"));
    if (view.recorded() && !view.has_file(path)) return py::none();
    verify_recorded(view.record(), self.attr("model_dir"), path);
    py::object parsed = read_json(path, a.limit);
    check_stored_values(a.values, parsed, py::str(path).cast<std::string>());
    py::object value = narrowed(a, parsed, s, path);
    setitem(meta_of(self), a.name, value);
    return py::none();
}

// ModelInfo.save_<name>(self, output_dir) for every artefact.
py::object save_artefact(const pv::Call& c) {
    const auto [self, output_dir] = c.bind<2>();
    const Artefact& a = *static_cast<const Artefact*>(c.data());
    py::object data = a.kind == Kind::Folder ? getitem(info_dict(self), a.name) : getitem(meta_of(self), a.name);
    save_data(data, py::str(""), a.kind == Kind::Json ? "json" : "copy", cat(output_dir, a.path));
    return py::none();
}

struct ArtefactDeclarations {
    ArtefactDeclarations() {
        for (const Artefact& a : kArtefacts) {
            pv::declare(pv::Kind::Method, "ModelInfo.load_" + std::string(a.name) + "(self)", load_artefact, &a);
            pv::declare(pv::Kind::Method, "ModelInfo.save_" + std::string(a.name) + "(self, output_dir)", save_artefact, &a);
        }
    }
};
const ArtefactDeclarations artefact_declarations;

// ModelInfo.load_meta(self): one loader per file of the meta folder, chosen by
// the file's stem (the name up to its first "."). Hidden names (".nfs...",
// editor files) are no meta files; a file whose stem is no meta key is left
// alone, even where the object has a method of that name ("load_all" would
// start the load again): a stray file must not make a model unopenable.
py::object load_meta(const pv::Call& c) {
    const auto [self] = c.bind<1>();
    py::str file_dir = cat(self.attr("model_dir"), "/results/meta");
    for (py::handle file : listdir(file_dir)) {
        if (starts_with(file, ".")) continue;
        // a file no loader reads is left alone (initialize_info_dict names it)
        py::object stem = getitem(file.attr("split")("."), 0);
        if (meta_artefact(stem)) pv::call(self.attr(cat("load_", stem)));
    }
    return py::none();
}
PV_METHOD("ModelInfo.load_meta(self)", load_meta);

// ---- the overall branch of each label column ---------------------------------------------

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
py::list recorded_names(py::handle folder, const RecordView& view) {
    py::list names = listdir(folder);
    if (!view.recorded()) return names;
    py::list kept;
    for (py::handle name : names)
        if (view.has_file(cat(folder, "/", name))) kept.append(name);
    return kept;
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
    // a file is indexed only where it is a regular file (a FIFO or device in its
    // place is refused) and, with a record, one the recorded run wrote
    auto there = [&](py::handle path) {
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
        if (there(raw_model)) setitem(boosters, "raw_ni0", raw_model);
        py::str metric_plot = cat(plot_dir, "/metric_over_iterations.png");
        if (there(metric_plot)) setitem(plots, "metric_over_iterations", metric_plot);
    }
    py::str model = cat(booster_dir, "/model.txt");
    if (there(model)) setitem(boosters, "ni0", model);

    py::list counts;
    for (py::handle name : recorded_names(booster_dir, view))
        if (has_text(name, "_ni") && !starts_with(name, ".") && (!overall || has_text(name, "raw")))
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
            if (there(raw_k)) setitem(boosters, cat("raw_ni", k), raw_k);
            py::str importance_k = cat(plot_dir, "/feature_importance_ni", k, ".png");
            if (there(importance_k)) setitem(getitem(plots, "feature_importance"), cat("ni", k), importance_k);
        }
        if (!plot_names) plot_names = recorded_names(plot_dir, view);
        setitem(performance, cat("ni", k), performance_figures(plot_dir, plot_names, k, inside));
        py::str model_k = cat(booster_dir, "/model_ni", k, ".txt");
        if (there(model_k)) setitem(boosters, cat("ni", k), model_k);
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
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(getitem(entry, "boosters")))
        if (is_text(k, "raw_ni0") || is_text(k, "ni0") || equals(k, raw_ik) || equals(k, ik)) kept[k] = v;
    setitem(entry, "boosters", kept);
    py::object plots = getitem(entry, "plots");
    py::dict performance =
        only(getitem(plots, "model_performance"), ik, {"iteration counts", "ni", quoted(branch)});
    if (contains(plots, py::str("feature_importance"))) {
        py::object importance = getitem(plots, "feature_importance");
        py::dict importance_kept;
        if (contains(importance, ik)) importance_kept[ik] = getitem(importance, ik);
        setitem(plots, "feature_importance", importance_kept);
    }
    setitem(plots, "model_performance", performance);
    if (signal_idx.is_none()) return;
    py::str ending = cat("s", signal_idx, ".png");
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
                         {"signals", "s", quoted(branch), " at the iteration count " + count_text(ik)});
    }
    performance[ik] = figures;
}

// Copies what one branch names into the folder `target` of the copy, count by
// count: the raw models first, then any count that only a model or a figure
// names, so nothing indexed is left out. Figures of the count 0 are not
// exported. A model text that is not whole stops the export (ValueError
// naming the file) instead of being handed on. A symbol's branch has no raw models, metric history or importance
// figures.
void copy_branch(py::handle entry, py::handle target) {
    py::str empty("");
    py::object boosters = getitem(entry, "boosters");
    py::object plots = getitem(entry, "plots");
    py::object performance = getitem(plots, "model_performance");
    const bool overall = contains(plots, py::str("feature_importance"));
    py::object importance = overall ? getitem(plots, "feature_importance") : py::object(py::dict());
    if (overall) {
        py::object metric_plot = getitem(plots, "metric_over_iterations");
        if (!metric_plot.is_none()) save_data(metric_plot, empty, "copy", cat(target, "/plots/", base_name(metric_plot)));
    }
    py::list counts;
    add_counts(counts, boosters, true);
    add_counts(counts, boosters, false);
    add_counts(counts, importance, false);
    add_counts(counts, performance, false);
    for (py::handle k : counts) {
        py::str ik = cat("ni", k);
        for (py::str key : {py::str(cat("raw_", ik)), ik}) {
            if (!contains(boosters, key)) continue;
            py::object model = checked_model_file(getitem(boosters, key));
            save_data(model, empty, "copy", cat(target, "/boosters/", base_name(model)));
        }
        if (equals(k, py::int_(0))) continue;
        if (contains(importance, ik)) {
            py::object plot = getitem(importance, ik);
            save_data(plot, empty, "copy", cat(target, "/plots/", base_name(plot)));
        }
        if (contains(performance, ik))
            for (py::handle plot : getitem(performance, ik))
                save_data(plot, empty, "copy", cat(target, "/plots/", base_name(plot)));
    }
}

// ---- the overall branches and the symbol branches ------------------------------------------

py::object load_overall(const pv::Call& c) {
    const auto [self] = c.bind<1>();
    py::str file_dir = cat(self.attr("model_dir"), "/results");
    const InsideModelDir inside(self.attr("model_dir"));
    py::object results = results_of(self);
    const RecordView view(self.attr("model_dir"));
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

// ModelInfo.save_overall(self, output_dir): copies every file that the overall
// branches name.
py::object save_overall(const pv::Call& c) {
    const auto [self, output_dir] = c.bind<2>();
    py::object results = results_of(self);
    for (py::handle ret_col : label_keys(results))
        copy_branch(getitem(getitem(results, ret_col), "overall"), cat(output_dir, "/results/", ret_col, "/overall"));
    return py::none();
}
PV_METHOD("ModelInfo.save_overall(self, output_dir)", save_overall);

py::object load_evaluated_symbols(const pv::Call& c) {
    const auto [self] = c.bind<1>();
    py::str file_dir = cat(self.attr("model_dir"), "/results");
    const InsideModelDir inside(self.attr("model_dir"));
    py::object results = results_of(self);
    py::list ret_cols = label_keys(results);
    py::list symbols = symbol_keys(results, ret_cols);
    const RecordView view(self.attr("model_dir"));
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

// ModelInfo.save_evaluated_symbols(self, output_dir): copies every model text
// and every figure that the symbol branches name.
py::object save_evaluated_symbols(const pv::Call& c) {
    const auto [self, output_dir] = c.bind<2>();
    py::object results = results_of(self);
    py::list ret_cols = label_keys(results);
    py::list symbols = symbol_keys(results, ret_cols);
    for (py::handle ret_col : ret_cols)
        for (py::handle symbol : symbols)
            copy_branch(getitem(getitem(results, ret_col), symbol), cat(output_dir, "/results/", ret_col, "/", symbol));
    return py::none();
}
PV_METHOD("ModelInfo.save_evaluated_symbols(self, output_dir)", save_evaluated_symbols);

// ---- the export tree and the sequences ---------------------------------------------------

// ModelInfo.make_output_dirs(self, output_dir): the folder tree of the copy.
py::object make_output_dirs(const pv::Call& c) {
    const auto [self, output_dir] = c.bind<2>();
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
        throw py::value_error(cat("no label column to export: the index of '", self.attr("model_dir"),
                                  "' holds no folder whose name begins with 'ret-'")
                                  .cast<std::string>());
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

// ModelInfo.save_meta(self, output_dir): the writer of each meta key, by name.
py::object save_meta(const pv::Call& c) {
    const auto [self, output_dir] = c.bind<2>();
    py::list keys;
    for (py::handle k : meta_of(self)) keys.append(k);
    for (py::handle k : keys) pv::call(self.attr(cat("save_", k)), output_dir);
    return py::none();
}
PV_METHOD("ModelInfo.save_meta(self, output_dir)", save_meta);

py::object load_results(const pv::Call& c) {
    const auto [self] = c.bind<1>();
    call_steps(self, {"load_meta", "load_overall", "load_evaluated_symbols"});
    return py::none();
}
PV_METHOD("ModelInfo.load_results(self)", load_results);

py::object load_all(const pv::Call& c) {
    const auto [self] = c.bind<1>();
    call_steps(self, {"initialize_info_dict", "load_scripts", "load_results"});
    return py::none();
}
PV_METHOD("ModelInfo.load_all(self)", load_all);

py::object save_results(const pv::Call& c) {
    const auto [self, output_dir] = c.bind<2>();
    call_steps(self, {"save_meta", "save_overall", "save_evaluated_symbols"}, output_dir);
    return py::none();
}
PV_METHOD("ModelInfo.save_results(self, output_dir)", save_results);

// ModelInfo.save_all(self, output_dir): the whole export. It is refused before
// anything is written when the output folder is the model directory, lies
// inside it or holds it (resolved paths): the copy would overwrite or recurse
// into its own source. The copy is written into a hidden folder beside the
// output folder and moved into place only when complete (merged into it,
// links there replaced), so a failed export leaves nothing behind, folders it
// created for it included.
// The output folder is locked for the whole export (one writer at a time) and
// receives a record of the copy (model/run_record.hpp), so files an earlier
// export or run left there are not taken for the copy's.
py::object save_all(const pv::Call& c) {
    const auto [self, output_dir] = c.bind<2>();
    py::object output = text(output_dir);
    py::object path = os().attr("path");
    if (!truth(output)) {
        // no folder: as creating it would fail (realpath would read it as the working folder)
        PyErr_SetObject(PyExc_FileNotFoundError,
                        py::make_tuple(2, py::str("No such file or directory"), output).ptr());
        throw py::error_already_set();
    }
    py::object source = path.attr("realpath")(text(self.attr("model_dir")));
    py::object target = path.attr("realpath")(output);
    const char* refusal = nullptr;
    if (equals(source, target)) refusal = "the output folder is the model directory";
    else if (pv::files::within(target, source)) refusal = "the output folder lies inside the model directory";
    else if (pv::files::within(source, target)) refusal = "the model directory lies inside the output folder";
    if (refusal) {
        PyErr_Format(PyExc_ValueError, "cannot export the model directory '%S' into '%S': %s",
                     self.attr("model_dir").ptr(), output.ptr(), refusal);
        throw py::error_already_set();
    }

    py::object parent = path.attr("dirname")(target);
    py::list created;  // the missing output folder and folders above it, outermost first
    for (py::object p = target; !truth(path.attr("lexists")(p)); p = path.attr("dirname")(p)) created.insert(0, p);
    py::object stage;
    std::optional<WriteLock> lock;
    try {
        // the output folder, made for its lock: one writer at a time
        makedirs(target);
        lock.emplace(target);
        stage = pv::files::make_stage(parent, path.attr("basename")(target));
        call_steps(self, {"make_output_dirs", "save_scripts", "save_results"}, stage);
        // the copy's own record of what it holds: marked before its first file reaches the output
        // folder, completed once all are there
        py::list files;
        for (auto item : results_snapshot(stage)) files.append(item.first);
        py::object results = results_of(self);
        py::list ret_cols = label_keys(results);
        const Selectors s = selectors(self);
        py::dict fields = export_record_fields(self.attr("model_dir"), results, ret_cols, symbol_keys(results, ret_cols),
                                               s.pred_horizon, s.num_iteration, s.signal_idx);
        pv::files::move_into(stage, target, [&] { mark_being_written(target); });
        write_complete_record(target, "load_and_save_model_info", fields, files, target);
    } catch (...) {
        if (stage) pv::files::remove_tree(stage);
        for (Py_ssize_t i = py::len(created) - 1; i >= 0; --i) {
            py::object folder = created[static_cast<size_t>(i)];
            if (equals(folder, target)) {
                pv::files::remove_tree(folder);  // a new output folder: its lock and anything moved in
                continue;
            }
            try {
                os().attr("rmdir")(folder);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    return py::none();
}
PV_METHOD("ModelInfo.save_all(self, output_dir)", save_all);

// load_and_save_model_info(model_dir, pred_horizon=None, num_iteration=None,
// signal_idx=None, output_dir=None): index a model directory and, when an
// output directory is given, export the selected part of it there.
py::object load_and_save_model_info(const pv::Call& c) {
    const auto [model_dir, pred_horizon, num_iteration, signal_idx, output_dir] = c.bind<5>();
    py::object model_info =
        pv::call(pv::sub("model").attr("ModelInfo"), model_dir, pred_horizon, num_iteration, signal_idx);
    // the store's own error keeps its type and text; the note names the directory and the selectors
    const std::pair<const char*, py::handle> given[] = {
        {"pred_horizon", pred_horizon}, {"num_iteration", num_iteration}, {"signal_idx", signal_idx}};
    auto selected = [&, model_dir = model_dir](const char* what) {
        std::string note = std::string("raised while ") + what + " the model directory " +
                           py::repr(model_dir).cast<std::string>();
        for (const auto& [name, value] : given)
            if (!value.is_none()) note += std::string(", ") + name + "=" + py::repr(value).cast<std::string>();
        return note;
    };
    try {
        pv::call(model_info.attr("load_all"));
    } catch (py::error_already_set& e) {
        pv::schema::add_note(e, selected("loading"));
        throw;
    }
    if (truth(output_dir)) {
        try {
            pv::call(model_info.attr("save_all"), output_dir);
        } catch (py::error_already_set& e) {
            pv::schema::add_note(e, selected("exporting") + " to " + py::repr(output_dir).cast<std::string>());
            throw;
        }
    }
    return model_info;
}
PV_FUNCTION("load_and_save_model_info(model_dir, pred_horizon=None, num_iteration=None, signal_idx=None, output_dir=None)",
            load_and_save_model_info);

}  // namespace
