// The run of one label column (run_label_column): its preparation, the
// statistics of its features and label, the records its evaluation fills,
// and per iteration count the importances, the prediction columns and the
// statistics of each signal per symbol.
#include "model/driver/run_booster.hpp"
#include "model/driver/prepared.hpp"
#include "model/driver/run.hpp"
#include "model/driver/sample_sets.hpp"
#include "py/keys.hpp"

#include <string>
#include <vector>

namespace {

using namespace pv::model_glue;

using pv::keys::iteration;
using pv::keys::signal;

// One label column: its data prepared and its models trained (or loaded),
// the statistics of its features, label and predictions, its prediction
// columns in the caller's table, and its record.
struct LabelRun {
    // Held by reference, so the Run must outlive this object. The steps below overwrite its
    // subject as they proceed, which leaves the latest step there when an exception leaves
    // run_label_column.
    Run& run;
    // A handle owns no reference; whoever calls run_label_column must keep the label column object
    // alive until the record is returned.
    py::handle lc;
    std::string label;  // "label column <lc>", for the notes
    py::object dropped, feature_cols;
    // Maps a decay column's name to its name in the record; prepare fills it and sample_part hands
    // it to the table's rename.
    py::dict decay_names;
    Prepared d;
    // A group number g stands for the g-th entry of run.symbol_list in both sets, so the two must
    // hold their groups in that same order.
    SampleSet train, test;
    py::dict feature_stats, label_stats, prediction_stats, importance;
    // Not a py::dict like outsample, because evaluate replaces it with whatever
    // update_insample_dict returns.
    py::object insample;
    py::dict outsample;
    // Both stay false until run_all compares the feature tables' rows with the sample sets, which
    // has to happen before the first evaluate.
    bool same_train = false, same_test = false;

    // The initializer of label reads the member lc, which works because members are initialized in
    // declaration order and lc is declared first.
    LabelRun(Run& r, py::handle label_col) : run(r), lc(label_col), label("label column " + pv::ops::str_text(lc)) {}

    // Taken from train alone, yet the loops use the same g to index test.
    std::size_t groups() const { return train.groups.count(); }
    py::str in_key() const { return py::str("insample"); }
    py::str out_key() const { return py::str("outsample"); }

    void prepare() {
        // a stored model is loaded and its scaler limits applied, nothing is trained
        run.subject = label + (run.source->stored() ? ", step \"load and scale\"" : ", step \"prepare and train\"");
        pv::print(concat_text({py::str("===================="), py::str("run "), lc, py::str(" model"),
                               py::str("====================")}));
        dropped = getitem(run.dropped_dict, lc);
        feature_cols = getitem(run.feature_dict, lc);
        py::object decay_cols = getitem(run.decay_dict, lc);
        // The new name takes the second comma part of the second dash part: "y-mean,5" splits into
        // "y" and "mean,5", then into "mean" and "5", and becomes "y_true_decay-5". A column name
        // without a dash, or without a comma in that second part, has no such element and the
        // lookup fails.
        for (py::handle dc : decay_cols)
            setitem(decay_names, dc,
                    add(py::str("y_true_decay-"), getitem(getitem(dc.attr("split")("-"), 1).attr("split")(","), 1)));
        const ModelParams& p = run.p;
        // The arguments are passed by position, so their order here must match the parameters of
        // the Python method; a swap of two neighbours such as stats_x and scale_x would not be
        // noticed at this call.
        d = Prepared::read(run.model.attr("prepare_data_and_models")(
            run.info, run.last_insample_ts, run.first_outsample_ts, run.df, feature_cols, lc, decay_cols,
            p.num_boost_round, p.log_evaluation_period, run.training_params, run.stats_x, run.scale_x,
            run.stats_y, run.scale_y, run.calculate_init_score, run.calculate_weight, run.feval));
        // Has to follow the read above, since it attaches its data to d.raw_model.
        keep_with_raw_model();
        py::list tail;
        for (py::handle s : run.evaluated_symbols) tail.append(s);
        // Both sets get the same symbol list, because later loops pair group g of train with group
        // g of test.
        train = sample_set(d.y_raw_train, d.y_train, tail);
        test = sample_set(d.y_raw_test, d.y_test, tail);
    }

