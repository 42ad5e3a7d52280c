// Planning one stage's evaluation: the order of its nodes, the rows each
// computes, and the scratch columns their values occupy.

#include "feature/native/recipe_plan.hpp"

#include <algorithm>
#include <functional>

namespace pv::feature::recipe {

namespace {

// Whether row i of a node's value depends on row i of its operands alone.
bool row_wise(Op op) {
    switch (op) {
        case Op::Ts: case Op::Const: case Op::Rescale:
        case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Gt: case Op::Lt:
        case Op::Log: case Op::Exp: case Op::Abs: case Op::Neg: case Op::Sqrt: case Op::ClipLow:
        case Op::Mask: case Op::Round: case Op::WherePos: case Op::FloorDiv: case Op::Mod:
        case Op::Cos: case Op::Sin: case Op::Output:
            return true;
        case Op::Input: case Op::Shift: case Op::First: case Op::Ffill:
        case Op::Roll: case Op::Locate: case Op::Gather: case Op::Engulf:
            return false;
    }
    return false;
}

// Whether a node's value is the same in every column, given its operands'.
bool column_invariant(const Node& nd, const std::vector<char>& invariant) {
    switch (nd.op) {
        case Op::Ts:
        case Op::Const:
            return true;
        case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Gt: case Op::Lt:
        case Op::Log: case Op::Exp: case Op::Abs: case Op::Neg: case Op::Sqrt: case Op::ClipLow:
        case Op::Mask: case Op::Shift: case Op::First: case Op::Ffill: case Op::Round: case Op::WherePos:
        case Op::FloorDiv: case Op::Mod: case Op::Cos: case Op::Sin:
            return (nd.a < 0 || invariant[nd.a]) && (nd.b < 0 || invariant[nd.b]);
        default:
            return false;
    }
}

// Fused inputs reading the same dump-interval table share one completed-bar column.
std::vector<size_t> fused_twins(const Recipe& rc, const StageInputs& inputs) {
    const size_t nn = rc.nodes.size();
    std::vector<size_t> twin(nn);
    for (size_t id = 0; id < nn; ++id) {
        twin[id] = id;
        if (!is_fused(inputs, id)) continue;
        for (size_t e = 0; e < id; ++e) {
            if (inputs.fused[e] && inputs.base[e] == inputs.base[id] && inputs.agg[e] == inputs.agg[id] &&
                rc.nodes[e].stage == rc.nodes[id].stage) {
                twin[id] = e;
                break;
            }
        }
    }
    return twin;
}

// Post-order from every value the stage must store (outputs, and values a
// later stage reads), in declaration order.
std::vector<int> evaluation_order(const Recipe& rc, int stage, const StageOutputs& outputs) {
    const size_t nn = rc.nodes.size();
    std::vector<int> order;
    std::vector<char> seen(nn, 0);
    std::function<void(int)> visit = [&](int id) {
        if (id < 0 || seen[id] || rc.nodes[id].stage != stage) return;
        seen[id] = 1;
        const Node& nd = rc.nodes[id];
        for (int operand : operands(nd)) visit(operand);
        order.push_back(id);
    };
    for (size_t id = 0; id < nn; ++id) {
        const Node& r = rc.nodes[id];
        // An output of an input stores the input's own table: nothing to compute.
        if (r.op == Op::Output && r.a >= 0 && rc.nodes[r.a].op == Op::Input) continue;
        if (r.stage == stage && (r.op == Op::Output || outputs.full[id])) visit(static_cast<int>(id));
    }
    return order;
}

// The first row each node computes. Readers come after their operands:
// walking back, each node's range is known before it is handed on.
std::vector<int64_t> first_rows(const Recipe& rc, const std::vector<int>& order, int64_t n,
                                const StageOutputs& outputs) {
    std::vector<int64_t> lo(rc.nodes.size(), n);
    for (int q = static_cast<int>(order.size()) - 1; q >= 0; --q) {
        const int id = order[q];
        const Node& nd = rc.nodes[id];
        if (nd.op == Op::Output) {
            lo[id] = std::min(outputs.first, n);
        } else if (outputs.full[id]) {
            lo[id] = 0;  // kept whole for a later stage
        }
        for (int operand : operands(nd)) {
            if (operand < 0) continue;
            lo[operand] = row_wise(nd.op) ? std::min(lo[operand], lo[id]) : 0;
        }
    }
    return lo;
}

// Per node: the position in `order` of its last reader (-1: none in the stage).
std::vector<int> last_readers(const Recipe& rc, const std::vector<int>& order) {
    const size_t nn = rc.nodes.size();
    const int steps = static_cast<int>(order.size());
    std::vector<int> pos(nn, -1), last(nn, -1);
    for (int q = 0; q < steps; ++q) pos[order[q]] = q;
    for (int q = 0; q < steps; ++q) {
        const Node& nd = rc.nodes[order[q]];
        for (int operand : operands(nd)) {
            if (operand >= 0 && pos[operand] >= 0) last[operand] = std::max(last[operand], q);
        }
    }
    return last;
}

// Hands out the scratch columns. Lifetimes: a node's own column lives until
// its last reader; a group's completed column until the last reader of a
// merged member, its current column until the last reader of a current member.
void assign_columns(const Recipe& rc, const StageInputs& inputs, const StageOutputs& outputs,
                    const std::vector<int>& last, Plan& p) {
    const size_t nn = rc.nodes.size();
    const int steps = static_cast<int>(p.order.size());
    p.own.assign(nn, -1);
    p.completed.assign(nn, -1);
    p.current.assign(nn, -1);
    p.makes_group.assign(steps, 0);
    std::vector<int> own_end(nn, -1), comp_end(nn, -1), cur_end(nn, -1);
    std::vector<char> needs_own(nn, 0), has_current(nn, 0);
    for (int q = 0; q < steps; ++q) {
        const int id = p.order[q];
        const Node& nd = rc.nodes[id];
        if (nd.op == Op::Input) {
            if (!is_fused(inputs, id)) continue;
            const size_t g = p.twin[id];
            if (comp_end[g] < 0) {
                p.makes_group[q] = 1;
                comp_end[g] = q;
            }
            const int end = std::max(q, last[id]);
            if (nd.src == Source::Current) {
                has_current[g] = 1;
                cur_end[g] = std::max(cur_end[g], end);
            } else {
                comp_end[g] = std::max(comp_end[g], end);
            }
        } else if (!outputs.full[id]) {
            needs_own[id] = 1;
            own_end[id] = std::max(q, last[id]);
        }
    }
    std::vector<int> free_list;
    auto acquire = [&]() {
        if (!free_list.empty()) {
            const int c = free_list.back();
            free_list.pop_back();
            return c;
        }
        return p.columns++;
    };
    std::vector<std::vector<int>> release(steps);
    for (int q = 0; q < steps; ++q) {
        const int id = p.order[q];
        if (p.makes_group[q]) {
            const size_t g = p.twin[id];
            p.completed[g] = acquire();
            release[comp_end[g]].push_back(p.completed[g]);
            if (has_current[g]) {
                p.current[g] = acquire();
                release[cur_end[g]].push_back(p.current[g]);
            }
        }
        if (needs_own[id]) {
            // A kept invariant value is read again by the worker's later columns:
            // its column is its own for good.
            if (p.invariant[id]) {
                p.own[id] = p.columns++;
            } else {
                p.own[id] = acquire();
                release[own_end[id]].push_back(p.own[id]);
            }
        }
        for (int c : release[q]) free_list.push_back(c);
    }
}

}  // namespace

Plan make_plan(const Recipe& rc, int stage, int64_t n, const StageInputs& inputs, const StageOutputs& outputs) {
    Plan p;
    p.twin = fused_twins(rc, inputs);
    p.order = evaluation_order(rc, stage, outputs);
    p.invariant.assign(rc.nodes.size(), 0);
    for (int id : p.order) p.invariant[id] = column_invariant(rc.nodes[id], p.invariant);
    p.lo = first_rows(rc, p.order, n, outputs);
    assign_columns(rc, inputs, outputs, last_readers(rc, p.order), p);
    return p;
}

}  // namespace pv::feature::recipe
