// The table form of a family (PYFeatureCalculator.add_<family>_features): the
// recipe's inputs read from the map stage by stage and evaluated natively,
// column by column; its outputs stored as tables.

#include "feature/family_forms.hpp"

#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"
#include "feature/native/grid.hpp"
#include "feature/native/merged.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pv::feature::family {

namespace {

// One call of the table form: the tables it reads, the evaluator's buffers,
// the geometry fixed by the first input, and each value's columns when the
// tables differ in columns. Each stage runs through the steps of run_stage.
struct TableCall {
    const Family& f;
    const Bound& b;
    const BuiltRecipe& built;
    const recipe::Recipe& rc;
    const size_t nn;
    double interval = 0.0;
    std::string bar_secs;
    int64_t m = 1;
    std::string r, em_ref;  // the reference market's short and full names, once its stage opens

    std::vector<Table> tables;
    recipe::StageInputs inputs;
    recipe::StageOutputs outputs;
    std::vector<py::array_t<double, py::array::f_style>> arrays;

    // Geometry shared by the stages: the columns of the first input read and
    // the rows every stage is evaluated on, the first input's until a stage
    // reads tables on other rows.
    const Table* layout = nullptr;
    py::object rows;
    int64_t n = 0;
    py::array_t<int64_t> ts;
    std::vector<Grid> grids;
    std::vector<double> factors;
    BarRuns runs;

    // In the table calculator's own map, a merged input not read before is
    // built column by column from its dump-interval table, instead of as two
    // full tables (the values are the same: same table, same aggregation).
    bool lazy = false;
    py::object constants_cls;
    // Rows the caller keeps of the stored features (from the first stamp at or
    // after the registered one; all rows when none is registered).
    py::object keep;
    py::object kept_index;

    // When the tables of one call differ in columns (a caller's reference
    // market with other symbols), each stage is evaluated on the union of the
    // columns it reads, the tables it reads reindexed to it (NaN where a table
    // lacks a symbol), and each value keeps the columns the table library's
    // alignment gives it. Columns are independent in every node, so this is the
    // element-wise result on aligned tables. Null entries: the first table's
    // columns (the case of equal columns, which copies nothing).
    bool wide = false;
    std::vector<py::object> cols;        // of each node's value
    std::vector<py::object> stage_cols;  // of each stage's buffers
    std::vector<py::object> kept_cols;   // of an earlier value reindexed for a later stage
    std::vector<Table> wide_tables;      // inputs reindexed to their stage's columns
    std::vector<pv::table::Matrix<double>> wide_kept;
    std::vector<int64_t> held_k;         // columns of each kept value's buffer

    // When the tables of a stage differ in rows (a bar that every symbol of
    // one market lacks), the stage is evaluated on the union of the stamps, as
    // the table library aligns element-wise operands: each table reindexed, NaN
    // on the rows it lacks, earlier kept values moved onto the new rows. A
    // value at a stamp one of its inputs lacks is no value of that market's
    // data: `lacking` holds, per node, the stamps its inputs lack (ascending),
    // and every output is missing there. Empty in the common case.
    std::vector<std::vector<int64_t>> lacking;
    std::vector<pv::table::Matrix<double>> moved_kept;

