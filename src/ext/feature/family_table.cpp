// The table form of a family (PYFeatureCalculator.add_<family>_features): the
// recipe's inputs read from the map stage by stage and evaluated natively,
// column by column; its outputs stored as tables.

#include "feature/family_forms.hpp"

#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"
#include "feature/native/grid.hpp"
#include "feature/native/merged.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pv::feature::family {

py::object table_form(const pv::Call& c) {
    const auto [f, self, features_map, params] = family_args(c);
    const Bound b = bind(f, self, features_map, params);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    const recipe::Recipe& rc = built->graph;
    py::object interval_obj = b.interval;
    const double interval = py::float_(interval_obj);
    const std::string bar_secs = bar_seconds(interval_obj, b.m);
    std::string r, em_ref = b.ref;

    const size_t nn = rc.nodes.size();
    for (const Node& n : rc.nodes) {
        if (n.op == Op::Output && n.a < 0) {
            throw std::logic_error(std::string(f.name) + ": an output without a value has no table form");
        }
    }
    std::vector<Table> tables(nn);
    recipe::StageInputs inputs;
    inputs.resize(nn);
    inputs.fused.assign(nn, 0);
    inputs.agg.assign(nn, Agg::Sum);
    recipe::StageOutputs outputs;
    outputs.full.assign(nn, nullptr);
    std::vector<py::array_t<double, py::array::f_style>> arrays(nn);

    // Geometry shared by every stage, fixed by the first input read.
    const Table* layout = nullptr;
    py::array_t<int64_t> ts;
    std::vector<Grid> grids;
    std::vector<double> factors;
    BarRuns runs;
    const int64_t m = as_int(b.m);

    // In the table calculator's own map, a merged input not read before is
    // built column by column from its dump-interval table, instead of as two
    // full tables (the values are the same: same table, same aggregation).
    const bool lazy = is_merged_inputs(b.map) && m > 1 && merge_step_registered(b.map, b.m);
    py::object constants_cls = constants();
    // Rows the caller keeps of the stored features (from the first stamp at or
    // after the registered one; all rows when none is registered).
    py::object keep = kept_from(b.map);
    py::object kept_index;

    // When the tables of one call differ in columns (a caller's reference
    // market with other symbols), each stage is evaluated on the union of the
    // columns it reads, the tables it reads reindexed to it (NaN where a table
    // lacks a symbol), and each value keeps the columns the table library's
    // alignment gives it. Columns are independent in every node, so this is the
    // element-wise result on aligned tables. Null entries: the first table's
    // columns (the case of equal columns, which copies nothing).
    bool wide = false;
    std::vector<py::object> cols(nn);                // of each node's value
    std::vector<py::object> stage_cols(rc.stages.size());  // of each stage's buffers
    std::vector<py::object> kept_cols(nn);           // of an earlier value reindexed for a later stage
    std::vector<Table> wide_tables(nn);              // inputs reindexed to their stage's columns
    std::vector<pv::table::Matrix<double>> wide_kept(nn);
    auto cols_of = [&](int id) -> py::object { return cols[id] ? cols[id] : layout->columns(); };

    auto run_stage = [&](int stage, const std::string& em_ref_text) {
        for (size_t id = 0; id < nn; ++id) {
            const Node& n = rc.nodes[id];
            if (n.stage != stage || n.op != Op::Input) continue;
            const std::string& em = built->input_market[id] ? em_ref_text : b.trade;
            const std::string key = input_key_of(n, em, bar_secs);
            if (lazy && !rc.kept[id] && (n.src == Source::Merged || n.src == Source::Current) &&
                !dict_has(b.map, key)) {
                if (auto in = resolve_merged_input(b.map, key)) {
                    tables[id] = read_table(pv::ops::getitem(b.map, in->base_key), "input");
                    inputs.fused[id] = 1;
                    inputs.agg[id] = agg_named(constants_cls.attr("get_agg_type")(py::str(n.text)));
                    continue;
                }
            }
            tables[id] = read_table(pv::ops::getitem(b.map, key), "input");
        }
        for (size_t id = 0; id < nn; ++id) {
            const Node& n = rc.nodes[id];
            if (n.stage != stage || n.op != Op::Input) continue;
            if (!layout) {
                layout = &tables[id];
                if (layout->rows < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
                for (int64_t step : rc.merge_steps) {
                    if (step < 1) throw py::value_error("merge_step must be at least 1, got " + std::to_string(step));
                }
                ts = ascending_stamps(*layout);
                if (PyLong_CheckExact(keep.ptr())) {
                    int overflow = 0;
                    const long long from = PyLong_AsLongLongAndOverflow(keep.ptr(), &overflow);
                    if (overflow == 0) {  // a start beyond the stamps' range: every row is stored, the stage cuts them
                        const int64_t* end = ts.data() + layout->rows;
                        outputs.first = std::lower_bound(ts.data(), end, int64_t{from}) - ts.data();
                    }
                }
            } else if (columns_differ(*layout, tables[id], f.name)) {
                wide = true;
            }
            inputs.read(id, tables[id]);
        }
        py::object union_cols;  // the stage's columns when wide
        if (wide) {
            auto join = [&](py::handle c) {
                union_cols = union_cols ? union_columns(union_cols, c) : py::reinterpret_borrow<py::object>(c);
            };
            for (size_t id = 0; id < nn; ++id) {
                const Node& nd = rc.nodes[id];
                if (nd.stage != stage) continue;
                if (nd.op == Op::Input) {
                    cols[id] = tables[id].columns();
                } else if (nd.op == Op::Ts) {
                    cols[id] = layout->columns();
                } else if (nd.op != Op::Const) {  // a number has no columns
                    py::object c;
                    for (int o : {nd.a, nd.b, nd.c, nd.d}) {
                        if (o < 0 || rc.nodes[o].op == Op::Const) continue;
                        c = c ? union_columns(c, cols_of(o)) : cols_of(o);
                    }
                    cols[id] = c ? c : layout->columns();
                }
                if (cols[id]) join(cols[id]);
            }
            if (!union_cols) union_cols = layout->columns();
            stage_cols[stage] = union_cols;
        }
        if (!stage_has_work(rc, stage)) return;
        if (!layout) throw py::value_error(std::string(f.name) + ": the recipe reads no table");
        const int64_t n = layout->rows;
        int64_t k = layout->cols;
        if (wide) {
            k = py::len(union_cols);
            for (size_t id = 0; id < nn; ++id) {
                const Node& nd = rc.nodes[id];
                if (nd.op != Op::Input || nd.stage != stage || same_columns(cols[id], union_cols)) continue;
                wide_tables[id] = widen(tables[id], union_cols);
                inputs.read(id, wide_tables[id]);
            }
            // Values of earlier stages: those this stage reads move onto its
            // columns; the others are out of its reach.
            for (size_t id = 0; id < nn; ++id) {
                const Node& nd = rc.nodes[id];
                if (nd.stage >= stage) continue;
                if (!rc.kept[id]) {
                    outputs.full[id] = nullptr;
                    if (nd.op == Op::Input) inputs.base[id] = nullptr;
                    continue;
                }
                py::object held = kept_cols[id]      ? kept_cols[id]
                                  : nd.op == Op::Input ? cols_of(static_cast<int>(id))
                                  : stage_cols[nd.stage] ? stage_cols[nd.stage]
                                                         : layout->columns();
                if (same_columns(held, union_cols)) continue;
                if (nd.op == Op::Input) {
                    wide_tables[id] = widen(tables[id], union_cols);
                    inputs.read(id, wide_tables[id]);
                } else if (outputs.full[id]) {
                    wide_kept[id] = widen(outputs.full[id], n, held, union_cols);
                    outputs.full[id] = wide_kept[id].mutable_data();
                }
                kept_cols[id] = union_cols;
            }
        }
        for (size_t id = 0; id < nn; ++id) {
            const Node& nd = rc.nodes[id];
            if (nd.stage != stage || nd.op != Op::Output || rc.nodes[nd.a].op == Op::Input) continue;
            arrays[id] = pv::table::new_matrix<double>(n - outputs.first, k);
            outputs.full[id] = arrays[id].mutable_data();
            // The stored value is computed straight into the output table when it keeps every row.
            const Node& value = rc.nodes[nd.a];
            if (outputs.first == 0 && value.stage == stage && value.op != Op::Input && !outputs.full[nd.a]) {
                outputs.full[nd.a] = outputs.full[id];
            }
        }
        for (size_t id = 0; id < nn; ++id) {
            if (rc.nodes[id].stage != stage || !rc.kept[id] || outputs.full[id] || rc.nodes[id].op == Op::Input) continue;
            arrays[id] = pv::table::new_matrix<double>(n, k);
            outputs.full[id] = arrays[id].mutable_data();
        }
        const double limit = nan_limit();
        {
            py::gil_scoped_release nogil;
            if (grids.empty()) {
                for (int64_t step : rc.merge_steps) grids.push_back(make_grid(ts.data(), n, interval, step));
                if (lazy) {
                    runs = make_bar_runs(grids[0], interval);
                    inputs.runs = &runs;
                }
                if (rc.has_op(Op::Rescale)) {
                    factors.resize(n);
                    rescale_factors(ts.data(), n, interval * static_cast<double>(m), factors.data());
                }
            }
            recipe::evaluate_stage(rc, stage, grids, k, limit, factors, inputs, outputs);
        }
        py::object columns = wide ? union_cols : layout->columns();
        if (!kept_index) {
            kept_index = layout->index();
            if (outputs.first > 0) {
                py::object rows = py::reinterpret_steal<py::object>(
                    PySlice_New(py::int_(outputs.first).ptr(), Py_None, nullptr));
                if (!rows) throw py::error_already_set();
                kept_index = kept_index[rows];
            }
        }
        py::object index = kept_index;
        for (size_t id = 0; id < nn; ++id) {
            const Node& nd = rc.nodes[id];
            if (nd.stage != stage || nd.op != Op::Output) continue;
            if (rc.nodes[nd.a].op == Op::Input) {
                // The input's own table, not a copy.
                pv::ops::setitem(b.map, key_of(f, nd, b, r), tables[nd.a].df);
            } else {
                py::object values = arrays[id], own = columns;
                if (wide && !same_columns(cols[id], columns)) {
                    own = cols[id];
                    values = select_columns(values, columns, own);
                }
                if (nd.integer) values = values.attr("astype")("int64", py::arg("order") = "F");
                pv::ops::setitem(b.map, key_of(f, nd, b, r), pv::ops::frame(values, index, own));
            }
        }
    };

    for (int s = 0; s < static_cast<int>(rc.stages.size()); ++s) {
        const recipe::Stage& st = rc.stages[s];
        if (st.failure) raise_failure(*built);
        if (st.gate) open_reference(b, self, r, em_ref);
        if (!b.gated && b.ref_index >= 0) r = b.r;
        run_stage(s, em_ref);
    }
    return b.map;
}

}  // namespace pv::feature::family
