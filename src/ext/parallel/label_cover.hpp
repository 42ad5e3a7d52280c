// How much of the run's days its labels cover, per symbol, and the one warning
// that names the symbols whose labels came out almost empty (label_cover.cpp).
#pragma once

#include "py/api.hpp"

#include <cstddef>
#include <vector>

namespace pv::parallel {

// The counts of the days that report them (daily.cpp), summed per symbol: the
// (ts, symbol) cells of the days the symbol has a price on, those with a
// price, and per label column those with a price and a label.
class LabelCover {
public:
    // One day's counts: {"rows": n, "symbols": [...], "priced": [...],
    // "labels": {column: [...]}}, the lists one entry per symbol with a price
    // on the day. Anything else (a day of replaced stages) adds nothing.
    void add(py::handle counts);

    // Names, in one warning, every symbol with a label column that has a value
    // on fewer than half its rows with a price, each with its own cause (gaps
    // in its price path, or targets beyond the loaded days), and among them
    // those that no row of `full_features_df` holds any more.
    void warn(py::handle return_params, py::handle full_features_df) const;

private:
    struct Symbol {
        py::object name;
        long long cells = 0, priced = 0;
        std::vector<long long> labelled;  // per column of `columns_`
    };
    std::vector<py::object> columns_;  // label columns, in order of first appearance
    std::vector<Symbol> symbols_;      // in order of first appearance
    py::dict position_;                // symbol -> its index in symbols_

    std::size_t column_at(py::handle column);
    std::size_t symbol_at(py::handle name);
};

}  // namespace pv::parallel
