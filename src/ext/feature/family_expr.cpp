// The expression form of a family (HQEFeatureCalculator.add_<family>_exprs):
// the recipe walked node by node, building the engine's expressions.

#include "feature/family_forms.hpp"

#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace pv::feature::family {

namespace {

// a × (c ÷ c) with c = (b > 0): a where c is 1, 0 ÷ 0 (missing) where it is 0.
py::object where_positive(py::handle a, py::handle b) {
    py::object c = steal(PyObject_RichCompare(b.ptr(), py::int_(0).ptr(), Py_GT));
    return steal(PyNumber_Multiply(a.ptr(), steal(PyNumber_TrueDivide(c.ptr(), c.ptr())).ptr()));
}

// The engine has no rounding: with h = a + 0.5 and f = h // 1 (round half up), a tie
// (h − f = 0) at an odd f steps down to the even neighbour. Exact below 2**51.
py::object round_half_even(py::handle a) {
    py::object h = steal(PyNumber_Add(a.ptr(), py::float_(0.5).ptr()));
    py::object fl = steal(PyNumber_FloorDivide(h.ptr(), py::int_(1).ptr()));
    py::object above =
        steal(PyObject_RichCompare(steal(PyNumber_Subtract(h.ptr(), fl.ptr())).ptr(), py::int_(0).ptr(), Py_GT));
    py::object tie = steal(PyNumber_Subtract(py::int_(1).ptr(), above.ptr()));
    py::object odd = steal(PyNumber_Remainder(fl.ptr(), py::int_(2).ptr()));
    return steal(PyNumber_Subtract(fl.ptr(), steal(PyNumber_Multiply(tie.ptr(), odd.ptr())).ptr()));
}

// One call of the expression form: the engine's expression of each node,
// built in node order, and the stage the walk is in (a stage raises the
// failure its list item met, or opens the reference market, as it is entered).
struct ExprCall {
    const Family& f;
    py::handle self;
    const Bound& b;
    const BuiltRecipe& built;
    const recipe::Recipe& rc;
    const size_t nn;
    std::string bar_secs;
    std::string r, em_ref;  // the reference market's short and full names
    py::object literal, ops;
    std::vector<py::object> val;  // of each node; empty until built

