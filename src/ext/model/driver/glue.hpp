// Glue helpers of the training driver: named columns of the caller's table,
// the ("ts", "symbol") row index as arrays, statistics entries as
// dictionaries. Arrays and table values come through the shared views of
// py/table.hpp: read in place where their layout allows, a column copied only
// when it is not float64.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/table.hpp"
#include "py/whole.hpp"

#include "model/native/describe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pv::model_glue {

using namespace pv::ops;
using pv::table::contiguous;

using pv::whole_numbers::index64;

// list(x), with the interpreter's own error for a value that is not iterable.
inline py::list to_list(py::handle x) { return py::reinterpret_steal<py::list>(steal(PySequence_List(x.ptr())).release()); }

// A new dictionary of the given entries, in their order (the record's keys).
inline py::dict dict_of(std::initializer_list<std::pair<const char*, py::handle>> entries) {
    py::dict d;
    for (const auto& [key, value] : entries) d[key] = value;
    return d;
}

// The pieces joined by the interpreter's "+", from "": the run's printed lines
// and the names it makes from a label column's name.
inline py::object concat_text(std::initializer_list<py::handle> parts) {
    py::object out = py::str("");
    for (py::handle p : parts) out = add(out, p);
    return out;
}

// Row positions as an integer array (for `take`).
inline py::object int_array(const std::vector<int64_t>& v) {
    return py::array_t<int64_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

using pv::constants;
inline py::object model_sub() { return pv::sub("model"); }
inline py::module_ lgb() { return py::module_::import("lightgbm"); }

// Named columns of a (large) table as float64 arrays, each read in place when
// it is a contiguous float64 column. A missing name raises the table
// library's own KeyError, as selecting the names would.
struct Columns {
    std::vector<py::object> keep;
    std::vector<const double*> ptr;
};

inline Columns table_columns(py::handle df, py::handle names) {
    py::object columns = df.attr("columns");
    py::list wanted;
    for (py::handle name : names) wanted.append(name);
    for (py::handle name : wanted)
        if (!contains(columns, name)) getitem(df, wanted);  // raises pandas' KeyError naming the missing ones
    Columns c;
    for (py::handle name : wanted) {
        py::object col = getitem(df, name);
        if (py::len(col.attr("shape")) != 1)
            throw py::value_error("the column " + std::string(py::repr(name)) + " of the table is not unique");
        py::object v = col.attr("to_numpy")();
        // non-numeric values fail with the finiteness test's own TypeError
        if (py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).dtype().kind() == 'O')
            np().attr("isfinite")(v);
        py::array_t<double> a = contiguous<double>(v);
        c.ptr.push_back(a.data());
        c.keep.push_back(std::move(a));
    }
    return c;
}

// The ("ts", "symbol") index of a table as arrays: the timestamps of the
// rows, each row's code into the symbol level, and that level.
struct RowIndex {
    py::object index, level;
    py::array_t<int64_t> ts, codes;
    std::size_t n = 0, levels = 0;
};

// Without `with_ts` only the symbols are read (ts stays empty).
inline RowIndex row_index(py::handle index, bool with_ts = true) {
    RowIndex r;
    r.index = py::reinterpret_borrow<py::object>(index);
    if (!pv::errors::has_attr(index, "levels") || py::len(index.attr("levels")) < 2)
        throw py::type_error("the table must be indexed by the two levels ('ts', 'symbol')");
    r.n = py::len(index);
    if (with_ts)
        r.ts = pv::table::integer_stamps(index.attr("get_level_values")(0),
                                         "the 'ts' level of the table must hold integer nanoseconds, not ");
    r.codes = contiguous<int64_t>(getitem(index.attr("codes"), 1));
    r.level = getitem(index.attr("levels"), 1);
    r.levels = py::len(r.level);
    return r;
}

// The number of rows with ts <= last (a prefix of a table sorted by its
// index) and the first row with ts >= first. A table whose timestamps are not
// sorted is refused by the table library's own range selection, as a label
// range on the first level would be.
struct Split {
    std::size_t insample_end = 0, outsample_begin = 0;
};

