// How one stage of a recipe is evaluated for every column, worked out once
// before the columns are handed out (private to the evaluator). Python-free.
#pragma once

#include "feature/native/recipe.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pv::feature::recipe {

// How one stage is evaluated for every column, worked out once: the nodes in
// the order they are computed (each operand right before its first reader, so
// only a few columns are alive at a time and they stay in the core's cache),
// and which scratch column each value occupies. A scratch column is handed to
// another node once its last reader has run.
struct Plan {
    // Per node: the first fused input of the stage reading the same dump-interval
    // table with the same aggregation (the node itself when none or not fused);
    // such inputs share one completed-bar column.
    std::vector<size_t> twin;
    std::vector<int> order;          // node ids in evaluation order
    std::vector<int> own;            // per node: its scratch column, or -1
    // Per group of fused inputs of one table (indexed by its first node): the
    // scratch columns of its completed bars and of its current bars (-1: no
    // current input reads the table), both filled at the group's first position.
    std::vector<int> completed, current;
    std::vector<char> makes_group;   // per position of order: fill the group's columns first
    // Per node: the same in every column (built from the row stamps and constants
    // alone): a worker computes it on its first column and keeps it.
    std::vector<char> invariant;
    // Per node: the first row computed. Values that only feed outputs through
    // row-wise operations start at the first stored row; anything read by a
    // window, a shift or a later stage is computed whole.
    std::vector<int64_t> lo;
    int columns = 0;                 // scratch columns per worker
};

// Whether input node id is built here, column by column, from a dump-interval table.
inline bool is_fused(const StageInputs& inputs, size_t id) { return !inputs.fused.empty() && inputs.fused[id]; }

Plan make_plan(const Recipe& rc, int stage, int64_t n, const StageInputs& inputs, const StageOutputs& outputs);

}  // namespace pv::feature::recipe
