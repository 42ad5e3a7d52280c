// The store's artefacts: the scripts folder and the eleven meta files are one
// table {name, path, kind, narrowing rule, stored values, bound}, and every
// ModelInfo `load_<name>` and `save_<name>` method is the same pair of bodies
// run on its row, so a path, a kind or a narrowing rule is written once. Here
// too the one reader of the model directory's JSON files, and the dispatch of
// the meta folder's files to their loaders.
#include "model/store/run_record.hpp"
#include "model/store/index.hpp"
#include "model/store/stored_files.hpp"
#include "model/store/stored_values.hpp"
#include "py/schema.hpp"
#include "py/keys.hpp"

#include <string>

namespace {

using namespace pv::model;

enum class ArtefactKind {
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
    ArtefactKind kind;
    Narrow narrow;
    StoredValues values = StoredValues::Statistics;  // what a JSON artefact holds (stored_values.hpp)
    std::size_t limit = 0;                           // the most bytes a JSON artefact's file may have
};

// The scripts folder, then the meta files in the order of the meta keys.
constexpr Artefact kArtefacts[] = {
    {"scripts", "/scripts", ArtefactKind::Folder, Narrow::None},
    {"data_issues", "/results/meta/data_issues.json", ArtefactKind::File, Narrow::None},
    {"feature_comparison", "/results/meta/feature_comparison.json", ArtefactKind::File, Narrow::None},
    {"feature_plan", "/results/meta/feature_plan.json", ArtefactKind::File, Narrow::None},
    {"log", "/results/meta/log.txt", ArtefactKind::File, Narrow::None},
    {"task_runs", "/results/meta/task_runs.json", ArtefactKind::File, Narrow::None},
    {"feature_importance", "/results/meta/feature_importance.json", ArtefactKind::Json, Narrow::LabelIteration,
     StoredValues::FeatureImportance, kImportanceBytes},
    {"full_features_stats", "/results/meta/full_features_stats.json", ArtefactKind::Json, Narrow::Statistics,
     StoredValues::Statistics, kStatisticsBytes},
    {"init_score", "/results/meta/init_score.json", ArtefactKind::Json, Narrow::Label, StoredValues::InitScores,
     kInitScoreBytes},
    {"metric_over_iterations", "/results/meta/metric_over_iterations.json", ArtefactKind::Json, Narrow::MetricHistory,
     StoredValues::MetricHistory, kImportanceBytes},
    {"X_scaler_stats", "/results/meta/X_scaler_stats.json", ArtefactKind::Json, Narrow::Label,
     StoredValues::ScalerLimits, kStatisticsBytes},
    {"y_scaler_stats", "/results/meta/y_scaler_stats.json", ArtefactKind::Json, Narrow::Label,
     StoredValues::ScalerLimits, kStatisticsBytes},
};

bool is_meta(const Artefact& a) { return a.kind != ArtefactKind::Folder; }

const Artefact* meta_artefact(py::handle stem) {
    for (const Artefact& a : kArtefacts)
        if (is_meta(a) && is_text(stem, a.name)) return &a;
    return nullptr;
}

// Reads a whole JSON file of the model directory, the only way the store reads
// one: a regular file of at most `limit` bytes (stored_files.hpp), read once
// and, where `record` (of `model_dir`) lists it, those bytes checked against
// it before they are parsed; its text UTF-8 (objects keep the file's member
// order; NaN and the infinities are read as numbers, as the shared writer
// writes them).
py::object read_json(py::handle path, std::size_t limit, py::handle record = py::none(),
                     py::handle model_dir = py::none()) {
    // the parser's own error (or the file's) keeps its type and text; the note names the file
    try {
        py::bytes bytes = read_recorded(record, model_dir, path, limit, "meta file");
        py::object content = bytes.attr("decode")("utf-8");
        return py::module_::import("json").attr("loads")(content);
    } catch (py::error_already_set& e) {
        pv::schema::add_note(e, "raised while reading " + pv::ops::str_text(path));
        throw;
    }
}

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

