#include "feature/family.hpp"

#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"
#include "feature/native/merged.hpp"
#include "feature/native/grid.hpp"

#include <string>
#include <vector>

namespace pv::feature::family {

using recipe::Node;
using recipe::Op;
using recipe::Source;
using recipe::Tail;

LookBackContext::LookBackContext(py::handle self, py::object merge_step, py::object signal_step)
    : self_(py::reinterpret_borrow<py::object>(self)),
      start_(self.attr("start_time")),
      m_(std::move(merge_step)),
      ss_(std::move(signal_step)) {}

py::object LookBackContext::C(py::handle s) {
    for (auto& [k, v] : memo_c_) {
        if (k.equal(s)) return v;
    }
    py::object v = start_ - self_.attr("calculate_start_time")(start_, m_, s, true);
    memo_c_.emplace_back(py::reinterpret_borrow<py::object>(s), v);
    return v;
}

py::object LookBackContext::N(py::handle a, py::handle b) {
    py::object inner = self_.attr("calculate_start_time")(start_, m_, a, false);
    return start_ - self_.attr("calculate_start_time")(inner, m_, b, true);
}

py::object window_look_back(LookBackContext& c) { return c.C(c.signal_step()); }

LookBackRule Family::rule_for(const std::string& feature) const {
    for (const auto& [name, rule] : look_back_by_feature) {
        if (name == feature) return rule;
    }
    return look_back;
}

namespace {

const Family& family_of(const pv::Call& c) { return *static_cast<const Family*>(c.data()); }

// The bound parameters of one call, by role.
struct Args {
    py::object map;
    py::object merge_step, signal_time, signal_step, trade, ref;
    std::vector<py::object> scalars;  // non-market parameters, in declared order
    bool has_ref = false;
};

Args bind(const Family& f, const pv::Call& c) {
    Args a;
    a.map = py::reinterpret_borrow<py::object>(c[1]);
    for (size_t i = 0; i < f.params.size(); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(c[static_cast<Py_ssize_t>(i) + 2]);
        switch (f.params[i]) {
            case Param::MergeStep: a.merge_step = v; a.scalars.push_back(v); break;
            case Param::SignalTime: a.signal_time = v; a.scalars.push_back(v); break;
            case Param::SignalStep: a.signal_step = v; a.scalars.push_back(v); break;
            case Param::TradeMarket: a.trade = v; break;
            case Param::RefMarket: a.ref = v; a.has_ref = true; break;
        }
    }
    return a;
}

// The window in merged bars: signal_time // (I * merge_step), or the given step.
py::object signal_step_of(const Args& a, py::handle interval) {
    if (a.signal_time) {
        py::object bar = py::reinterpret_borrow<py::object>(interval) * a.merge_step;
        PyObject* r = PyNumber_FloorDivide(a.signal_time.ptr(), bar.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    return a.signal_step;
}

std::string short_name(py::handle self, py::handle em) {
    return text(self.attr("get_exchange_market_short_name")(em));
}

struct Keys {
    std::string scalars;  // "m-signal" part
    std::string t, r;     // short names

    std::string key(const Family& f, const Node& n) const {
        std::string tail;
        switch (n.tail) {
            case Tail::T: tail = scalars + t; break;
            case Tail::R: tail = scalars + r; break;
            case Tail::TR: tail = scalars + t + "-" + r; break;
            case Tail::Short: tail = t; break;
        }
        return std::string(f.name) + "|" + n.text + "|" + tail;
    }
};

std::string scalar_tail(const Args& a) {
    std::string s;
    for (const auto& v : a.scalars) s += text(v) + "-";
    return s;
}

// The map key of an input node for a market: em + "." + [c]raw + "_" + N + "s",
// or em + "." + name for a non-interval input.
std::string input_key(const Node& n, const std::string& em, const std::string& bar_secs) {
    switch (n.src) {
        case Source::NonInterval: return em + "." + n.text;
        case Source::Current: return em + ".c" + n.text + "_" + bar_secs + "s";
        case Source::Merged: break;
    }
    return em + "." + n.text + "_" + bar_secs + "s";
}

bool dict_has(py::handle map, const std::string& key) {
    const int r = PyDict_Contains(map.ptr(), py::str(key).ptr());  // never builds a missing input
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains_text(py::handle seq, const std::string& item) {
    const int r = PySequence_Contains(seq.ptr(), py::str(item).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_op(const recipe::Recipe& rc, Op op) {
    for (const Node& n : rc.nodes) {
        if (n.op == op) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- table form

py::object table_form(const pv::Call& c) {
    const Family& f = family_of(c);
    const recipe::Recipe& rc = f.recipe;
    py::handle self = c[0];
    Args a = bind(f, c);
    py::object interval_obj = dump_interval_obj();
    const double interval = py::float_(interval_obj);

    Keys keys;
    keys.t = short_name(self, a.trade);
    keys.scalars = scalar_tail(a);
    const std::string bar_secs = text(interval_obj * a.merge_step);
    const std::string trade = text(a.trade);

    const size_t nn = rc.nodes.size();
    std::vector<Table> tables(nn);
    recipe::PhaseInputs inputs;
    inputs.base.assign(nn, nullptr);
    inputs.rs.assign(nn, 1);
    inputs.cs.assign(nn, 1);
    recipe::PhaseOutputs outputs;
    outputs.full.assign(nn, nullptr);
    std::vector<py::array_t<double, py::array::f_style>> arrays(nn);

    // Geometry shared by both phases, fixed by the first input of the trade market.
    const Table* layout = nullptr;
    py::array_t<int64_t> ts;
    Grid grid;
    std::vector<double> factors;
    recipe::Window window;
    const int64_t m = as_int(a.merge_step);

    // In the table calculator's own map, a merged input not read before is
    // built column by column from its dump-interval table, instead of as two
    // full tables (the values are the same: same table, same aggregation).
    const bool lazy = is_merged_inputs(a.map) && m > 1 && merge_step_registered(a.map, a.merge_step);
    inputs.fused.assign(nn, 0);
    inputs.agg.assign(nn, Agg::Sum);
    BarRuns runs;
    py::object constants_cls = constants();

    auto run_phase = [&](int phase, const std::string& em) {
        py::object raws;
        const bool em_lazy = lazy && dict_has(a.map, em + ".price");
        for (size_t id = 0; id < nn; ++id) {
            const Node& n = rc.nodes[id];
            if (n.phase != phase || n.op != Op::Input) continue;
            const std::string key = input_key(n, em, bar_secs);
            if (em_lazy && n.src != Source::NonInterval && !dict_has(a.map, key)) {
                if (!raws) raws = constants_cls.attr("get_interval_features")(em.substr(em.find('_') + 1));
                if (contains_text(raws, n.text)) {
                    tables[id] = read_table(get_item(a.map, em + "." + n.text + "_" + text(interval_obj) + "s"), "input");
                    inputs.fused[id] = 1;
                    inputs.agg[id] = agg_named(constants_cls.attr("get_agg_type")(n.text));
                    continue;
                }
            }
            tables[id] = read_table(get_item(a.map, key), "input");
        }
        for (size_t id = 0; id < nn; ++id) {
            const Node& n = rc.nodes[id];
            if (n.phase != phase || n.op != Op::Input) continue;
            if (!layout) {
                layout = &tables[id];
                if (layout->n < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
                py::object ss = signal_step_of(a, interval_obj);
                window.r = as_int(ss);
                window.minp = min_periods(window.r, nan_limit());
                if (m < 1) throw py::value_error("merge_step must be at least 1, got " + std::to_string(m));
                ts = index_stamps(layout->index());
                const int64_t* p = ts.data();
                for (int64_t i = 1; i < layout->n; ++i) {
                    if (p[i] <= p[i - 1]) throw py::value_error("the time index must be strictly ascending");
                }
            } else {
                check_same_layout(*layout, tables[id], f.name);
            }
            inputs.base[id] = tables[id].p;
            inputs.rs[id] = tables[id].rs;
            inputs.cs[id] = tables[id].cs;
        }
        if (!layout) throw py::value_error(std::string(f.name) + ": the recipe reads no table");
        const int64_t n = layout->n, k = layout->k;
        for (size_t id = 0; id < nn; ++id) {
            const Node& nd = rc.nodes[id];
            if (nd.phase != phase || nd.op != Op::Output) continue;
            arrays[id] = new_matrix(n, k);
            outputs.full[id] = matrix_data(arrays[id]);
            // The stored value is computed straight into the output table.
            const Node& value = rc.nodes[nd.a];
            if (value.phase == phase && value.op != Op::Input && !outputs.full[nd.a]) {
                outputs.full[nd.a] = outputs.full[id];
            }
        }
        for (size_t id = 0; id < nn; ++id) {
            if (rc.nodes[id].phase != phase || !rc.kept[id] || outputs.full[id]) continue;
            arrays[id] = new_matrix(n, k);
            outputs.full[id] = matrix_data(arrays[id]);
        }
        {
            py::gil_scoped_release nogil;
            if (phase == 0) {
                grid = make_grid(ts.data(), n, interval, m);
                if (lazy) {
                    runs = make_bar_runs(grid, interval);
                    inputs.runs = &runs;
                }
                if (has_op(rc, Op::Rescale)) {
                    factors.resize(n);
                    rescale_factors(ts.data(), n, interval * static_cast<double>(m), factors.data());
                }
            }
            recipe::evaluate_phase(rc, phase, grid, k, window, factors, inputs, outputs);
        }
        py::object index = layout->index(), columns = layout->columns();
        for (size_t id = 0; id < nn; ++id) {
            const Node& nd = rc.nodes[id];
            if (nd.phase != phase || nd.op != Op::Output) continue;
            set_item(a.map, keys.key(f, nd), make_frame(arrays[id], index, columns));
        }
    };

    run_phase(0, trade);
    if (has_op(rc, Op::Reference)) {
        if (!a.has_ref || !truthy(a.ref)) return a.map;
        keys.r = short_name(self, a.ref);
        run_phase(1, text(a.ref));
    }
    return a.map;
}

// ---------------------------------------------------------------- expression form

py::object expr_form(const pv::Call& c) {
    const Family& f = family_of(c);
    const recipe::Recipe& rc = f.recipe;
    py::handle self = c[0];
    Args a = bind(f, c);
    py::object expr = self.attr("expr");
    py::object interval_obj = dump_interval_obj();

    Keys keys;
    keys.t = short_name(self, a.trade);
    keys.scalars = scalar_tail(a);
    const std::string bar_secs = text(interval_obj * a.merge_step);
    std::string em = text(a.trade);
    py::object literal = expr.attr("Literal");
    py::object ops = expr.attr("Ops");
    py::object ss;

    const size_t nn = rc.nodes.size();
    std::vector<py::object> val(nn);
    for (size_t id = 0; id < nn; ++id) {
        const Node& n = rc.nodes[id];
        auto bin = [&](PyObject* (*op)(PyObject*, PyObject*)) {
            PyObject* r = op(val[n.a].ptr(), val[n.b].ptr());
            if (!r) throw py::error_already_set();
            val[id] = py::reinterpret_steal<py::object>(r);
        };
        switch (n.op) {
            case Op::Input:
                val[id] = literal(input_key(n, em, bar_secs));
                break;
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
                    py::object ts = literal("ts");
                    py::object ts0 = ops.attr("first")(literal("ts"));
                    py::object res = self.attr("adjust_cummulative_current_features")(ts, ts0, a.merge_step, items);
                    for (size_t j = 0; j < members.size(); ++j) {
                        val[members[j]] = res[py::int_(j)];
                    }
                }
                break;
            case Op::Add: bin(PyNumber_Add); break;
            case Op::Sub: bin(PyNumber_Subtract); break;
            case Op::Mul: bin(PyNumber_Multiply); break;
            case Op::Div: bin(PyNumber_TrueDivide); break;
            case Op::Log: val[id] = ops.attr("log")(val[n.a]); break;
            case Op::Roll: {
                if (!ss) ss = signal_step_of(a, interval_obj);
                const char* fn = n.stat == Stat::Max ? "merge_max" : n.stat == Stat::Min ? "merge_min" : "merge_mean";
                val[id] = ops.attr(fn)(val[n.a], a.merge_step, ss, true, val[n.b]);
                break;
            }
            case Op::Output:
                set_item(a.map, keys.key(f, n), val[n.a]);
                break;
            case Op::Reference:
                if (!a.has_ref || !truthy(a.ref)) return a.map;
                keys.r = short_name(self, a.ref);
                em = text(a.ref);
                break;
        }
    }
    return a.map;
}

// ---------------------------------------------------------------- look-back form

py::object look_back_form(const pv::Call& c) {
    const Family& f = family_of(c);
    const recipe::Recipe& rc = f.recipe;
    py::handle self = c[0];
    Args a = bind(f, c);
    py::object interval_obj = dump_interval_obj();

    Keys keys;
    keys.t = short_name(self, a.trade);
    keys.scalars = scalar_tail(a);
    LookBackContext ctx(self, a.merge_step, signal_step_of(a, interval_obj));
    for (const Node& n : rc.nodes) {
        if (n.op == Op::Output) {
            set_item(a.map, keys.key(f, n), f.rule_for(n.text)(ctx));
        } else if (n.op == Op::Reference) {
            if (!a.has_ref || !truthy(a.ref)) return a.map;
            keys.r = short_name(self, a.ref);
        }
    }
    return a.map;
}

}  // namespace pv::feature::family
