// The scalers: the identity `Scaler`, the limit-fitting base
// `LowerUpperScaler`, `ClipScaler` and `TanhScaler`, and `setup_scaler`.
//
// Limits are fitted per column (and per symbol) by selection on the column's
// own buffer, and applied by looking each row's limit row up, so neither
// fitting nor scaling builds a rows x columns array beyond the result. The
// statistics dictionary holds text keys and numbers only, so it means the same
// after a trip through JSON.
#include "py/arrays.hpp"
#include "py/table.hpp"
#include "scaler/native/limits.hpp"
#include "scaler/params.hpp"

#include <string>
#include <vector>

namespace {

using namespace pv::ops;
namespace nat = pv::scaler;
using F64 = py::array_t<double, py::array::f_style | py::array::forcecast>;
using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// ---------------------------------------------------------------- data as a table

struct Data {
    // Tells wrap which kind of object to give back; name is set only when this is true.
    bool is_series = false;
    py::object table, index, columns, name;
    int64_t rows = 0, cols = 0;

    // A Series becomes a one-column frame, so the fitting and scaling code deals with frames
    // alone.
    explicit Data(py::handle data) {
        is_series = py::isinstance(data, pd().attr("Series"));
        table = is_series ? data.attr("to_frame")() : py::reinterpret_borrow<py::object>(data);
        if (is_series) name = data.attr("name");
        index = table.attr("index");
        columns = table.attr("columns");
        rows = py::len(index);
        cols = py::len(columns);
    }
    // The values with each column contiguous (the table's own block, or a row
    // slice of it, when it already is float64).
    pv::table::Values<double> values() const {
        // Both callers keep the result in a local variable for as long as they use its data
        // pointer.
        return pv::table::Table(table).read<double>(pv::table::Layout::Columns, "the data must be a table of numbers");
    }
    // The second index level: codes per row and the level's values.
    std::pair<I64, py::object> symbols() const {
        // The level count is tested as well as the type, since a MultiIndex may have a single
        // level and position 1 is read next.
        if (!py::isinstance(index, pd().attr("MultiIndex")) || py::len(index.attr("levels")) < 2)
            throw py::value_error("the data must be indexed by (ts, symbol)");
        I64 codes = pv::table::converted<I64>(getitem(index.attr("codes"), 1));
        return {std::move(codes), getitem(index.attr("levels"), 1)};
    }
    // Puts the input's labels back on the result: the same index, and the same columns or Series
    // name.
    py::object wrap(F64 out) const {
        if (is_series) {
            // The result is two-dimensional even for a Series, so column 0 is taken as a
            // one-dimensional view; the view keeps the array's buffer alive, and copy = false
            // avoids duplicating it.
            py::object column = getitem(out, py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
            return pd().attr("Series")(column, py::arg("index") = index, py::arg("name") = name,
                                       py::arg("copy") = false);
        }
        return frame(out, index, columns);
    }
};

// ---------------------------------------------------------------- Scaler

py::object scaler_init(const pv::Args<1>&) { return py::none(); }
PV_METHOD("Scaler.__init__(self)", scaler_init);

// Hands the given statistics back untouched, None included, without looking at the data.
py::object identity_stats(const pv::Args<3>& c) {
    const auto [self, scaler_fitted_stats_dict, data] = c.bind();
    return py::reinterpret_borrow<py::object>(scaler_fitted_stats_dict);
}
PV_METHOD("Scaler.calculate_scaler_stats_dict(self, scaler_fitted_stats_dict, data)", identity_stats);

// Bound for both base classes. On a plain LowerUpperScaler, calculate_scaled_data therefore gives
// (None, None), and the real work needs a subclass that overrides transform_data.
py::object nothing(const pv::Args<3>&) { return py::none(); }
PV_METHOD("Scaler.transform_data(self, scaler_stats_dict, data)", nothing);
PV_METHOD("LowerUpperScaler.transform_data(self, scaler_stats_dict, data)", nothing);

// The same two objects are returned, not copies, so a later change to the result also shows in the
// raw data.
py::object identity_scaled(const pv::Args<4>& c) {
    const auto [self, scaler_stats_dict, raw_train, raw_test] = c.bind();
    return py::make_tuple(raw_train, raw_test);
}
PV_METHOD("Scaler.calculate_scaled_data(self, scaler_stats_dict, raw_train, raw_test)", identity_scaled);

// ---------------------------------------------------------------- LowerUpperScaler

py::object lower_upper_init(const pv::Args<4>& c) {
    const auto [self, vlimits, qlimits, is_limits_shared] = c.bind();
    pv::super_of(c).attr("__init__")();
    // The values are stored as given and not checked here; the checks belong to the schema that
    // setup_scaler binds, so a scaler constructed directly skips them.
    self.attr("vlimits") = vlimits;
    self.attr("qlimits") = qlimits;
    self.attr("is_limits_shared") = is_limits_shared;
    return py::none();
}
PV_METHOD("LowerUpperScaler.__init__(self, vlimits, qlimits, is_limits_shared)", lower_upper_init);


// row key -> column -> value, one row per key, each value from value(row, column)
template <typename Value>
py::dict limit_rows(const std::vector<py::object>& keys, const Data& d, Value&& value) {
    // The callback receives positions, not labels: g is the place in keys and c the place in the
    // data's columns, which is how the fitted tables are addressed.
    py::dict out;
    for (size_t g = 0; g < keys.size(); ++g) {
        py::dict row;
        int64_t c = 0;
        for (py::handle col : d.columns) row[col] = value(static_cast<int64_t>(g), c++);
        out[keys[g]] = row;
    }
    return out;
}

py::object lower_upper_stats(const pv::Args<3>& c) {
    const auto [self, scaler_fitted_stats_dict, data] = c.bind();
    // Statistics that are already fitted win over the data, so limits from an earlier fit are
    // reused and not fitted again.
    if (truth(scaler_fitted_stats_dict)) return py::reinterpret_borrow<py::object>(scaler_fitted_stats_dict);
    Data d(data);
    // Read before the shared case is known, so data without a symbol level is refused even when
    // one row of limits serves all symbols.
    auto [codes, levels] = d.symbols();

    // The distinct symbols of the rows, ascending, and each code's place among them.
    const int64_t nlevels = py::len(levels);
    // Index levels can list symbols that no row uses any more, as after slicing a frame, so the
    // rows themselves decide which symbols get limits.
    std::vector<char> present(static_cast<size_t>(nlevels), 0);
    const int64_t* cd = codes.data();
    for (int64_t i = 0; i < d.rows; ++i)
        if (cd[i] >= 0 && cd[i] < nlevels) present[cd[i]] = 1;
    py::list used;
    for (int64_t k = 0; k < nlevels; ++k)
        if (present[k]) used.append(py::make_tuple(getitem(levels, k), k));
    // Sorting by the symbol alone fixes the order of the dictionary. With levels ["b", "a", "c"]
    // and rows using codes 0 and 1, the pairs sort to ("a", 1), ("b", 0), so group_of becomes {1,
    // 0, -1} and symbols {"a", "b"}.
    py::object ordered = py::module_::import("builtins").attr("sorted")(
        used, py::arg("key") = py::module_::import("operator").attr("itemgetter")(0));
    std::vector<py::object> symbols;
    // Stays -1 for a level that no row uses.
    std::vector<int64_t> group_of(static_cast<size_t>(nlevels), -1);
    for (py::handle t : ordered) {
        group_of[py::cast<int64_t>(getitem(t, 1))] = static_cast<int64_t>(symbols.size());
        symbols.push_back(getitem(t, 0));
    }

    const bool shared = pv::ops::flag_truth("is_limits_shared", self.attr("is_limits_shared"));
    // The position of a key here is also its limit row in the fitted tables, so symbols must keep
    // the order in which group_of numbered them.
    const std::vector<py::object> keys = shared ? std::vector<py::object>{py::str("overall")} : symbols;
    py::object vlimits = self.attr("vlimits");
    py::dict out;
    // Constant limits need no values from the data: each key and column gets the same two objects,
    // with their original type, and qlimits is not read.
    if (truth(vlimits)) {
        py::object lo = getitem(vlimits, 0), hi = getitem(vlimits, 1);
        out["lower"] = limit_rows(keys, d, [&](int64_t, int64_t) { return lo; });
        out["upper"] = limit_rows(keys, d, [&](int64_t, int64_t) { return hi; });
        return std::move(out);
    }
    py::object qlimits = self.attr("qlimits");
    double lo = pv::arrays::quantile_level(getitem(qlimits, 0)), hi = pv::arrays::quantile_level(getitem(qlimits, 1));
    // The detour can change the last bit of a level, which matters because floor and ceil jump to
    // the neighbouring value when level * (k - 1) lies at a whole number.
    if (shared) {
        // The table library's quantile of a whole column goes through a
        // percentile (level * 100, then / 100 again): the same rounding here.
        lo = lo * 100.0 / 100.0;
        hi = hi * 100.0 / 100.0;
    }
    // Converted while the interpreter lock is still held; the block below uses only the raw
    // pointer and stride.
    const auto values = d.values();
    const int64_t G = static_cast<int64_t>(keys.size());
    // Column-major with G limit rows: with G = 3, group 1 of column 2 sits at 1 + 2 * 3 = 7.
    std::vector<double> lower(static_cast<size_t>(G * d.cols)), upper(lower.size());
    {
        std::vector<int64_t> group_codes;
        if (!shared) {
            group_codes.resize(static_cast<size_t>(d.rows));
            // Translates level codes into group numbers. A row whose symbol is missing keeps -1
            // and enters no group, while with shared limits no codes are passed and such a row
            // counts like the others.
            for (int64_t i = 0; i < d.rows; ++i) group_codes[i] = cd[i] >= 0 ? group_of[cd[i]] : -1;
        }
        const double* x = values.data;
        const int64_t rows = d.rows, cols = d.cols, ld = values.cs;
        // From here to the closing brace no Python object may be touched; the brace takes the lock
        // back before the dictionaries are built.
        py::gil_scoped_release nogil;
        nat::Groups groups;
        if (!shared) groups = nat::group_rows(group_codes.data(), rows, G);
        nat::quantile_limits(x, rows, cols, ld, shared ? nullptr : &groups, lo, hi, lower.data(), upper.data());
    }
    // A symbol whose column holds only NaN still gets an entry, with NaN as its limit, so every
    // key has a full row of columns.
    out["lower"] = limit_rows(keys, d, [&](int64_t g, int64_t col) { return py::float_(lower[g + col * G]); });
    out["upper"] = limit_rows(keys, d, [&](int64_t g, int64_t col) { return py::float_(upper[g + col * G]); });
    return std::move(out);
}
PV_METHOD("LowerUpperScaler.calculate_scaler_stats_dict(self, scaler_fitted_stats_dict, data)", lower_upper_stats);

// One limit table ("lower" or "upper" of the statistics) and every data row's
// row in it.
struct LimitTable {
    std::vector<double> table;  // limit rows x columns, column-major
    // Without by_name, cols counts the distinct columns over all limit rows, which may differ from
    // the data's own number.
    int64_t limit_rows = 0, cols = 0;
    std::vector<int64_t> row_limit;  // empty: every row takes limit row 0 ("overall")

