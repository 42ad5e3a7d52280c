#include "feature/native/recipe.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace pv::feature::recipe {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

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
    Node n;
    n.op = o;
    n.a = a;
    n.b = b;
    return internal(std::move(n));
}

int Recipe::basic(Stat s, int x, int cx, const Window& w) {
    Node n;
    n.op = Op::Roll;
    n.stat = s;
    n.a = x;
    n.b = cx;
    n.window = w;
    return internal(std::move(n));
}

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
    Node n;
    n.op = Op::Locate;
    n.stat = s;
    n.a = loc;
    n.b = cloc;
    n.window = w;
    return internal(std::move(n));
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
        for (int operand : {n.a, n.b, n.c, n.d}) {
            if (operand >= 0 && nodes[operand].stage < n.stage) kept[operand] = 1;
        }
    }
}

namespace {

// Two lanes of doubles (one SSE2 register): the lane operations become vector
// instructions, each lane one IEEE operation, so the results are those of the
// scalar loop.
typedef double Lanes __attribute__((vector_size(2 * sizeof(double))));

// out = f(a, b) element by element; contiguous operands take the lane loop
// (same operations, same order, so the same results).
template <typename F>
inline void binary(Col a, Col b, double* out, int64_t n, F f) {
    if (a.s == 1 && b.s == 1) {
        const double* pa = a.p;
        const double* pb = b.p;
        int64_t i = 0;
        for (; i + 2 <= n; i += 2) {
            Lanes x, y;
            std::memcpy(&x, pa + i, sizeof x);
            std::memcpy(&y, pb + i, sizeof y);
            const Lanes r = f(x, y);
            std::memcpy(out + i, &r, sizeof r);
        }
        for (; i < n; ++i) out[i] = f(pa[i], pb[i]);
    } else {
        for (int64_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
    }
}

// 1.0 where a comparison holds, else 0.0 (a comparison with NaN does not
// hold), for one value or a lane of two (a lane comparison gives all-ones bits
// where it holds: they select the bits of 1.0).
inline double one_where(bool holds) { return holds ? 1.0 : 0.0; }
template <typename M>
inline Lanes one_where(M holds) {
    const Lanes one = {1.0, 1.0};
    return reinterpret_cast<Lanes>(holds & reinterpret_cast<M>(one));
}

template <typename F>
inline void unary(Col a, double* out, int64_t n, F f) {
    if (a.s == 1) {
        const double* pa = a.p;
        for (int64_t i = 0; i < n; ++i) out[i] = f(pa[i]);
    } else {
        for (int64_t i = 0; i < n; ++i) out[i] = f(a[i]);
    }
}

// The C library's natural logarithm. Missing, zero and negative values (every
// missing row of a table among them) take the library's own answers here: its
// special-case path also sets errno, which costs more than the logarithm.
inline double log_of(double v) {
    if (v > 0.0) return std::log(v);
    if (v == 0.0) return -HUGE_VAL;
    return (v - v) / (v - v);  // NaN (a missing value keeps its bits), as the library returns
}

// NumPy's division of floats into a floored quotient and a remainder with the
// divisor's sign (npy_divmod), so both agree with the table library's // and %.
inline double floor_div(double a, double b) {
    if (b == 0.0) return a / b;
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
    if (div == 0.0) return std::copysign(0.0, a / b);
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
}

inline double remainder_of(double a, double b) {
    if (b == 0.0) return std::fmod(a, b);
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// How one stage is evaluated for every column, worked out once: the nodes in
// the order they are computed (each operand right before its first reader, so
// only a few columns are alive at a time and they stay in the core's cache),
// and which scratch column each value occupies. A scratch column is handed to
// another node once its last reader has run.
struct Plan {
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
        case Op::Roll: case Op::Locate: case Op::Gather:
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

Plan make_plan(const Recipe& rc, int stage, int64_t n, const StageInputs& inputs, const StageOutputs& outputs,
               const std::vector<size_t>& twin) {
    const size_t nn = rc.nodes.size();
    auto fused = [&](size_t id) { return !inputs.fused.empty() && inputs.fused[id]; };
    Plan p;
    // Post-order from every value the stage must store (outputs, and values a
    // later stage reads), in declaration order.
    std::vector<char> seen(nn, 0);
    std::function<void(int)> visit = [&](int id) {
        if (id < 0 || seen[id] || rc.nodes[id].stage != stage) return;
        seen[id] = 1;
        const Node& nd = rc.nodes[id];
        visit(nd.a);
        visit(nd.b);
        visit(nd.c);
        visit(nd.d);
        p.order.push_back(id);
    };
    for (size_t id = 0; id < nn; ++id) {
        const Node& r = rc.nodes[id];
        // An output of an input stores the input's own table: nothing to compute.
        if (r.op == Op::Output && r.a >= 0 && rc.nodes[r.a].op == Op::Input) continue;
        if (r.stage == stage && (r.op == Op::Output || outputs.full[id])) visit(static_cast<int>(id));
    }
    const int steps = static_cast<int>(p.order.size());
    p.invariant.assign(nn, 0);
    for (int id : p.order) p.invariant[id] = column_invariant(rc.nodes[id], p.invariant);
    // Readers come after their operands: walking back, each node's range is
    // known before it is handed on.
    p.lo.assign(nn, n);
    for (int q = steps - 1; q >= 0; --q) {
        const int id = p.order[q];
        const Node& nd = rc.nodes[id];
        if (nd.op == Op::Output) {
            p.lo[id] = std::min(outputs.first, n);
        } else if (outputs.full[id]) {
            p.lo[id] = 0;  // kept whole for a later stage
        }
        for (int operand : {nd.a, nd.b, nd.c, nd.d}) {
            if (operand < 0) continue;
            p.lo[operand] = row_wise(nd.op) ? std::min(p.lo[operand], p.lo[id]) : 0;
        }
    }
    std::vector<int> pos(nn, -1), last(nn, -1);
    for (int q = 0; q < steps; ++q) pos[p.order[q]] = q;
    for (int q = 0; q < steps; ++q) {
        const Node& nd = rc.nodes[p.order[q]];
        for (int operand : {nd.a, nd.b, nd.c, nd.d}) {
            if (operand >= 0 && pos[operand] >= 0) last[operand] = std::max(last[operand], q);
        }
    }
    // Lifetimes: a node's own column lives until its last reader; a group's
    // completed column until the last reader of a merged member, its current
    // column until the last reader of a current member.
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
            if (!fused(id)) continue;
            const size_t g = twin[id];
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
            const size_t g = twin[id];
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
    return p;
}

// A worker's state: its scratch columns and kernel scratch, made on its first column.
struct Worker {
    bool ready = false;
    bool has_invariants = false;  // the column-invariant values are computed
    std::vector<std::vector<double>> columns;
    std::vector<Col> val;
    std::vector<double> run_scratch, times, finite, cfinite;
    std::vector<int64_t> pos;
    Scratch scratch;
};

StatSpec spec_of(const Node& nd, double nan_limit) {
    StatSpec spec;
    spec.stat = nd.stat;
    spec.r = nd.window.r;
    spec.minp = min_periods(nd.window.r, nan_limit);
    spec.q = nd.window.q;
    return spec;
}

// The row where the window's extreme was reached, as a number (NaN: none). An
// infinite value is missing here as in every other window, neither counted nor
// located, unless the window takes infinities as extremes (the calculator's rule).
void locate_column(const Node& nd, const Grid& g, double nan_limit, Col loc, Col cloc, double* out, Worker& st) {
    const int64_t n = g.n;
    if (!nd.window.extremes_include_inf) {
        st.finite.resize(n);
        st.cfinite.resize(n);
        for (int64_t i = 0; i < n; ++i) {
            const double v = loc[i], cv = cloc[i];
            st.finite[i] = std::isinf(v) ? kNaN : v;
            st.cfinite[i] = std::isinf(cv) ? kNaN : cv;
        }
        loc = Col{st.finite.data(), 1};
        cloc = Col{st.cfinite.data(), 1};
    }
    st.times.resize(n);
    st.pos.resize(n);
    basic_column(spec_of(nd, nan_limit), nd.window.interpolate, g, loc, cloc, st.times.data(), st.scratch);
    locate_rows(Col{st.times.data(), 1}, g.ts, n, st.pos.data());
    for (int64_t i = 0; i < n; ++i) out[i] = st.pos[i] >= 0 ? static_cast<double>(st.pos[i]) : kNaN;
}

// The value at a located row: on bar-end rows the completed bar's, inside a
// bar (interpolating) the running one.
void gather_column(const Node& nd, const Grid& g, Col x, Col cx, Col row, double* out) {
    const int64_t n = g.n;
    auto at = [&](Col c, int64_t i) {
        const double r = row[i];
        return r == r ? c[static_cast<int64_t>(r)] : kNaN;
    };
    if (nd.window.interpolate) {
        for (int64_t i = 0; i < n; ++i) out[i] = at(cx, i);
        for (int64_t i = g.si; i < n; i += g.m) out[i] = at(x, i);
    } else {
        for (int64_t i = 0; i < n; ++i) out[i] = at(x, i);
    }
}

}  // namespace

void evaluate_stage(const Recipe& rc, int stage, const std::vector<Grid>& grids, int64_t k,
                    double nan_limit, const std::vector<double>& factors, const StageInputs& inputs,
                    const StageOutputs& outputs) {
    const Grid& g0 = grids[0];
    const int64_t n = g0.n;
    const size_t nn = rc.nodes.size();
    // Fused inputs reading the same dump-interval table share one completed-bar column.
    std::vector<size_t> twin(nn);
    for (size_t id = 0; id < nn; ++id) {
        twin[id] = id;
        if (inputs.fused.empty() || !inputs.fused[id]) continue;
        for (size_t e = 0; e < id; ++e) {
            if (inputs.fused[e] && inputs.base[e] == inputs.base[id] && inputs.agg[e] == inputs.agg[id] &&
                rc.nodes[e].stage == rc.nodes[id].stage) {
                twin[id] = e;
                break;
            }
        }
    }
    const Plan plan = make_plan(rc, stage, n, inputs, outputs, twin);
    const int64_t first = std::clamp<int64_t>(outputs.first, 0, n);
    const int threads = pv::column_threads(n, k);
    std::vector<Worker> workers(std::max(threads, 1));
    // Columns are handed out one at a time, so a worker slowed down by other
    // load on the machine holds up no more than the column it is on.
    pv::parallel_for(static_cast<size_t>(k), static_cast<unsigned>(threads), [&](size_t jj, unsigned worker) {
        const int64_t j = static_cast<int64_t>(jj);
        Worker& st = workers[worker];
        if (!st.ready) {
            st.columns.assign(plan.columns, std::vector<double>(n));
            st.val.assign(nn, Col{});
            st.ready = true;
        }
        std::vector<Col>& val = st.val;
        // Values of earlier stages: whole computed columns, and the tables of
        // their inputs (a kept input is never fused).
        for (size_t id = 0; id < nn; ++id) {
            if (rc.nodes[id].stage >= stage) continue;
            if (outputs.full[id]) {
                val[id] = Col{outputs.full[id] + j * n, 1};
            } else if (rc.nodes[id].op == Op::Input && inputs.base[id] && (inputs.fused.empty() || !inputs.fused[id])) {
                // An input an earlier stage read (the price before a list's items, say).
                val[id] = Col{inputs.base[id] + j * inputs.cs[id], inputs.rs[id]};
            }
        }
        const int steps = static_cast<int>(plan.order.size());
        for (int q = 0; q < steps; ++q) {
            const int id = plan.order[q];
            const Node& nd = rc.nodes[id];
            if (plan.invariant[id] && st.has_invariants) {
                // val[id] holds it still; a whole-table value gets its copy in this column too.
                if (outputs.full[id]) {
                    double* out = outputs.full[id] + j * n;
                    std::copy(val[id].p, val[id].p + n, out);
                    val[id] = Col{out, 1};
                }
                continue;
            }
            if (nd.op == Op::Input) {
                const Col base{inputs.base[id] + j * inputs.cs[id], inputs.rs[id]};
                if (inputs.fused.empty() || !inputs.fused[id]) {
                    val[id] = base;
                    continue;
                }
                // The completed-bar and current-bar columns of the table, once
                // per column for all inputs that read it.
                const size_t grp = twin[id];
                double* comp = st.columns[plan.completed[grp]].data();
                double* cur = plan.current[grp] >= 0 ? st.columns[plan.current[grp]].data() : nullptr;
                if (plan.makes_group[q]) merged_both(inputs.agg[id], g0, *inputs.runs, base, comp, cur, st.run_scratch);
                val[id] = Col{nd.src == Source::Current ? cur : comp, 1};
                continue;
            }
            if (nd.op == Op::Output) {
                // The stored rows of the value, unless it was computed in place.
                const Col a = val[nd.a];
                double* dst = outputs.full[id] + j * (n - first);
                if (a.p != dst) {
                    for (int64_t i = first; i < n; ++i) dst[i - first] = a[i];
                }
                val[id] = Col{};
                continue;
            }
            double* out = outputs.full[id] ? outputs.full[id] + j * n : st.columns[plan.own[id]].data();
            // Row-wise operations run over rows [lo, n) (the rows their readers use).
            const int64_t lo = plan.lo[id];
            auto from = [lo](Col c) { return Col{c.p + lo * c.s, c.s}; };
            const Col a = nd.a >= 0 ? val[nd.a] : Col{};
            const Col b = nd.b >= 0 ? val[nd.b] : Col{};
            const int64_t len = n - lo;
            double* const o = out + lo;
            switch (nd.op) {
                case Op::Input:
                    break;
                case Op::Ts:
                    for (int64_t i = lo; i < n; ++i) out[i] = static_cast<double>(g0.ts[i]);
                    break;
                case Op::Const:
                    std::fill(o, out + n, nd.value);
                    break;
                case Op::Rescale:
                    binary(from(a), Col{factors.data() + lo, 1}, o, len, [](auto p, auto r) { return p / r; });
                    break;
                case Op::Add:
                    binary(from(a), from(b), o, len, [](auto p, auto r) { return p + r; });
                    break;
                case Op::Sub:
                    binary(from(a), from(b), o, len, [](auto p, auto r) { return p - r; });
                    break;
                case Op::Mul:
                    binary(from(a), from(b), o, len, [](auto p, auto r) { return p * r; });
                    break;
                case Op::Div:
                    binary(from(a), from(b), o, len, [](auto p, auto r) { return p / r; });
                    break;
                case Op::Gt:
                    binary(from(a), from(b), o, len, [](auto p, auto r) { return one_where(p > r); });
                    break;
                case Op::Lt:
                    binary(from(a), from(b), o, len, [](auto p, auto r) { return one_where(p < r); });
                    break;
                case Op::Log:
                    unary(from(a), o, len, log_of);
                    break;
                case Op::Exp:
                    unary(from(a), o, len, [](double v) { return std::exp(v); });
                    break;
                case Op::Abs:
                    unary(from(a), o, len, [](double v) { return std::fabs(v); });
                    break;
                case Op::Neg:
                    unary(from(a), o, len, [](double v) { return -v; });
                    break;
                case Op::Sqrt:
                    unary(from(a), o, len, [](double v) { return std::sqrt(v); });
                    break;
                case Op::ClipLow: {
                    const double floor_value = nd.value;
                    unary(from(a), o, len, [floor_value](double v) { return v < floor_value ? floor_value : v; });
                    break;
                }
                case Op::Mask:
                    for (int64_t i = lo; i < n; ++i) out[i] = (a[i] != a[i] || b[i] != b[i]) ? kNaN : a[i];
                    break;
                case Op::Shift: {
                    // Rows [lo, hi) take a's row i - s; the others are missing.
                    const int64_t s = nd.rows;
                    const int64_t lo = std::clamp<int64_t>(s, 0, n), hi = std::clamp<int64_t>(n + s, 0, n);
                    std::fill(out, out + lo, kNaN);
                    if (a.s == 1 && hi > lo) {
                        std::copy(a.p + (lo - s), a.p + (hi - s), out + lo);
                    } else {
                        for (int64_t i = lo; i < hi; ++i) out[i] = a[i - s];
                    }
                    std::fill(out + hi, out + n, kNaN);
                    break;
                }
                case Op::First:
                    std::fill(out, out + n, a[0]);
                    break;
                case Op::Ffill: {
                    double last = kNaN;
                    for (int64_t i = 0; i < n; ++i) {
                        if (a[i] == a[i]) last = a[i];
                        out[i] = last;
                    }
                    break;
                }
                case Op::Round:
                    // The default rounding mode rounds halves to even, as NumPy's round does.
                    unary(from(a), o, len, [](double v) { return std::nearbyint(v); });
                    break;
                case Op::WherePos:
                    for (int64_t i = lo; i < n; ++i) out[i] = b[i] > 0 ? a[i] : kNaN;
                    break;
                case Op::FloorDiv:
                    for (int64_t i = lo; i < n; ++i) out[i] = floor_div(a[i], b[i]);
                    break;
                case Op::Mod:
                    for (int64_t i = lo; i < n; ++i) out[i] = remainder_of(a[i], b[i]);
                    break;
                case Op::Cos:
                    unary(from(a), o, len, [](double v) { return std::cos(v); });
                    break;
                case Op::Sin:
                    unary(from(a), o, len, [](double v) { return std::sin(v); });
                    break;
                case Op::Roll:
                    basic_column(spec_of(nd, nan_limit), nd.window.interpolate, grids[nd.window.grid], a,
                                 nd.b >= 0 ? b : a, out, st.scratch, lo);
                    break;
                case Op::Locate:
                    locate_column(nd, grids[nd.window.grid], nan_limit, a, nd.b >= 0 ? b : a, out, st);
                    break;
                case Op::Gather:
                    gather_column(nd, grids[nd.window.grid], a, nd.b >= 0 ? b : a, val[nd.c], out);
                    break;
                case Op::Output:
                    break;  // stored above
            }
            val[id] = Col{out, 1};
        }
        st.has_invariants = true;
    });
}

}  // namespace pv::feature::recipe
