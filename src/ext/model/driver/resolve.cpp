// What a training run settles before it trains: the mode (a stored model or
// new models: the two model sources at the end, one chosen per dictionary),
// the split instants, the label, feature and decay columns of every label
// column, the evaluated symbols; and the small helpers that spread an
// "overall" entry over symbols, choose the signals and carry stored
// statistics over into a reused run.
#include "model/store/run_record.hpp"
#include "model/driver/checks.hpp"
#include "model/store_text.hpp"

#include "model/native/rows.hpp"
#include "py/keys.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace pv::model_glue;

// text.split(sep)[i], with the interpreter's own errors
py::object piece(py::handle text, const char* sep, int i) { return getitem(text.attr("split")(sep), i); }

// The out-of-sample rows start one dump interval after the split instant: any
// number of seconds above 0 (a table of another grid is read as it is). 0 or
// less would put the rows from there up to the split in both samples, so the
// out-of-sample scores would score rows the model was trained on.
void check_split_interval(py::handle interval) {
    if (!pv::whole_numbers::real(interval))
        throw py::type_error("Constants.DUMP_TIME_INTERVAL must be a number of seconds, not '" +
                             std::string(Py_TYPE(interval.ptr())->tp_name) + "'");
    const double seconds = as_double(interval);
    if (!(std::isfinite(seconds) && seconds > 0))
        throw py::value_error("Constants.DUMP_TIME_INTERVAL must be a number of seconds above 0 (the out-of-sample "
                              "rows start one dump interval after the split instant; 0 or less would put rows in "
                              "both samples), got " + py::repr(interval).cast<std::string>());
    // the split instants are int64 nanoseconds: a step beyond them (about 292 years) has no out-of-sample start
    if (seconds * 1e9 >= 9223372036854775807.0)
        throw py::value_error("Constants.DUMP_TIME_INTERVAL must be a number of seconds whose nanoseconds fit 64 "
                              "bits (below 9223372036.854775807 s; the out-of-sample rows start one dump interval "
                              "after the split instant), got " + py::repr(interval).cast<std::string>());
}

py::object resolve_existing_model(const pv::Args<2>& c) {
    const auto [existing_model_dir, sample_split_date] = c.bind();
    py::object interval = constants().attr("DUMP_TIME_INTERVAL");
    if (truth(existing_model_dir)) {
        pv::print(add(py::str("load existing model info from "), py::str(existing_model_dir)));
        py::object opened = noted([&] { return model_sub().attr("load_and_save_model_info")(existing_model_dir); },
                                [&] {
                                    return "raised while opening the stored model of existing_model_dir " +
                                           std::string(py::repr(existing_model_dir)) +
                                           " (a model directory written by summarize_and_save_results, or an "
                                           "export of load_and_save_model_info)";
                                });
        py::object info = opened.attr("info_dict");
        // the record the stored model was opened with is kept for the whole reuse: every file the reuse reads
        // later is checked against it, so a run that completes into the directory meanwhile is refused
        // (a loader the caller put in place may give an object without one: the record is opened now)
        py::object held = pv::model::held_opened_record(opened);
        if (held.is_none()) held = pv::model::open_run_record(existing_model_dir);
        pv::model::hold_reused_record(info, existing_model_dir, held);
        // a file the reuse reads that is missing or no regular file is named here, not met as a bare KeyError
        pv::model::require_reused_files(existing_model_dir, pv::model::reuse_record(info, existing_model_dir));
        return py::make_tuple(info, 0, 0);
    }
    py::object when = noted([&] { return pd().attr("to_datetime")(py::str(sample_split_date)); },
                            [&] {
                                return "raised while reading sample_split_date " +
                                       std::string(py::repr(sample_split_date)) + " (a date such as \"20240312\")";
                            });
    // one dump interval in seconds (as the text "<interval>s" would say, without
    // the deprecated generic-unit path of the text parser)
    check_split_interval(interval);
    py::object step = pd().attr("Timedelta")(interval, py::arg("unit") = "s");
    py::object first = noted([&] { return add(when, step); },
                             [&] {
                                 return "raised while adding Constants.DUMP_TIME_INTERVAL = " +
                                        std::string(py::repr(interval)) + " s to sample_split_date " +
                                        std::string(py::repr(sample_split_date)) +
                                        " (the first out-of-sample instant)";
                             });
    return py::make_tuple(py::none(), when.attr("value"), first.attr("value"));
}
PV_FUNCTION("resolve_existing_model(existing_model_dir, sample_split_date)", resolve_existing_model);

