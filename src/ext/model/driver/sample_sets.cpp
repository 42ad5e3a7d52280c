/*
 * Turns a label column's raw and scaled labels into rows grouped by symbol, and computes
 * statistics entries, losses and the written prediction column from that grouping. sample_set
 * groups the rows once, and the statistics and loss functions then reuse the same row positions,
 * with group 0 standing for the whole set. locate must run on both sets before write_prediction
 * can take its direct path; otherwise the column is aligned by pandas. Entries come either from
 * the native block filled by group_stats and read by entry, or from the model submodule's Python
 * functions through entry_through_functions.
 */
#include "model/driver/sample_sets.hpp"

#include "model/native/describe.hpp"

#include <algorithm>
#include <limits>

namespace pv::model_glue {

namespace native = pv::model;

SampleSet sample_set(py::handle y_raw, py::handle y_scaled, py::handle symbol_list_tail) {
    SampleSet s;
    s.index = y_raw.attr("index");
    s.rows = row_index(s.index);
    // Groups are built from the raw label's index but also pick values out of y_scaled by
    // position, so a different row order would pair rows with the wrong labels.
    if (!same_rows(s.index, y_scaled.attr("index")))
        throw py::value_error("the scaled label must have the rows of the raw label");
    const std::vector<int64_t> wanted = codes_of(s.rows.level, symbol_list_tail);
    {
        py::gil_scoped_release nogil;
        s.groups = native::group_rows(s.rows.codes.data(), s.rows.n, s.rows.levels, wanted, true);
    }
    s.y_raw = pv::table::series_values(y_raw, "the raw label");
    s.y_scaled = pv::table::series_values(y_scaled, "the scaled label");
    return s;
}

void locate(FullRows& full, py::handle df, SampleSet& s) {
    // The table's rows are read once and kept, so one FullRows must serve only tables with the
    // same index.
    if (!full.ready) {
        full.rows = row_index(df.attr("index"));
        full.sorted = native::non_decreasing(full.rows.ts.data(), full.rows.n);
        full.ready = true;
    }
    s.at.clear();
    if (!full.sorted || !native::non_decreasing(s.rows.ts.data(), s.rows.n)) return;
    std::vector<int64_t> codes(s.rows.n);
    // Codes are comparable as they stand only when both indexes share the very same level object.
    if (s.rows.level.is(full.rows.level)) {
        std::copy(s.rows.codes.data(), s.rows.codes.data() + s.rows.n, codes.begin());
    } else {
        // Translates the set's codes to the table's: with set level [A, B] and table level [B, A],
        // map is [1, 0] and a row of A goes from 0 to 1. A negative code has no place in map and
        // becomes -2.
        const std::vector<int64_t> map = codes_of(full.rows.level, s.rows.level);
        for (std::size_t i = 0; i < s.rows.n; ++i) {
            const int64_t code = s.rows.codes.data()[i];
            codes[i] = code < 0 ? -2 : map[static_cast<std::size_t>(code)];
        }
    }
    py::gil_scoped_release nogil;
    s.at = native::locate_rows(full.rows.ts.data(), full.rows.codes.data(), full.rows.n, s.rows.ts.data(),
                               codes.data(), s.rows.n);
}

// Column `name` of the caller's table = the train signal on the train rows and
// the test signal on the test rows, NaN elsewhere, as assigning the joined
// series (aligned on the table's index) would give.
void write_prediction(py::handle df, py::handle name, const FullRows& full, const SampleSet& train,
                      const SampleSet& test, py::handle train_signal, py::handle test_signal, bool same_index) {
    // locate leaves at empty when it cannot place the rows, so the size check fails for a set that
    // has rows; a set without rows passes and writes nothing.
    const bool fast = same_index && full.ready && full.sorted && train.at.size() == train.rows.n &&
                      test.at.size() == test.rows.n;
    if (fast) {
        const py::array_t<double> a = pv::table::series_values(train_signal, "the train signal");
        const py::array_t<double> b = pv::table::series_values(test_signal, "the test signal");
        py::array_t<double> col(static_cast<py::ssize_t>(full.rows.n));
        double* out = col.mutable_data();
        bool twice = false;
        {
            py::gil_scoped_release nogil;
            std::fill(out, out + full.rows.n, std::numeric_limits<double>::quiet_NaN());
            std::vector<unsigned char> set(full.rows.n, 0);
            auto place = [&](const SampleSet& s, const double* v) {
                for (std::size_t i = 0; i < s.rows.n; ++i) {
                    const int64_t k = s.at[i];
                    if (k < 0) continue;
                    // With train.at = {0, 1} and test.at = {1, 2}, row 1 is claimed twice. The
                    // array is then dropped and the concat path below handles the column.
                    twice = twice || set[static_cast<std::size_t>(k)];
                    set[static_cast<std::size_t>(k)] = 1;
                    out[k] = v[i];
                }
            };
            place(train, a.data());
            place(test, b.data());
        }
        if (!twice) {
            pv::table::set_column(df, name, col);
            return;
        }
    }
    py::list parts;
    parts.append(train_signal);
    parts.append(test_signal);
    pv::table::set_column(df, name, pd().attr("concat")(parts));
}

// ---- statistics per group ----------------------------------------------------

GroupStats group_stats(const std::vector<const double*>& cols, const SampleSet& s, bool with_y, bool prediction,
                       const std::vector<double>& qs) {
    GroupStats g;
    g.groups = s.groups.count();
    g.width = native::group_width(qs.size(), with_y, prediction);
    // One flat block ordered by column, then group: with 3 groups of width 10, column 1 of group 2
    // starts at (1 * 3 + 2) * 10 = 50. It is sized before the lock is released, as describe_groups
    // writes into it.
    g.values.resize(cols.size() * g.groups * g.width);
    py::gil_scoped_release nogil;
    native::describe_groups(cols, s.groups, with_y ? s.y_scaled.data() : nullptr, prediction, qs, g.values.data());
    return g;
}

std::size_t group_size(const SampleSet& s, std::size_t g) {
    return g == 0 ? s.rows.n : s.groups.size(g);
}

py::dict entry(const EntryKeys& keys, const GroupStats& stats, std::size_t col, std::size_t g, int kind,
               std::size_t rows, py::handle loss) {
    const double* row = stats.at(col, g);
    py::dict d = describe_dict(keys, row);
    // Scores follow the descriptive values within the row, so kinds 1 and 2 need stats made with
    // with_y set.
    if (kind == 1) add_scores(keys, d, false, row + py::len(keys.describe), rows == 0);
    if (kind == 2) add_scores(keys, d, true, row + py::len(keys.describe), rows == 0, loss);
    return d;
}

py::dict entry_through_functions(py::handle model, py::handle percentiles, py::handle data, py::handle y,
                                 const SampleSet& s, std::size_t g, py::handle symbol, int kind, py::handle raw,
                                 py::handle calculate_loss) {
    auto cut = [&](py::handle series) -> py::object {
        if (g == 0) return py::reinterpret_borrow<py::object>(series);
        // An empty group takes the slice [:0], so slice_symbol_data is never asked for a symbol
        // without rows.
        if (s.groups.size(g) == 0)
            return getitem(series.attr("iloc"), steal(PySlice_New(nullptr, py::int_(0).ptr(), nullptr)));
        return model.attr("slice_symbol_data")(series, symbol);
    };
    py::object part = cut(data);
    // dict() makes a fresh copy, so the update with the scores below leaves the function's own
    // result untouched.
    py::dict d = py::reinterpret_steal<py::dict>(
        steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                  model.attr("calculate_descriptive_stats")(part, percentiles).ptr()))
            .release());
    if (kind == 0) return d;
    py::object raw_rows = py::none(), loss = py::none();
    if (kind == 2) {
        loss = py::reinterpret_borrow<py::object>(calculate_loss);
        if (g == 0) {
            raw_rows = py::reinterpret_borrow<py::object>(raw);
        } else {
            // The group's positions are the half-open range begin to end of groups.rows; taking
            // along axis 0 keeps all outputs of a row together when raw has several columns.
            std::vector<int64_t> rows(s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.begin[g]),
                                      s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.end[g]));
            raw_rows = np().attr("take")(raw, int_array(rows), py::arg("axis") = 0);
        }
    }
    d.attr("update")(model.attr("calculate_scores")(cut(y).attr("values"), part.attr("values"), raw_rows, loss,
                                                    py::bool_(kind == 2)));
    return d;
}

