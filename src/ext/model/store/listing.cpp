// What a load of a model directory indexes and what it leaves (run_record.hpp's
// list_results): the label columns and symbols, and one printed line naming the
// rest.
#include "model/store/run_record.hpp"

#include "model/store_text.hpp"
#include "model/store/writer_lock.hpp"
#include "py/keys.hpp"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace pv::model {

// ---- what a load indexes and what it leaves ----------------------------------------------------

namespace {

// "ret-" followed by numbers joined by "," (the label columns' names).
bool label_name(py::handle name) {
    if (!pv::keys::is_label(name)) return false;
    py::object rest = getitem(name, py::slice(4, PY_SSIZE_T_MAX, 1));
    py::object builtins = py::module_::import("builtins");
    for (py::handle piece : rest.attr("split")(",")) {
        try {
            builtins.attr("float")(piece);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return false;
        }
    }
    return true;
}

// What a load leaves, by reason, in the order met.
struct Left {
    std::vector<std::pair<std::string, py::list>> by_reason;
    void add(const std::string& reason, py::handle rel) {
        for (auto& [r, names] : by_reason)
            if (r == reason) {
                names.append(rel);
                return;
            }
        py::list names;
        names.append(rel);
        by_reason.emplace_back(reason, names);
    }
};

constexpr const char* kEarlierRun = "not written by the run its record lists (an earlier run's)";

// The entries below the folder `path` (relative `rel`) that the recorded run
// did not write: its files that the record does not list and its folders that
// hold none of those (named whole). The label, symbol, "boosters" and "plots"
// folders the run made (`made`: depth below results) count as its own even
// when empty.
void left_below(const RecordView& view, py::handle path, py::handle rel, int depth, py::handle symbols, Left& left) {
    for (py::handle name : listdir(path)) {
        // hidden names are no run's (an interrupted write's folder), except a symbol's own
        if (starts_with(name, ".") && !(depth == 1 && contains(symbols, name))) continue;
        py::str p = cat(path, "/", name), r = cat(rel, "/", name);
        // a file the record lists is the run's, whatever stands there now (named apart when unusable)
        if (view.lists(p)) continue;
        if (is_dir(p)) {
            const bool made = (depth == 1 && (is_text(name, "overall") || contains(symbols, name))) ||
                              (depth == 2 && (is_text(name, "boosters") || is_text(name, "plots")));
            if (made || view.has_folder(p))
                left_below(view, p, r, depth + 1, symbols, left);
            else
                left.add(kEarlierRun, r);
        } else if (!view.has_file(p)) {
            left.add(kEarlierRun, r);
        }
    }
}

// A folder whose write stopped before any result (a summary or an export
// killed once it held the lock) holds the writers' lock and nothing else of a
// model directory: named as such rather than by the missing "results" alone.
// The error stays the file system's not-found error on "results".
void refuse_unwritten(py::handle model_dir, py::handle file_dir) {
    py::object path = os().attr("path");
    if (truth(path.attr("lexists")(file_dir)) || !truth(path.attr("lexists")(cat(model_dir, "/", kLockFile)))) return;
    const std::string dir = quoted(model_dir);
    const std::string text =
        lock_held(model_dir)
            ? "the model directory " + dir + " is being written now: its writer holds the lock '" + kLockFile +
                  "' and has not written its results yet; open it once that write has ended"
            : "the model directory " + dir + " was being written when its write stopped, before any result: it "
                  "holds the writers' lock '" + kLockFile + "' but no results and no record of a run; write it "
                  "again (summarize_and_save_results, or the export that made it)";
    PyErr_SetObject(PyExc_FileNotFoundError, py::make_tuple(ENOENT, py::str(text), file_dir).ptr());
    throw py::error_already_set();
}

}  // namespace

ResultsListing list_results(py::handle model_dir, const RecordView& view, int (*meta_kind)(py::handle stem)) {
    ResultsListing out;
    Left left;
    py::str file_dir = cat(model_dir, "/results");
    const bool recorded = view.recorded();
    if (!recorded) refuse_unwritten(model_dir, file_dir);
    py::list names = listdir(file_dir);
    py::object recorded_cols = recorded ? view.listed("ret_cols") : py::object(py::list());
    py::object recorded_symbols = recorded ? view.listed("evaluated_symbols") : py::object(py::list());
    for (py::handle name : names) {
        if (starts_with(name, ".") || is_text(name, "meta")) continue;
        py::str path = cat(file_dir, "/", name);
        if (recorded) {
            if (pv::keys::is_label(name) && contains(recorded_cols, name) && is_dir(path)) out.ret_cols.append(name);
            else left.add(kEarlierRun, name);
        } else if (!pv::keys::is_label(name) || !is_dir(path) || !label_name(name)) {
            left.add("not a label column folder", name);
        } else if (!is_dir(cat(path, "/overall"))) {
            left.add("a label column folder without an \"overall\" folder", name);
        } else {
            out.ret_cols.append(name);
        }
    }
    if (py::len(out.ret_cols) > 0) {
        py::str first_dir = cat(file_dir, "/", out.ret_cols[0]);
        // every folder but "overall", hidden ones too (a symbol may begin with
        // "."); a recorded run's symbols only. A stray file is left, as every
        // stray name under "results" is: taken as a symbol, it would stop the
        // load on its missing "boosters" folder.
        for (py::handle name : listdir(first_dir))
            if (!is_text(name, "overall") && is_dir(cat(first_dir, "/", name)) &&
                (!recorded || contains(recorded_symbols, name)))
                out.symbols.append(name);
    }
    if (recorded)
        for (py::handle rc : out.ret_cols) left_below(view, cat(file_dir, "/", rc), rc, 1, out.symbols, left);
    py::str meta_dir = cat(file_dir, "/meta");
    if (is_dir(meta_dir)) {
        for (py::handle name : listdir(meta_dir)) {
            if (starts_with(name, ".")) continue;
            const int kind = meta_kind(getitem(name.attr("split")("."), 0));
            py::str rel = cat("meta/", name);
            if (kind == 0) left.add("no meta loader reads it", rel);
            else if (kind == 2 && recorded && !view.lists(cat(meta_dir, "/", name))) left.add(kEarlierRun, rel);
        }
    }
    if (!left.by_reason.empty()) {
        std::string line = "ignored in '" + pv::ops::str_text(file_dir) + "': ";
        bool first = true;
        for (auto& [reason, rels] : left.by_reason) {
            line += (first ? "" : "; ") + reason + ": " + pv::ops::str_text(py::str(", ").attr("join")(rels));
            first = false;
        }
        pv::print(py::str(line));
    }
    // the recorded run's files that cannot be used now, in one line of their own
    py::list unusable = view.unusable();
    if (py::len(unusable) > 0)
        pv::print(cat("missing or not a regular file in '", model_dir,
                      "', though the record of its run lists them (never opened; a reuse or an export that needs "
                      "one refuses): ",
                      py::str(", ").attr("join")(unusable)));
    return out;
}

}  // namespace pv::model
