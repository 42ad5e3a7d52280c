// The index of a model directory (ModelInfo's `info_dict`): its parts, the
// keys of its levels, and the selectors (horizon, iteration count, signal
// index) that narrow it; shared by the store's loaders and its export.
#pragma once

#include "model/store_text.hpp"
#include "py/keys.hpp"

namespace pv::model {

struct Selectors {
    py::object pred_horizon, num_iteration, signal_idx;
};

inline Selectors selectors(py::handle self) {
    return {self.attr("pred_horizon"), self.attr("num_iteration"), self.attr("signal_idx")};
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

// The index's "meta" entry before any load: every meta key, None
// (artefacts.cpp).
py::dict meta_skeleton();

// What a file of results/meta is, by its stem: 0 no meta file, 1 a file the
// caller provides (recorded by path), 2 a JSON file a run writes.
int meta_kind(py::handle stem);

}  // namespace pv::model
