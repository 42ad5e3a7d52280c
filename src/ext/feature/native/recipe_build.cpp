// Building a recipe's graph: the nodes a family's recipe declares, and the
// graph of every window statistic as its row of the statistics table forms it.

#include "feature/native/recipe.hpp"

#include <utility>

namespace pv::feature::recipe {

int Recipe::add(Node n) {
    n.stage = stage();
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
}

bool Recipe::has_op(Op op) const {
    for (const Node& n : nodes) {
        if (n.op == op) return true;
    }
    return false;
}

int Recipe::op(Op o, int a, int b) {
    Node n;
    n.op = o;
    n.a = a;
    n.b = b;
    return add(std::move(n));
}

int Recipe::constant(double v, int value_id) {
    Node n;
    n.op = Op::Const;
    n.value = v;
    n.value_id = value_id;
    return add(std::move(n));
}

int Recipe::internal(Node n) {
    n.internal = true;
    return add(std::move(n));
}

int Recipe::internal_op(Op o, int a, int b) {
    const int id = op(o, a, b);
    nodes[id].internal = true;
    return id;
}

// An internal node of a window statistic over the operands a and b.
int Recipe::windowed(Op o, Stat s, int a, int b, const Window& w) {
    Node n;
    n.op = o;
    n.stat = s;
    n.a = a;
    n.b = b;
    n.window = w;
    return internal(std::move(n));
}

int Recipe::basic(Stat s, int x, int cx, const Window& w) { return windowed(Op::Roll, s, x, cx, w); }

int Recipe::kernel(Stat s, int x, int cx, const Window& w) {
    const int id = basic(s, x, cx, w);
    nodes[id].internal = false;
    return id;
}

int Recipe::locate(Stat s, int loc, int cloc, const Window& w) {
    for (size_t id = 0; id < nodes.size(); ++id) {
        const Node& n = nodes[id];
        if (n.op == Op::Locate && n.stage == stage() && n.stat == s && n.a == loc && n.b == cloc &&
            n.window.m == w.m && n.window.r == w.r && n.window.interpolate == w.interpolate &&
            n.window.extremes_include_inf == w.extremes_include_inf) {
            return static_cast<int>(id);
        }
    }
    return windowed(Op::Locate, s, loc, cloc, w);
}

// Marks value as the statistic `stat` of its operands: its expression form is
// one engine call, its table form the graph below it.
int Recipe::head(int value, RollStat stat, int x, int cx, int y, int cy, const Window& w) {
    Node& n = nodes[value];
    n.internal = false;
    n.is_head = true;
    n.head = stat;
    n.hx = x;
    n.hcx = cx;
    n.hy = y;
    n.hcy = cy;
    n.window = w;
    return value;
}

// The window means of two series over the rows where both are present, and
// their covariance and variances: the table form shared by corr and lr.
Recipe::Moments Recipe::moments(int x, int y, int cx, int cy, const Window& w) {
    const int cxx = cx >= 0 ? cx : x, cyy = cy >= 0 ? cy : y;
    // Rows where either series is missing are left out of both.
    const int mx_ = internal_op(Op::Mask, x, y), my_ = internal_op(Op::Mask, y, x);
    const int mcx = internal_op(Op::Mask, cxx, cyy), mcy = internal_op(Op::Mask, cyy, cxx);
    // Nodes are declared in the order their values are computed (operands left
    // to right), which the calculator's evaluation on whole tables follows.
    auto mean_of_product = [&](int a, int b, int ca, int cb) {
        const int product = internal_op(Op::Mul, a, b);
        const int running = internal_op(Op::Mul, ca, cb);
        return basic(Stat::Mean, product, running, w);
    };
    auto minus_product = [&](int a, int b, int c) {
        const int product = internal_op(Op::Mul, b, c);
        return internal_op(Op::Sub, a, product);
    };
    Moments mo;
    mo.mx = basic(Stat::Mean, mx_, mcx, w);
    mo.my = basic(Stat::Mean, my_, mcy, w);
    const int mxx = mean_of_product(mx_, mx_, mcx, mcx);
    const int myy = mean_of_product(my_, my_, mcy, mcy);
    const int mxy = mean_of_product(mx_, my_, mcx, mcy);
    mo.cov = minus_product(mxy, mo.mx, mo.my);
    mo.vx = minus_product(mxx, mo.mx, mo.mx);
    mo.vy = minus_product(myy, mo.my, mo.my);
    return mo;
}

Recipe::LrIds Recipe::lr(int x, int y, int cx, int cy, const Window& w) {
    const Moments mo = moments(x, y, cx, cy, w);
    LrIds ids;
    ids.slope = head(internal_op(Op::Div, mo.cov, mo.vx), RollStat::LrSlope, x, cx, y, cy, w);
    const int fitted = internal_op(Op::Mul, ids.slope, mo.mx);
    ids.intercept = head(internal_op(Op::Sub, mo.my, fitted), RollStat::LrIntercept, x, cx, y, cy, w);
    const int cov2 = internal_op(Op::Mul, mo.cov, mo.cov);
    const int vxy = internal_op(Op::Mul, mo.vx, mo.vy);
    ids.r2 = head(internal_op(Op::Div, cov2, vxy), RollStat::LrR2, x, cx, y, cy, w);
    return ids;
}

int Recipe::roll(RollStat stat, int x, int cx, int y, int cy, const Window& w) {
    const Statistic& row = statistic(stat);
    const int cxx = cx >= 0 ? cx : x;
    switch (row.form) {
        case Form::Kernel: return head(basic(row.kernel, x, cx, w), stat, x, cx, -1, -1, w);
        case Form::Elapsed: {
            // Seconds since the extreme: (row stamp - stamp of the extreme) / 1e9.
            const int t = basic(row.kernel, x, cx, w);
            Node stamps;
            stamps.op = Op::Ts;
            const int ts = internal(std::move(stamps));
            Node billion;
            billion.op = Op::Const;
            billion.value = 1e9;
            const int scale = internal(std::move(billion));
            const int elapsed = internal_op(Op::Div, internal_op(Op::Sub, ts, t), scale);
            return head(elapsed, stat, x, cx, -1, -1, w);
        }
        case Form::Deviation: {
            // The population deviation from the window means of x and x²; a
            // variance that rounding leaves below zero counts as zero.
            const int m1 = basic(row.kernel, x, cxx, w);
            const int squares = internal_op(Op::Mul, x, x);
            const int running_squares = internal_op(Op::Mul, cxx, cxx);
            const int m2 = basic(row.kernel, squares, running_squares, w);
            Node clip;
            clip.op = Op::ClipLow;
            clip.a = internal_op(Op::Sub, m2, internal_op(Op::Mul, m1, m1));
            clip.value = 0.0;
            return head(internal_op(Op::Sqrt, internal(std::move(clip))), stat, x, cx, -1, -1, w);
        }
        case Form::Corr: {
            const Moments mo = moments(x, y, cx, cy, w);
            const int value = internal_op(Op::Div, mo.cov, internal_op(Op::Sqrt, internal_op(Op::Mul, mo.vx, mo.vy)));
            return head(value, stat, x, cx, y, cy, w);
        }
        case Form::Lr: {
            const LrIds ids = lr(x, y, cx, cy, w);
            return stat == RollStat::LrSlope ? ids.slope : stat == RollStat::LrIntercept ? ids.intercept : ids.r2;
        }
        case Form::AtExtreme: {
            // The value of x (cx) at the bar where y (cy) is largest or
            // smallest; the row is located once for every value gathered there.
            const int row_at = locate(row.kernel, y, cy >= 0 ? cy : y, w);
            Node n;
            n.op = Op::Gather;
            n.a = x;
            n.b = cxx;
            n.c = row_at;
            n.window = w;
            return head(internal(std::move(n)), stat, x, cx, y, cy, w);
        }
    }
    return -1;
}

void Recipe::finish() {
    kept.assign(nodes.size(), 0);
    for (const Node& n : nodes) {
        for (int operand : operands(n)) {
            if (operand >= 0 && nodes[operand].stage < n.stage) kept[operand] = 1;
        }
    }
}

}  // namespace pv::feature::recipe