// Names the decay label columns that belong to no label column of the table.
void warn_unpaired_decay_labels(py::handle decay_cols, const py::set& paired, py::handle ret_cols) {
    std::string names, labels;
    std::size_t count = 0;
    for (py::handle dc : decay_cols) {
        if (contains(paired, dc)) continue;
        if (count++ < 8) names += (names.empty() ? "" : ", ") + py::repr(dc).cast<std::string>();
    }
    if (count == 0) return;
    if (count > 8) names += ", ...";
    std::size_t shown_labels = 0;
    for (py::handle lc : ret_cols)
        if (shown_labels++ < 8) labels += (labels.empty() ? "" : ", ") + py::repr(lc).cast<std::string>();
    if (shown_labels > 8) labels += ", ...";
    const std::string text =
        std::to_string(count) + " decay label column" + (count == 1 ? "" : "s") + " of the full features table " +
        (count == 1 ? "pairs" : "pair") + " with no label column (" +
        (labels.empty() ? std::string("it holds none") : "it holds " + labels) + "): " + names +
        ". A decay label \"ret_decay-<h>,<m>\" belongs to the label \"ret-<h>\" of the same horizon text <h>, so " +
        (count == 1 ? "it is" : "they are") +
        " left out of every label's samples and decay panels; a horizon written as a float (60.0) names its decay "
        "labels \"ret_decay-60.0,<m>\" beside its label \"ret-60\": make the table with the horizon written 60";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

py::object resolve_model_cols(const pv::Args<3>& c) {
    const auto [existing_model_info_dict, full_features_df, last_insample_ts] = c.bind();
    py::object limit = constants().attr("FEATURE_NAN_LIMIT");
    py::object columns = full_features_df.attr("columns");
    py::object tools = pv::sub("tools");
    py::object ret_cols = tools.attr("get_required_cols")(columns, "label");
    const FeatureCols cols =
        model_source(existing_model_info_dict)->feature_cols(full_features_df, ret_cols, last_insample_ts, limit);

    // A decay label belongs to the label whose horizon text (after the first
    // "-") equals its own (between the first "-" and the first ","): the text,
    // not the number, so "ret_decay-60.0,<m>" (a table made with the horizon
    // 60.0) belongs to no label "ret-60". Such columns are left out of every
    // label's samples; a warning names them, since the only trace they leave
    // otherwise is an empty decay panel.
    py::dict decays;
    py::object decay_cols = tools.attr("get_required_cols")(columns, "label_decay");
    py::set paired;
    for (py::handle lc : ret_cols) {
        py::object horizon = piece(lc, "-", 1);
        py::list mine;
        for (py::handle dc : decay_cols)
            if (equals(piece(piece(dc, "-", 1), ",", 0), horizon)) {
                mine.append(dc);
                paired.add(dc);
            }
        decays[lc] = mine;
    }
    warn_unpaired_decay_labels(decay_cols, paired, ret_cols);
    return py::make_tuple(ret_cols, cols.dropped, cols.features, decays);
}
PV_FUNCTION("resolve_model_cols(existing_model_info_dict, full_features_df, last_insample_ts)", resolve_model_cols);

// The caller's own three dictionaries come back, changed where the symbols
// ask for shared limits and initial scores (later steps read them there).
py::object resolve_symbols(const pv::Args<7>& c) {
    const auto [existing_model_info_dict, last_insample_ts, first_outsample_ts, full_features_df, X_scaler_sub_params, y_scaler_sub_params, loss_sub_params] =
        c.bind();
    const SymbolChoice symbols =
        model_source(existing_model_info_dict)->symbols(full_features_df, last_insample_ts, first_outsample_ts);
    if (symbols.shared) {
        // said, not silent: the run goes on, but not as the dictionaries asked
        std::string names, switched;
        for (py::handle s : symbols.unseen) names += (names.empty() ? "" : ", ") + pv::ops::str_text(s);
        const struct {
            py::handle params;
            const char *dict, *key;
        } settings[] = {{X_scaler_sub_params, "X_scaler_sub_params", "is_limits_shared"},
                        {y_scaler_sub_params, "y_scaler_sub_params", "is_limits_shared"},
                        {loss_sub_params, "loss_sub_params", "is_init_score_shared"}};
        for (const auto& s : settings)
            if (!contains(s.params, py::str(s.key)) ||
                !pv::ops::flag_truth(std::string(s.dict) + "[\"" + s.key + "\"]", getitem(s.params, s.key)))
                switched += std::string(switched.empty() ? "" : ", ") + "model_params_dict[\"" + s.dict + "\"][\"" +
                            s.key + "\"]";
        pv::print(py::str("symbols without an in-sample row (" + names +
                          "): scaler limits and initial scores are shared by all symbols" +
                          (switched.empty() ? std::string() : " (set to True: " + switched + ")") +
                          " and no symbol is evaluated on its own (evaluated_symbols is [])"));
        setitem(X_scaler_sub_params, "is_limits_shared", py::bool_(true));
        setitem(y_scaler_sub_params, "is_limits_shared", py::bool_(true));
        setitem(loss_sub_params, "is_init_score_shared", py::bool_(true));
    }
    return py::make_tuple(X_scaler_sub_params, y_scaler_sub_params, loss_sub_params, symbols.evaluated);
}
PV_FUNCTION("resolve_symbols(existing_model_info_dict, last_insample_ts, first_outsample_ts, full_features_df, X_scaler_sub_params, y_scaler_sub_params, loss_sub_params)",
            resolve_symbols);

py::object get_signal_idxs(const pv::Args<2>& c) {
    const auto [signal_idxs, signal_count] = c.bind();
    if (truth(signal_idxs)) return py::reinterpret_borrow<py::object>(signal_idxs);
    const int64_t count = index64(signal_count);
    py::list out;
    for (int64_t i = 0; i < count; ++i) out.append(py::int_(i));
    return out;
}
PV_FUNCTION("get_signal_idxs(signal_idxs, signal_count)", get_signal_idxs);

py::object get_scaler_fitted_stats_dict(const pv::Args<2>& c) {
    const auto [existing_model_info_dict, ret_col] = c.bind();
    const auto [x, y] = model_source(existing_model_info_dict)->scaler_stats(ret_col);
    return py::make_tuple(x, y);
}
PV_FUNCTION("get_scaler_fitted_stats_dict(existing_model_info_dict, ret_col)", get_scaler_fitted_stats_dict);

py::object align_to_symbols(const pv::Args<2>& c) {
    const auto [raw_dict, symbols] = c.bind();
    if (!contains(raw_dict, py::str("overall"))) return py::reinterpret_borrow<py::object>(raw_dict);
    py::object shared = getitem(raw_dict, "overall");
    py::dict out;
    for (py::handle s : symbols) setitem(out, s, shared);
    return out;
}
PV_FUNCTION("align_to_symbols(raw_dict, symbols)", align_to_symbols);

py::object update_insample_dict(const pv::Args<6>& c) {
    const auto [existing_model_info_dict, ret_col, num_iteration, signal_idx, evaluated_symbol, insample_dict] =
        c.bind();
    model_source(existing_model_info_dict)
        ->carry_insample(ret_col, num_iteration, signal_idx, evaluated_symbol, insample_dict);
    return py::reinterpret_borrow<py::object>(insample_dict);
}
PV_FUNCTION("update_insample_dict(existing_model_info_dict, ret_col, num_iteration, signal_idx, evaluated_symbol, insample_dict)",
            update_insample_dict);

// ---- a stored model's feature columns ---------------------------------------

using pv::model::lightgbm_name;

// The feature columns of a stored label column's model, in the order the model
// takes them: the feature names of its model text ("raw_ni0", the whole model
// a reuse predicts with), each matched by name with a feature of the stored
// statistics. The statistics' key order plays no part (a re-serialised file
// may hold them in any order); statistics that name other features are
// refused, naming the file.
py::list stored_feature_order(py::handle info, py::handle ret_col, py::handle stats_features) {
    py::object boosters = getitem(getitem(getitem(getitem(info, "results"), ret_col), "overall"), "boosters");
    const py::str whole = pv::keys::raw_iteration(py::int_(0));
    py::object path = getitem(boosters, whole);
    // the record's test of the text comes first, as in an export: a text cut
    // or changed since its run is named as such, never blamed on the statistics
    // it would then disagree with
    py::object held = pv::model::held_reuse_record(info);
    const py::object record = held ? held : py::object(py::none());
    const py::object model_dir = pv::model::model_text_dir(path);
    if (!model_dir.is_none())
        pv::model::verify_recorded_size(held ? record : pv::model::read_run_record(model_dir), model_dir, path);
    // only the header: the feature names stand there, and the trees (most of a large text) are read once,
    // when the model is loaded
    std::string header;
    int error;
    {
        const std::string name = fs_path(path);
        py::gil_scoped_release nogil;
        error = pv::model::read_model_header(name.c_str(), header);
    }
    // a header that is no UTF-8 is damaged: the whole text's check names the file
    const bool readable = error == 0 && pv::model::first_non_utf8(header) == std::string::npos;
    const auto names = readable ? pv::model::header_feature_names(header) : std::nullopt;
    if (!names) {
        pv::model::checked_model_text(path);  // names what is wrong with the file
        throw py::value_error("'" + pv::ops::str_text(path) + "' holds no feature_names line in its header");
    }
    // the statistics' features by the name LightGBM gave each
    std::map<std::string, py::object> by_name;
    std::vector<std::string> stats_names;
    for (py::handle f : stats_features) {
        stats_names.push_back(pv::ops::str_text(f));
        by_name.emplace(lightgbm_name(stats_names.back()), py::reinterpret_borrow<py::object>(f));
    }
    py::list out;
    std::vector<std::string> only_model;
    std::set<std::string> matched;
    for (const std::string& n : *names) {
        const auto it = by_name.find(n);
        if (it == by_name.end() || !matched.insert(n).second) {
            only_model.push_back(n);
            continue;
        }
        out.append(it->second);
    }
    if (only_model.empty() && matched.size() == stats_names.size()) return out;
    // the whole text first: a damaged one (cut inside its header) is named itself
    pv::model::checked_model_text(path, held ? py::handle(record) : py::handle());
    std::vector<std::string> only_stats;
    for (const std::string& n : stats_names)
        if (!matched.count(lightgbm_name(n))) only_stats.push_back(n);
    auto listed = [](const std::vector<std::string>& v) {
        std::string t;
        for (std::size_t i = 0; i < v.size() && i < 8; ++i) t += (i ? ", " : "") + v[i];
        if (v.size() > 8) t += ", ... (" + std::to_string(v.size() - 8) + " more)";
        return "[" + t + "]";
    };
    const std::string file =
        pv::ops::str_text(getitem(path.attr("rsplit")("/results/", 1), 0)) + "/results/meta/full_features_stats.json";
    throw py::value_error(file + ": the feature statistics of " + pv::ops::str_text(ret_col) +
                          " do not name the " + std::to_string(names->size()) +
                          " feature columns its stored model text '" + pv::ops::str_text(path) +
                          "' was trained on: only the statistics name " + listed(only_stats) + ", only the model " +
                          listed(only_model) + " (a reuse takes the model's features by name, in the model's order)");
}

// ---- the stored scaler limits ------------------------------------------------

}  // namespace

