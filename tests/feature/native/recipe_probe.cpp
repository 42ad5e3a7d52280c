// A Python-free entry into the recipe evaluator for the tests: one statistic
// node over given columns, built and evaluated exactly as a family's table
// form builds and evaluates it. Compiled by tests/feature/test_recipe_nodes.py.
#include "feature/native/recipe.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

using namespace pv::feature;
using namespace pv::feature::recipe;

extern "C" int recipe_probe_roll(int stat, const int64_t* ts, int64_t n, int64_t k, const double* x, const double* cx,
                                 const double* y, const double* cy, int64_t m, int64_t r, int interpolate, double q,
                                 double interval, double nan_limit, double* out) {
    try {
        Recipe rc;
        rc.merge_steps = {m};
        std::vector<const double*> tables;
        auto input = [&](const double* p) {
            if (!p) return -1;
            Node n;
            n.op = Op::Input;
            tables.push_back(p);
            return rc.add(n);
        };
        const int ix = input(x), icx = input(cx), iy = input(y), icy = input(cy);
        Window w;
        w.m = m;
        w.r = r;
        w.interpolate = interpolate != 0;
        w.q = q;
        const int value = rc.roll(static_cast<RollStat>(stat), ix, icx, iy, icy, w);
        Node o;
        o.op = Op::Output;
        o.a = value;
        const int oid = rc.add(o);
        rc.finish();
        const size_t nn = rc.nodes.size();
        StageInputs in;
        in.base.assign(nn, nullptr);
        in.rs.assign(nn, 1);
        in.cs.assign(nn, n);
        for (int id : {ix, icx, iy, icy}) {
            if (id >= 0) in.base[id] = tables[id];
        }
        StageOutputs outs;
        outs.full.assign(nn, nullptr);
        outs.full[oid] = out;
        std::vector<Grid> grids{make_grid(ts, n, interval, m)};
        evaluate_stage(rc, 0, grids, k, nan_limit, {}, in, outs);
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

// One element-wise node over given columns (b may be null for a unary node),
// evaluated as a family's table form evaluates it.
extern "C" int recipe_probe_op(const char* name, const int64_t* ts, int64_t n, int64_t k, const double* a,
                               const double* b, double interval, double* out) {
    static const std::pair<const char*, Op> kOps[] = {
        {"first", Op::First},         {"ffill", Op::Ffill}, {"round", Op::Round}, {"where_positive", Op::WherePos},
        {"floor_div", Op::FloorDiv}, {"mod", Op::Mod},     {"cos", Op::Cos},     {"sin", Op::Sin},
        {"log", Op::Log}};
    try {
        Recipe rc;
        rc.merge_steps = {1};
        Node in;
        in.op = Op::Input;
        const int ia = rc.add(in);
        const int ib = b ? rc.add(in) : -1;
        Node nd;
        nd.op = Op::Input;
        for (const auto& [text, op] : kOps) {
            if (std::string(text) == name) nd.op = op;
        }
        if (nd.op == Op::Input) return 2;
        nd.a = ia;
        nd.b = ib;
        const int value = rc.add(nd);
        Node o;
        o.op = Op::Output;
        o.a = value;
        const int oid = rc.add(o);
        rc.finish();
        const size_t nn = rc.nodes.size();
        StageInputs ins;
        ins.base.assign(nn, nullptr);
        ins.rs.assign(nn, 1);
        ins.cs.assign(nn, n);
        ins.base[ia] = a;
        if (ib >= 0) ins.base[ib] = b;
        StageOutputs outs;
        outs.full.assign(nn, nullptr);
        outs.full[oid] = out;
        std::vector<Grid> grids{make_grid(ts, n, interval, 1)};
        evaluate_stage(rc, 0, grids, k, 0.1, {}, ins, outs);
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

// How many rows a recipe locates when it gathers `values` series at the
// largest value of one series and one more at its smallest.
extern "C" int recipe_probe_locators(int values) {
    Recipe rc;
    rc.merge_steps = {1};
    Node in;
    in.op = Op::Input;
    const int loc = rc.add(in);
    Window w;
    w.r = 5;
    for (int i = 0; i < values; ++i) rc.roll(RollStat::MaxRef, rc.add(in), -1, loc, -1, w);
    rc.roll(RollStat::MinRef, rc.add(in), -1, loc, -1, w);
    int count = 0;
    for (const Node& n : rc.nodes) count += n.op == Op::Locate;
    return count;
}

// Row positions of the stamps held in t, as the located statistics find them.
extern "C" void recipe_probe_locate(const double* t, const int64_t* ts, int64_t n, int64_t* pos) {
    locate_rows(Col{t, 1}, ts, n, pos);
}
