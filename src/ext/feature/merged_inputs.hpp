// Merged and current inputs: their key texts and the one way they are built.
//
// A merged input key is em + "." + raw + "_" + N + "s" (the completed bars of
// merge step m, N = I * m seconds) and a current input key the same with "c"
// before raw (the bar still filling). Both tables of one (em, raw, m) are made
// together from the dump-interval table em + "." + raw + "_" + I + "s" by
// MergedIntervalFeatureCalculator: eagerly for a plain map
// (add_merged_interval_features), on first read in the table calculator's own
// map, or column by column inside a family's table form (the same values,
// without the full tables: see family.cpp).
#pragma once

#include "py/api.hpp"

#include <optional>
#include <string>

namespace pv::feature {

// The one key-text helper: em + "." + ["c"] + raw + "_" + secs + "s".
std::string input_key(const std::string& em, const std::string& raw, const std::string& secs, bool current);
// Text of a bar length in seconds, I * m.
std::string bar_seconds(py::handle interval, py::handle merge_step);

// A merged or current input that a map can build: which table it comes from.
struct MergedInput {
    std::string em, raw;
    bool current = false;
    py::object merge_step;
    std::string base_key;  // the dump-interval table it is built from
};

// The merged input that `key` names in a table calculator's map whose merge
// steps are registered: a feed of the map (it has em + ".price"), an interval
// raw column of its market, a registered merge step other than the interval
// itself. Nothing otherwise.
std::optional<MergedInput> resolve_merged_input(py::handle map, const std::string& key);

// Builds both tables of (em, raw, merge_step) with MergedIntervalFeatureCalculator
// from map[em + "." + raw + "_" + I + "s"], stores them under their keys and
// returns (completed, current).
py::tuple build_merged_pair(py::handle map, const std::string& em, py::handle raw, py::handle merge_step);

// The table calculator's working map: a dict subclass whose merged inputs are
// built on first read (created once).
py::object merged_inputs_type();
bool is_merged_inputs(py::handle map);
void register_merge_steps(py::handle map, py::handle merge_steps);
bool merge_step_registered(py::handle map, py::handle merge_step);

// The first stamp (ns) the caller keeps of the features stored in the map: the
// stage drops the earlier rows of every feature, so a family's table form
// stores only the rows from there on. None when not registered (every row is
// kept).
void register_kept_from(py::handle map, py::handle start);
py::object kept_from(py::handle map);

}  // namespace pv::feature
