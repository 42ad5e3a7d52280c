// Evaluating one stage of a recipe on tables, column by column: the element-wise
// and window operations of every node, the plan's order and scratch columns,
// the columns handed out to threads one at a time.

#include "feature/native/recipe.hpp"

#include "feature/native/recipe_plan.hpp"
#include "native/floored_division.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pv::feature::recipe {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
        for (int64_t i = g.si; i < n; i = rows_on(i, g.m, n)) out[i] = at(x, i);
    } else {
        for (int64_t i = 0; i < n; ++i) out[i] = at(x, i);
    }
}

// The engulfing sum of one column (Op::Engulf) on rows [lo, n): each lag's
// term formed and added as the element-wise nodes of one lag would, the same
// operations in the same order, so the sums are theirs; a row whose farthest
// lag lies before the first row takes a missing lag's NaN.
void engulf_column(const Node& nd, Col share, Col total, Col open, Col close, Col e, Col f, int64_t lo, int64_t n,
                   double* out) {
    const int64_t lags = nd.rows, m = nd.window.m;
    const Engulfing kind = nd.engulfing;
    const bool rising = kind == Engulfing::UpBody || kind == Engulfing::UpRange;
    for (int64_t t = lo; t < n; ++t) {
        // (lags - 1) m > t, without forming the product
        if (lags - 1 > t / m) {
            out[t] = kNaN;
            continue;
        }
        const double o = open[t], c = close[t], whole = total[t];
        const double direction = rising ? one_where(c > o) : one_where(c < o);
        double sum = 0.0;
        for (int64_t i = 0, u = t; i < lags; ++i, u -= m) {
            const double a = e[u], b = f[u];
            double term = share[u] / whole * direction;
            switch (kind) {
                case Engulfing::UpBody:
                    term = term * one_where(o < a);
                    term = term * one_where(o < b);
                    term = term * one_where(c > a);
                    term = term * one_where(c > b);
                    break;
                case Engulfing::DownBody:
                    term = term * one_where(o > a);
                    term = term * one_where(o > b);
                    term = term * one_where(c < a);
                    term = term * one_where(c < b);
                    break;
                case Engulfing::UpRange:
                    term = term * one_where(o < b);
                    term = term * one_where(c > a);
                    break;
                case Engulfing::DownRange:
                    term = term * one_where(o > a);
                    term = term * one_where(c < b);
                    break;
            }
            sum = sum + term;
        }
        out[t] = sum;
    }
}

// What every column of one stage reads: fixed before the columns are handed out.
struct StageRun {
    const Recipe& rc;
    int stage;
    const std::vector<Grid>& grids;
    double nan_limit;
    const std::vector<double>& factors;
    const StageInputs& inputs;
    const StageOutputs& outputs;
    const Plan& plan;
    int64_t n;      // rows
    int64_t first;  // the first stored row of an output
};

// Values of earlier stages in column j: whole computed columns, and the tables
// of their inputs (a kept input is never fused).
void bind_earlier_stages(const StageRun& run, int64_t j, std::vector<Col>& val) {
    const std::vector<Node>& nodes = run.rc.nodes;
    for (size_t id = 0; id < nodes.size(); ++id) {
        if (nodes[id].stage >= run.stage) continue;
        if (run.outputs.full[id]) {
            val[id] = Col{run.outputs.full[id] + j * run.n, 1};
        } else if (nodes[id].op == Op::Input && run.inputs.base[id] && !is_fused(run.inputs, id)) {
            // An input an earlier stage read (the price before a list's items, say).
            val[id] = Col{run.inputs.base[id] + j * run.inputs.cs[id], run.inputs.rs[id]};
        }
    }
}

// Input node id at position q of the plan, in column j: the table's own column,
// or for a fused input the completed-bar or current-bar column of its table,
// built once per column for all inputs that read it.
void read_input(const StageRun& run, int q, int id, int64_t j, Worker& st) {
    const StageInputs& inputs = run.inputs;
    const Col base{inputs.base[id] + j * inputs.cs[id], inputs.rs[id]};
    if (!is_fused(inputs, id)) {
        st.val[id] = base;
        return;
    }
    const Plan& plan = run.plan;
    const size_t grp = plan.twin[id];
    double* comp = st.columns[plan.completed[grp]].data();
    double* cur = plan.current[grp] >= 0 ? st.columns[plan.current[grp]].data() : nullptr;
    if (plan.makes_group[q]) merged_both(inputs.agg[id], run.grids[0], *inputs.runs, base, comp, cur, st.run_scratch);
    st.val[id] = Col{run.rc.nodes[id].src == Source::Current ? cur : comp, 1};
}