    // The raw model carries what the summary records of the run: the parameters
    // that decide its predictions, and the stored model it was loaded from (a
    // summary must not overwrite that one), through copies of the record too.
    void keep_with_raw_model() {
        // Both arms are wrapped as py::object because the conditional needs one common type; None
        // stands for a model that was not loaded from a store.
        pv::model::keep_run_guards(d.raw_model, run.parameters,
                                   run.source->stored() ? py::object(run.p.existing_model_dir) : py::object(py::none()));
    }

    // A sample set's feature columns, in the order of the label column's features.
    std::vector<const double*> feature_columns(py::handle X_raw, const SampleSet& s,
                                               pv::table::Values<double>& fv) const {
        // The column pointers carry no index, so values are matched to the groups of s by row
        // position alone. A table with the same rows in another order would mix symbols without an
        // error.
        if (!same_rows(X_raw.attr("index"), s.index))
            throw py::value_error("the raw features must have the rows of the raw label");
        // The table is read into the caller's fv because the returned pointers are columns of it;
        // fv must stay alive as long as they are used.
        fv = pv::table::read<double>(X_raw, "a sample table must be two-dimensional", pv::table::Layout::Columns);
        // Gives the position of each feature in the table, or -1 for a name it lacks. With table
        // columns a, b, c and features c, a the positions are 2, 0, so the pointers follow the
        // feature order and not the table order.
        const py::array_t<int64_t> at = contiguous<int64_t>(X_raw.attr("columns").attr("get_indexer")(to_list(feature_cols)));
        std::vector<const double*> ptr;
        std::size_t j = 0;
        for (py::handle f : feature_cols) {
            const int64_t k = at.data()[j++];
            // Stops a missing feature here, before its negative position reaches fv.col.
            if (k < 0) getitem(X_raw, f);  // the table library's KeyError
            ptr.push_back(fv.col(k));
        }
        return ptr;
    }

    // features: every column of every group at once, per sample set
    void describe_features() {
        const Run& r = run;
        // Declared ahead of the pointer vectors and kept for the whole method, since group_stats
        // reads the columns through bare pointers.
        pv::table::Values<double> fv_train, fv_test;
        const std::vector<const double*> xtr = feature_columns(d.X_raw_train, train, fv_train);
        const std::vector<const double*> xte = feature_columns(d.X_raw_test, test, fv_test);
        // Set after the columns are read, so a failure in feature_columns is still noted under the
        // step of prepare. describe_label sets no subject of its own and runs under this one.
        run.subject = label + ", step \"describe features and label\"";
        // Without native statistics these stay empty and are not read; the loop below then calls
        // entry_through_functions per feature and symbol instead.
        const GroupStats ftr = r.native_stats ? group_stats(xtr, train, true, false, r.ps.qs) : GroupStats();
        const GroupStats fte = r.native_stats ? group_stats(xte, test, true, false, r.ps.qs) : GroupStats();
        std::size_t fi = 0;
        // fi is the feature's position in xtr and xte, which follow feature_cols; it must advance
        // once per feature or statistics land under the wrong name.
        for (py::handle f : feature_cols) {
            py::dict by_symbol;
            for (std::size_t g = 0; g < groups(); ++g) {
                py::dict pair;
                if (r.native_stats) {
                    // The number before the group size tells what is described: 1 here for a
                    // feature, 0 in describe_label, 2 in evaluate. The other path passes the same
                    // numbers, so change them together.
                    pair[in_key()] = entry(*r.keys, ftr, fi, g, 1, group_size(train, g));
                    pair[out_key()] = entry(*r.keys, fte, fi, g, 1, group_size(test, g));
                } else {
                    py::object symbol = getitem(r.symbol_list, g);
                    pair[in_key()] = entry_through_functions(r.model, r.percentiles, getitem(d.X_raw_train, f),
                                                             d.y_train, train, g, symbol, 1, py::none(), py::none());
                    pair[out_key()] = entry_through_functions(r.model, r.percentiles, getitem(d.X_raw_test, f),
                                                              d.y_test, test, g, symbol, 1, py::none(), py::none());
                }
                setitem(by_symbol, getitem(r.symbol_list, g), pair);
            }
            setitem(feature_stats, f, by_symbol);
            ++fi;
        }
    }

