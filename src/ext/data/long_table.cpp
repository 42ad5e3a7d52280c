// The long features table: the features map's time-by-symbol tables laid out
// as one table of (stamp, symbol) rows, one row per cell that some feature
// holds, with one column per required key.
#include "data/glue.hpp"
#include "py/arguments.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace pv::data_glue {

namespace {

struct LongInput : pv::table::Values<double> {  // the table's values, kept alive
    std::size_t stamps = 0;  // which distinct index
    std::vector<std::ptrdiff_t> col_at;  // column at each union symbol (-1: none)
};

// The distinct row indexes of the map's tables: most tables share one index
// object (or an equal one), so each is read and aligned once.
struct Stamps {
    py::object index;
    py::array_t<std::int64_t> values;
    std::vector<std::int64_t> sorted;           // ascending, unique
    std::vector<std::ptrdiff_t> sorted_row;     // table row of each sorted stamp
    std::vector<std::ptrdiff_t> row_at;         // table row at each union stamp (-1: none)
};

std::size_t stamps_of_table(std::vector<Stamps>& all, py::handle df, py::handle key) {
    py::object index = df.attr("index");
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].index.is(index)) return i;
    auto vals = stamps_of(index, "a features map table");
    const std::int64_t* v = vals.data();
    const std::size_t n = static_cast<std::size_t>(vals.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& o = all[i].values;
        if (static_cast<std::size_t>(o.size()) == n && std::equal(v, v + n, o.data())) return i;
    }
    Stamps st;
    st.index = index;
    st.values = vals;
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = v[i - 1] < v[i];
    st.sorted.assign(v, v + n);
    st.sorted_row.resize(n);
    for (std::size_t i = 0; i < n; ++i) st.sorted_row[i] = static_cast<std::ptrdiff_t>(i);
    if (!ascending) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
        for (std::size_t i = 0; i < n; ++i) {
            st.sorted[i] = v[order[i]];
            st.sorted_row[i] = static_cast<std::ptrdiff_t>(order[i]);
            if (i > 0 && st.sorted[i] == st.sorted[i - 1])
                throw py::value_error("table " + std::string(py::repr(key)) + " repeats a time stamp");
        }
    }
    all.push_back(std::move(st));
    return all.size() - 1;
}

LongInput table_view(py::handle df, py::handle key, std::vector<Stamps>& stamps) {
    if (!pv::errors::has_attr(df, "columns") || !pv::errors::has_attr(df, "to_numpy"))
        throw py::type_error("features map value for " + std::string(py::repr(key)) + " must be a DataFrame, not '" +
                             Py_TYPE(df.ptr())->tp_name + "'");
    LongInput t;
    static_cast<pv::table::Values<double>&>(t) = pv::table::read<double>(df, "features map table must be 2-dimensional");
    t.stamps = stamps_of_table(stamps, df, key);
    if (stamps[t.stamps].values.size() != t.rows || static_cast<py::ssize_t>(py::len(df.attr("columns"))) != t.cols)
        throw py::value_error("features map table does not match its index or columns");
    return t;
}

// Column of the table at each union symbol.
void align_columns(LongInput& t, py::handle df, const py::dict& sym_pos, std::size_t n_sym, py::handle key) {
    t.col_at.assign(n_sym, -1);
    py::list columns(df.attr("columns"));
    for (std::size_t j = 0; j < py::len(columns); ++j) {
        PyObject* pos = PyDict_GetItemWithError(sym_pos.ptr(), columns[j].ptr());
        if (!pos) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        auto& slot = t.col_at[PyLong_AsSize_t(pos)];
        if (slot >= 0) throw py::value_error("table " + std::string(py::repr(key)) + " repeats a symbol");
        slot = static_cast<std::ptrdiff_t>(j);
    }
}

// What the steps of one long table share.
struct LongBuild {
    py::list required;                  // output columns: the basic features, then the other required keys
    std::vector<py::object> frames;     // per required key
    std::vector<LongInput> tables;      // per required key
    std::vector<Stamps> stamps;         // the distinct row indexes
    std::vector<std::size_t> features;  // the feature tables among them
    std::vector<std::int64_t> ts_union; // the stamps any feature has, ascending
    py::list syms;                      // the symbols any feature has, sorted
    std::vector<std::int64_t> tc, sc;   // per output row: its stamp's and its symbol's position
};

