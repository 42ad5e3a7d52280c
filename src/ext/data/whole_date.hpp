// The native reading of a whole date, as the date's features map
// (features_map.cpp) calls it: the (feed, trade symbol) pairs it resolved go
// in, the merged tables and the data issue entries per pair and date come out.
#pragma once

#include "data/glue.hpp"
#include "data/grid.hpp"

#include <vector>

namespace pv::data_glue {

struct Pair {
    std::size_t feed;
    py::object trade_symbol;
    py::object symbol;       // feed symbol (None or "" when the feed skips it)
    py::object multiplier;
    py::object issues;       // entries get_symbol recorded for this pair
};

struct Feed {
    py::object exchange, market, is_trade;
    std::vector<std::size_t> pairs;  // pairs read on this feed, trade symbols ascending
};

struct FastRead {
    py::object features_map;                         // None: take the literal reading
    std::vector<std::vector<py::list>> entries;      // per pair (read ones), per date
};

// The native reading of a date: every (feed symbol, date) block of every file
// is read straight into its block of the merged input key tables, a block whose
// files are missing or unusable takes its next source or stays NaN on its own,
// and the derived keys come from those tables. Each day's rows lie in time
// order, whatever order a file wrote them in, and a file's labels of another
// symbol are ignored. With `rows` as_files_have it gives what the public
// functions give one pair at a time, entries included: a feed's tables hold
// the rows some pair of it has. With every_row (the date's pipeline) each
// table holds every row of the loaded window instead, the rows no pair of its
// feed has missing on every key (docs/areas/data.md, "Bars no file of a
// market has"), and the entries are the same. For settings it does not take
// (an interval that does not divide the day, a name that would blur the
// labels) it returns None before recording anything.
FastRead assemble_fast(const std::vector<Feed>& feeds, const std::vector<Pair>& pairs, py::handle data_dir,
                       const py::list& sources, bool combined, const py::list& dates, WindowRows rows);

}  // namespace pv::data_glue