inline Split split_rows(py::handle df, const RowIndex& r, int64_t last, int64_t first) {
    const int64_t* ts = r.ts.data();
    for (std::size_t i = 1; i < r.n; ++i) {
        if (ts[i] < ts[i - 1]) {
            getitem(df.attr("loc"), steal(PySlice_New(Py_None, py::int_(last).ptr(), nullptr)));
            throw py::value_error("the full features table must be sorted by its ('ts', 'symbol') index");
        }
    }
    Split s;
    s.insample_end = static_cast<std::size_t>(std::upper_bound(ts, ts + r.n, last) - ts);
    s.outsample_begin = static_cast<std::size_t>(std::lower_bound(ts, ts + r.n, first) - ts);
    return s;
}

// Codes into `level` of the given symbols (-1 for a symbol it lacks).
inline std::vector<int64_t> codes_of(py::handle level, py::handle symbols) {
    const py::array_t<int64_t> at = contiguous<int64_t>(level.attr("get_indexer")(to_list(symbols)));
    return std::vector<int64_t>(at.data(), at.data() + at.size());
}

inline py::list level_values(py::handle level, const std::vector<int64_t>& codes) {
    py::list out;
    for (int64_t c : codes) out.append(getitem(level, c));
    return out;
}

// The percentile set of a describe call (the median always included, sorted,
// distinct) with its keys as pandas' describe writes them.
struct PercentileSet {
    std::vector<double> qs;
    py::list keys;
};

inline PercentileSet percentile_set(py::handle stats_percentiles) {
    py::list given = to_list(stats_percentiles);
    auto pandas_error = [&]() {
        // the table library's own error for percentiles it does not accept
        pd().attr("Series")(py::list(), py::arg("dtype") = "float64")
            .attr("describe")(py::arg("percentiles") = stats_percentiles);
        throw py::value_error("percentiles should all be in the interval [0, 1]");
    };
    std::vector<double> qs;
    for (py::handle q : given) {
        if (!PyNumber_Check(q.ptr()) || PyBool_Check(q.ptr())) pandas_error();
        const double v = PyFloat_AsDouble(q.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            pv::errors::clear_ordinary();
            pandas_error();
        }
        if (!(v >= 0.0 && v <= 1.0)) pandas_error();
        qs.push_back(v);
    }
    if (!contains(given, py::float_(0.5))) qs.push_back(0.5);
    std::sort(qs.begin(), qs.end());
    if (std::adjacent_find(qs.begin(), qs.end()) != qs.end()) pandas_error();
    PercentileSet s;
    s.qs = qs;
    py::array_t<double> arr(static_cast<py::ssize_t>(qs.size()), qs.data());
    py::object fmt = py::module_::import("pandas.io.formats.format").attr("format_percentiles");
    s.keys = to_list(fmt(arr));
    return s;
}

// Keys of a statistics entry, made once per run.
struct EntryKeys {
    py::list describe;  // count, mean, std, min, percentiles..., max, skew, kurt
    py::list scores;    // loss, mse, mae, corr, cos
    py::object float64;
    explicit EntryKeys(const PercentileSet& ps) {
        for (const char* k : {"count", "mean", "std", "min"}) describe.append(py::str(k));
        for (py::handle k : ps.keys) describe.append(k);
        for (const char* k : {"max", "skew", "kurt"}) describe.append(py::str(k));
        for (const char* k : {"loss", "mse", "mae", "corr", "cos"}) scores.append(py::str(k));
        float64 = np().attr("float64");
    }
};

// The descriptive part: every undefined (NaN) statistic as None.
inline py::dict describe_dict(const EntryKeys& keys, const double* row) {
    py::dict d;
    const std::size_t w = py::len(keys.describe);
    for (std::size_t k = 0; k < w; ++k) {
        PyObject* key = PyList_GET_ITEM(keys.describe.ptr(), static_cast<Py_ssize_t>(k));
        if (std::isnan(row[k])) {
            if (PyDict_SetItem(d.ptr(), key, Py_None) < 0) throw py::error_already_set();
        } else {
            py::float_ v(row[k]);
            if (PyDict_SetItem(d.ptr(), key, v.ptr()) < 0) throw py::error_already_set();
        }
    }
    return d;
}

