// The index of a model directory (ModelInfo's `info_dict`): its parts, the
// keys of its levels, and the selectors (horizon, iteration count, signal
// index) that narrow it; shared by the store's loaders and its export.
#pragma once

#include "model/store_text.hpp"
#include "py/keys.hpp"

#include <string>

namespace pv::model {

struct Selectors {
    py::object pred_horizon, num_iteration, signal_idx;
};

inline Selectors selectors(py::handle self) {
    return {self.attr("pred_horizon"), self.attr("num_iteration"), self.attr("signal_idx")};
}

// The number an iteration or signal selector names ("ni10", "s0"): an integer
// as it is; any other value by its text form, when that is the decimal digits
// a stored count is written in ("10" names 10); None when its key names no
// number (10.0 names "ni10.0").
inline py::object selected_number(py::handle selector) {
    if (PyLong_Check(selector.ptr()) || PyIndex_Check(selector.ptr()))
        return py::reinterpret_borrow<py::object>(selector);
    const std::string digits = pv::ops::str_text(pv::ops::text(selector));
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return py::none();
    return py::int_(std::stoll(digits));
}

// The store's names for the shared key builders (py/keys.hpp).
inline constexpr auto& label_key = pv::keys::label;
inline constexpr auto& iteration_key = pv::keys::iteration;
inline constexpr auto& signal_key = pv::keys::signal;

inline py::object info_dict(py::handle self) { return self.attr("info_dict"); }
inline py::object results_of(py::handle self) { return getitem(info_dict(self), "results"); }
inline py::object meta_of(py::handle self) { return getitem(results_of(self), "meta"); }

// The keys of "results" that name label columns, in the index's order.
inline py::list label_keys(py::handle results) {
    py::list out;
    for (py::handle k : results) if (pv::keys::is_label(k)) out.append(k);
    return out;
}

// The evaluated symbols: the keys of the first label column other than
// "overall" (none when the index holds no label column).
inline py::list symbol_keys(py::handle results, py::handle ret_cols) {
    py::list out;
    if (py::len(ret_cols) == 0) return out;
    for (py::handle k : getitem(results, getitem(ret_cols, 0)))
        if (!is_text(k, "overall")) out.append(k);
    return out;
}

// The record `self` (a ModelInfo) was opened with, held to its end: the
// (identity, record) tuple of open_run_record (run_record.hpp) that
// initialize_info_dict holds for the instance (beside it, not among its
// fields; it pickles and copies with it). An instance that was never opened
// opens its directory's record now.
py::object opened_record(py::handle self);
// Its record alone (None without one).
inline py::object opened_run_record(py::handle self) { return getitem(opened_record(self), 1); }

// A step of the export that writes (make_output_dirs, the save_ methods),
// called by the caller rather than by an export under way into its stage:
// runs it as a whole export into `output_dir` (export.cpp: the path checked,
// the same refusals, the stage, the lock and the record of the copy, with the
// folders make_output_dirs makes) and returns true; false within an export,
// where the step writes into the stage itself.
bool exported_alone(py::handle self, py::handle output_dir, const char* step);

// The index's "meta" entry before any load: every meta key, None
// (artefacts.cpp).
py::dict meta_skeleton();

// What a file of results/meta is, by its stem: 0 no meta file, 1 a file the
// caller provides (recorded by path), 2 a JSON file a run writes.
int meta_kind(py::handle stem);

}  // namespace pv::model