namespace pv::model_glue {

void check_reused_scaler_limits(py::handle info, py::handle dir, py::handle ret_cols, py::handle x_params,
                                py::handle y_params) {
    py::object meta = getitem(getitem(info, "results"), "meta");
    const struct {
        py::handle params;
        const char* file;
        const char* dict;
    } scalers[] = {{x_params, "X_scaler_stats", "X_scaler_sub_params"},
                   {y_params, "y_scaler_stats", "y_scaler_sub_params"}};
    for (const auto& s : scalers) {
        py::object name = s.params.attr("get")("name");
        if (!truth(name)) continue;  // this scaler scales nothing
        py::object limits = getitem(meta, s.file);
        for (py::handle lc : ret_cols) {
            py::object entry = PyDict_Check(limits.ptr()) ? py::object(limits.attr("get")(lc)) : py::object(py::none());
            if (PyDict_Check(entry.ptr()) && PyDict_GET_SIZE(entry.ptr()) > 0) continue;
            // without them the scaler would fit new limits on this table: not the model that was stored
            throw py::value_error(
                "cannot reuse the stored model " + py::repr(dir).cast<std::string>() + " (existing_model_dir): '" +
                pv::ops::str_text(dir) + "/results/meta/" + s.file + ".json' holds no scaler limits of " +
                pv::ops::str_text(lc) + ", which the model scales (model_params_dict[\"" + s.dict +
                "\"][\"name\"] is " + py::repr(name).cast<std::string>() +
                "): a reuse scales with the stored limits only; write the model directory again");
        }
    }
}

}  // namespace pv::model_glue