// Adds the score part to an entry: "loss" (the given value), "mse", "mae",
// "corr", "cos" for a prediction, "corr", "cos" otherwise; `scores` holds the
// computed ones in that order (without the loss). Every score is None for an
// entry without rows.
inline void add_scores(const EntryKeys& keys, py::dict& entry, bool prediction, const double* scores, bool empty,
                       py::handle loss = py::handle()) {
    const std::size_t first = prediction ? 0 : 3;
    for (std::size_t k = first; k < 5; ++k) {
        PyObject* key = PyList_GET_ITEM(keys.scores.ptr(), static_cast<Py_ssize_t>(k));
        py::object v;
        if (empty) {
            v = py::none();
        } else if (k == 0) {
            v = py::reinterpret_borrow<py::object>(loss);
        } else {
            v = keys.float64(scores[prediction ? k - 1 : k - 3]);
        }
        if (PyDict_SetItem(entry.ptr(), key, v.ptr()) < 0) throw py::error_already_set();
    }
}

// ---- where the models come from ---------------------------------------------

// Feature columns of each label column: those left out and those kept.
struct FeatureCols {
    py::dict dropped, features;
};

// The symbols a run evaluates besides "overall", and whether the scaler limits
// and the initial scores must be shared (a symbol first met out of sample has
// none of its own; only "overall" is evaluated then).
struct SymbolChoice {
    py::list evaluated;
    bool shared = false;
    py::list unseen;  // when shared: the out-of-sample symbols without an in-sample row
};

// What the training of one label column takes (prepare_data_and_models's
// arguments and its scaled sample sets).
struct TrainingInputs {
    py::handle ret_col, num_boost_round, log_evaluation_period, training_params, calculate_init_score,
        calculate_weight, feval;
    py::object X_train, y_train, X_test, y_test;
    py::handle feature_cols;
};

// The models of one label column: the raw model, the initial scores, the
// model per symbol (the raw model with its initial scores folded in) and the
// metric over the boosting rounds.
struct LabelModels {
    py::object raw_model, init_score_dict, model_dict, metrics;
};

// Where a run's models come from, chosen once from existing_model_info_dict:
// the stored model it holds (reuse: columns, symbols, scaler statistics,
// initial scores and models are read from it) or, when it tests false, new
// models trained on the table. Every step that receives the dictionary asks
// its source; the stored parts are read only when a step needs them, so a
// missing entry fails as the dictionary's own KeyError at that step.
class ModelSource {
public:
    virtual ~ModelSource() = default;
    virtual bool stored() const = 0;
    // resolve_model_cols (`limit`: Constants.FEATURE_NAN_LIMIT, read by the caller)
    virtual FeatureCols feature_cols(py::handle df, py::handle ret_cols, py::handle last_insample_ts,
                                     py::handle limit) const = 0;
    // resolve_symbols
    virtual SymbolChoice symbols(py::handle df, py::handle last_insample_ts, py::handle first_outsample_ts) const = 0;
    // get_scaler_fitted_stats_dict: the fitted statistics of the features and of the label
    virtual std::pair<py::object, py::object> scaler_stats(py::handle ret_col) const = 0;
    // prepare_data_and_models, after the sample sets are scaled
    virtual LabelModels models(const TrainingInputs& in) const = 0;
    // update_insample_dict: the stored in-sample statistics carried into `insample`
    virtual void carry_insample(py::handle ret_col, py::handle num_iteration, py::handle signal_idx,
                                py::handle symbol, py::handle insample) const = 0;
};

std::unique_ptr<const ModelSource> model_source(py::handle existing_model_info_dict);

// The two ways of ModelSource::models (label_preparation.cpp): the
// stored models of a label column loaded (each text refused unless it has the
// outputs of the run's loss, the "num_class" of `training_params`), or new
// ones trained.
LabelModels load_stored_models(py::handle info, py::handle ret_col, py::handle feature_cols,
                               py::handle training_params);

// A reuse whose scaler (x_params, y_params: the run's scaler dictionaries)
// scales must find the stored limits of every label column it reuses in the
// stored model `info` (read from `dir`): a missing, null or empty entry is
// refused with a ValueError naming the file and the label column.
void check_reused_scaler_limits(py::handle info, py::handle dir, py::handle ret_cols, py::handle x_params,
                                py::handle y_params);
LabelModels train_models(const TrainingInputs& in);

}  // namespace pv::model_glue
