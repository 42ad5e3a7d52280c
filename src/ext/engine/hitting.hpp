// The arguments of a first-hitting-time search as the engine's kernel reads
// them: the stamps, the log-price table and the threshold, converted with the
// interpreter's own errors, and the check that there are enough stamps. The
// engine's face and the label stage's fused barrier search share it.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/table.hpp"

#include <cstdint>
#include <string>

namespace pv::engine {

struct HittingArgs {
    pv::table::Buffer tvalues, log_p;
    double threshold;

    HittingArgs(py::handle t, py::handle lp, py::handle threshold_obj)
        : tvalues(t, "tvalues", pv::table::Buffer::Kind::Int64, 1),
          log_p(lp, "log_pvalues", pv::table::Buffer::Kind::Float64, 2),
          threshold(pv::ops::as_double(threshold_obj)) {}

    int64_t rows() const { return log_p.shape(0); }
    int64_t cols() const { return log_p.shape(1); }

    // The default of a row never hit is the last time, so there must be one,
    // and one per row at least.
    void check_times() const {
        const int64_t n_times = tvalues.shape(0);
        if (n_times == 0) throw py::value_error("tvalues must not be empty");
        if (n_times < rows())
            throw py::value_error("tvalues has " + std::to_string(n_times) + " entries, fewer than the " +
                                  std::to_string(rows()) + " rows of log_pvalues");
    }
    // The time a row that is never hit gets.
    int64_t last_time() const { return tvalues.vector<int64_t>()[tvalues.shape(0) - 1]; }
};

}  // namespace pv::engine