py::object group_loss(py::handle calculate_loss, py::handle raw, const SampleSet& s, std::size_t g) {
    const std::size_t n = group_size(s, g);
    if (n == 0) return py::none();
    py::object y_true, raw_rows;
    if (g == 0) {
        y_true = py::reinterpret_borrow<py::object>(s.y_scaled);
        raw_rows = py::reinterpret_borrow<py::object>(raw);
    } else {
        std::vector<int64_t> rows(s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.begin[g]),
                                  s.groups.rows.begin() + static_cast<std::ptrdiff_t>(s.groups.end[g]));
        py::array_t<double> y(static_cast<py::ssize_t>(n));
        // Labels are gathered by the same positions as raw_rows, so element i of both belongs to
        // the same row.
        for (std::size_t i = 0; i < n; ++i) y.mutable_data()[i] = s.y_scaled.data()[rows[i]];
        y_true = y;
        raw_rows = np().attr("take")(raw, int_array(rows), py::arg("axis") = 0);
    }
    py::object ones = np().attr("ones")(y_true.attr("shape"));
    // The Dataset has no feature data; it only carries the labels and unit weights to the loss.
    py::object dataset = lgb().attr("Dataset")(py::none(), py::arg("label") = y_true, py::arg("weight") = ones);
    return calculate_loss(raw_rows, dataset);
}

}  // namespace pv::model_glue