    ExprCall(const Family& family, py::handle self, const Bound& bound, const BuiltRecipe& recipe, py::handle expr);
    void walk();

private:
    py::handle v(int id) const { return id >= 0 ? py::handle(val[id]) : py::handle(); }
    void enter_stage(int stage);
    py::object statistic_expr(const Node& n) const;
    void build_node(size_t id, const Node& n);
    void rescale_group(size_t first, int group);
    void engulfing_group(size_t first, int group);
    void store_output(const Node& n);
    py::object binary(PyObject* (*op)(PyObject*, PyObject*), const Node& n) const {
        return steal(op(val[n.a].ptr(), val[n.b].ptr()));
    }
    py::object compare(int op, const Node& n) const {
        return steal(PyObject_RichCompare(val[n.a].ptr(), val[n.b].ptr(), op));
    }
    py::object unary(const char* name, const Node& n) const { return ops.attr(name)(val[n.a]); }
};

ExprCall::ExprCall(const Family& family, py::handle self_, const Bound& bound, const BuiltRecipe& recipe,
                   py::handle expr)
    : f(family), self(self_), b(bound), built(recipe), rc(recipe.graph), nn(rc.nodes.size()) {
    bar_secs = bar_seconds(b.interval, b.m);
    r = b.r;
    em_ref = b.ref;
    literal = expr.attr("Literal");
    ops = expr.attr("Ops");
    val.resize(nn);
}

void ExprCall::walk() {
    for (size_t id = 0; id < nn; ++id) {
        const Node& n = rc.nodes[id];
        if (id == 0 || rc.nodes[id - 1].stage != n.stage) enter_stage(n.stage);
        if (n.internal) continue;
        if (n.is_head) {
            val[id] = statistic_expr(n);
        } else {
            build_node(id, n);
        }
    }
    // A failure stage with no node of its own.
    if (!rc.stages.empty() && rc.stages.back().failure) raise_failure(built);
}

void ExprCall::enter_stage(int stage) {
    const recipe::Stage& st = rc.stages[stage];
    if (st.failure) raise_failure(built);
    if (st.gate) open_reference(b, self, r, em_ref);
}

// A statistic head is one engine call over its operands and window.
py::object ExprCall::statistic_expr(const Node& n) const {
    const Window& w = built.windows[n.window.id];
    const Statistic& stat = statistic(n.head);
    py::object fn = ops.attr(stat.engine_op);
    py::handle x = v(n.hx), cx = n.hcx >= 0 ? v(n.hcx) : x;
    py::handle y = v(n.hy), cy = n.hcy >= 0 ? v(n.hcy) : y;
    py::object e;
    switch (stat.engine_args) {
        case EngineArgs::Window:
            e = n.hcx >= 0 ? fn(x, w.merge, w.bars, w.interpolate, cx) : fn(x, w.merge, w.bars, w.interpolate);
            break;
        case EngineArgs::Quantile: e = fn(x, w.merge, w.bars, w.q, w.interpolate, cx); break;
        case EngineArgs::Time: e = fn(x, w.merge, w.bars, w.interpolate, literal("ts"), cx); break;
        case EngineArgs::Pair: e = fn(x, y, w.merge, w.bars, w.interpolate, cx, cy); break;
        case EngineArgs::Located: e = fn(y, w.merge, w.bars, w.interpolate, x, cy, cx); break;
    }
    return e;
}

void ExprCall::build_node(size_t id, const Node& n) {
    switch (n.op) {
        case Op::Input: {
            const std::string& em = built.input_market[id] ? em_ref : b.trade;
            val[id] = literal(input_key_of(n, em, bar_secs));
            break;
        }
        case Op::Ts: val[id] = literal("ts"); break;
        case Op::Const: val[id] = built.objects[n.value_id]; break;
        case Op::Rescale:
            if (!val[id]) rescale_group(id, n.group);
            break;
        case Op::Add: val[id] = binary(PyNumber_Add, n); break;
        case Op::Sub: val[id] = binary(PyNumber_Subtract, n); break;
        case Op::Mul: val[id] = binary(PyNumber_Multiply, n); break;
        case Op::Div: val[id] = binary(PyNumber_TrueDivide, n); break;
        case Op::Gt: val[id] = compare(Py_GT, n); break;
        case Op::Lt: val[id] = compare(Py_LT, n); break;
        case Op::Log: val[id] = unary("log", n); break;
        case Op::Exp: val[id] = unary("exp", n); break;
        case Op::Abs: val[id] = unary("abs", n); break;
        case Op::Neg: val[id] = unary("neg", n); break;
        case Op::Shift: val[id] = ops.attr("shift")(val[n.a], built.objects[n.rows_id]); break;
        case Op::First: val[id] = unary("first", n); break;
        case Op::Ffill: val[id] = unary("ffill", n); break;
        case Op::Cos: val[id] = unary("cos", n); break;
        case Op::Sin: val[id] = unary("sin", n); break;
        case Op::FloorDiv: val[id] = binary(PyNumber_FloorDivide, n); break;
        case Op::Mod: val[id] = binary(PyNumber_Remainder, n); break;
        case Op::WherePos: val[id] = where_positive(val[n.a], val[n.b]); break;
        case Op::Round: val[id] = round_half_even(val[n.a]); break;
        case Op::Engulf:
            if (!val[id]) engulfing_group(id, n.group);
            break;
        case Op::Output: store_output(n); break;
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

// The whole rescale call at once: the engine sees one rescaling of the group's
// running sums, as the table form computes it.
void ExprCall::rescale_group(size_t first, int group) {
    py::list items;
    std::vector<size_t> members;
    for (size_t j = first; j < nn; ++j) {
        if (rc.nodes[j].op == Op::Rescale && rc.nodes[j].group == group) {
            items.append(val[rc.nodes[j].a]);
            members.push_back(j);
        }
    }
    py::object stamps = literal("ts");
    py::object ts0 = ops.attr("first")(literal("ts"));
    py::object res = self.attr("adjust_cummulative_current_features")(stamps, ts0, b.m, items);
    for (size_t j = 0; j < members.size(); ++j) val[members[j]] = res[py::int_(j)];
}

// The group's engulfing sums at once, lag by lag: each lag's share and shifted
// series, and each engulfing bar's direction times the share, are one
// expression shared by every sum that reads them; a sum is 0 plus each lag's
// term, the term the share times the direction times each strict test.
void ExprCall::engulfing_group(size_t first, int group) {
    std::vector<size_t> members;
    for (size_t j = first; j < nn; ++j) {
        if (rc.nodes[j].op == Op::Engulf && rc.nodes[j].group == group) members.push_back(j);
    }
    const Node& head = rc.nodes[first];
    const py::object merge = built.objects[head.rows_id];
    // the engulfed series (each member's e and f), and the engulfing bars'
    // directions (one per bar and direction), in the order first read
    std::vector<int> series;
    std::vector<std::pair<int, bool>> directions;  // (member whose bar it is, rising)
    std::vector<size_t> direction_of(members.size());
    std::vector<py::object> direction_value;
    auto rising = [](Engulfing k) { return k == Engulfing::UpBody || k == Engulfing::UpRange; };
    for (size_t k = 0; k < members.size(); ++k) {
        const Node& n = rc.nodes[members[k]];
        for (int id : {n.e, n.f}) {
            if (std::find(series.begin(), series.end(), id) == series.end()) series.push_back(id);
        }
        size_t at = 0;
        while (at < directions.size()) {
            const Node& o = rc.nodes[members[directions[at].first]];
            if (o.c == n.c && o.d == n.d && directions[at].second == rising(n.engulfing)) break;
            ++at;
        }
        if (at == directions.size()) {
            directions.push_back({static_cast<int>(k), rising(n.engulfing)});
            // close > open rising, close < open falling
            direction_value.push_back(steal(PyObject_RichCompare(val[n.d].ptr(), val[n.c].ptr(),
                                                                 rising(n.engulfing) ? Py_GT : Py_LT)));
        }
        direction_of[k] = at;
    }
    std::vector<py::object> sums(members.size(), py::int_(0));
    std::vector<py::object> shifted(nn), directed(directions.size());
    auto mul = [](py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); };
    auto test = [](py::handle t, py::handle a, int op, py::handle b) {
        py::object holds = steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
        return steal(PyNumber_Multiply(t.ptr(), holds.ptr()));
    };
    for (long long i = 0; i < head.rows; ++i) {
        py::object ratio;
        if (i == 0) {
            ratio = steal(PyNumber_TrueDivide(val[head.a].ptr(), val[head.b].ptr()));
            for (int id : series) shifted[id] = val[id];
        } else {
            py::object rows = py::int_(i) * merge;
            ratio = steal(PyNumber_TrueDivide(ops.attr("shift")(val[head.a], rows).ptr(), val[head.b].ptr()));
            for (int id : series) shifted[id] = ops.attr("shift")(val[id], rows);
        }
        for (size_t d = 0; d < directions.size(); ++d) directed[d] = mul(ratio, direction_value[d]);
        for (size_t k = 0; k < members.size(); ++k) {
            const Node& n = rc.nodes[members[k]];
            const py::object &o = val[n.c], &c = val[n.d], &e = shifted[n.e], &f = shifted[n.f];
            py::object t = directed[direction_of[k]];
            switch (n.engulfing) {
                case Engulfing::UpBody:
                    t = test(t, o, Py_LT, e), t = test(t, o, Py_LT, f), t = test(t, c, Py_GT, e), t = test(t, c, Py_GT, f);
                    break;
                case Engulfing::DownBody:
                    t = test(t, o, Py_GT, e), t = test(t, o, Py_GT, f), t = test(t, c, Py_LT, e), t = test(t, c, Py_LT, f);
                    break;
                case Engulfing::UpRange:
                    t = test(t, o, Py_LT, f), t = test(t, c, Py_GT, e);
                    break;
                case Engulfing::DownRange:
                    t = test(t, o, Py_GT, e), t = test(t, c, Py_LT, f);
                    break;
            }
            sums[k] = steal(PyNumber_Add(sums[k].ptr(), t.ptr()));
        }
    }
    for (size_t k = 0; k < members.size(); ++k) val[members[k]] = sums[k];
}

void ExprCall::store_output(const Node& n) {
    if (n.a < 0) throw std::logic_error(std::string(f.name) + ": an output without a value has no expression form");
    pv::ops::setitem(b.map, key_of(f, n, b, r), val[n.a]);
}

}  // namespace

py::object expr_form(const pv::Call& c) {
    const auto [f, self, exprs_map, params] = family_args(c);
    py::object expr = self.attr("expr");
    const Bound b = bind(f, self, exprs_map, params);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    ExprCall call(f, self, b, *built, expr);
    call.walk();
    return b.map;
}

}  // namespace pv::feature::family