    TableCall(const Family& family, const Bound& bound, const BuiltRecipe& recipe);
    void run_stage(int stage);

private:
    py::object cols_of(int id) const { return cols[id] ? cols[id] : layout->columns(); }
    void refuse_outputs_without_value() const;
    void read_inputs(int stage);
    void take_layout(const Table& first);
    void set_rows(py::object index);
    void bind_inputs(int stage);
    void align_rows(int stage, const py::object& union_rows);
    void mask_lacking(int stage, int64_t k);
    py::object stage_columns(int stage);
    void widen_stage(int stage, const py::object& union_cols, int64_t n);
    void allocate_values(int stage, int64_t n, int64_t k);
    void evaluate(int stage, int64_t n, int64_t k);
    void store_outputs(int stage, const py::object& columns);
};

TableCall::TableCall(const Family& family, const Bound& bound, const BuiltRecipe& recipe)
    : f(family), b(bound), built(recipe), rc(recipe.graph), nn(rc.nodes.size()), em_ref(bound.ref) {
    interval = py::float_(b.interval);
    bar_secs = bar_seconds(b.interval, b.m);
    refuse_outputs_without_value();
    tables.resize(nn);
    inputs.resize(nn);
    inputs.fused.assign(nn, 0);
    inputs.agg.assign(nn, Agg::Sum);
    outputs.full.assign(nn, nullptr);
    arrays.resize(nn);
    m = int64_call(b.m);
    lazy = is_merged_inputs(b.map) && m > 1 && merge_step_registered(b.map, b.m);
    constants_cls = constants();
    keep = kept_from(b.map);
    cols.resize(nn);
    stage_cols.resize(rc.stages.size());
    kept_cols.resize(nn);
    wide_tables.resize(nn);
    wide_kept.resize(nn);
    held_k.resize(nn);
    lacking.resize(nn);
    moved_kept.resize(nn);
}

void TableCall::refuse_outputs_without_value() const {
    for (const Node& n : rc.nodes) {
        if (n.op == Op::Output && n.a < 0) {
            throw std::logic_error(std::string(f.name) + ": an output without a value has no table form");
        }
    }
}

// Reads the stage's inputs from the map, in declaration order.
void TableCall::read_inputs(int stage) {
    for (size_t id = 0; id < nn; ++id) {
        const Node& n = rc.nodes[id];
        if (n.stage != stage || n.op != Op::Input) continue;
        const std::string& em = built.input_market[id] ? em_ref : b.trade;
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
}

// The first table read fixes the rows of every stage, their stamps and the
// first stored row.
void TableCall::take_layout(const Table& first) {
    layout = &first;
    if (layout->rows < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    for (int64_t step : rc.merge_steps) {
        if (step < 1) throw py::value_error("merge_step must be at least 1, got " + std::to_string(step));
    }
    set_rows(layout->index());
}

// The rows the stages are evaluated on from here: their stamps, the first
// stored row, and (made again when first needed) the bar geometry.
void TableCall::set_rows(py::object index) {
    rows = std::move(index);
    n = static_cast<int64_t>(py::len(rows));
    ts = pv::table::ascending_stamps(rows, "the time index must be strictly ascending");
    grids.clear();
    factors.clear();
    kept_index = py::object();
    outputs.first = 0;
    if (PyLong_CheckExact(keep.ptr())) {
        int overflow = 0;
        const long long from = PyLong_AsLongLongAndOverflow(keep.ptr(), &overflow);
        if (overflow == 0) {  // a start beyond the stamps' range: every row is stored, the stage cuts them
            const int64_t* end = ts.data() + n;
            outputs.first = std::lower_bound(ts.data(), end, int64_t{from}) - ts.data();
        }
    }
}

// Hands the stage's tables to the evaluator, checking each against the layout.
void TableCall::bind_inputs(int stage) {
    py::object union_rows;  // set when a table's rows differ from the stages' rows
    for (size_t id = 0; id < nn; ++id) {
        const Node& nd = rc.nodes[id];
        if (nd.stage != stage || nd.op != Op::Input) continue;
        if (!layout) {
            take_layout(tables[id]);
        } else {
            if (columns_differ(*layout, tables[id])) wide = true;
            if (rows_differ(tables[id], rows)) {
                union_rows = (union_rows ? union_rows : rows).attr("union")(tables[id].index());
            }
        }
        inputs.read(id, tables[id]);
    }
    if (union_rows) align_rows(stage, union_rows);
}

// Moves the stage onto the union of its tables' rows and the rows so far:
// earlier kept values are reindexed when the rows grow, and every table the
// stage reads that lacks some of the rows is reindexed to them (a merged input
// built column by column is first built whole on its own rows: its bars are
// those of its own stamps).
void TableCall::align_rows(int stage, const py::object& union_rows) {
    if (!pv::table::same_axis(union_rows, rows)) {
        const std::vector<int64_t> grown = stamps_lacking(rows, union_rows);
        for (size_t id = 0; id < nn; ++id) {
            const Node& nd = rc.nodes[id];
            if (nd.stage >= stage || !rc.kept[id] || nd.op == Op::Input || !outputs.full[id]) continue;
            moved_kept[id] = reindex_rows(outputs.full[id], held_k[id], rows, union_rows);
            outputs.full[id] = moved_kept[id].mutable_data();
            std::vector<int64_t> both;
            std::set_union(lacking[id].begin(), lacking[id].end(), grown.begin(), grown.end(),
                           std::back_inserter(both));
            lacking[id] = std::move(both);
        }
        set_rows(union_rows);
    }
    for (size_t id = 0; id < nn; ++id) {
        const Node& nd = rc.nodes[id];
        if (nd.op != Op::Input || nd.stage > stage || (nd.stage < stage && !rc.kept[id])) continue;
        if (!rows_differ(tables[id], rows)) continue;
        if (inputs.fused[id]) {
            const std::string& em = built.input_market[id] ? em_ref : b.trade;
            tables[id] = read_table(pv::ops::getitem(b.map, input_key_of(nd, em, bar_secs)), "input");
            inputs.fused[id] = 0;
        }
        std::vector<int64_t> missing = stamps_lacking(tables[id].index(), rows);
        tables[id] = reindex_rows(tables[id], rows);
        if (wide_tables[id].df) {  // an earlier stage's input already on other columns
            wide_tables[id] = reindex_rows(wide_tables[id], rows);
            inputs.read(id, wide_tables[id]);
        } else {
            inputs.read(id, tables[id]);
        }
        std::vector<int64_t> both;
        std::set_union(lacking[id].begin(), lacking[id].end(), missing.begin(), missing.end(),
                       std::back_inserter(both));
        lacking[id] = std::move(both);
    }
}

// Every output of the stage is missing at the stamps its inputs lack.
void TableCall::mask_lacking(int stage, int64_t k) {
    bool any = false;
    for (size_t id = 0; id < nn; ++id) {
        const Node& nd = rc.nodes[id];
        if (nd.stage != stage || nd.op == Op::Input) continue;
        for (int o : operands(nd)) {
            if (o < 0 || lacking[o].empty()) continue;
            std::vector<int64_t> both;
            std::set_union(lacking[id].begin(), lacking[id].end(), lacking[o].begin(), lacking[o].end(),
                           std::back_inserter(both));
            lacking[id] = std::move(both);
        }
        any = any || !lacking[id].empty();
    }
    if (!any) return;
    constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
    const int64_t* t0 = ts.data();
    const int64_t stored = n - outputs.first;
    for (size_t id = 0; id < nn; ++id) {
        const Node& nd = rc.nodes[id];
        if (nd.stage != stage || nd.op != Op::Output || rc.nodes[nd.a].op == Op::Input) continue;
        double* out = arrays[id].mutable_data();
        for (int64_t stamp : lacking[nd.a]) {
            const int64_t at = std::lower_bound(t0, t0 + n, stamp) - t0;
            if (at >= n || t0[at] != stamp || at < outputs.first) continue;
            for (int64_t j = 0; j < k; ++j) out[j * stored + at - outputs.first] = kMissing;
        }
    }
}

// The columns of each of the stage's values, and their union: the stage's columns.
py::object TableCall::stage_columns(int stage) {
    py::object union_cols;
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
            for (int o : operands(nd)) {
                if (o < 0 || rc.nodes[o].op == Op::Const) continue;
                c = c ? union_columns(c, cols_of(o)) : cols_of(o);
            }
            cols[id] = c ? c : layout->columns();
        }
        if (cols[id]) join(cols[id]);
    }
    if (!union_cols) union_cols = layout->columns();
    stage_cols[stage] = union_cols;
    return union_cols;
}

// Moves the stage's inputs, and the values of earlier stages it reads, onto
// its columns; earlier values it does not read are out of its reach.
void TableCall::widen_stage(int stage, const py::object& union_cols, int64_t n) {
    for (size_t id = 0; id < nn; ++id) {
        const Node& nd = rc.nodes[id];
        if (nd.op != Op::Input || nd.stage != stage || same_columns(cols[id], union_cols)) continue;
        wide_tables[id] = widen(tables[id], union_cols);
        inputs.read(id, wide_tables[id]);
    }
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
            held_k[id] = static_cast<int64_t>(py::len(union_cols));
        }
        kept_cols[id] = union_cols;
    }
}

