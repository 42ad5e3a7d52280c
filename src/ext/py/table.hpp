// Time-by-symbol tables as the glue sees them: a DataFrame (or a 2-D array)
// read as a typed view of its values, its int64 stamps, the checks made before
// a native loop (dtype, layout, ascending time, alignment of two tables), and
// new column-major results built on the input's own index and columns objects.
//
// A DataFrame's single block is stored column-major, so a float64 table is read
// in place (read-only blocks too); any other layout or type is converted into a
// new array first. An input is never written.
#pragma once

#include "py/api.hpp"
#include "py/arrays.hpp"
#include "py/ops.hpp"

#include "native/view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pv::table {

// What the label stage says of a table that is not two-dimensional (or whose
// values do not match its axes); other callers pass their own text.
inline constexpr const char* kNotTwoDimensional = "a time-by-symbol table must be two-dimensional";

// Column-major array of T: a dense buffer, column j at data() + j * rows.
template <typename T>
using Dense = py::array_t<T, py::array::f_style | py::array::forcecast>;

// NumPy's flag of an array whose items are aligned (array::flags()).
inline constexpr int kAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;

// `a` itself, or a copy of it in new memory, of the same layout, when its
// items do not start at an address their type may be read at: NumPy hands out
// views at any byte offset (and its conversions keep them), while the native
// loops read whole items, which on such an address is undefined behaviour.
template <typename A>
A aligned(A a) {
    using T = typename A::value_type;
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) == 0) return a;
    return A(ops::np().attr("array")(a, py::arg("order") = "K"));
}

// `obj` as the array type A (a view of it where it already is one and its
// items are aligned), or NumPy's own error for what cannot be converted:
// A::ensure clears that error, and would leave nothing to raise.
template <typename A>
A converted(py::handle obj) {
    return aligned(A(py::reinterpret_borrow<py::object>(obj)));
}
template <typename T>
using Matrix = py::array_t<T, py::array::f_style>;

// How a table's values become an array of T.
enum class Convert {
    ByTable,  // table.to_numpy(dtype=T): the table library converts
    ByNumPy,  // table.to_numpy() as it is, then NumPy's cast to T
};

// Which strides a view may have without a copy.
enum class Layout {
    Strided,  // any element strides (a C-ordered array too)
    Columns,  // each column contiguous, columns any distance apart (a row slice of a block)
};

// A view of a table's values with the array that holds them.
template <typename T>
struct Values : TableView<T> {
    py::object keep;
};

// The values of a table (anything with to_numpy), as an array of T of any layout.
template <typename T>
py::array array_of(py::handle table, Convert how) {
    py::object raw;
    if (how == Convert::ByTable) raw = table.attr("to_numpy")(py::arg("dtype") = py::dtype::of<T>());
    else raw = table.attr("to_numpy")();
    return converted<py::array_t<T, py::array::forcecast>>(raw);
}

template <typename T>
inline bool element_aligned(const py::array& a) {
    const auto sz = static_cast<py::ssize_t>(sizeof(T));
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) != 0) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.strides(d) % sz != 0) return false;
    return true;
}

// A 2-D array of T as a view, or ValueError(not_2d); an array whose strides are
// not whole elements, whose data is misaligned or whose layout is not the one
// asked for is copied column-major first.
template <typename T>
Values<T> view_of_array(py::array a, Layout layout, const char* not_2d) {
    if (a.ndim() != 2) throw py::value_error(not_2d);
    const auto sz = static_cast<py::ssize_t>(sizeof(T));
    const py::ssize_t rows = a.shape(0), cols = a.shape(1);
    bool in_place = element_aligned<T>(a);
    if (in_place && layout == Layout::Columns) {
        // each column contiguous, columns apart by at least a column's length
        in_place = rows > 0 && a.strides(0) == sz && (cols <= 1 || a.strides(1) >= sz * rows);
    }
    if (!in_place) a = converted<Dense<T>>(ops::np().attr("array")(a, py::arg("order") = "F"));
    Values<T> v;
    v.data = static_cast<const T*>(a.data());
    v.rows = rows;
    v.cols = cols;
    v.rs = a.strides(0) / sz;
    // a single column's stride is never used to step; rows is what a column-major caller expects
    v.cs = cols <= 1 ? rows : a.strides(1) / sz;
    v.keep = std::move(a);
    return v;
}

// A table's values as a view (the table's own block when it is already an
// array of T with such strides).
template <typename T>
Values<T> read(py::handle table, const char* not_2d, Layout layout = Layout::Strided,
               Convert how = Convert::ByTable) {
    return view_of_array<T>(array_of<T>(table, how), layout, not_2d);
}

// A time-by-symbol DataFrame with its axes, read when constructed.
struct Table {
    py::object frame, index, columns;
    int64_t rows = 0, cols = 0;

    explicit Table(py::handle df) : frame(py::reinterpret_borrow<py::object>(df)) {
        index = frame.attr("index");
        columns = frame.attr("columns");
        rows = static_cast<int64_t>(py::len(index));
        cols = static_cast<int64_t>(py::len(columns));
    }

    // The values as the table gives them (no conversion).
    py::object values() const { return frame.attr("to_numpy")(); }

    // The values as a dense column-major array of T (the block itself when it
    // is one), checked against the axes.
    template <typename T>
    Dense<T> dense(const char* not_2d = kNotTwoDimensional) const {
        return checked(converted<Dense<T>>(values()), not_2d);
    }

    // An array converted from values(), checked against the axes.
    template <typename A>
    A checked(A a, const char* not_2d = kNotTwoDimensional) const {
        check_shape(a, not_2d);
        return a;
    }