    // Must run before sample_part, which copies label_stats into the in-sample and out-of-sample
    // parts.
    void describe_label() {
        const Run& r = run;
        // The label is passed as a list of one column, hence the column index 0 in the entry calls
        // below.
        const GroupStats ltr = r.native_stats ? group_stats({train.y_raw.data()}, train, false, false, r.ps.qs) : GroupStats();
        const GroupStats lte = r.native_stats ? group_stats({test.y_raw.data()}, test, false, false, r.ps.qs) : GroupStats();
        for (std::size_t g = 0; g < groups(); ++g) {
            py::dict pair;
            if (r.native_stats) {
                pair[in_key()] = entry(*r.keys, ltr, 0, g, 0, group_size(train, g));
                pair[out_key()] = entry(*r.keys, lte, 0, g, 0, group_size(test, g));
            } else {
                py::object symbol = getitem(r.symbol_list, g);
                pair[in_key()] = entry_through_functions(r.model, r.percentiles, d.y_raw_train, py::none(), train, g,
                                                         symbol, 0, py::none(), py::none());
                pair[out_key()] = entry_through_functions(r.model, r.percentiles, d.y_raw_test, py::none(), test, g,
                                                          symbol, 0, py::none(), py::none());
            }
            setitem(label_stats, getitem(r.symbol_list, g), pair);
        }
    }

    // The records the evaluation fills: prediction statistics per iteration
    // count, signal and symbol, importances per iteration count, and the
    // in-sample and out-of-sample parts.
    void lay_out_records() {
        // evaluate looks its places up by key and fills them, so this layout must exist first. Two
        // iteration counts, two signals and three symbols give twelve pairs, with None in both
        // halves until their results arrive.
        for (py::handle k : run.p.num_iterations) {
            py::dict by_signal;
            for (py::handle i : run.signal_idxs) {
                py::dict by_symbol;
                for (py::handle s : run.symbol_list) {
                    // A new dict per symbol: evaluate writes into the pair in place, so one shared
                    // dict would show the last symbol's results under all symbols.
                    py::dict pair;
                    pair[in_key()] = py::none();
                    pair[out_key()] = py::none();
                    setitem(by_symbol, s, pair);
                }
                setitem(by_signal, signal(i), by_symbol);
            }
            setitem(prediction_stats, iteration(k), by_signal);
        }
    }

    // half is "insample" or "outsample" and picks the matching side of label_stats, so it must
    // agree with the y tables passed along with it.
    py::dict sample_part(py::handle y_raw, py::handle y_decay, py::handle half) const {
        py::dict part, true_stats, preds, pred_stats;
        // rename returns a new series, which leaves the name of the raw label in d unchanged.
        part["y_true"] = y_raw.attr("rename")("y_true");
        part["y_true_decay"] = y_decay.attr("rename")(py::arg("columns") = decay_names);
        // Copied, so that the sample part and the label statistics of the record do not hold the
        // same dict; update_insample_dict later receives the in-sample part.
        for (py::handle s : run.symbol_list) setitem(true_stats, s, copy_dict(getitem(getitem(label_stats, s), half)));
        part["y_true_stats"] = true_stats;
        for (py::handle k : run.p.num_iterations) {
            py::dict by_signal, stats_by_signal;
            for (py::handle i : run.signal_idxs) {
                py::object sk = signal(i);
                // None holds the place of the prediction series, which evaluate stores when it
                // reaches this iteration count and signal.
                setitem(by_signal, sk, py::none());
                py::dict by_symbol;
                for (py::handle s : run.symbol_list) setitem(by_symbol, s, py::none());
                setitem(stats_by_signal, sk, by_symbol);
            }
            py::object ik = iteration(k);
            setitem(preds, ik, by_signal);
            setitem(pred_stats, ik, stats_by_signal);
        }
        part["y_pred"] = preds;
        part["y_pred_stats"] = pred_stats;
        return part;
    }