// The stored rows of output node id's value in column j, unless it was computed in place.
void store_output(const StageRun& run, int id, int64_t j, std::vector<Col>& val) {
    const int64_t n = run.n, first = run.first;
    const Col a = val[run.rc.nodes[id].a];
    double* dst = run.outputs.full[id] + j * (n - first);
    if (a.p != dst) {
        for (int64_t i = first; i < n; ++i) dst[i - first] = a[i];
    }
    val[id] = Col{};
}

// Computes node id (neither an input nor an output) of one column into out.
void compute_node(const StageRun& run, int id, double* out, Worker& st) {
    const Node& nd = run.rc.nodes[id];
    const std::vector<Col>& val = st.val;
    const Grid& g0 = run.grids[0];
    const std::vector<Grid>& grids = run.grids;
    const std::vector<double>& factors = run.factors;
    const double nan_limit = run.nan_limit;
    const int64_t n = run.n;
    // Row-wise operations run over rows [lo, n) (the rows their readers use).
    const int64_t lo = run.plan.lo[id];
    auto from = [lo](Col c) { return Col{c.p + lo * c.s, c.s}; };
    const Col a = nd.a >= 0 ? val[nd.a] : Col{};
    const Col b = nd.b >= 0 ? val[nd.b] : Col{};
    const int64_t len = n - lo;
    double* const o = out + lo;
    switch (nd.op) {
        case Op::Input:
            break;  // read by read_input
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
            // Rows [lo, hi) take a's row i - s; the others are missing. A shift of
            // n rows or more either way keeps none (and n + s could overflow).
            const int64_t s = nd.rows;
            const bool within = s > -n && s < n;
            const int64_t lo = within ? std::max<int64_t>(s, 0) : n, hi = within ? std::min<int64_t>(n + s, n) : n;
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
            for (int64_t i = lo; i < n; ++i) out[i] = pv::floored_div(a[i], b[i]);
            break;
        case Op::Mod:
            for (int64_t i = lo; i < n; ++i) out[i] = pv::floored_mod(a[i], b[i]);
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
        case Op::Engulf:
            engulf_column(nd, a, b, val[nd.c], val[nd.d], val[nd.e], val[nd.f], lo, n, out);
            break;
        case Op::Output:
            break;  // stored by store_output
    }
}

// Every node of the stage in column j, in the plan's order.
void evaluate_column(const StageRun& run, int64_t j, Worker& st) {
    const Plan& plan = run.plan;
    const StageOutputs& outputs = run.outputs;
    const int64_t n = run.n;
    if (!st.ready) {
        st.columns.assign(plan.columns, std::vector<double>(n));
        st.val.assign(run.rc.nodes.size(), Col{});
        st.ready = true;
    }
    std::vector<Col>& val = st.val;
    bind_earlier_stages(run, j, val);
    const int steps = static_cast<int>(plan.order.size());
    for (int q = 0; q < steps; ++q) {
        const int id = plan.order[q];
        const Node& nd = run.rc.nodes[id];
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
            read_input(run, q, id, j, st);
            continue;
        }
        if (nd.op == Op::Output) {
            store_output(run, id, j, val);
            continue;
        }
        double* out = outputs.full[id] ? outputs.full[id] + j * n : st.columns[plan.own[id]].data();
        compute_node(run, id, out, st);
        val[id] = Col{out, 1};
    }
    st.has_invariants = true;
}

}  // namespace

void evaluate_stage(const Recipe& rc, int stage, const std::vector<Grid>& grids, int64_t k,
                    double nan_limit, const std::vector<double>& factors, const StageInputs& inputs,
                    const StageOutputs& outputs) {
    const int64_t n = grids[0].n;
    const Plan plan = make_plan(rc, stage, n, inputs, outputs);
    const StageRun run{rc, stage, grids, nan_limit, factors, inputs, outputs, plan, n,
                       std::clamp<int64_t>(outputs.first, 0, n)};
    const int threads = pv::column_threads(n, k);
    std::vector<Worker> workers(std::max(threads, 1));
    // Columns are handed out one at a time, so a worker slowed down by other
    // load on the machine holds up no more than the column it is on.
    pv::parallel_for(static_cast<size_t>(k), static_cast<unsigned>(threads), [&](size_t j, unsigned worker) {
        evaluate_column(run, static_cast<int64_t>(j), workers[worker]);
    });
}

}  // namespace pv::feature::recipe
