// The expression form of a family (HQEFeatureCalculator.add_<family>_exprs):
// the recipe walked node by node, building the engine's expressions.

#include "feature/family_forms.hpp"

#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace pv::feature::family {

py::object expr_form(const pv::Call& c) {
    const auto [f, self, exprs_map, params] = family_args(c);
    py::object expr = self.attr("expr");
    const Bound b = bind(f, self, exprs_map, params);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    const recipe::Recipe& rc = built->graph;
    const std::string bar_secs = bar_seconds(b.interval, b.m);
    std::string r = b.r, em_ref = b.ref;
    py::object literal = expr.attr("Literal");
    py::object ops = expr.attr("Ops");

    const size_t nn = rc.nodes.size();
    std::vector<py::object> val(nn);
    auto v = [&](int id) -> py::handle { return id >= 0 ? py::handle(val[id]) : py::handle(); };
    for (size_t id = 0; id < nn; ++id) {
        const Node& n = rc.nodes[id];
        if (id == 0 || rc.nodes[id - 1].stage != n.stage) {
            const recipe::Stage& st = rc.stages[n.stage];
            if (st.failure) raise_failure(*built);
            if (st.gate) open_reference(b, self, r, em_ref);
        }
        if (n.internal) continue;
        if (n.is_head) {
            const recipe::Window& nw = n.window;
            const Window& w = built->windows[nw.id];
            const Statistic& stat = statistic(n.head);
            py::object fn = ops.attr(stat.engine_op);
            py::handle x = v(n.hx), cx = n.hcx >= 0 ? v(n.hcx) : x;
            py::handle y = v(n.hy), cy = n.hcy >= 0 ? v(n.hcy) : y;
            switch (stat.engine_args) {
                case EngineArgs::Window:
                    val[id] = n.hcx >= 0 ? fn(x, w.merge, w.bars, w.interpolate, cx) : fn(x, w.merge, w.bars, w.interpolate);
                    break;
                case EngineArgs::Quantile: val[id] = fn(x, w.merge, w.bars, w.q, w.interpolate, cx); break;
                case EngineArgs::Time: val[id] = fn(x, w.merge, w.bars, w.interpolate, literal("ts"), cx); break;
                case EngineArgs::Pair: val[id] = fn(x, y, w.merge, w.bars, w.interpolate, cx, cy); break;
                case EngineArgs::Located: val[id] = fn(y, w.merge, w.bars, w.interpolate, x, cy, cx); break;
            }
            continue;
        }
        auto bin = [&](PyObject* (*op)(PyObject*, PyObject*)) { val[id] = steal(op(val[n.a].ptr(), val[n.b].ptr())); };
        auto cmp = [&](int op) { val[id] = steal(PyObject_RichCompare(val[n.a].ptr(), val[n.b].ptr(), op)); };
        switch (n.op) {
            case Op::Input: {
                const std::string& em = built->input_market[id] ? em_ref : b.trade;
                val[id] = literal(input_key_of(n, em, bar_secs));
                break;
            }
            case Op::Ts: val[id] = literal("ts"); break;
            case Op::Const: val[id] = built->objects[n.value_id]; break;
            case Op::Rescale:
                if (!val[id]) {
                    // The whole rescale call at once: the engine sees one rescaling
                    // of the group's running sums, as the table form computes it.
                    py::list items;
                    std::vector<size_t> members;
                    for (size_t j = id; j < nn; ++j) {
                        if (rc.nodes[j].op == Op::Rescale && rc.nodes[j].group == n.group) {
                            items.append(val[rc.nodes[j].a]);
                            members.push_back(j);
                        }
                    }
                    py::object stamps = literal("ts");
                    py::object ts0 = ops.attr("first")(literal("ts"));
                    py::object res = self.attr("adjust_cummulative_current_features")(stamps, ts0, b.m, items);
                    for (size_t j = 0; j < members.size(); ++j) val[members[j]] = res[py::int_(j)];
                }
                break;
            case Op::Add: bin(PyNumber_Add); break;
            case Op::Sub: bin(PyNumber_Subtract); break;
            case Op::Mul: bin(PyNumber_Multiply); break;
            case Op::Div: bin(PyNumber_TrueDivide); break;
            case Op::Gt: cmp(Py_GT); break;
            case Op::Lt: cmp(Py_LT); break;
            case Op::Log: val[id] = ops.attr("log")(val[n.a]); break;
            case Op::Exp: val[id] = ops.attr("exp")(val[n.a]); break;
            case Op::Abs: val[id] = ops.attr("abs")(val[n.a]); break;
            case Op::Neg: val[id] = ops.attr("neg")(val[n.a]); break;
            case Op::Shift: val[id] = ops.attr("shift")(val[n.a], built->objects[n.rows_id]); break;
            case Op::First: val[id] = ops.attr("first")(val[n.a]); break;
            case Op::Ffill: val[id] = ops.attr("ffill")(val[n.a]); break;
            case Op::Cos: val[id] = ops.attr("cos")(val[n.a]); break;
            case Op::Sin: val[id] = ops.attr("sin")(val[n.a]); break;
            case Op::FloorDiv: bin(PyNumber_FloorDivide); break;
            case Op::Mod: bin(PyNumber_Remainder); break;
            case Op::WherePos: {
                // a × (c ÷ c) with c = (b > 0): a where c is 1, 0 ÷ 0 (missing) where it is 0.
                py::object c = steal(PyObject_RichCompare(val[n.b].ptr(), py::int_(0).ptr(), Py_GT));
                val[id] = steal(PyNumber_Multiply(val[n.a].ptr(), steal(PyNumber_TrueDivide(c.ptr(), c.ptr())).ptr()));
                break;
            }
            case Op::Round: {
                // The engine has no rounding: with h = a + 0.5 and f = h // 1 (round half up), a tie
                // (h − f = 0) at an odd f steps down to the even neighbour. Exact below 2**51.
                py::handle a = val[n.a];
                py::object h = steal(PyNumber_Add(a.ptr(), py::float_(0.5).ptr()));
                py::object fl = steal(PyNumber_FloorDivide(h.ptr(), py::int_(1).ptr()));
                py::object above = steal(PyObject_RichCompare(steal(PyNumber_Subtract(h.ptr(), fl.ptr())).ptr(),
                                                              py::int_(0).ptr(), Py_GT));
                py::object tie = steal(PyNumber_Subtract(py::int_(1).ptr(), above.ptr()));
                py::object odd = steal(PyNumber_Remainder(fl.ptr(), py::int_(2).ptr()));
                val[id] = steal(PyNumber_Subtract(fl.ptr(), steal(PyNumber_Multiply(tie.ptr(), odd.ptr())).ptr()));
                break;
            }
            case Op::Output:
                if (n.a < 0) throw std::logic_error(std::string(f.name) + ": an output without a value has no expression form");
                pv::ops::setitem(b.map, key_of(f, n, b, r), val[n.a]);
                break;
            case Op::Sqrt:
            case Op::ClipLow:
            case Op::Mask:
            case Op::Roll:
            case Op::Locate:
            case Op::Gather:
                // Parts of a statistic's table form only (never declared alone).
                throw std::logic_error(std::string(f.name) + ": a node without an expression form");
        }
    }
    // A failure stage with no node of its own.
    if (!rc.stages.empty() && rc.stages.back().failure) raise_failure(*built);
    return b.map;
}

}  // namespace pv::feature::family
