// The model info store (ModelInfo): indexes a stored model directory (or an
// exported copy) into `info_dict`, narrows the index to one horizon,
// iteration count and signal index, and exports what remains as a new model
// directory. Here the instance, the index's skeleton and the load sequences,
// and load_and_save_model_info; the artefacts (artefacts.cpp), the
// branches of the label columns (branches.cpp) and the export
// (export.cpp) have their own files. The folders of label columns and
// symbols are indexed by listing the directory; only names that exist are
// recorded, so an export copies exactly what is there.
#include "model/store/pickling.hpp"
#include "model/store/run_record.hpp"
#include "model/store/index.hpp"
#include "py/schema.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace {

using namespace pv::model;

py::object info_init(const pv::Args<5>& c) {
    const auto [self, model_dir, pred_horizon, num_iteration, signal_idx] = c.bind();
    path_argument(model_dir, "model_dir");  // joined as a path everywhere ("None" would be a folder)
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

// The index skeleton from the listings
// of "results" and of its first label column (run_record.hpp): only
// label folders count, and in a directory with a record of its run only that
// run's label columns and symbols. What is left is named in one printed line.
// A directory whose record says its run stopped half way is refused.
py::object initialize_info_dict(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    // the record the index is made from is kept: every later read is checked against it
    py::tuple held = open_run_record(self.attr("model_dir"));
    hold_opened_record(self, held);
    const RecordView view(self.attr("model_dir"), getitem(held, 1));
    const ResultsListing listing = list_results(self.attr("model_dir"), view, meta_kind);
    const py::list& ret_cols = listing.ret_cols;
    const py::list& symbols = listing.symbols;
    py::dict results;
    results["meta"] = meta_skeleton();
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

}  // namespace

namespace {

// The records instances were opened with, beside the instances rather than in
// them (a ModelInfo's state is its five fields), keyed by the instance itself
// (never by its hash and equality, which a derived class may give to equal
// instances of different records, or take away) and held by a weak
// reference, so an entry goes with its instance. An object that cannot be
// weakly referenced (no ModelInfo: every class derived from it can) keeps its
// record in its own dictionary.
constexpr const char* kHeldAttribute = "_run_record";

struct HeldRecord {
    py::object ref, held;  // a weak reference to the instance, its (identity, record) tuple
};
// Held for the process, never freed (it may outlive the interpreter).
std::unordered_map<PyObject*, HeldRecord>& held_records() {
    static auto* table = new std::unordered_map<PyObject*, HeldRecord>();
    return *table;
}

bool is_held(py::handle held) { return PyTuple_Check(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 2; }

// The entry of `self`, or nullptr; an entry whose instance is gone (its
// address taken by another object) is no entry.
HeldRecord* held_entry(py::handle self) {
    auto& table = held_records();
    const auto it = table.find(self.ptr());
    if (it == table.end()) return nullptr;
    if (it->second.ref().ptr() == self.ptr()) return &it->second;
    table.erase(it);
    return nullptr;
}

}  // namespace

void pv::model::hold_opened_record(py::handle self, py::handle held) {
    // an instance that holds a record carries it into its copies, whatever class derives it
    carry_record_with_class(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
    if (HeldRecord* entry = held_entry(self)) {
        entry->held = py::reinterpret_borrow<py::object>(held);
        return;
    }
    PyObject* key = self.ptr();
    // the entry goes when the instance does (before its address can be another object's)
    py::cpp_function drop([key](py::handle ref) {
        auto& table = held_records();
        const auto it = table.find(key);
        if (it != table.end() && it->second.ref.ptr() == ref.ptr()) table.erase(it);
    });
    PyObject* ref = PyWeakref_NewRef(key, drop.ptr());
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        self.attr(kHeldAttribute) = held;
        return;
    }
    held_records()[key] = {py::reinterpret_steal<py::object>(ref), py::reinterpret_borrow<py::object>(held)};
}

py::object pv::model::held_opened_record(py::handle self) {
    if (const HeldRecord* entry = held_entry(self)) return entry->held;
    py::object own = pv::errors::attr_or_none(self, kHeldAttribute);
    return is_held(own) ? own : py::object(py::none());
}

py::object pv::model::opened_record(py::handle self) {
    py::object held = held_opened_record(self);
    if (!held.is_none()) return held;
    held = open_run_record(self.attr("model_dir"));
    hold_opened_record(self, held);
    return held;
}

namespace {

// A selector narrows only below the ones above it (pred_horizon, then
// num_iteration, then signal_idx); one given without the one above it is
// taken and narrows nothing, and a warning says so rather than leaving the
// caller to believe the index narrowed.
void warn_unapplied_selectors(py::handle self) {
    const Selectors s = selectors(self);
    std::string given, above;
    bool two = false;
    if (s.pred_horizon.is_none()) {
        for (const auto& [name, value] : {std::pair<const char*, py::handle>{"num_iteration", s.num_iteration},
                                          std::pair<const char*, py::handle>{"signal_idx", s.signal_idx}})
            if (!value.is_none()) {
                two = !given.empty();
                given += (given.empty() ? "" : " and ") + std::string(name) + "=" + py::repr(value).cast<std::string>();
            }
        above = "pred_horizon";
    } else if (s.num_iteration.is_none() && !s.signal_idx.is_none()) {
        given = "signal_idx=" + py::repr(s.signal_idx).cast<std::string>();
        above = "num_iteration";
    }
    if (given.empty()) return;
    const std::string text = "ModelInfo of " + py::repr(self.attr("model_dir")).cast<std::string>() + ": " + given +
                             " given without " + above + (two ? " narrow" : " narrows") +
                             " nothing (a selector narrows only below the one above it: pred_horizon, then "
                             "num_iteration, then signal_idx)";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

py::object load_results(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    warn_unapplied_selectors(self);
    call_steps(self, {"load_meta", "load_overall", "load_evaluated_symbols"});
    return py::none();
}
PV_METHOD("ModelInfo.load_results(self)", load_results);

py::object load_all(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    call_steps(self, {"initialize_info_dict", "load_scripts", "load_results"});
    // an index of files read while another run wrote the directory (unchecked where it had no record) is no index
    refuse_rewritten(self.attr("model_dir"), opened_record(self));
    return py::none();
}
PV_METHOD("ModelInfo.load_all(self)", load_all);

// Indexes a model directory and, when an output directory is given, exports
// the selected part of it there.
py::object load_and_save_model_info(const pv::Args<5>& c) {
    const auto [model_dir, pred_horizon, num_iteration, signal_idx, output_dir] = c.bind();
    // both are joined as paths: a value of another kind is refused before anything is read or written
    path_argument(model_dir, "model_dir");
    if (truth(output_dir)) path_argument(output_dir, "output_dir");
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
