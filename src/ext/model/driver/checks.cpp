// The door of a training run: the model parameters bound and checked with
// their five sub-dictionaries; tables and stored models that a run cannot use
// are refused before anything is trained, with a message that names the
// columns, rows, instants or files at fault; errors from inside the run carry
// a note naming the label column (and symbol) they came from.
#include "model/driver/checks.hpp"
#include "model/store/stored_values.hpp"

#include "loss/params.hpp"
#include "model/native/rows.hpp"
#include "scaler/params.hpp"
#include "weight/params.hpp"
#include "py/keys.hpp"

#include <cmath>
#include <cstring>

namespace pv::model_glue {

// pandas reads a bare integer as nanoseconds since 1970, so 1704240000000000000 comes out as
// "2024-01-03 00:00:00". It calls into Python, so the GIL must be held.
std::string stamp_text(int64_t ns) { return pv::ops::str_text(pd().attr("Timestamp")(py::int_(ns))); }

namespace {

// The repr keeps a text "1" apart from the number 1 in a message, and it escapes a lone surrogate,
// so the cast to UTF-8 works even for a text that has no UTF-8 form itself.
std::string repr_text(py::handle o) { return py::repr(o).cast<std::string>(); }

// The longest name a folder can have on the file systems a model directory
// lives on (NAME_MAX), in bytes.
constexpr std::size_t kFolderNameMax = 255;

// "[a, b, c]" of at most `most` names, with the count of the rest.
std::string names_text(const std::vector<std::string>& names, std::size_t most = 8) {
    // With ten names and the default limit, the first eight are written, then ", ... (2 more)"; an
    // empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < names.size() && i < most; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > most) out += ", ... (" + std::to_string(names.size() - most) + " more)";
    return out + "]";
}

std::string row_text(const RowIndex& r, std::size_t i) {
    return "ts " + stamp_text(r.ts.data()[i]) + ", symbol " + repr_text(getitem(r.level, r.codes.data()[i]));
}

}  // namespace

// The order of the checks matters: the type comes before any attribute is read, the column names
// before the tests that read them as texts, and the cheap column checks before the scans over all
// rows. The first check that fails raises, so a table with several problems reports them one run
// at a time; only columns that are not numeric are gathered into one message.
void check_full_table(py::handle df) {
    if (!py::isinstance(df, pd().attr("DataFrame")))
        throw py::type_error(std::string("the full features table must be a pandas DataFrame indexed by (\"ts\", "
                                         "\"symbol\"), as the dataset half returns it, not '") +
                             Py_TYPE(df.ptr())->tp_name + "'");
    py::object columns = df.attr("columns");
    // every column is told by its name's text (a feature holds "|", a label
    // starts with "ret-"): a name of another kind, as a join or a MultiIndex
    // leaves, is named here rather than failing inside the first name test
    if (py::isinstance(columns, pd().attr("MultiIndex")))
        throw py::type_error("the full features table's columns must be named by texts, not a MultiIndex of " +
                             pv::ops::str_text(columns.attr("nlevels")) + " levels" +
                             (py::len(columns) ? " (the first column is " + repr_text(getitem(columns, py::int_(0))) + ")"
                                               : std::string()) +
                             "; join its levels into one text per column");
    {
        // The zero-based position goes into the message because the name itself may not tell the
        // column apart, as with the integer names 0, 1, 2 that pandas gives by default.
        std::size_t k = 0;
        for (py::handle c : columns) {
            // Subclasses of str pass here too. An integer 5 at position 3 is reported as column 3
            // named 5 (int).
            if (!PyUnicode_Check(c.ptr()))
                throw py::type_error("the full features table's columns must be named by texts (a feature name "
                                     "holds \"|\", a label starts with \"ret-\"): column " + std::to_string(k) +
                                     " is named " + repr_text(c) + " (" + Py_TYPE(c.ptr())->tp_name +
                                     "); rename it, or drop it if it is no feature");
            ++k;
        }
    }
    py::object tools = pv::sub("tools");
    // The row checks further down and check_label_rows count on at least one row, so an empty
    // table stops here with a reason of its own rather than as a table without usable rows.
    if (py::len(df.attr("index")) == 0)
        throw py::value_error(
            "the full features table has no rows: the dataset half sampled nothing for its dates (see its data "
            "issues: missing or unreadable files, dates outside the data)");
    if (py::len(tools.attr("get_required_cols")(columns, "label")) == 0) {
        std::vector<std::string> names;
        for (py::handle c : columns) names.push_back(repr_text(c));
        throw py::value_error("the full features table has no label column (a name starting with \"ret-\"): "
                              "nothing to train; its columns are " +
                              names_text(names));
    }
    if (py::len(tools.attr("get_required_cols")(columns, "feature")) == 0)
        throw py::value_error(
            "the full features table has no feature column (a name holding \"|\"): nothing to train on");

    // feature, label and decay label columns must hold numbers
    py::object used = py::module_::import("builtins").attr("set")(tools.attr("get_required_cols")(columns));
    // is_numeric_dtype judges the column's dtype and not its values: a boolean column counts as
    // numeric, while an object column is refused even if each value in it is a Python float.
    py::object is_numeric = py::module_::import("pandas.api.types").attr("is_numeric_dtype");
    // The dtypes are taken as a list by position, not looked up by name, because a name that
    // occurs twice would give back several dtypes at once.
    py::object dtypes = df.attr("dtypes").attr("tolist")();
    std::vector<std::string> bad;
    std::size_t k = 0;
    for (py::handle c : columns) {
        // k moves on for each column, used or not, since the dtype list has to stay in step with
        // the column names.
        py::object dtype = getitem(dtypes, k++);
        // Columns outside the used set may hold anything, texts included. Failing columns are
        // collected with their dtype, such as 'ret-1' (object), so that one error covers them
        // together.
        if (contains(used, c) && !truth(is_numeric(dtype)))
            bad.push_back(repr_text(c) + " (" + pv::ops::str_text(dtype) + ")");
    }
    if (!bad.empty())
        throw py::type_error("the feature and label columns of the full features table must hold numbers; " +
                             std::to_string(bad.size()) + " do not: " + names_text(bad));

    // one row per (ts, symbol), sorted by time
    const RowIndex r = row_index(df.attr("index"));
    // r.n is the answer for a sorted table. Otherwise the row found is earlier than its neighbour
    // above: stamps 10, 20, 15 give 2, and the message compares row 2 with row 1, which is why
    // reading the stamp at position at - 1 stays in range.
    const std::size_t at = pv::model::first_unsorted(r.ts.data(), r.n);
    if (at < r.n)
        throw py::value_error("the full features table must be sorted by time (its \"ts\" level), as the dataset "
                              "half returns it: row " +
                              std::to_string(at) + " (" + row_text(r, at) + ") comes after " +
                              stamp_text(r.ts.data()[at - 1]) + "; sort it with df.sort_index()");
    // Declared outside the block below so that the result outlives the stretch without the GIL;
    // the message that uses it calls Python and needs the GIL back.
    pv::model::Repeats rep;
    {
        // The scan reads plain arrays of stamps and codes and touches no Python object, so other
        // Python threads may run meanwhile. Nothing that calls Python may be added inside this
        // block.
        py::gil_scoped_release nogil;
        rep = pv::model::repeated_rows(r.ts.data(), r.codes.data(), r.n, r.levels);
    }
    // The count is of the later rows, not of the pairs: a (ts, symbol) found on three rows adds 2,
    // which is the number of rows to drop.
    if (rep.count > 0)
        throw py::value_error("the full features table holds " + std::to_string(rep.count) +
                              " rows whose (ts, symbol) an earlier row already has, the first at row " +
                              std::to_string(rep.first) + " (" + row_text(r, static_cast<std::size_t>(rep.first)) +
                              "); keep one row per stamp and symbol (df[~df.index.duplicated()])");

    // Each symbol names a folder of the model directory (results/<label>/<symbol>/),
    // joined as text: "ETH/USDT" would be two folders, which a reopened
    // directory lists as neither symbol and an export leaves out, "." or ".."
    // would be the label's folder or the one above it, and "overall" is the
    // folder and record entry of all symbols together. A name longer than a
    // folder name can be (255 bytes as the file system takes it) would stop
    // the summary after the whole training.
    std::vector<char> present(r.levels, 0);
    // The rows are walked once to mark which symbols occur, so the costlier name tests below run
    // once per symbol instead of once per row.
    const int64_t* codes = r.codes.data();
    for (std::size_t i = 0; i < r.n; ++i) {
        // a missing symbol (code -1) names no folder and no scaler limits nor initial score of its own
        if (codes[i] < 0)
            throw py::value_error("the full features table's row " + std::to_string(i) + " (ts " +
                                  stamp_text(r.ts.data()[i]) +
                                  ") has no symbol (a missing value in its \"symbol\" level): every row must name "
                                  "its symbol; drop such rows or name their symbol");
        // A pandas index can keep names in its level that no row uses any more, for example after
        // a filter. Marking the codes seen keeps such leftovers from being refused.
        if (static_cast<std::size_t>(codes[i]) < r.levels) present[codes[i]] = 1;
    }
    // os.fsencode uses the file system's own encoding, so the length measured below is in bytes,
    // not characters: 100 characters of three bytes each make 300 bytes and are over the limit.
    py::object fsencode = py::module_::import("os").attr("fsencode");
    for (std::size_t k = 0; k < r.levels; ++k) {
        if (!present[k]) continue;
        py::object symbol = getitem(r.level, k);
        // The folder is named by the symbol's text, so the tests run on that text, while the error
        // shows the symbol itself. The encodability check must come before fsencode, which would
        // fail on some surrogates with an error that names no symbol.
        py::object text = pv::ops::text(symbol);
        // it would otherwise stop the run after the whole training
        check_symbol_encodable(text, "the full features table's symbol");
        // the bytes the file system takes (a name decoded from one that is not UTF-8 holds surrogates)
        const std::string name = py::bytes(fsencode(text)).cast<std::string>();
        const std::size_t bytes = name.size();
        // The reserved names are compared whole, so "..a" or "Overall" pass, while a slash or NUL
        // is refused anywhere in the name. The byte count is put into the message only when the
        // length is what is wrong.
        if (name.empty() || name == "." || name == ".." || name == "overall" || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos || bytes > kFolderNameMax)
            throw py::value_error("the full features table's symbol " + pv::schema::shown(symbol) +
                                  (bytes > kFolderNameMax ? " (" + std::to_string(bytes) + " bytes)" : std::string()) +
                                  " cannot name a folder of the model directory (results/<label>/<symbol>/): a "
                                  "symbol must be one folder name of its own: not empty, without \"/\" or NUL, not "
                                  "\".\" or \"..\", at most 255 bytes long (as the file system encodes it) and not \"overall\" (the folder "
                                  "of all symbols); rename it in the table's \"symbol\" level");
    }
}

// The test asks CPython for the text's UTF-8 form and looks at how that fails, rather than
// searching for surrogates itself.
void check_symbol_encodable(py::handle symbol, const std::string& what) {
    // A symbol that is not a text passes untested, and so does a text whose UTF-8 form could be
    // made; in both cases no Python error is left pending.
    if (!PyUnicode_Check(symbol.ptr()) || PyUnicode_AsUTF8AndSize(symbol.ptr(), nullptr)) return;
    // Only an encoding failure is turned into the message below. Another error, such as running
    // out of memory, goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // The pending error has to be cleared first, because building the message calls Python again
    // and that must not happen with an error set.
    PyErr_Clear();
    pv::ops::raise(PyExc_ValueError,
                   what + " " + pv::schema::shown(symbol) +
                       " holds a character that has no UTF-8 form (a lone surrogate, as Python decodes a file name "
                       "that is not UTF-8): the model directory's records hold each symbol as UTF-8 text and its "
                       "model texts lie in folders named by it; rename the symbol");
}

void warn_left_out_columns(py::handle df) {
    py::module_ builtins = py::module_::import("builtins");
    py::object columns = df.attr("columns");
    py::object tools = pv::sub("tools");
    py::object used = builtins.attr("set")(tools.attr("get_required_cols")(columns));
    // Turned into a list because it is gone through repeatedly: once per column for membership,
    // then again for the names in the message.
    py::object basic = builtins.attr("list")(tools.attr("Constants").attr("get_basic_features")());
    std::vector<std::string> names;
    for (py::handle c : columns) {
        if (contains(used, c) || contains(basic, c)) continue;
        // the prediction columns of an earlier run on this table
        if (PyUnicode_Check(c.ptr()) && pv::ops::starts_with(c, pv::keys::kPredictionPrefix)) continue;
        names.push_back(repr_text(c));
    }
    // Without a left-out column there is no warning at all; otherwise one warning covers them
    // together, listing at most eight names and the count of the rest.
    if (names.empty()) return;
    std::vector<std::string> basic_names;
    for (py::handle b : basic) basic_names.push_back(pv::ops::str_text(b));
    const std::string text =
        "run_model leaves out " + std::to_string(names.size()) + " column" + (names.size() == 1 ? "" : "s") +
        " of the full features table that " + (names.size() == 1 ? "is" : "are") +
        " neither a feature (a name holding \"|\"), a label (\"ret-...\", \"ret_decay-...\"), a basic feature " +
        names_text(basic_names) + " nor a prediction (\"y_pred_...\"): " + names_text(names) +
        "; to train on a column, give it a feature name (one holding \"|\")";
    // The call returns a negative value when the user's warning filter turns warnings into errors.
    // The exception is then already pending and has to be thrown on, or it would surface later at
    // an unrelated Python call.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

// Each label column is tested with its own feature list, since different labels may have lost
// different columns to missing values. A row counts only if the label and all those features are
// finite on the same row; finite values spread over different rows are not enough.
void check_label_rows(py::handle df, py::handle ret_cols, py::handle feature_dict, py::handle dropped_dict,
                      int64_t last, int64_t first, bool reuse, py::handle sample_split_date) {
    RowIndex r = row_index(df.attr("index"));
    // Both sides are half-open row ranges: training takes rows 0 up to insample_end, evaluation
    // takes outsample_begin up to r.n. With rows stamped 0, 10, 20, 30, last = 10 and first = 20,
    // these are rows 0 to 1 and rows 2 to 3. A row stamped between last and first would belong to
    // neither.
    const Split s = split_rows(df, r, last, first);
    // The first and last stamps are read without a test, so the table must have at least one row,
    // and it must be sorted for these two to be the earliest and the latest. check_full_table
    // enforces both.
    const std::string span = "the table's rows run from " + stamp_text(r.ts.data()[0]) + " to " +
                             stamp_text(r.ts.data()[r.n - 1]);
    for (py::handle lc : ret_cols) {
        const std::string label = pv::ops::str_text(lc);
        py::object features = getitem(feature_dict, lc);
        // Tested before any values are loaded: with no features left, the row search would look at
        // the label alone and could accept a label that has nothing to train on.
        if (py::len(features) == 0) {
            const std::size_t k = py::len(getitem(dropped_dict, lc));
            throw py::value_error(label + " has no feature column left: all " + std::to_string(k) +
                                  " were dropped for missing values (each is missing on more than "
                                  "Constants.FEATURE_NAN_LIMIT = " +
                                  pv::ops::str_text(constants().attr("FEATURE_NAN_LIMIT")) +
                                  " of its in-sample rows)");
        }
        // The label goes last, after its features, so that its values can be picked out as the
        // last column pointer below.
        py::list tested = to_list(features);
        tested.append(lc);
        Columns values = table_columns(df, tested);
        // The pointer is good only as long as values lives, which is until the end of this label's
        // turn in the loop. The lambda captures both by reference and is used within that turn.
        const double* y = values.ptr.back();
        // Returns quietly if the range holds one fully finite row, otherwise raises with one of
        // three reasons: the range has no rows, no row in it has a finite label, or the rows with
        // a label each miss a feature. The reason is worked out only after the search has failed.
        auto refuse = [&](const char* what, std::size_t begin, std::size_t end, const std::string& where) {
            int64_t found;
            {
                // Only the column arrays are read here, so the GIL can be released during what may
                // be a long search; found is declared outside so it can be read once the GIL is
                // back.
                py::gil_scoped_release nogil;
                found = pv::model::first_finite_row(values.ptr, begin, end);
            }
            if (found >= 0) return;
            std::string why;
            if (begin == end) {
                why = "no row of the table is stamped " + where + " (" + span + ")";
                if (!reuse) {
                    // the split date put every row on the other side
                    const std::string text = label + " has no row to " + what + ": " + why;
                    // The error is first set in Python and then fetched as an error_already_set,
                    // because a note can be attached only to a real Python exception object, which
                    // a thrown py::value_error does not yet have.
                    PyErr_SetString(PyExc_ValueError, text.c_str());
                    py::error_already_set e;
                    // The range's start tells which side is empty. With 100 rows, an empty
                    // training range is 0 to 0, so the date lies before every row; an empty
                    // evaluation range is 100 to 100, so it lies after every row.
                    add_note(e, "model_params_dict[\"sample_split_date\"] = " + repr_text(sample_split_date) +
                                    " lies " + (begin == 0 ? "before" : "after") + " every row: " + span);
                    throw e;
                }
            } else {
                // Counting the finite labels separates a label problem from a feature problem: if
                // 12 of 50 rows have a label, the message speaks of those 12 rows and their
                // feature columns; if none has, it blames the label.
                std::size_t labelled = 0;
                for (std::size_t i = begin; i < end; ++i) labelled += std::isfinite(y[i]);
                why = labelled == 0 ? "its label is missing or not finite on all " + std::to_string(end - begin) +
                                          " rows stamped " + where
                                    : "each of the " + std::to_string(labelled) + " rows stamped " + where +
                                          " that have a label misses a value in one of its " +
                                          std::to_string(py::len(features)) + " feature columns";
            }
            throw py::value_error(label + " has no row to " + what + ": " + why);
        };
        // A reuse trains nothing and has no split date to honour, so the training side is tested
        // in training mode only, before the evaluation side.
        if (!reuse) refuse("train on", 0, s.insample_end, "up to " + stamp_text(last) + " (sample_split_date)");
        if (reuse)
            refuse("predict", 0, r.n, "in the table");  // a reuse predicts every row (prepare_data_and_models)
        else
            refuse("evaluate out of sample", s.outsample_begin, r.n, "from " + stamp_text(first) + " on");
    }
}

// The indices are iterated as given, so the false value that model_params_dict allows must have
// been replaced by a list before this call. An empty list passes.
void check_signal_idxs(py::handle signal_idxs, py::handle signal_count, py::handle loss_name) {
    const int64_t count = index64(signal_count);
    for (py::handle i : signal_idxs) {
        // A whole number may come as a Python int or as another number equal to its floor: 1.0
        // passes and 1.5 does not. NaN fails because it never equals itself, and infinity passes
        // here but falls to the upper bound below. Texts are kept away from the conversion to
        // double.
        const bool whole = PyLong_Check(i.ptr()) || (PyNumber_Check(i.ptr()) && !PyUnicode_Check(i.ptr()) &&
                                                     std::floor(as_double(i)) == as_double(i));
        // Python's bool is a kind of int, so True would otherwise be taken as signal 1. With two
        // signals, 0 and 1 are accepted while -1 and 2 are refused.
        if (whole && !PyBool_Check(i.ptr()) && as_double(i) >= 0 && as_double(i) < static_cast<double>(count))
            continue;
        const std::string loss = truth(loss_name) ? "the loss " + repr_text(loss_name) : std::string("the built-in loss");
        throw py::value_error("model_params_dict[\"signal_idxs\"] must hold signal indices below " +
                              std::to_string(count) + " (" + loss + " gives " + std::to_string(count) +
                              (count == 1 ? " signal" : " signals") + "), got " + repr_text(signal_idxs));
    }
}

namespace {

// Used for messages only; nothing is opened through this path.
std::string meta_file(py::handle dir, const char* name) {
    return pv::ops::str_text(dir) + "/results/meta/" + name + ".json";
}

// info["results"]["meta"][name], which reuse needs: refused when the stored
// model lacks the file.
py::object stored_meta(py::handle info, py::handle dir, const char* name) {
    // The index has an entry for the file even where the directory lacks it; the entry is then
    // None, which is the case refused here.
    py::object v = getitem(getitem(getitem(info, "results"), "meta"), name);
    if (v.is_none())
        throw py::value_error("the stored model at " + repr_text(dir) + " has no " + meta_file(dir, name) +
                              ", which a reuse needs");
    return v;
}

// A value that is no dictionary gives an empty list instead of an error, since the result only
// fills out messages about a problem already found.
std::vector<std::string> key_texts(py::handle d) {
    std::vector<std::string> out;
    if (PyDict_Check(d.ptr()))
        for (py::handle k : d) out.push_back(pv::ops::str_text(k));
    return out;
}

// A stored dictionary level, refused (naming the file) when it is no dictionary.
py::object level(py::handle value, const std::string& file, const std::string& what) {
    // Checking each stored level as it is entered lets a malformed file be reported by its name
    // and the place in it, where a lookup on a list or a number would fail with a message that
    // names neither.
    if (!PyDict_Check(value.ptr()))
        throw py::value_error(file + ": " + what + " must be a JSON object, got " + repr_text(value));
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

// Two passes over the labels: the first compares the label columns with the stored statistics, the
// second looks for each label's model text. A label that the model does not know at all is
// therefore reported before any missing booster file.
void check_stored_labels(py::handle info, py::handle dir, py::handle ret_cols) {
    py::object stats = stored_meta(info, dir, "full_features_stats");
    for (py::handle lc : ret_cols) {
        if (contains(stats, lc)) continue;
        // The KeyError carries the label object itself, as a failed dictionary lookup would, so
        // code that catches it sees the usual key; the explanation goes into the note.
        PyErr_SetObject(PyExc_KeyError, lc.ptr());
        py::error_already_set e;
        add_note(e, "the stored model at " + repr_text(dir) + " holds the label columns " +
                        names_text(key_texts(stats)) + "; the table to predict must carry only those");
        throw e;
    }
    // each label column's whole raw model, the text a reuse predicts with: the index files it only where
    // it is there (with a record, a missing recorded text is refused before this)
    py::object results = getitem(info, "results");
    // Iteration count 0 stands for all rounds, so this is the key of the model text that holds the
    // complete ensemble.
    const py::str whole = pv::keys::raw_iteration(py::int_(0));
    for (py::handle lc : ret_cols) {
        // get returns None for a label without stored results. The dictionary tests that follow
        // then treat a missing label, a missing "overall" and a missing booster in the same way,
        // ending in the one message below.
        py::object column = results.attr("get")(lc);
        py::object overall = PyDict_Check(column.ptr()) ? py::object(column.attr("get")("overall")) : py::object(py::none());
        if (PyDict_Check(overall.ptr()) && contains(getitem(overall, "boosters"), whole)) continue;
        const std::string boosters = pv::ops::str_text(dir) + "/results/" + pv::ops::str_text(lc) + "/overall/boosters";
        throw py::value_error("cannot reuse the stored model " + repr_text(dir) + " (existing_model_dir): '" + boosters +
                              "/raw_model.txt' is missing (and so is raw_model_ni0.txt): the whole raw model of " +
                              pv::ops::str_text(lc) + ", which a reuse predicts with");
    }
}

// feature_dict must already hold the lists resolved from the stored model. Extra columns in the
// table do no harm; only those the model needs and the table lacks are refused.
void check_stored_features(py::handle dir, py::handle df, py::handle ret_cols, py::handle feature_dict) {
    py::object columns = df.attr("columns");
    for (py::handle lc : ret_cols) {
        // the features the stored model was trained on must be in the table
        py::list missing;
        py::object features = getitem(feature_dict, lc);
        for (py::handle f : features)
            if (!contains(columns, f)) missing.append(f);
        if (py::len(missing) == 0) continue;
        // The wording follows the KeyError that pandas raises when a list of columns is selected
        // and some are absent, with the missing names in the list; the note adds the model, the
        // label and the counts.
        PyErr_SetObject(PyExc_KeyError, py::str("{} not in index").format(missing).ptr());
        py::error_already_set e;
        add_note(e, "the stored model at " + repr_text(dir) + " was trained on " + std::to_string(py::len(features)) +
                        " feature columns for " + pv::ops::str_text(lc) + "; the table lacks " +
                        std::to_string(py::len(missing)) + " of them");
        throw e;
    }
}

// Run check_stored_labels first: the statistics of each label are looked up here without a test of
// their own for an unknown label. For each label the order is iteration counts, signals within
// each count, initial scores, then scaler limits.
void check_stored_model(py::handle info, py::handle dir, py::handle ret_cols, py::handle num_iterations,
                        py::handle signal_idxs) {
    py::object stats = stored_meta(info, dir, "full_features_stats");
    py::object init = stored_meta(info, dir, "init_score");
    // Called only for its refusal of a missing file; the value is not needed here.
    stored_meta(info, dir, "metric_over_iterations");
    py::object meta = getitem(getitem(info, "results"), "meta");
    const std::string stats_file = meta_file(dir, "full_features_stats");
    for (py::handle lc : ret_cols) {
        const std::string label = pv::ops::str_text(lc);
        // iteration counts and signals: the stored in-sample statistics hold one entry per pair
        py::object by_count = level(
            getitem(getitem(level(getitem(stats, lc), stats_file, label), "stats"), "prediction"), stats_file,
            "the prediction statistics of " + label);
        // With an empty list of iteration counts there is nothing to look up, so the signals are
        // not tested either.
        for (py::handle k : num_iterations) {
            py::object key = pv::keys::iteration(k);
            if (!contains(by_count, key)) {
                std::vector<std::string> counts;
                // The key prefix is cut off so that the note lists the counts as a caller would
                // write them: a stored "ni50" is shown as 50.
                for (const std::string& t : key_texts(by_count))
                    counts.push_back(t.substr(std::strlen(pv::keys::kIterationPrefix)));
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                py::error_already_set e;
                add_note(e, "model_params_dict[\"num_iterations\"] asks for " + repr_text(k) + ", but the stored model at " +
                                repr_text(dir) + " holds the iteration counts " + names_text(counts) + " of " +
                                label + " (an export keeps only the count it was made with)");
                throw e;
            }
            py::object by_signal = level(getitem(by_count, key), stats_file, "the statistics of " + label);
            // Signals are looked up under each asked count separately, so a signal held for one
            // count but absent for another is still refused.
            for (py::handle i : signal_idxs) {
                py::object skey = pv::keys::signal(i);
                if (contains(by_signal, skey)) continue;
                std::vector<std::string> held;
                for (const std::string& t : key_texts(by_signal))
                    held.push_back(t.substr(std::strlen(pv::keys::kSignalPrefix)));
                PyErr_SetObject(PyExc_KeyError, skey.ptr());
                py::error_already_set e;
                add_note(e, "model_params_dict[\"signal_idxs\"] asks for signal " + repr_text(i) +
                                ", but the stored model at " + repr_text(dir) + " holds the signals " +
                                names_text(held) + " of " + label + " (an export keeps only the signal it was made with)");
                throw e;
            }
        }
        // stored values the predictions are built from
        // (the store checks them as it loads them: again here for an index given in any other way)
        const std::string init_file = meta_file(dir, "init_score");
        // A label with a null entry is treated like one without an entry: in both cases there is
        // no score to start the predictions from.
        if (!contains(init, lc) || getitem(init, lc).is_none())
            throw py::value_error(init_file + " holds no initial scores of " + label);
        pv::model::check_init_scores(getitem(init, lc), init_file, lc);
        // These two are read directly and not through stored_meta, because a model without limits
        // is valid: a missing file, an empty dictionary or a label without an entry just skips the
        // checks.
        for (const char* name : {"X_scaler_stats", "y_scaler_stats"}) {
            py::object limits = getitem(meta, name);
            if (limits.is_none() || !truth(limits)) continue;
            const std::string file = meta_file(dir, name);
            level(limits, file, "the scaler statistics");
            if (!contains(limits, lc) || !truth(getitem(limits, lc))) continue;
            pv::model::check_scaler_limits(getitem(limits, lc), file, lc);
            // limits are applied by column name: they must name the columns the model scales
            const bool features = std::string(name) == "X_scaler_stats";
            // The limits of the features are compared with the feature names kept in the stored
            // statistics, those of the label with the label's own name, passed as a tuple of one
            // so that both cases take the same check.
            py::object columns = features ? to_list(getitem(getitem(getitem(stats, lc), "stats"), "feature"))
                                          : py::object(py::make_tuple(lc));
            pv::model::check_scaler_columns(getitem(limits, lc), file, lc, columns, features);
        }
    }
}

// ---- the model parameters --------------------------------------------------

namespace ps = pv::schema;

namespace {

// Any false value means training: None, False and an empty text alike. The two cross-key rules
// below use it to leave the training-only keys unchecked in a reuse.
bool training_mode(const ps::Values& v) { return !truth(v["existing_model_dir"]); }

// A count that becomes a key ("ni50") or a LightGBM argument: a whole number
// as callers write it (8, np.int64(8), 8.0), bound as the Python int it holds;
// LightGBM takes it as a C int.
ps::Rule count(std::string must, ps::Range r) { return ps::whole(std::move(must), r, ps::Width::Int32); }

// Shared by the schema entry for "num_boost_round" and by checked_num_boost_round, so both places
// accept the same values; a change of the bound belongs here.
ps::Rule rounds() { return count("a whole number of rounds", {.lo = 1}); }

// Only the type is tested here. The contents are checked afterwards in bind_model_params, against
// the schema of each sub-dictionary.
ps::Rule sub_dictionary() {
    return ps::custom("dictionary", "see below", [](const ps::Path& at, py::handle v) {
        if (!PyDict_Check(v.ptr())) ps::fail(PyExc_TypeError, at, "a dictionary", v);
    });
}

// Each entry ties a key to its rule, its documentation and the ModelParams member that receives
// it, so a new parameter needs both an entry and a member. The list at the end holds the rules
// that one key cannot decide alone, because they depend on the mode or on another key.
const ps::Schema<ModelParams> kModelParams{
    "model_params_dict",
    "model.run_model",
    {{{"existing_model_dir",
       ps::or_false(ps::path("the path of a model directory (a text or an os.PathLike), or a false value")),
       {.meaning = "false: train new models; a model directory written by an earlier run (or an export of "
                   "`model.load_and_save_model_info`): reuse its models, columns, symbols, scaler limits and initial "
                   "scores without training; every row is then out of sample (a model text that is empty, cut or "
                   "malformed is a `ValueError` naming the file)",
        .allowed = "a false value, or a model directory; a reuse asks only for the iteration counts and signals "
                   "the directory holds (an export keeps only the ones it was made with)",
        .example = "`None`"}},
      &ModelParams::existing_model_dir},
     {{"sample_split_date", ps::any("date text"),
       {.meaning = "first out-of-sample date: rows stamped up to its midnight are in sample, rows from one dump "
                   "interval later out of sample (not read when reusing)",
        .allowed = "a date text `pandas.to_datetime` reads, as a rule \"%Y%m%d\"; any other value is read by its "
                   "text (`str(value)`), so the int 20240312 is that date (where `pandas.to_datetime` alone would "
                   "read nanoseconds since 1970); in and out of sample each need a row with a finite label and "
                   "features",
        .example = "`\"20240312\"`"}},
      &ModelParams::sample_split_date},
     {{"stats_percentiles", ps::list_of(ps::quantile("a fraction"), "a list of fractions"),
       {.meaning = "percentiles of every statistics entry, besides 1, 5, 10, 50, 90, 95 and 99 %, which are always "
                   "there",
        .allowed = "a list (not a tuple) of numbers in [0, 1]",
        .example = "`[0.25, 0.75]`"}},
      &ModelParams::stats_percentiles},
     {{"num_boost_round", rounds(),
       {.meaning = "boosting rounds",
        .allowed = ">= 1; one round is enough (a model of a single tree per output is folded like any other)",
        .example = "`100`"}},
      &ModelParams::num_boost_round},
     {{"log_evaluation_period", count("a whole number of rounds", {.lo = 0}),
       {.meaning = "rounds between two lines of LightGBM's evaluation log", .allowed = ">= 1; 0: no log",
        .example = "`10`"}},
      &ModelParams::log_evaluation_period},
     {{"num_iterations", ps::list_of(count("an iteration count", {.lo = 0}), "a list of iteration counts", true),
       {.meaning = "iteration counts at which predictions, importances and statistics are produced (0: all rounds)",
        .allowed = "a list (may be empty: no predictions) of whole numbers from 0 to \"num_boost_round\"",
        .example = "`[0, 50]`"}},
      &ModelParams::num_iterations},
     {{"signal_idxs",
       ps::or_false(ps::list_of(count("a signal index", {.lo = 0}), "a list of signal indices", true)),
       {.meaning = "which signals of the loss become prediction columns; false: all (one for most losses, two for "
                   "\"normal_nll\" and \"t_nll\")",
        .allowed = "indices below the loss's signal count",
        .example = "`None`"}},
      &ModelParams::signal_idxs},
     {{"X_scaler_sub_params", sub_dictionary(), {.meaning = "scaler of the features", .example = ""}},
      &ModelParams::X_scaler_sub_params},
     {{"y_scaler_sub_params", sub_dictionary(), {.meaning = "scaler of the label", .example = ""}},
      &ModelParams::y_scaler_sub_params},
     {{"loss_sub_params", sub_dictionary(), {.meaning = "the loss", .example = ""}}, &ModelParams::loss_sub_params},
     {{"weight_sub_params", sub_dictionary(), {.meaning = "sample weights", .example = ""}},
      &ModelParams::weight_sub_params},
     {{"training_sub_params", sub_dictionary(),
       {.meaning = "LightGBM parameters, passed to `lightgbm.train` (the loss sets \"objective\" and \"num_class\")",
        .allowed = "any LightGBM parameters, with \"objective\", \"alpha\" and \"fair_c\" always present",
        .example = "see below"}},
      &ModelParams::training_sub_params}},
    {{"in training mode \"sample_split_date\" must be a date `pandas.to_datetime` reads from its text",
      [](const ps::Path& at, const ps::Values& v) {
          if (!training_mode(v)) return;
          py::handle date = v["sample_split_date"];
          const ps::Path where = at.key("sample_split_date");
          std::string form;  // pandas' reader fails on a text without a UTF-8 form naming no key
          // The date is read through its text here and in the parse below, so the int 20240312 is
          // taken as "20240312" in both.
          if (!utf8_form(py::str(date), form)) ps::fail(PyExc_ValueError, where, "a date such as \"20240312\"", date);
          // An error from pandas keeps its own type and text, and gains a note with the key and
          // the value given, since pandas does not know which parameter it was reading.
          py::object when = noted([&] { return pd().attr("to_datetime")(py::str(date)); },
                                  [&] { return where.text() + " = " + ps::shown(date); });
          // Some texts are parsed without an error into NaT, the missing date, which could not
          // split the rows; they are refused like an unreadable date.
          if (truth(pd().attr("isna")(when))) ps::fail(PyExc_ValueError, where, "a date such as \"20240312\"", date);
      }},
     {"in training mode every iteration count is at most \"num_boost_round\"",
      [](const ps::Path& at, const ps::Values& v) {
          if (!training_mode(v)) return;
          // Both numbers were held to the range of a C int by their rules, so a double holds them
          // exactly and the comparison loses nothing.
          const double rounds = as_double(v["num_boost_round"]);
          std::size_t i = 0;
          for (py::handle k : v["num_iterations"]) {
              // With 100 rounds, the list [0, 50, 120] fails at position 2. The 0 passes without a
              // special case, although it means all rounds.
              if (as_double(k) > rounds)
                  ps::fail(PyExc_ValueError, at.key("num_iterations").index(i),
                           "an iteration count from 0 (all rounds) to \"num_boost_round\" = " +
                               pv::ops::str_text(v["num_boost_round"]),
                           k);
              ++i;
          }
      }}}};

}  // namespace

py::object checked_num_boost_round(const ps::Path& at, py::handle value) {
    // Built on the first call and kept, since the rule does not depend on the arguments.
    static const ps::Rule rule = rounds();
    return rule.taken(at, value);
}

// The model parameters and their five sub-dictionaries, read and checked in
// the order the run reads them (the feature scaler, the label scaler, the
// loss with the built-in loss's keys, the weights), each error naming its
// place in the model parameters.
ModelParams bind_model_params(py::handle params) {
    // This has to come first: it makes sure the sub-dictionaries are dictionaries before they are
    // bound one by one below.
    const ModelParams p = kModelParams.bind(params);
    const ps::Path root(kModelParams.dict().id);
    // The bound scaler parameters are dropped, as the call is made for its checks. Both scalers
    // share one schema, so the path passed along is what tells in an error whether the features'
    // or the label's scaler is meant.
    pv::scaler::kScalerParams.bind(p.X_scaler_sub_params, root.key("X_scaler_sub_params"));
    pv::scaler::kScalerParams.bind(p.y_scaler_sub_params, root.key("y_scaler_sub_params"));
    // The loss and training parameters are kept, unlike the others, because the check of the loss
    // choice needs the two together.
    const auto loss = pv::loss::kLossParams.bind(p.loss_sub_params, root.key("loss_sub_params"));
    const auto training = pv::loss::kTrainingParams.bind(p.training_sub_params, root.key("training_sub_params"));
    pv::loss::check_loss_choice(loss, training, root.key("loss_sub_params"), root.key("training_sub_params"));
    // This one takes the dictionary as the caller gave it, not the bound struct, because it may
    // hold any LightGBM parameter besides the ones the schema names.
    pv::loss::check_lightgbm_values(root.key("training_sub_params"), p.training_sub_params);
    pv::weight::kWeightParams.bind(p.weight_sub_params, root.key("weight_sub_params"));
    return p;
}

}  // namespace pv::model_glue