    // the gain and split importance of each feature at iteration count k
    void record_importance(py::handle k, py::handle ik) {
        py::object gain = d.raw_model.attr("feature_importance")(py::arg("importance_type") = "gain",
                                                                 py::arg("iteration") = k);
        py::object split = d.raw_model.attr("feature_importance")(py::arg("importance_type") = "split",
                                                                  py::arg("iteration") = k);
        // Gains are matched to features by position, so a count mismatch must stop here: with
        // three gains and two features the loop would drop the third value, and could pair the
        // others wrongly.
        if (py::len(gain) != py::len(feature_cols))
            throw py::value_error("Length of values (" + std::to_string(py::len(gain)) +
                                  ") does not match length of index (" + std::to_string(py::len(feature_cols)) + ")");
        py::dict imp;
        std::size_t j = 0;
        for (py::handle f : feature_cols) {
            py::dict v;
            // Converted to plain Python numbers, so the record does not keep the array's own
            // scalar types.
            v["gain"] = py::float_(as_double(getitem(gain, j)));
            v["split"] = py::int_(getitem(split, j));
            setitem(imp, f, v);
            ++j;
        }
        setitem(importance, ik, imp);
    }

    // The predictions at iteration count k: importances, then per signal its
    // column in the caller's table and its statistics per symbol.
    void evaluate(py::handle k) {
        const Run& r = run;
        py::object ik = iteration(k);
        pv::print(concat_text({py::str("evaluate "), lc, py::str(" ni"), text(k)}));
        const std::string at_count = label + ", iteration count " + pv::ops::str_text(k);
        run.subject = at_count + ", step \"evaluate\"";
        // Replaces the None that run_all stored for this iteration count.
        record_importance(k, ik);

        py::object tr_raw, tr_preds, te_raw, te_preds;
        // The first result goes to the loss and is not split by signal; the second is looked up by
        // signal index below and supplies the prediction columns and statistics.
        unpack_into(r.model.attr("calculate_predictions")(d.raw_model, d.init_score_dict, d.X_train, k,
                                                          r.calculate_signals),
                    {&tr_raw, &tr_preds});
        unpack_into(r.model.attr("calculate_predictions")(d.raw_model, d.init_score_dict, d.X_test, k,
                                                          r.calculate_signals),
                    {&te_raw, &te_preds});
        // Tells whether predictions can be matched to both sample sets by position.
        // write_prediction gets it combined with the feature tables' row checks, and the native
        // statistics require it.
        const bool preds_rows =
            same_rows(tr_preds.attr("index"), train.index) && same_rows(te_preds.attr("index"), test.index);

        for (py::handle i : r.signal_idxs) {
            py::object sk = signal(i);
            py::object tr_signal = getitem(tr_preds, i), te_signal = getitem(te_preds, i);
            // The name is built from label column, iteration count and signal, the three things
            // that vary between the calls of write_prediction.
            py::object column = pv::keys::prediction_column(lc, k, i);
            write_prediction(r.df, column, run.full, train, test, tr_signal, te_signal,
                             same_train && same_test && preds_rows);

            GroupStats ptr_, pte;
            if (r.native_stats) {
                // group_stats sees bare values and applies the groups by position, so different
                // rows would be counted under the wrong symbols.
                if (!preds_rows) throw py::value_error("the predictions must have the rows of the feature tables");
                // The arrays are kept in a and b because group_stats receives pointers into them;
                // a temporary would be gone before the call.
                const py::array_t<double> a = pv::table::series_values(tr_signal, "the train signal");
                const py::array_t<double> b = pv::table::series_values(te_signal, "the test signal");
                ptr_ = group_stats({a.data()}, train, true, true, r.ps.qs);
                pte = group_stats({b.data()}, test, true, true, r.ps.qs);
            }

            // This is the dict inside prediction_stats itself, not a copy, so writing into its
            // pairs below completes the record.
            py::object by_symbol = getitem(getitem(prediction_stats, ik), sk);
            for (std::size_t g = 0; g < groups(); ++g) {
                py::object s = getitem(r.symbol_list, g);
                // Renewed per symbol because the loss and the model's Python functions run inside
                // this loop, and a failure there should name the signal and symbol.
                run.subject = at_count + ", signal " + pv::ops::str_text(i) + ", symbol " +
                              pv::ops::str_text(s) + ", step \"evaluate\"";
                py::dict in, out;
                if (r.native_stats) {
                    in = entry(*r.keys, ptr_, 0, g, 2, group_size(train, g),
                               group_loss(r.calculate_loss, tr_raw, train, g));
                    out = entry(*r.keys, pte, 0, g, 2, group_size(test, g),
                                group_loss(r.calculate_loss, te_raw, test, g));
                } else {
                    in = entry_through_functions(r.model, r.percentiles, tr_signal, d.y_train, train, g, s, 2, tr_raw,
                                                 r.calculate_loss);
                    out = entry_through_functions(r.model, r.percentiles, te_signal, d.y_test, test, g, s, 2, te_raw,
                                                  r.calculate_loss);
                }
                py::object pair = getitem(by_symbol, s);
                setitem(pair, in_key(), in);
                setitem(pair, out_key(), out);
                // The series covers the whole sample set, so it is stored once per signal. The
                // first symbol does it, before update_insample_dict runs, which therefore finds
                // the series in place instead of None.
                if (g == 0) {
                    setitem(getitem(getitem(insample, "y_pred"), ik), sk, tr_signal.attr("rename")("y_pred"));
                    setitem(getitem(getitem(outsample, "y_pred"), ik), sk, te_signal.attr("rename")("y_pred"));
                }
                setitem(getitem(getitem(getitem(insample, "y_pred_stats"), ik), sk), s, copy_dict(in));
                setitem(getitem(getitem(getitem(outsample, "y_pred_stats"), ik), sk), s, copy_dict(out));
                // Comes after this symbol's statistics are stored, as the function receives them
                // through insample. The next pass writes into the returned object, so that must
                // still have the "y_pred" and "y_pred_stats" levels.
                insample = r.model.attr("update_insample_dict")(r.info, lc, k, i, s, insample);
            }
        }
    }