namespace {

// ---- the two model sources --------------------------------------------------

// A stored model: everything the run would learn is read from its info dictionary.
class StoredModel final : public ModelSource {
public:
    explicit StoredModel(py::handle info) : info_(py::reinterpret_borrow<py::object>(info)) {}
    bool stored() const override { return true; }

    FeatureCols feature_cols(py::handle, py::handle ret_cols, py::handle, py::handle) const override {
        FeatureCols out;
        py::object stored = getitem(meta(), "full_features_stats");
        for (py::handle lc : ret_cols) {
            py::object entry = getitem(stored, lc);
            out.dropped[lc] = getitem(getitem(entry, "spec"), "dropped_features");
        }
        for (py::handle lc : ret_cols) {
            py::object stats = getitem(getitem(getitem(stored, lc), "stats"), "feature");
            out.features[lc] = stored_feature_order(info_, lc, stats);
        }
        return out;
    }

    SymbolChoice symbols(py::handle, py::handle, py::handle) const override {
        py::object results = getitem(info_, "results");
        py::object first_label;
        for (py::handle key : results) {
            if (pv::keys::is_label(key)) {
                first_label = py::reinterpret_borrow<py::object>(key);
                break;
            }
        }
        if (!first_label) throw py::value_error("the stored model holds no label column under 'results'");
        SymbolChoice out;
        for (py::handle key : getitem(results, first_label))
            if (!equals(key, "overall")) out.evaluated.append(key);
        return out;
    }