    // The values as a view, read in place when the layout allows.
    template <typename T>
    Values<T> read(Layout layout, const char* not_2d = kNotTwoDimensional,
                   Convert how = Convert::ByNumPy) const {
        py::array a = array_of<T>(frame, how);
        check_shape(a, not_2d);
        return view_of_array<T>(std::move(a), layout, not_2d);
    }

    void check_shape(const py::array& a, const char* not_2d) const {
        if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols) throw py::value_error(not_2d);
    }
};

// Any array-like as a contiguous 1-D (or C-ordered) array of T: the object
// itself when it already is one, otherwise NumPy's conversion of it.
template <typename T>
py::array_t<T> contiguous(py::handle values) {
    return converted<py::array_t<T, py::array::c_style | py::array::forcecast>>(values);
}

// ---- stamps ---------------------------------------------------------------------

// The int64 nanosecond stamps of an index, cast by NumPy (a view where possible).
py::array_t<int64_t> stamps(py::handle index);

// The same, for an index that must already hold integers: otherwise a TypeError
// reading `error` followed by the index's dtype.
py::array_t<int64_t> integer_stamps(py::handle index, const std::string& error);

// Raises ValueError(error) unless the stamps are strictly increasing (rows are
// addressed by position, and target rows are looked up by stamp).
void require_ascending(const int64_t* ts, int64_t n, const char* error);

inline py::array_t<int64_t> ascending_stamps(py::handle index, const char* error) {
    py::array_t<int64_t> ts = stamps(index);
    require_ascending(ts.data(), static_cast<int64_t>(ts.size()), error);
    return ts;
}

// ---- alignment --------------------------------------------------------------------

// Whether two axes hold the same labels in the same order: one object, one
// int64 buffer (the tables of a date are cut from one shared time index), or
// equal by the table library's own comparison.
bool same_axis(py::handle a, py::handle b);

// The first way two tables differ, in the order checked.
enum class Mismatch { None, Shape, Index, Columns };

Mismatch compare(int64_t rows_a, int64_t cols_a, py::handle index_a, py::handle columns_a, int64_t rows_b,
                 int64_t cols_b, py::handle index_b, py::handle columns_b);

inline Mismatch compare(const Table& a, const Table& b) {
    return compare(a.rows, a.cols, a.index, a.columns, b.rows, b.cols, b.index, b.columns);
}

// Same rows and symbols in the same order, or ValueError(error).
inline void require_aligned(const Table& a, const Table& b, const std::string& error) {
    if (compare(a, b) != Mismatch::None) throw py::value_error(error);
}

// "(rows, cols)" as a shape is printed.
std::string shape_text(int64_t rows, int64_t cols);

// ---- results ----------------------------------------------------------------------

// A new uninitialised column-major (rows x cols) array of T.
template <typename T>
Matrix<T> new_matrix(int64_t rows, int64_t cols) {
    return Matrix<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

// DataFrame(values, index=index, columns=columns) without copying the values:
// a column-major array becomes the table's single block as it is.
using ops::frame;

// ---- writing into a caller's table ----------------------------------------------------

// table[name] = value on the caller's own table, with the table library's
// alignment and conversion of the value but without its chained-assignment
// checks: those guess from the table's reference count and origin whether the
// caller holds a temporary, which a call from native code gets wrong (a
// warning, or under the option "mode.chained_assignment" = "raise" an error
// once the work is done). A table with repeated or multi-level column labels
// takes the plain assignment, whose broadcasting rules differ there.
inline void set_column(py::handle df, py::handle name, py::handle value) {
    py::object columns = df.attr("columns");
    if (py::isinstance(columns, ops::pd().attr("MultiIndex")) || !ops::truth(columns.attr("is_unique"))) {
        ops::setitem(df, name, value);
    } else if (ops::contains(columns, name)) {
        df.attr("isetitem")(columns.attr("get_loc")(name), value);
    } else {
        df.attr("insert")(py::len(columns), name, value);
    }
}

// ---- buffers ----------------------------------------------------------------------

// An array argument of a kernel: any object with the buffer protocol (an
// ndarray, a memoryview, a read-only buffer), of 8-byte float64 or int64
// items, held for the length of one call. A buffer whose strides are not whole
// items (or whose data is misaligned) is copied; inputs are never written.
class Buffer {
public:
    enum class Kind { Float64, Int64 };

    // TypeError/ValueError naming `name` unless obj is such a buffer of ndim dimensions.
    Buffer(py::handle obj, const char* name, Kind kind, int ndim);

    int64_t shape(int d) const { return held_.view().shape[d]; }

    template <typename T>
    VectorView<T> vector() const {
        const Items it = items();
        return {static_cast<const T*>(it.data), shape(0), it.strides[0]};
    }
    template <typename T>
    TableView<T> matrix() const {
        const Items it = items();
        TableView<T> v;
        v.data = static_cast<const T*>(it.data);
        v.rows = shape(0);
        v.cols = shape(1);
        v.rs = it.strides[0];
        v.cs = it.strides[1];
        return v;
    }

private:
    struct Items {
        const void* data;
        int64_t strides[2];  // in items
    };
    Items items() const;

    arrays::Held held_;
    mutable std::vector<unsigned char> copy_;  // the items, when the buffer's own cannot be read in place
};

// ---- series -----------------------------------------------------------------------

// A Series' values as float64 (a view when they are float64 already); a
// TypeError naming `what` for anything that is no Series.
py::array_t<double> series_values(py::handle s, const char* what);

}  // namespace pv::table
