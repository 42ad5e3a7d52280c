// Statistics, per-symbol slices, predictions and scores of the training
// driver. The numbers are computed natively (model/native/describe) with the
// interpreter lock released; pandas and LightGBM are called where their own
// behaviour is the definition (slicing, predicting).
#include "model/driver/evaluate.hpp"

#include "model/native/rows.hpp"
#include "py/arrays.hpp"

#include <cmath>
#include <limits>

namespace pv::model_glue {

// The distinct codes are found natively and only those are looked up in the level, so codes 2, 0,
// 2 give the labels level[2], level[0].
py::list distinct_symbols(const RowIndex& r) {
    return level_values(r.level, pv::model::first_appearance(r.codes.data(), 0, r.n, r.levels));
}

// Works in two passes: the first reads each symbol's list from the dictionary once and caches it
// under the symbol's code, the second fills the output from that cache without touching Python
// objects.
py::object row_init_scores(py::handle scores_by_symbol, const RowIndex& r) {
    const int64_t* codes = r.codes.data();
    std::vector<std::vector<double>> scores(r.levels);
    std::vector<unsigned char> known(r.levels, 0);
    std::size_t k = 0;
    bool have_k = false;
    for (std::size_t i = 0; i < r.n; ++i) {
        const int64_t code = codes[i];
        // pandas marks a missing label with code -1, which has no place in the level. A freshly
        // made NaN equals no key of a plain dictionary, so the lookup raises its KeyError before
        // the code is used as an index.
        if (code < 0) getitem(scores_by_symbol, py::float_(std::numeric_limits<double>::quiet_NaN()));
        if (known[static_cast<std::size_t>(code)]) continue;
        py::object list = getitem(scores_by_symbol, getitem(r.level, code));
        std::vector<double>& v = scores[static_cast<std::size_t>(code)];
        for (py::handle s : list) v.push_back(as_double(s));
        // The fill below reads k values from every cached list, so a shorter one would be read
        // past its end.
        if (have_k && v.size() != k)
            throw py::value_error("the initial scores of every symbol must have the same number of outputs");
        k = v.size();
        have_k = true;
        known[static_cast<std::size_t>(code)] = 1;
    }
    // Without rows no list was read; one output is assumed and the result is an empty vector.
    if (!have_k) k = 1;
    if (k == 1) {
        py::array_t<double> out(static_cast<py::ssize_t>(r.n));
        double* o = out.mutable_data();
        for (std::size_t i = 0; i < r.n; ++i) o[i] = scores[static_cast<std::size_t>(codes[i])][0];
        return out;
    }
    // Row-major layout: with k = 3, output 1 of row 2 lands at 2 * 3 + 1 = 7.
    py::array_t<double> out({static_cast<py::ssize_t>(r.n), static_cast<py::ssize_t>(k)});
    double* o = out.mutable_data();
    for (std::size_t i = 0; i < r.n; ++i) {
        const std::vector<double>& v = scores[static_cast<std::size_t>(codes[i])];
        for (std::size_t j = 0; j < k; ++j) o[i * k + j] = v[j];
    }
    return out;
}

}  // namespace pv::model_glue