// Every required key's table (every feature key is a required column).
void read_required(LongBuild& L, py::handle fm) {
    py::object tools = pv::sub("tools");
    py::object basic = tools.attr("Constants").attr("get_basic_features")();
    py::object others = tools.attr("get_required_cols")(fm);
    py::list feature_cols = tools.attr("get_required_cols")(fm, "feature");
    L.required = py::list(add(py::list(basic), py::list(others)));
    for (py::handle k : L.required) {
        L.frames.push_back(getitem(fm, k));
        L.tables.push_back(table_view(L.frames.back(), k, L.stamps));
    }
    py::dict at;
    for (std::size_t k = 0; k < py::len(L.required); ++k) at[L.required[k]] = py::int_(k);
    for (py::handle f : feature_cols) L.features.push_back(getitem(at, f).cast<std::size_t>());
}

// The rows any feature can give: the union of the feature tables' stamps,
// merged from the already sorted distinct indexes; then each distinct index
// aligned once against the union, by one merge walk.
void align_stamps(LongBuild& L) {
    std::vector<char> used(L.stamps.size(), 0);
    for (std::size_t f : L.features) used[L.tables[f].stamps] = 1;
    for (std::size_t i = 0; i < L.stamps.size(); ++i) {
        if (!used[i]) continue;
        std::vector<std::int64_t> merged;
        merged.reserve(L.ts_union.size() + L.stamps[i].sorted.size());
        std::set_union(L.ts_union.begin(), L.ts_union.end(), L.stamps[i].sorted.begin(), L.stamps[i].sorted.end(),
                       std::back_inserter(merged));
        L.ts_union.swap(merged);
    }
    const std::size_t n_ts = L.ts_union.size();
    for (auto& st : L.stamps) {
        st.row_at.assign(n_ts, -1);
        std::size_t i = 0;
        for (std::size_t q = 0; q < n_ts && i < st.sorted.size(); ++q) {
            while (i < st.sorted.size() && st.sorted[i] < L.ts_union[q]) ++i;
            if (i < st.sorted.size() && st.sorted[i] == L.ts_union[q]) st.row_at[q] = st.sorted_row[i++];
        }
    }
}

// The symbols any feature table has, sorted, and every table's columns
// aligned against them.
void align_symbols(LongBuild& L) {
    py::set sym_set;
    for (std::size_t f : L.features)
        for (py::handle s : L.frames[f].attr("columns")) sym_set.add(s);
    L.syms = mod("builtins").attr("sorted")(sym_set);
    py::dict sym_pos;
    for (std::size_t s = 0; s < py::len(L.syms); ++s) sym_pos[L.syms[s]] = py::int_(s);
    const std::size_t n_sym = py::len(L.syms);
    for (std::size_t k = 0; k < L.tables.size(); ++k)
        align_columns(L.tables[k], L.frames[k], sym_pos, n_sym, L.required[k]);
}

// Rows: the (stamp, symbol) cells some feature holds, in (stamp, symbol)
// order; found block by block of stamps on the thread pool.
void find_rows(LongBuild& L) {
    const std::size_t n_ts = L.ts_union.size(), n_sym = py::len(L.syms);
    const std::vector<LongInput>& tables = L.tables;
    const std::vector<Stamps>& stamps = L.stamps;
    const std::vector<std::size_t>& features = L.features;
    std::vector<std::int64_t>& tc = L.tc;
    std::vector<std::int64_t>& sc = L.sc;
    const std::size_t block = 1024;
    const std::size_t n_blocks = (n_ts + block - 1) / block;
    std::vector<char> mask(n_ts * n_sym, 0);
    std::vector<std::size_t> block_rows(n_blocks + 1, 0);
    py::gil_scoped_release release;
    pv::parallel_for(n_blocks, 0, [&](std::size_t b, unsigned) {
        const std::size_t q0 = b * block, q1 = std::min(n_ts, q0 + block);
        for (std::size_t f : features) {
            const LongInput& t = tables[f];
            const auto& row_at = stamps[t.stamps].row_at;
            for (std::size_t s = 0; s < n_sym; ++s) {
                if (t.col_at[s] < 0) continue;
                const double* col = t.data + t.col_at[s] * t.cs;
                for (std::size_t q = q0; q < q1; ++q)
                    if (row_at[q] >= 0 && !std::isnan(col[row_at[q] * t.rs])) mask[q * n_sym + s] = 1;
            }
        }
        std::size_t count = 0;
        for (std::size_t x = q0 * n_sym; x < q1 * n_sym; ++x) count += mask[x];
        block_rows[b + 1] = count;
    });
    for (std::size_t b = 0; b < n_blocks; ++b) block_rows[b + 1] += block_rows[b];
    const std::size_t n_out = block_rows[n_blocks];
    tc.resize(n_out);
    sc.resize(n_out);
    pv::parallel_for(n_blocks, 0, [&](std::size_t b, unsigned) {
        std::size_t r = block_rows[b];
        const std::size_t q0 = b * block, q1 = std::min(n_ts, q0 + block);
        for (std::size_t q = q0; q < q1; ++q)
            for (std::size_t s = 0; s < n_sym; ++s)
                if (mask[q * n_sym + s]) {
                    tc[r] = static_cast<std::int64_t>(q);
                    sc[r] = static_cast<std::int64_t>(s);
                    ++r;
                }
    });
}