    // Called after the last evaluate: insample may be a different object after each update, and a
    // record built earlier would keep a replaced one.
    py::dict record(py::handle aligned_models) const {
        const py::dict ffs = dict_of(
            {{"spec", dict_of({{"dropped_features", dropped}})},
             {"stats", dict_of({{"feature", feature_stats}, {"label", label_stats}, {"prediction", prediction_stats}})}});
        return dict_of({{"full_features_stats", ffs}, {"X_scaler_stats", d.X_stats}, {"y_scaler_stats", d.y_stats},
                        {"raw_model", d.raw_model}, {"init_score", d.init_score_dict}, {"model", aligned_models},
                        {"metric_over_iterations", d.metrics}, {"importance", importance}, {"insample", insample},
                        {"outsample", outsample}});
    }

    py::dict run_all() {
        prepare();
        describe_features();
        describe_label();
        lay_out_records();
        py::object aligned_models = run.model.attr("align_to_symbols")(d.model_dict, run.symbol_list);
        // Enters the iteration counts in their given order before any importance is computed.
        for (py::handle k : run.p.num_iterations) setitem(importance, iteration(k), py::none());
        insample = sample_part(d.y_raw_train, d.y_decay_train, in_key());
        outsample = sample_part(d.y_raw_test, d.y_decay_test, out_key());
        // where the rows of both sets sit in the caller's table
        same_train = same_rows(d.X_train.attr("index"), train.index);
        same_test = same_rows(d.X_test.attr("index"), test.index);
        // Done once ahead of the loop, because write_prediction uses run.full and both sets again
        // for each iteration count and signal.
        locate(run.full, run.df, train);
        locate(run.full, run.df, test);
        for (py::handle k : run.p.num_iterations) evaluate(k);
        return record(aligned_models);
    }
};

}  // namespace

// The temporary LabelRun lives until the end of the statement; the returned dict owns references
// to its contents and outlives it.
py::dict pv::model_glue::run_label_column(Run& run, py::handle lc) { return LabelRun(run, lc).run_all(); }
