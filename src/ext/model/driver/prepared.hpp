// What the preparation of one label column (prepare_data_and_models) hands
// the run: its statistics, models and sample sets.
#pragma once

#include "model/driver/glue.hpp"

#include <iterator>
#include <vector>

namespace pv::model_glue {

// What prepare_data_and_models gives back for a label column, by name. Its
// result is a tuple in this order (callers may replace the function, so the
// run reads whatever tuple comes back through `read`).
struct Prepared {
    py::object X_stats, y_stats, raw_model, init_score_dict, model_dict, metrics, X_raw_train, y_raw_train,
        y_decay_train, X_train, y_train, X_raw_test, y_raw_test, y_decay_test, X_test, y_test;

    static constexpr py::object Prepared::*kOrder[] = {
        &Prepared::X_stats,     &Prepared::y_stats,       &Prepared::raw_model,   &Prepared::init_score_dict,
        &Prepared::model_dict,  &Prepared::metrics,       &Prepared::X_raw_train, &Prepared::y_raw_train,
        &Prepared::y_decay_train, &Prepared::X_train,     &Prepared::y_train,     &Prepared::X_raw_test,
        &Prepared::y_raw_test,  &Prepared::y_decay_test,  &Prepared::X_test,      &Prepared::y_test};

    py::tuple tuple() const {
        py::tuple t(std::size(kOrder));
        for (std::size_t i = 0; i < std::size(kOrder); ++i) t[i] = this->*kOrder[i];
        return t;
    }
    // The interpreter's own unpacking errors for a tuple of another length.
    static Prepared read(py::handle result) {
        const std::vector<py::object> v = unpack(result, std::size(kOrder));
        Prepared p;
        for (std::size_t i = 0; i < std::size(kOrder); ++i) p.*kOrder[i] = v[i];
        return p;
    }
};

}  // namespace pv::model_glue
