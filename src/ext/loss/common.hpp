// Glue helpers shared by the loss bodies: a dataset's label and weight as
// native columns, size checks, and the errors NumPy would raise.
#pragma once

#include "py/arrays.hpp"
#include "loss/native/losses.hpp"

#include <optional>
#include <string>

namespace pv::loss_glue {

using namespace pv::ops;
using pv::arrays::Reals;
using pv::arrays::RealMatrix;
using pv::loss::Column;
using pv::loss::Matrix;

inline Column column(const Reals& r) { return {r.data(), r.size(), r.is_f32()}; }

inline Matrix matrix(const RealMatrix& m) {
    const auto v = m.view();
    return {v.data, v.rows, v.cols, v.cols > 1 ? v.cs : v.rows};
}

// Entry i of a vector, as a double.
inline double at(const Column& c, int64_t i) {
    return pv::loss::visit(c, [&](auto v) { return v[i]; });
}

// The dataset's label (a LightGBM Dataset holds it, float32 once constructed,
// as the caller's array before; its get_label() refuses an unconstructed
// dataset's missing fields, so the fields are read directly).
inline Reals dataset_label(py::handle dataset) {
    py::object label = dataset.attr("label");
    if (label.is_none()) throw py::value_error("the dataset has no label");
    return Reals(label, "the dataset's label");
}

// The dataset's weights, absent when it has none (a plain mean then).
inline std::optional<Reals> dataset_weight(py::handle dataset) {
    py::object weight = dataset.attr("weight");
    if (weight.is_none()) return std::nullopt;
    return std::optional<Reals>(std::in_place, weight, "the dataset's weight");
}

inline std::optional<Reals> optional_reals(py::handle obj, const char* what) {
    if (obj.is_none()) return std::nullopt;
    return std::optional<Reals>(std::in_place, obj, what);
}

inline void require_rows(int64_t got, int64_t want, const char* what, const char* of) {
    if (got != want)
        throw py::value_error(std::string(what) + " has " + std::to_string(got) + " rows but " + of + " has " +
                              std::to_string(want));
}

// A dataset's label and weight as a metric reads them. The caller reads its
// predictions after them and then checks the rows (that order decides which
// fault is reported first).
struct DatasetRows {
    Reals label;
    std::optional<Reals> weight;
    explicit DatasetRows(py::handle dataset) : label(dataset_label(dataset)), weight(dataset_weight(dataset)) {}
    void require_rows_of(int64_t predictions) const {
        require_rows(predictions, label.size(), "y_pred", "the dataset's label");
        if (weight) require_rows(weight->size(), label.size(), "the dataset's weight", "its label");
    }
    Column y() const { return column(label); }
    std::optional<Column> w() const { return weight ? std::optional<Column>(column(*weight)) : std::nullopt; }
};

// The targets of an initial score: y_true and its optional weight, rows checked.
struct Targets {
    Reals y;
    std::optional<Reals> weight;
    Targets(py::handle y_true, py::handle w) : y(y_true, "y_true"), weight(optional_reals(w, "weight")) {
        if (weight) require_rows(weight->size(), y.size(), "weight", "y_true");
    }
    Column yc() const { return column(y); }
    std::optional<Column> wc() const { return weight ? std::optional<Column>(column(*weight)) : std::nullopt; }
};

[[noreturn]] inline void zero_weights() {
    PyErr_SetString(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
    throw py::error_already_set();
}

// NumPy's index errors for the column selection of the two-output losses.
inline RealMatrix two_output_predictions(py::handle y_pred, const char* what) {
    py::object values = pv::arrays::as_buffer_object(y_pred, "d", "float64", what);
    const int nd = pv::arrays::ndim_of(values);
    if (nd < 2) {
        PyErr_Format(PyExc_IndexError,
                     "too many indices for array: array is %d-dimensional, but 2 were indexed", nd);
        throw py::error_already_set();
    }
    RealMatrix m(values, what);
    if (m.cols() < 2) {
        PyErr_Format(PyExc_IndexError, "index 1 is out of bounds for axis 1 with size %d", static_cast<int>(m.cols()));
        throw py::error_already_set();
    }
    return m;
}

// [(name, loss mean, False), ("l2", l2 mean, False)]
inline py::list metric_triples(py::handle name, const pv::loss::Mean2& m) {
    if (m.zero_weights) zero_weights();
    py::list out;
    out.append(py::make_tuple(name, py::float_(m.first), py::bool_(false)));
    out.append(py::make_tuple(py::str("l2"), py::float_(m.second), py::bool_(false)));
    return out;
}

}  // namespace pv::loss_glue
