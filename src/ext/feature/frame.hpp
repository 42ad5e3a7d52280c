// Time-by-symbol tables as the feature glue sees them, on the shared table
// view (py/table.hpp): a read-only float64 view of a DataFrame's block, its
// int64 stamps, and new column-major results built on the input's own index
// and columns objects; plus the settings the feature bodies read.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/table.hpp"
#include "py/whole.hpp"

#include "feature/native/grid.hpp"
#include "feature/native/merged.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pv::feature {

// A DataFrame read as float64 (rows x symbols). Holds the array it reads, which
// is the frame's own block whenever that is float64 already (no copy).
struct Table : pv::table::Values<double> {
    py::object df;

    // Column j with its row stride (the view's own col() gives the bare pointer).
    Col col(int64_t j) const { return Col{data + j * cs, rs}; }
    py::object index() const { return df.attr("index"); }
    py::object columns() const { return df.attr("columns"); }
};

// `what` names the table in the error for one that is not two-dimensional.
Table read_table(py::handle df, const char* what);

// The same, required strictly ascending (rows are addressed by position).
py::array_t<int64_t> ascending_stamps(const Table& t);

// Raises the table library's kind of error unless b has a's shape, index and columns.
void check_same_layout(const Table& a, const Table& b, const char* what);

// Whether b holds other columns than a (rows are not compared).
bool columns_differ(const Table& a, const Table& b);

// Whether a table's rows are other than `index` (their number or stamps).
bool rows_differ(const Table& t, py::handle index);

// The stamps of `to` that `from` lacks, ascending (both ascending).
std::vector<int64_t> stamps_lacking(py::handle from, py::handle to);

// t's table on the rows `index`, NaN on the rows t lacks (a new table).
Table reindex_rows(const Table& t, py::handle index);

// A new (rows of `to` x k) F-ordered copy of the column-major block src (rows
// `from`), NaN on the rows src lacks.
pv::table::Matrix<double> reindex_rows(const double* src, int64_t k, py::handle from, py::handle to);

// Whether two column indexes hold the same labels in the same order.
bool same_columns(py::handle a, py::handle b);

// The columns of an element-wise operation on tables with columns a and b:
// a's when both are the same, else their sorted union (as the table library
// aligns its operands).
py::object union_columns(py::handle a, py::handle b);

// t's table on `columns`, NaN in the columns t lacks (a new table).
Table widen(const Table& t, py::handle columns);

// A new (n x k) F-ordered copy of the column-major block src (n rows, columns
// `from`) on `to` (k labels), NaN in the columns src lacks.
pv::table::Matrix<double> widen(const double* src, int64_t n, py::handle from, py::handle to);

// The columns `to` of a column-major array laid out on `from` (a new array).
py::object select_columns(py::handle values, py::handle from, py::handle to);

// Settings, read afresh at every call (through pv::constants()).
double dump_interval();
py::object dump_interval_obj();
double nan_limit();

// pandas' error for a rolling quantile level outside [0, 1], raised when the
// statistic is computed: ValueError("quantile value 1.5 not in [0, 1]").
[[noreturn]] void raise_quantile_level(double q);

// int(obj) as a C++ integer, raising the interpreter's errors.
using pv::whole_numbers::int64_call;

// A merge step below 1 (no bars: a walk over bar ends by it stands still or runs
// backwards) is refused with ValueError "merge_step must be at least 1, got m".
void check_merge_step(int64_t m);

// A whole-number field of a calculator (merge_step, rolling_step) as int()
// gives it, read once; one outside a 64-bit integer keeps int()'s
// OverflowError, noted with the field's name and the range it takes (its text
// names neither).
int64_t int64_field(py::handle self, const char* name);

// The aggregation named by a `Constants.get_agg_type` text.
Agg agg_named(py::handle agg_type);

}  // namespace pv::feature