    // The columns in the order they first appear over the rows; or, with
    // `by_name` (scaling), the data's own columns, each row holding a limit of
    // every one of them and of no other, so that a dictionary whose keys come
    // in another order (a file re-serialised, edited by hand) scales each
    // column by its own limits.
    LimitTable(py::handle rows_dict, const Data& d, const char* side, bool by_name = false) {
        // Maps a column label to its position in the table. The dictionaries are walked twice:
        // first to settle keys, columns and the table's size, then to fill it in.
        py::dict col_pos;
        if (by_name) {
            for (py::handle c : d.columns) {
                // A label can lead to only one position, so with a repeated label one of the two
                // columns would have no place in the table.
                if (contains(col_pos, c))
                    throw py::value_error("the data holds the column " + py::repr(c).cast<std::string>() +
                                          " twice: its scaler limits cannot be told apart");
                col_pos[c] = py::int_(py::len(col_pos));
            }
        }
        std::vector<py::object> keys;
        for (const auto& kv : pv::ops::dict_items(ensure_dict(rows_dict))) {
            keys.push_back(py::reinterpret_borrow<py::object>(kv.first));
            py::dict cells = py::reinterpret_borrow<py::dict>(ensure_dict(kv.second));
            if (by_name) {
                // Positions come from the data here, so a row can only be compared with them and
                // must not add any.
                check_row_columns(cells, col_pos, d, side, kv.first);
                continue;
            }
            // Rows {"a": {x, y}} and {"b": {y, z}} give x = 0, y = 1, z = 2.
            for (const auto& cv : pv::ops::dict_items(cells))
                if (!contains(col_pos, cv.first)) col_pos[cv.first] = py::int_(py::len(col_pos));
        }
        limit_rows = static_cast<int64_t>(keys.size());
        cols = py::len(col_pos);
        // Starting from NaN means that a cell absent from a row, or holding None, reads as no
        // limit, which clipping treats as an open side.
        table.assign(static_cast<size_t>(limit_rows * cols), std::numeric_limits<double>::quiet_NaN());
        py::dict row_pos;
        int64_t r = 0;
        // Uses handles without checking them again: the first pass has already made sure that the
        // outer object and each row are dictionaries.
        for (const auto& kv : pv::ops::dict_items(rows_dict)) {
            row_pos[kv.first] = py::int_(r);
            for (const auto& cv : pv::ops::dict_items(kv.second)) {
                const int64_t c = py::cast<int64_t>(col_pos[cv.first]);
                if (!cv.second.is_none()) table[r + c * limit_rows] = pv::ops::as_double(cv.second);
            }
            ++r;
        }
        // A shared row settles all data rows at once, before the symbols are read, so scaling with
        // shared limits also works on data that has no symbol level.
        if (contains(row_pos, py::str("overall"))) {
            const int64_t overall = py::cast<int64_t>(row_pos[py::str("overall")]);
            // With "overall" as the single row, row_limit stays empty and limits() passes a null
            // map, which lets the native transform use its loop with constant limits.
            if (overall != 0 || limit_rows != 1) {
                row_limit.assign(static_cast<size_t>(d.rows), overall);
            }
            return;
        }
        auto [codes, levels] = d.symbols();
        const int64_t nlevels = py::len(levels);
        // Per level code: -2 is not looked up yet, -1 is absent from the statistics, anything else
        // is the limit row. Each symbol thus costs one dictionary lookup, however many rows it
        // has.
        std::vector<int64_t> of_code(static_cast<size_t>(nlevels), -2);
        const int64_t* cd = codes.data();
        row_limit.resize(static_cast<size_t>(d.rows));
        py::list missing;
        for (int64_t i = 0; i < d.rows; ++i) {
            const int64_t k = cd[i];
            if (k < 0 || k >= nlevels) {
                if (!contains(missing, py::float_(std::nan("")))) missing.append(py::float_(std::nan("")));
                continue;
            }
            if (of_code[k] == -2) {
                py::object sym = getitem(levels, k);
                if (contains(row_pos, sym)) {
                    of_code[k] = py::cast<int64_t>(row_pos[sym]);
                } else {
                    of_code[k] = -1;
                    // Collected instead of thrown at once, so that the error names the missing
                    // symbols together.
                    missing.append(sym);
                }
            }
            // May store -1 for a missing symbol, but then the list is not empty and the
            // constructor throws below, so no such entry reaches the native lookup.
            row_limit[i] = of_code[k];
        }
        if (py::len(missing) > 0) {
            const char* why = limit_rows == 0 ? " (the statistics hold no limits at all, as those fitted on data "
                                                "without rows)"
                                              : "";
            // Set through the C API so that Python callers see a genuine KeyError;
            // error_already_set then carries it out of the constructor.
            PyErr_SetObject(PyExc_KeyError,
                            py::str("no scaler limits for the symbols {}{}").format(missing, why).ptr());
            throw py::error_already_set();
        }
    }
    // A row of the limits that names exactly the data's columns.
    static void check_row_columns(const py::dict& cells, const py::dict& col_pos, const Data& d, const char* side,
                                  py::handle row) {
        // A lambda, so the text is built only when a check fails.
        auto where = [&] {
            return std::string("the scaler statistics' [\"") + side + "\"][" + py::repr(row).cast<std::string>() + "]";
        };
        for (auto cv : cells)
            if (!contains(col_pos, cv.first))
                throw py::value_error(where() + " holds a limit of the column " +
                                      py::repr(cv.first).cast<std::string>() +
                                      ", which the data does not have (its columns: " +
                                      pv::ops::str_text(py::list(d.columns)) + ")");
        // The loop above proved that each cell belongs to a data column, and those are distinct,
        // so equal counts mean equal sets. With 3 columns and 2 cells the count differs, and the
        // loop below runs to name the absent one.
        if (static_cast<int64_t>(py::len(cells)) == d.cols) return;
        for (py::handle c : d.columns)
            if (!contains(cells, c))
                throw py::value_error(where() + " holds no limit of the data's column " +
                                      py::repr(c).cast<std::string>());
    }
    // Returns the handle it was given, without taking a reference, so the check can be wrapped
    // around an expression.
    static py::handle ensure_dict(py::handle o) {
        if (!PyDict_Check(o.ptr()))
            throw py::type_error("scaler statistics must map row keys to dictionaries of column limits");
        return o;
    }
    // Borrows this object's vectors, so the LimitTable must outlive the result. An empty map also
    // arises from data without rows, where the table may be empty too; the native transform
    // returns early for that case.
    nat::Limits limits() const {
        return {table.data(), limit_rows, row_limit.empty() ? nullptr : row_limit.data()};
    }
};

// Spreads both limit tables over the data rows as plain arrays. Columns follow the statistics, not
// the data, and each side has its own order of first appearance.
py::object prepare_lower_and_upper(const pv::Args<2>& c) {
    const auto [scaler_stats_dict, data] = c.bind();
    py::object lower_dict = getitem(scaler_stats_dict, "lower");
    py::object upper_dict = getitem(scaler_stats_dict, "upper");
    Data d(data);
    LimitTable lower(lower_dict, d, "lower"), upper(upper_dict, d, "upper");
    // Column-major without gaps between columns, the layout that expand writes with its stride of
    // rows.
    F64 lo({d.rows, lower.cols}), hi({d.rows, upper.cols});
    {
        py::gil_scoped_release nogil;
        nat::expand(lower.limits(), d.rows, lower.cols, lo.mutable_data());
        nat::expand(upper.limits(), d.rows, upper.cols, hi.mutable_data());
    }
    return py::make_tuple(lo, hi);
}
PV_STATIC("LowerUpperScaler.prepare_lower_and_upper(scaler_stats_dict, data)", prepare_lower_and_upper);

py::object lower_upper_scaled(const pv::Args<4>& c) {
    const auto [self, scaler_stats_dict, raw_train, raw_test] = c.bind();
    // Called through the Python attribute so that the subclass's transform_data runs, also one
    // defined in Python. Both sets use the same statistics, so the test data has no influence on
    // its own limits.
    py::object train = self.attr("transform_data")(scaler_stats_dict, raw_train);
    py::object test = self.attr("transform_data")(scaler_stats_dict, raw_test);
    return py::make_tuple(train, test);
}
PV_METHOD("LowerUpperScaler.calculate_scaled_data(self, scaler_stats_dict, raw_train, raw_test)", lower_upper_scaled);

// ---------------------------------------------------------------- ClipScaler, TanhScaler

py::object clip_init(const pv::Args<4>& c) {
    const auto [self, vlimits, qlimits, is_limits_shared] = c.bind();
    pv::super_of(c).attr("__init__")(vlimits, qlimits, is_limits_shared);
    return py::none();
}
PV_METHOD("ClipScaler.__init__(self, vlimits, qlimits, is_limits_shared)", clip_init);

// The limits go through the base constructors; only the two scales are stored here. tanh_transform
// reads them at each call, so assigning a new scale to the object affects later transforms.
py::object tanh_init(const pv::Args<6>& c) {
    const auto [self, vlimits, qlimits, is_limits_shared, inner_scale, outer_scale] = c.bind();
    pv::super_of(c).attr("__init__")(vlimits, qlimits, is_limits_shared);
    self.attr("inner_scale") = inner_scale;
    self.attr("outer_scale") = outer_scale;
    return py::none();
}
PV_METHOD("TanhScaler.__init__(self, vlimits, qlimits, is_limits_shared, inner_scale, outer_scale)", tanh_init);

// The common body of both scalers: it gathers all that needs Python first, then runs the native
// transform on raw pointers.
py::object transform(nat::Transform kind, py::handle self, py::handle stats, py::handle data) {
    // Clipping leaves both at 0 because the native clip branch does not read them, and a
    // ClipScaler has no such attributes to fetch.
    double inner = 0.0, outer = 0.0;
    if (kind == nat::Transform::Tanh) {
        inner = pv::ops::as_double(self.attr("inner_scale"));
        outer = pv::ops::as_double(self.attr("outer_scale"));
    }
    py::object lower_dict = getitem(stats, "lower");
    py::object upper_dict = getitem(stats, "upper");
    Data d(data);
    // by_name is essential: the native code uses one column number for data and limits alike, so
    // table column c must belong to data column c even if the dictionary lists its keys in another
    // order.
    LimitTable lower(lower_dict, d, "lower", true), upper(upper_dict, d, "upper", true);
    const auto values = d.values();
    // A fresh array receives the result, so the caller's data stays as it was.
    F64 out({d.rows, d.cols});
    {
        const double* x = values.data;
        const int64_t ld = values.cs;
        double* o = out.mutable_data();
        py::gil_scoped_release nogil;
        nat::transform(kind, x, d.rows, d.cols, ld, lower.limits(), upper.limits(), inner, outer, o);
    }
    return d.wrap(std::move(out));
}

py::object clip_transform(const pv::Args<3>& c) {
    const auto [self, scaler_stats_dict, data] = c.bind();
    return transform(nat::Transform::Clip, self, scaler_stats_dict, data);
}
PV_METHOD("ClipScaler.transform_data(self, scaler_stats_dict, data)", clip_transform);
py::object tanh_transform(const pv::Args<3>& c) {
    const auto [self, scaler_stats_dict, data] = c.bind();
    return transform(nat::Transform::Tanh, self, scaler_stats_dict, data);
}
PV_METHOD("TanhScaler.transform_data(self, scaler_stats_dict, data)", tanh_transform);

// ---------------------------------------------------------------- factory

py::object setup_scaler(const pv::Args<1>& c) {
    const auto [scaler_sub_params] = c.bind();
    const nat::ScalerParams p = nat::kScalerParams.bind(scaler_sub_params);
    py::object module = pv::sub("scaler");
    // The identity scaler is the default and remains in place when the name is a false value.
    py::object scaler = module.attr("Scaler")();
    if (truth(p.name)) {
        // the schema let only "clip" and "tanh" through
        if (equals(p.name, "clip"))
            scaler = module.attr("ClipScaler")(p.vlimits, p.qlimits, p.is_limits_shared);
        else
            scaler = module.attr("TanhScaler")(p.vlimits, p.qlimits, p.is_limits_shared, p.inner_scale, p.outer_scale);
    }
    // The bound methods hold a reference to the scaler, which keeps it and its parameters alive
    // after this function returns.
    return py::make_tuple(scaler.attr("calculate_scaler_stats_dict"), scaler.attr("calculate_scaled_data"));
}
PV_FUNCTION("setup_scaler(scaler_sub_params)", setup_scaler);

}  // namespace

namespace pv::scaler {

using namespace pv::schema;

namespace {

// A value other than 0 and NaN (a scale of 0 would make every scaled value 0).
Rule nonzero_number(std::string must) {
    Rule r = number(must);
    // Copied out before r.check is replaced: the new function calls the old one, and reaching it
    // through r.check would make it call itself.
    CheckFn check = r.check;
    r.allowed = "any number but 0";
    r.check = [check, must](const Path& at, py::handle v) {
        check(at, v);
        if (pv::ops::as_double(v) == 0.0) fail(PyExc_ValueError, at, must + " other than 0", v);
    };
    return r;
}

// The limit rules apply only when a scaler is named; without one the limits are not used and may
// hold anything.
bool fits_limits(const Values& v) { return pv::ops::truth(v["name"]); }

}  // namespace

// The limits and scales are accepted loosely field by field, since whether they matter depends on
// other fields. The rules at the end see all values together and apply the strict checks.
const Schema<ScalerParams> kScalerParams{
    "scaler_sub_params",
    "scaler.setup_scaler",
    {{{"name", choice({"clip", "tanh"}, OrFalse, "only support clip and tanh"),
       {.meaning = "the kind of scaler",
        .allowed = "a false value (`None`, `\"\"`, `False`): no scaling; \"clip\": values bounded by their limits; "
                   "\"tanh\": `outer_scale * tanh(inner_scale * x / (upper - lower))`. Any other value (also "
                   "\"Clip\") fails with \"only support clip and tanh\"",
        .example = "`\"clip\"`"}},
      &ScalerParams::name},
     {{"vlimits", any("two numbers or a false value"),
       {.meaning = "constant limits [lower, upper] for every column and symbol",
        .allowed = "[lower, upper] with lower < upper, or a false value; when true, \"qlimits\" is not read; numbers "
                   "are stored as given (an integer stays an integer)",
        .example = "`[-3, 3]`"}},
      &ScalerParams::vlimits},
     {{"qlimits", any("two numbers"),
       {.meaning = "quantile levels [low, high] of the in-sample values",
        .allowed = "each between 0 and 1, low <= high (read by \"clip\" and \"tanh\" when \"vlimits\" is false); the lower limit is the "
                   "observed value at position floor(low × (k − 1)) of the k sorted values, the upper one at "
                   "ceil(high × (k − 1)), so the band is never narrower than the interpolated one; a column "
                   "without values gets NaN limits (that side unbounded by \"clip\", NaN results by \"tanh\")",
        .example = "`[0.01, 0.99]`"}},
      &ScalerParams::qlimits},
     {{"is_limits_shared", flag(),
       {.meaning = "one row of limits (\"overall\") for all symbols, or one row per symbol",
        .allowed = "with per-symbol limits, scaling a symbol that had no in-sample rows fails with a `KeyError` "
                   "naming it; the training driver sets this to true itself when the out-of-sample rows hold such "
                   "a symbol",
        .example = "`False`"}},
      &ScalerParams::is_limits_shared},
     {{"inner_scale", any("number"),
       {.meaning = "factor inside the hyperbolic tangent (\"tanh\" only, read always)",
        .allowed = "any number but 0 (for \"tanh\")",
        .example = "`1.0`"}},
      &ScalerParams::inner_scale},
     {{"outer_scale", any("number"),
       {.meaning = "factor outside it: results lie within ±outer_scale",
        .allowed = "any number but 0 (for \"tanh\")",
        .example = "`1.0`"}},
      &ScalerParams::outer_scale}},
    {{"a \"clip\" or \"tanh\" scaler with true \"vlimits\" needs them as [lower, upper] with lower < upper",
      [](const Path& at, const Values& v) {
          // The pair is checked only when vlimits is in use: [-3, 3] passes, while [3, 3] fails
          // because the lower limit must be strictly smaller.
          if (fits_limits(v) &&
              !is_false(at.key("vlimits"), v["vlimits"], "[lower, upper] or a false value (a list, not an array)"))
              strict_pair(number(), "[lower, upper]").check(at.key("vlimits"), v["vlimits"]);
      }},
     {"a \"clip\" or \"tanh\" scaler without \"vlimits\" needs \"qlimits\" as quantile levels [lower, upper] in [0, 1] with "
      "lower <= upper (equal levels give the two values around that quantile)",
      [](const Path& at, const Values& v) {
          // Equal levels are allowed here, unlike equal constant limits: [0.5, 0.5] over 4 values
          // takes positions floor(1.5) = 1 and ceil(1.5) = 2, the two middle ones.
          if (fits_limits(v) && !pv::ops::truth(v["vlimits"]))
              pair(quantile(), "quantile levels [lower, upper]")
                  .check(at.key("qlimits"), v["qlimits"]);
      }},
     {"\"tanh\" needs \"inner_scale\" and \"outer_scale\" as numbers other than 0",
      [](const Path& at, const Values& v) {
          // Only "tanh" divides its work between these factors, so a "clip" configuration may
          // carry a scale of 0 without failing.
          if (!pv::ops::equals(v["name"], "tanh")) return;
          nonzero_number("a number").check(at.key("inner_scale"), v["inner_scale"]);
          nonzero_number("a number").check(at.key("outer_scale"), v["outer_scale"]);
      }}}};

}  // namespace pv::scaler