    std::pair<py::object, py::object> scaler_stats(py::handle ret_col) const override {
        py::object x = py::dict(), y = py::dict();
        py::object m = meta();
        py::object xs = getitem(m, "X_scaler_stats");
        if (truth(xs)) x = getitem(xs, ret_col);
        py::object ys = getitem(m, "y_scaler_stats");
        if (truth(ys)) y = getitem(ys, ret_col);
        return {x, y};
    }

    LabelModels models(const TrainingInputs& in) const override { return load_stored_models(info_, in.ret_col, in.feature_cols, in.training_params); }

    void carry_insample(py::handle ret_col, py::handle num_iteration, py::handle signal_idx, py::handle symbol,
                        py::handle insample) const override {
        py::object stats = getitem(getitem(getitem(meta(), "full_features_stats"), ret_col), "stats");
        py::object ik = pv::keys::iteration(num_iteration);
        py::object sk = pv::keys::signal(signal_idx);
        getitem(getitem(insample, "y_true_stats"), symbol)
            .attr("update")(getitem(getitem(getitem(stats, "label"), symbol), "insample"));
        py::object stored = getitem(getitem(getitem(getitem(stats, "prediction"), ik), sk), symbol);
        getitem(getitem(getitem(getitem(insample, "y_pred_stats"), ik), sk), symbol)
            .attr("update")(getitem(stored, "insample"));
    }

private:
    py::object meta() const { return getitem(getitem(info_, "results"), "meta"); }
    py::object info_;
};

// Constants.FEATURE_NAN_LIMIT as a share: a number from 0 to 1. A percent
// (5 for 5 %) would keep nearly every feature however empty, and no number at
// all would fail far from the setting.
double feature_nan_limit(py::handle limit) {
    const std::string what = "Constants.FEATURE_NAN_LIMIT must be a share of missing values from 0 to 1 (0.05 for "
                             "5 %), got " + py::repr(limit).cast<std::string>();
    if (PyBool_Check(limit.ptr()) || !(PyLong_Check(limit.ptr()) || PyFloat_Check(limit.ptr()) ||
                                       py::isinstance(limit, py::module_::import("numbers").attr("Real"))))
        throw py::type_error(what);
    const double share = as_double(limit);
    if (!(share >= 0 && share <= 1))
        throw py::value_error(what + (share > 1 && share <= 100 ? " (a percent? the share is that number / 100)" : ""));
    return share;
}

// New models: columns, symbols and models come from the table's rows.
class NewModels final : public ModelSource {
public:
    bool stored() const override { return false; }