    const std::string of_label = " of " + pv::ops::str_text(label);
    if (a.narrow == Narrow::LabelIteration) {
        out[label] = only(getitem(out, label), iteration_key(s.num_iteration),
                          {"iteration counts", pv::keys::kIterationPrefix, file, of_label});
    } else if (a.narrow == Narrow::Statistics) {
        py::object stats = getitem(getitem(out, label), "stats");
        py::str ik = iteration_key(s.num_iteration);
        setitem(stats, "prediction",
                only(getitem(stats, "prediction"), ik,
                     {"iteration counts", pv::keys::kIterationPrefix, file, of_label}));
        if (!s.signal_idx.is_none()) {
            py::object prediction = getitem(stats, "prediction");
            setitem(prediction, ik,
                    only(getitem(prediction, ik), signal_key(s.signal_idx),
                         {"signals", pv::keys::kSignalPrefix, file,
                          of_label + " at the iteration count " + count_text(ik)}));
        }
    } else if (a.narrow == Narrow::MetricHistory) {
        // The lists are cut to the first `num_iteration` values: a count, so
        // only an integer cuts. A text ("3") or a float would form an
        // iteration key the other loaders may find ("ni3"), yet cut the lists
        // by what it spells; it is refused here as the count it is not.
        if (!PyIndex_Check(s.num_iteration.ptr()))
            pv::schema::fail(PyExc_TypeError, pv::schema::Path("num_iteration"),
                             "an integer, the iteration count whose metric histories are kept (such as 500)",
                             s.num_iteration);
        py::object count = selected_number(s.num_iteration);
        if (count.is_none()) return out;
        // The iteration count 0 stands for the whole model everywhere else, so
        // a count of 0 or less keeps every value instead of none.
        const int positive = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (positive) {
            py::slice head(py::none(), count, py::none());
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

// The load method of every artefact (its row is the call's data): the scripts
// folder and the copied meta files recorded by path, a JSON file read, checked
// and narrowed into the index.
py::object load_artefact(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    const Artefact& a = *static_cast<const Artefact*>(c.data());
    const Selectors s = selectors(self);
    py::str path = cat(self.attr("model_dir"), a.path);
    if (a.kind == ArtefactKind::Folder) {
        // A model directory without its scripts folder is indexed (and
        // exported) without one, like a missing meta file; a "scripts" that is
        // there but no folder (a file, a device, a link to one) is said so.
        const bool folder = is_dir(path);
        if (!folder && truth(os().attr("path").attr("lexists")(path))) {
            const std::string problem = file_problem(path);
            pv::print(cat("ignored in '", self.attr("model_dir"), "': ", a.name, " is not a folder (it is ",
                          py::str(problem.empty() ? "a file" : problem), ")"));
        }
        setitem(info_dict(self), a.name, folder ? py::object(path) : py::object(py::none()));
        return py::none();
    }
    // nothing below "results" that leads out of the directory is read or copied
    const InsideModelDir inside(self.attr("model_dir"));
    if (a.kind == ArtefactKind::File) {
        if (truth(os().attr("path").attr("lexists")(path))) {
            inside.check(path);
            refuse_special_file(path);
        }
        setitem(meta_of(self), a.name, is_file(path) ? py::object(path) : py::object(py::none()));
        return py::none();
    }
    if (truth(os().attr("path").attr("lexists")(path))) inside.check(path);
    // in a directory with a record of its run, only that run's file, and only as that run wrote it
    const RecordView view(self.attr("model_dir"), opened_run_record(self));
    if (view.recorded() && !view.has_file(path)) return py::none();
    py::object parsed = read_json(path, a.limit, view.record(), self.attr("model_dir"));
    check_stored_values(a.values, parsed, pv::ops::str_text(path));
    py::object value = narrowed(a, parsed, s, path);
    setitem(meta_of(self), a.name, value);
    return py::none();
}

// The save method of every artefact: a JSON artefact written as JSON, the
// others copied.
py::object save_artefact(const pv::Args<2>& c) {
    const auto [self, output_dir] = c.bind();
    const Artefact& a = *static_cast<const Artefact*>(c.data());
    if (exported_alone(self, output_dir, ("save_" + std::string(a.name)).c_str())) return py::none();
    py::object data =
        a.kind == ArtefactKind::Folder ? getitem(info_dict(self), a.name) : getitem(meta_of(self), a.name);
    save_data(data, py::str(""), a.kind == ArtefactKind::Json ? "json" : "copy", cat(output_dir, a.path));
    return py::none();
}

struct ArtefactDeclarations {
    ArtefactDeclarations() {
        for (const Artefact& a : kArtefacts) {
            pv::declare(pv::Kind::Method, "ModelInfo.load_" + std::string(a.name) + "(self)", pv::typed<&load_artefact>(), &a);
            pv::declare(pv::Kind::Method, "ModelInfo.save_" + std::string(a.name) + "(self, output_dir)", pv::typed<&save_artefact>(), &a);
        }
    }
};
const ArtefactDeclarations artefact_declarations;

// One loader per file of the meta folder, chosen by the file's stem (the
// name up to its first "."). Hidden names (".nfs...", editor files) are no
// meta files; a file whose stem is no meta key is left alone, even where the
// object has a method of that name ("load_all" would start the load again): a
// stray file must not make a model unopenable.
py::object load_meta(const pv::Args<1>& c) {
    const auto [self] = c.bind();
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

}  // namespace

// The store's reader for the other JSON file of a model directory, its run record.
py::object pv::model::read_json_file(py::handle path) { return read_json(path, kRecordBytes); }

py::dict pv::model::meta_skeleton() {
    py::dict meta;
    for (const Artefact& a : kArtefacts)
        if (is_meta(a)) meta[a.name] = py::none();
    return meta;
}

int pv::model::meta_kind(py::handle stem) {
    const Artefact* a = meta_artefact(stem);
    return !a ? 0 : a->kind == ArtefactKind::File ? 1 : 2;
}

void pv::model::require_reused_files(py::handle model_dir, py::handle record) {
    if (record.is_none()) return;
    const std::string doing =
        "cannot reuse the stored model " + py::repr(model_dir).cast<std::string>() + " (existing_model_dir)";
    py::object files = getitem(record, "files");
    auto require = [&](py::handle rel) { refuse_unusable(record, model_dir, cat(model_dir, "/", rel), doing.c_str()); };
    for (py::handle rel : files) {
        if (!starts_with(rel, "results/meta/") || !ends_with(rel, py::str(".json"))) continue;
        py::object name = getitem(rel.attr("rsplit")("/", 1), 1);
        if (meta_kind(getitem(name.attr("split")("."), 0)) == 2) require(rel);
    }
    // The whole model of a branch, as the index files it (and so as the reuse
    // loads it): the text of the count 0 where the run wrote one, else the
    // text of every round. The other of the two is neither read nor required.
    auto whole = [&](py::handle branch, const char* stem) {
        py::str ni0 = cat("results/", branch, "/boosters/", stem, "_", pv::keys::iteration(py::int_(0)), ".txt");
        return contains(files, ni0) ? ni0 : cat("results/", branch, "/boosters/", stem, ".txt");
    };
    py::object scores = py::none();
    py::str scores_path = cat(model_dir, "/results/meta/init_score.json");
    if (contains(files, py::str("results/meta/init_score.json")))
        scores = read_json(scores_path, kInitScoreBytes, record, model_dir);
    for (py::handle rc : getitem(record, "ret_cols")) {
        require(whole(cat(rc, "/overall"), "raw_model"));
        // the model texts of the keys of the column's initial scores ("overall", or each symbol)
        py::object keys = is_dict(scores) ? py::reinterpret_borrow<py::dict>(scores).attr("get")(rc) : py::none();
        if (!is_dict(keys)) continue;
        for (py::handle key : keys) require(whole(cat(rc, "/", key), "model"));
    }
}
