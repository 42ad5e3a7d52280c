// The loaded window's grid: every dump interval of every loaded day. The
// feature and label stages count merged bars, windows and the interpolation
// inside a bar by row, so a date's pipeline hands them tables on every row of
// it; the public reading gives the stamps the files have.
#pragma once

#include "data/glue.hpp"

#include <cstdint>
#include <vector>

namespace pv::data_glue {

// The rows the reading of a date lays its tables on: the stamps its files
// have (the public `read_data_to_features_map`), or every row of the loaded
// window, NaN where no file has the bar (the date's pipeline).
enum class WindowRows { as_files_have, every_row };

// The reading of a date (`read_data_to_features_map(data_params_dict)`, whose
// body it is) with its tables on `rows`: (features map, data issues). Only the
// native reading of a whole date lays its tables on every row; a map read pair
// by pair has the files' stamps whatever `rows` says (`on_window_rows` lays it
// on the window's rows).
py::object read_features_map(py::handle data_params_dict, WindowRows rows);

// The rows of the days `dates` at `interval_s` seconds, as the empty day table
// has them: each day's midnight + k x interval for k = 1 ... 86400 / interval.
std::vector<std::int64_t> window_stamps(const py::list& dates, std::int64_t interval_s);

// One "MissingBarsWarning" per day on which the market `em`'s tables lack some
// of its bars (`absent`, per row of `stamps`, `rows_per_day` rows a day of
// `dates`): the market, the day, how many bars and the first and last of them.
// Where a file read holds some of them that the source mode did not take
// (`elsewhere`, per row, empty: none; a fallback day taken from another file,
// or a later source's bars beyond a whole base), it says how many, and never
// that no file has them. Where a day's later sources were never opened
// (`unopened`, per day, empty: none; fallback mode stops at the file it takes),
// it says only that no file read has them, and why.
void warn_missing_bars(py::handle em, const py::list& dates, std::size_t rows_per_day,
                       const std::int64_t* stamps, const std::vector<char>& absent,
                       const std::vector<char>& elsewhere = {}, const std::vector<char>& unopened = {});

// The date pipeline's features map on every row of its loaded window (from
// "date", "look_back_days" and "look_ahead_days" of its data parameters): a
// table that lacks rows of the window is reindexed to them, NaN there. The map
// itself when nothing lacks a row (no table is copied), else a new dict.
py::object on_window_rows(py::handle features_map, py::handle data_params);

}  // namespace pv::data_glue