// The tables the stage writes: its outputs (the stored rows) and the values a
// later stage reads (every row).
void TableCall::allocate_values(int stage, int64_t n, int64_t k) {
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
        if (rc.nodes[id].stage != stage || !rc.kept[id] || rc.nodes[id].op == Op::Input) continue;
        held_k[id] = k;
        if (outputs.full[id]) continue;
        arrays[id] = pv::table::new_matrix<double>(n, k);
        outputs.full[id] = arrays[id].mutable_data();
    }
}

// Evaluates the stage without the GIL; the bar geometry is made on the first
// stage that computes anything.
void TableCall::evaluate(int stage, int64_t n, int64_t k) {
    const double limit = nan_limit();
    try {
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
    } catch (const QuantileLevelError& e) {
        raise_quantile_level(e.q);  // with the interpreter lock held again
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());  // a step beyond the engine kernel's C int
        throw py::error_already_set();
    }
}

// Stores the stage's outputs into the map on the kept rows.
void TableCall::store_outputs(int stage, const py::object& columns) {
    if (!kept_index) {
        kept_index = rows;
        if (outputs.first > 0) {
            py::object from_first = py::reinterpret_steal<py::object>(
                PySlice_New(py::int_(outputs.first).ptr(), Py_None, nullptr));
            if (!from_first) throw py::error_already_set();
            kept_index = kept_index[from_first];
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
}

void TableCall::run_stage(int stage) {
    read_inputs(stage);
    bind_inputs(stage);
    py::object union_cols;  // the stage's columns when wide
    if (wide) union_cols = stage_columns(stage);
    if (!stage_has_work(rc, stage)) return;
    if (!layout) throw py::value_error(std::string(f.name) + ": the recipe reads no table");
    int64_t k = layout->cols;
    if (wide) {
        k = py::len(union_cols);
        widen_stage(stage, union_cols, n);
    }
    allocate_values(stage, n, k);
    evaluate(stage, n, k);
    mask_lacking(stage, k);
    store_outputs(stage, wide ? union_cols : layout->columns());
}

}  // namespace

py::object table_form(const pv::Call& c) {
    const auto [f, self, features_map, params] = family_args(c);
    const Bound b = bind(f, self, features_map, params);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    TableCall call(f, b, *built);
    for (int s = 0; s < static_cast<int>(built->graph.stages.size()); ++s) {
        const recipe::Stage& st = built->graph.stages[s];
        if (st.failure) raise_failure(*built);
        if (st.gate) open_reference(b, self, call.r, call.em_ref);
        if (!b.gated && b.ref_index >= 0) call.r = b.r;
        call.run_stage(s);
    }
    return b.map;
}

}  // namespace pv::feature::family