    // A feature is left out of a label column when it is missing (NaN or
    // infinite: training drops such rows either way) on more than the limit's
    // share of the in-sample rows that have that label.
    FeatureCols feature_cols(py::handle df, py::handle ret_cols, py::handle last_insample_ts,
                             py::handle limit) const override {
        FeatureCols out;
        py::object feature_cols = pv::sub("tools").attr("get_required_cols")(df.attr("columns"), "feature");
        const double nan_limit = feature_nan_limit(limit);
        RowIndex r = row_index(df.attr("index"));
        const Split s = split_rows(df, r, index64(last_insample_ts), 0);
        Columns labels = table_columns(df, ret_cols);
        Columns feats = table_columns(df, feature_cols);
        std::vector<int64_t> with_label, missing;
        {
            py::gil_scoped_release nogil;
            pv::model::missing_counts(labels.ptr, feats.ptr, s.insample_end, with_label, missing);
        }
        const std::size_t nf = feats.ptr.size();
        std::size_t l = 0;
        for (py::handle lc : ret_cols) {
            // a label column without in-sample values has no share to exceed
            auto share = [&](std::size_t f) {
                return with_label[l] > 0
                           ? static_cast<double>(missing[l * nf + f]) / static_cast<double>(with_label[l])
                           : 0.0;
            };
            py::list drop, keep;
            std::size_t f = 0;
            for (py::handle fc : feature_cols) {
                (with_label[l] > 0 && share(f) > nan_limit ? drop : keep).append(fc);
                ++f;
            }
            out.dropped[lc] = drop;
            out.features[lc] = keep;
            if (py::len(drop) > 0) {
                // a feature left out silently would look like a feature without effect
                py::list shares;
                std::size_t f2 = 0;
                for (py::handle fc : feature_cols) {
                    if (contains(drop, fc)) shares.append(py::str("{} ({:.1%})").format(fc, share(f2)));
                    ++f2;
                }
                pv::print(py::str("{}: {} of {} features dropped, each missing on more than {} of the {} in-sample "
                                  "rows with a label (Constants.FEATURE_NAN_LIMIT): {}")
                              .format(lc, py::len(drop), nf, limit, with_label[l], py::str(", ").attr("join")(shares)));
            }
            ++l;
        }
        return out;
    }

    // The in-sample symbols in order of first appearance; none, and shared
    // limits and initial scores, when an out-of-sample symbol is not one of them.
    SymbolChoice symbols(py::handle df, py::handle last_insample_ts, py::handle first_outsample_ts) const override {
        RowIndex r = row_index(df.attr("index"));
        const Split s = split_rows(df, r, index64(last_insample_ts), index64(first_outsample_ts));
        const std::vector<int64_t> in = pv::model::first_appearance(r.codes.data(), 0, s.insample_end, r.levels);
        const std::vector<int64_t> out = pv::model::first_appearance(r.codes.data(), s.outsample_begin, r.n, r.levels);
        std::vector<unsigned char> is_in(r.levels, 0);
        for (int64_t code : in) is_in[static_cast<std::size_t>(code)] = 1;
        SymbolChoice choice;
        std::vector<int64_t> unseen;
        for (int64_t code : out)
            if (!is_in[static_cast<std::size_t>(code)]) unseen.push_back(code);
        choice.shared = !unseen.empty();
        if (choice.shared) choice.unseen = level_values(r.level, unseen);
        else choice.evaluated = level_values(r.level, in);
        return choice;
    }

    std::pair<py::object, py::object> scaler_stats(py::handle) const override { return {py::dict(), py::dict()}; }

    LabelModels models(const TrainingInputs& in) const override { return train_models(in); }

    void carry_insample(py::handle, py::handle, py::handle, py::handle, py::handle) const override {}
};

}  // namespace

namespace pv::model_glue {

std::unique_ptr<const ModelSource> model_source(py::handle existing_model_info_dict) {
    if (truth(existing_model_info_dict)) return std::make_unique<StoredModel>(existing_model_info_dict);
    return std::make_unique<NewModels>();
}

}  // namespace pv::model_glue
