#include "feature/native/recipe.hpp"

#include "native/parallel.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace pv::feature::recipe {

X Recipe::add(Op op, int a, int b) {
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    n.market = market_;
    n.phase = phase_;
    nodes.push_back(n);
    return X{this, static_cast<int>(nodes.size()) - 1};
}

X Recipe::input(const char* name, Source src) {
    X x = add(Op::Input, -1);
    nodes[x.id].text = name;
    nodes[x.id].src = src;
    return x;
}

std::vector<X> Recipe::rescale(std::initializer_list<X> xs) {
    std::vector<X> out;
    const int group = groups++;
    for (X x : xs) {
        X y = add(Op::Rescale, x.id);
        nodes[y.id].group = group;
        out.push_back(y);
    }
    return out;
}

X Recipe::roll(Stat stat, X x, X cx) {
    X y = add(Op::Roll, x.id, cx.id);
    nodes[y.id].stat = stat;
    return y;
}

void Recipe::output(const char* feature, Tail tail, X value) {
    X y = add(Op::Output, value.id);
    nodes[y.id].text = feature;
    nodes[y.id].tail = tail;
}

void Recipe::reference() {
    add(Op::Reference, -1);
    market_ = 1;
    phase_ = 1;
    nodes.back().market = 1;
    nodes.back().phase = 1;
}

void Recipe::finish() {
    kept.assign(nodes.size(), 0);
    for (const Node& n : nodes) {
        for (int operand : {n.a, n.b}) {
            if (operand >= 0 && nodes[operand].phase < n.phase) kept[operand] = 1;
        }
    }
}

X operator+(X a, X b) { return a.r->add(Op::Add, a.id, b.id); }
X operator-(X a, X b) { return a.r->add(Op::Sub, a.id, b.id); }
X operator*(X a, X b) { return a.r->add(Op::Mul, a.id, b.id); }
X operator/(X a, X b) { return a.r->add(Op::Div, a.id, b.id); }
X log(X a) { return a.r->add(Op::Log, a.id); }

namespace {

// out = f(a, b) element by element; contiguous operands take a loop the
// compiler can vectorise (same operations, same order, so the same results).
template <typename F>
inline void binary(Col a, Col b, double* out, int64_t n, F f) {
    if (a.s == 1 && b.s == 1) {
        const double* __restrict pa = a.p;
        const double* __restrict pb = b.p;
        for (int64_t i = 0; i < n; ++i) out[i] = f(pa[i], pb[i]);
    } else {
        for (int64_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
    }
}

}  // namespace

void evaluate_phase(const Recipe& rc, int phase, const Grid& g, int64_t k, const Window& w,
                    const std::vector<double>& factors, const PhaseInputs& inputs,
                    const PhaseOutputs& outputs) {
    const int64_t n = g.n;
    const size_t nn = rc.nodes.size();
    // Fused inputs reading the same dump-interval table share one completed-bar column.
    std::vector<size_t> twin(nn);
    for (size_t id = 0; id < nn; ++id) {
        twin[id] = id;
        if (inputs.fused.empty() || !inputs.fused[id]) continue;
        for (size_t e = 0; e < id; ++e) {
            if (inputs.fused[e] && inputs.base[e] == inputs.base[id] && rc.nodes[e].phase == rc.nodes[id].phase) {
                twin[id] = e;
                break;
            }
        }
    }
    pv::for_column_ranges(k, pv::column_threads(n, k), [&](int64_t j0, int64_t j1) {
        std::vector<std::vector<double>> buf(nn);
        std::vector<Col> val(nn);
        std::vector<double> run_scratch;
        std::vector<std::vector<double>> comp(nn);
        std::vector<int64_t> done(nn, -1);
        Scratch scratch;
        StatSpec spec;
        spec.r = w.r;
        spec.minp = w.minp;
        for (int64_t j = j0; j < j1; ++j) {
            for (size_t id = 0; id < nn; ++id) {
                const Node& nd = rc.nodes[id];
                if (nd.phase != phase) {
                    if (nd.phase < phase && outputs.full[id]) val[id] = Col{outputs.full[id] + j * n, 1};
                    continue;
                }
                if (nd.op == Op::Reference) continue;
                if (nd.op == Op::Input) {
                    const Col base{inputs.base[id] + j * inputs.cs[id], inputs.rs[id]};
                    if (inputs.fused.empty() || !inputs.fused[id]) {
                        val[id] = base;
                        continue;
                    }
                    // The completed-bar column (once per column for all inputs
                    // of the same table), then for a current input the running
                    // column with the completed bars on bar-end rows.
                    const size_t first = twin[id];
                    if (done[first] != j) {
                        comp[first].resize(n);
                        merged_completed(inputs.agg[id], g, *inputs.runs, base, comp[first].data(), run_scratch);
                        done[first] = j;
                    }
                    const Col completed{comp[first].data(), 1};
                    if (nd.src == Source::Current) {
                        buf[id].resize(n);
                        merged_current(inputs.agg[id], g, *inputs.runs, base, completed, buf[id].data());
                        val[id] = Col{buf[id].data(), 1};
                    } else {
                        val[id] = completed;
                    }
                    continue;
                }
                double* out;
                if (outputs.full[id]) {
                    out = outputs.full[id] + j * n;
                } else {
                    buf[id].resize(n);
                    out = buf[id].data();
                }
                const Col a = nd.a >= 0 ? val[nd.a] : Col{};
                const Col b = nd.b >= 0 ? val[nd.b] : Col{};
                switch (nd.op) {
                    case Op::Rescale:
                        binary(a, Col{factors.data(), 1}, out, n, [](double p, double q) { return p / q; });
                        break;
                    case Op::Add:
                        binary(a, b, out, n, [](double p, double q) { return p + q; });
                        break;
                    case Op::Sub:
                        binary(a, b, out, n, [](double p, double q) { return p - q; });
                        break;
                    case Op::Mul:
                        binary(a, b, out, n, [](double p, double q) { return p * q; });
                        break;
                    case Op::Div:
                        binary(a, b, out, n, [](double p, double q) { return p / q; });
                        break;
                    case Op::Log:
                        for (int64_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
                        break;
                    case Op::Roll:
                        spec.stat = nd.stat;
                        basic_column(spec, true, g, a, b, out, scratch);
                        break;
                    case Op::Output:
                        if (a.p != out) {
                            for (int64_t i = 0; i < n; ++i) out[i] = a[i];
                        }
                        break;
                    default:
                        break;
                }
                val[id] = Col{out, 1};
            }
        }
    });
}

}  // namespace pv::feature::recipe