namespace {

using namespace pv::model_glue;

py::object calculate_descriptive_stats(const pv::Args<2>& c) {
    const auto [data, stats_percentiles] = c.bind();
    const PercentileSet ps = percentile_set(stats_percentiles);
    const py::array_t<double> v = contiguous<double>(data.attr("to_numpy")(py::arg("dtype") = "float64"));
    // describe_dict reads this row by key position, so its width must match the keys: four leading
    // statistics, the percentiles, then three more, which makes 10 for three percentiles.
    std::vector<double> row(pv::model::describe_width(ps.qs.size()));
    {
        py::gil_scoped_release nogil;
        pv::model::DescribeScratch scratch;
        pv::model::describe(v.data(), static_cast<std::size_t>(v.size()), ps.qs, row.data(), scratch);
    }
    return describe_dict(EntryKeys(ps), row.data());
}
PV_FUNCTION("calculate_descriptive_stats(data, stats_percentiles)", calculate_descriptive_stats);

py::object slice_symbol_data(const pv::Args<2>& c) {
    const auto [data, symbol] = c.bind();
    const bool series = py::isinstance(data, pd().attr("Series"));
    py::object shape = data.attr("shape");
    const bool empty = series ? getitem(shape, 0).cast<int64_t>() == 0
                              : getitem(shape, 0).cast<int64_t>() == 0 || getitem(shape, 1).cast<int64_t>() == 0;
    // Returned before any selection, so an empty table never fails on a symbol it lacks.
    if (empty) return data.attr("copy")();
    // A Series becomes a one-column frame so that the same two-axis selection serves both kinds of
    // input.
    py::object frame = series ? data.attr("to_frame")() : py::reinterpret_borrow<py::object>(data);
    py::object all = steal(PySlice_New(nullptr, nullptr, nullptr));
    // Equivalent to frame.loc[(slice(None), symbol), :], which takes every first-level value of
    // the one symbol.
    py::object rows = getitem(frame.attr("loc"), py::make_tuple(py::make_tuple(all, symbol), all));
    // Decided by the column count, not the input type: a one-column DataFrame also comes back as a
    // Series.
    if (getitem(rows.attr("shape"), 1).cast<int64_t>() == 1) return getitem(rows.attr("iloc"), py::make_tuple(all, 0));
    return rows;
}
PV_FUNCTION("slice_symbol_data(data, symbol)", slice_symbol_data);

py::object calculate_predictions(const pv::Args<5>& c) {
    const auto [raw_model, init_score_dict, X, num_iteration, calculate_signals] = c.bind();
    py::object shape = X.attr("shape");
    const int64_t rows = getitem(shape, 0).cast<int64_t>(), cols = getitem(shape, 1).cast<int64_t>();
    py::object raw;
    if (rows == 0 || cols == 0) {
        // Predicting one row of zeros and keeping none of it yields an empty result that still has
        // the model's output shape, for example (0, 3) for three outputs.
        py::object zeros = np().attr("zeros")(py::make_tuple(1, cols));
        raw = getitem(raw_model.attr("predict")(zeros), steal(PySlice_New(nullptr, py::int_(0).ptr(), nullptr)));
    } else {
        py::object pred = raw_model.attr("predict")(X, py::arg("num_iteration") = num_iteration);
        py::object init;
        // An "overall" entry takes precedence and its one list is broadcast over all rows;
        // otherwise each row gets the scores of its own symbol, and only the symbol level of the
        // index is read.
        if (contains(init_score_dict, py::str("overall"))) {
            init = np().attr("asarray")(getitem(init_score_dict, "overall"), "float64");
        } else {
            init = row_init_scores(init_score_dict, row_index(X.attr("index"), false));
        }
        // The signals are computed from this sum, so they already include the initial scores.
        raw = add(pred, init);
    }
    py::object signals = calculate_signals(raw);
    py::object preds = pd().attr("DataFrame")(signals, py::arg("index") = X.attr("index"));
    return py::make_tuple(raw, preds);
}
PV_FUNCTION("calculate_predictions(raw_model, init_score_dict, X, num_iteration, calculate_signals)",
            calculate_predictions);

py::object calculate_scores(const pv::Args<5>& c) {
    const auto [y_true, y_pred, y_preds_raw, calculate_loss, is_prediction] = c.bind();
    const bool prediction = pv::ops::flag_truth("is_prediction", is_prediction);
    py::dict out;
    const char* names_pred[] = {"loss", "mse", "mae", "corr", "cos"};
    // Setting every key to None first fixes the key order, since later assignments keep a key's
    // position, and makes the result for empty input complete.
    for (int k = prediction ? 0 : 3; k < 5; ++k) out[py::str(names_pred[k])] = py::none();
    // numbers only: a cast would read the text "1.5" as a number and drop an imaginary part
    const py::array_t<double> t = contiguous<double>(pv::arrays::real_array(y_true, "float64", "y_true"));
    // Leaves before y_pred and y_preds_raw are looked at, so neither is checked when there are no
    // labels.
    if (t.size() == 0) return out;
    const py::array_t<double> p = contiguous<double>(pv::arrays::real_array(y_pred, "float64", "y_pred"));
    // Called only for its check; the converted array is dropped and calculate_loss receives the
    // caller's own object.
    if (prediction) pv::arrays::real_array(y_preds_raw, "float64", "y_preds_raw");
    // pair_scores takes a single length for both buffers, so unequal sizes must be stopped here.
    if (p.size() != t.size())
        throw py::value_error("operands could not be broadcast together with shapes (" + std::to_string(t.size()) +
                              ",) (" + std::to_string(p.size()) + ",) ");
    if (prediction) {
        py::object ones = np().attr("ones")(np().attr("shape")(y_true));
        // The Dataset holds no features; it only carries the labels and unit weights to the loss
        // function.
        py::object dataset = lgb().attr("Dataset")(py::none(), py::arg("label") = y_true, py::arg("weight") = ones);
        out["loss"] = calculate_loss(y_preds_raw, dataset);
    }
    double scores[4];
    {
        py::gil_scoped_release nogil;
        pv::model::pair_scores(t.data(), p.data(), static_cast<std::size_t>(t.size()), prediction, scores);
    }
    py::object float64 = np().attr("float64");
    int j = 0;
    // The native scores are packed from 0 without the loss: a prediction maps mse to 0 and cos to
    // 3, otherwise corr is 0 and cos is 1.
    for (int k = prediction ? 1 : 3; k < 5; ++k) out[py::str(names_pred[k])] = float64(scores[j++]);
    return out;
}
PV_FUNCTION("calculate_scores(y_true, y_pred, y_preds_raw, calculate_loss, is_prediction=True)", calculate_scores);

}  // namespace