// Column by column: each output column gathered from its table on its own.
py::array_t<double, py::array::f_style> gather_columns(const LongBuild& L) {
    const std::vector<LongInput>& tables = L.tables;
    const std::vector<Stamps>& stamps = L.stamps;
    const std::vector<std::int64_t>& tc = L.tc;
    const std::vector<std::int64_t>& sc = L.sc;
    const std::size_t n_out = tc.size(), n_req = tables.size();
    auto out = new_table_buffer(n_out, n_req);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        pv::parallel_for(n_req, 0, [&](std::size_t k, unsigned) {
            const LongInput& t = tables[k];
            const auto& row_at = stamps[t.stamps].row_at;
            double* dst = o + k * n_out;
            for (std::size_t r = 0; r < n_out; ++r) {
                const std::ptrdiff_t i = row_at[tc[r]], j = t.col_at[sc[r]];
                dst[r] = (i >= 0 && j >= 0) ? t.data[i * t.rs + j * t.cs] : kNaN;
            }
        });
    }
    return out;
}

// The (stamp, symbol) index: levels of only the stamps and symbols that have
// rows, codes renumbered; named after the first table's index and columns.
py::object long_index(const LongBuild& L) {
    const std::size_t n_out = L.tc.size(), n_ts = L.ts_union.size(), n_sym = py::len(L.syms);
    std::vector<std::int64_t> ts_code(n_ts, -1), sym_code(n_sym, -1);
    for (std::size_t r = 0; r < n_out; ++r) {
        ts_code[L.tc[r]] = 0;
        sym_code[L.sc[r]] = 0;
    }
    py::list sym_level;
    std::vector<std::int64_t> ts_level;
    for (std::size_t q = 0; q < n_ts; ++q)
        if (ts_code[q] == 0) {
            ts_code[q] = static_cast<std::int64_t>(ts_level.size());
            ts_level.push_back(L.ts_union[q]);
        }
    for (std::size_t s = 0; s < n_sym; ++s)
        if (sym_code[s] == 0) {
            sym_code[s] = static_cast<std::int64_t>(py::len(sym_level));
            sym_level.append(L.syms[s]);
        }
    py::array_t<std::int64_t> ts_codes(static_cast<py::ssize_t>(n_out)), sym_codes(static_cast<py::ssize_t>(n_out));
    {
        std::int64_t* a = ts_codes.mutable_data();
        std::int64_t* b = sym_codes.mutable_data();
        for (std::size_t r = 0; r < n_out; ++r) {
            a[r] = ts_code[L.tc[r]];
            b[r] = sym_code[L.sc[r]];
        }
    }
    py::array_t<std::int64_t> ts_arr(static_cast<py::ssize_t>(ts_level.size()));
    std::copy(ts_level.begin(), ts_level.end(), ts_arr.mutable_data());

    py::object pd = mod("pandas");
    py::object np = mod("numpy");
    py::object first = L.frames[0];
    py::list names;
    names.append(first.attr("index").attr("name"));
    names.append(first.attr("columns").attr("name"));
    py::list levels;
    levels.append(pd.attr("Index")(ts_arr, py::arg("dtype") = np.attr("int64")));
    levels.append(pd.attr("Index")(sym_level, py::arg("dtype") = "object"));
    py::list codes;
    codes.append(ts_codes);
    codes.append(sym_codes);
    return pd.attr("MultiIndex")(py::arg("levels") = levels, py::arg("codes") = codes, py::arg("names") = names,
                                 py::arg("verify_integrity") = false);
}

py::object transform_features_map_to_full_features_df(const pv::Args<1>& c) {
    const auto [features_map] = c.bind();
    pv::arguments::features_map(features_map);
    LongBuild L;
    read_required(L, features_map);
    align_stamps(L);
    align_symbols(L);
    find_rows(L);
    auto out = gather_columns(L);
    py::object index = long_index(L);
    py::object columns = mod("pandas").attr("Index")(L.required, py::arg("dtype") = "object");
    return frame(out, index, columns);
}
PV_FUNCTION("transform_features_map_to_full_features_df(features_map)", transform_features_map_to_full_features_df);

}  // namespace

}  // namespace pv::data_glue
