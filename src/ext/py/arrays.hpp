// Array arguments as native views: the one way the glue holds a NumPy (or any
// buffer-protocol) buffer. `Held` acquires a read-only buffer and names its
// item kind; the kernels' strict `table::Buffer` (py/table.hpp) is built on it.
// For the scaler, weight and loss arguments, a float32 or float64 buffer
// (LightGBM's labels and weights are float32, its predictions an F-ordered
// float64 view) is read in place with its own strides; anything else goes
// through numpy.asarray first (a pandas Series gives its values without a
// copy) and is converted to float64 only when its type is neither.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"

#include "native/view.hpp"

#include <cstdint>
#include <string>

namespace pv::arrays {

// A read-only buffer held for the lifetime of this object.
class Held {
public:
    Held() = default;
    explicit Held(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) == 0) {
            held_ = true;
        } else {
            pv::errors::clear_ordinary();
        }
    }
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(Held&& o) noexcept : view_(o.view_), held_(o.held_) {
        // simple exporters point shape at the view's own length field
        if (view_.shape == &o.view_.len) view_.shape = &view_.len;
        o.held_ = false;
    }

    bool ok() const { return held_; }
    const Py_buffer& view() const { return view_; }
    // 'd' (float64), 'f' (float32), 'q'/'l' (int64), or 0 for anything else
    char kind() const {
        const char* f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        if (f[0] == '\0' || f[1] != '\0') return 0;
        if (f[0] == 'd' && view_.itemsize == 8) return 'd';
        if (f[0] == 'f' && view_.itemsize == 4) return 'f';
        if ((f[0] == 'q' || f[0] == 'l') && view_.itemsize == 8) return 'q';
        return 0;
    }

private:
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    Py_buffer view_{};
    bool held_ = false;
};

// What `obj` is, for an error: an array's type and dtype, anything else's type
// and (the start of) its repr.
inline std::string described(py::handle obj) {
    std::string out = pv::ops::str_text(py::type::handle_of(obj).attr("__name__"));
    if (pv::errors::has_attr(obj, "dtype")) return out + " of dtype " + pv::ops::str_text(obj.attr("dtype"));
    return out + " " + pv::ops::shown_repr(obj, 60);
}

[[noreturn]] inline void not_numbers(py::handle obj, const std::string& what) {
    throw py::type_error(what + " must be an array of real numbers, got " + described(obj));
}

// `a` (NumPy's array of an argument `obj`) converted to `dtype` when it holds
// real numbers (flags, integers, reals, or Python objects that are numbers;
// with `times`, also datetimes and durations); texts, bytes, complex numbers and
// other objects are refused with a TypeError naming `what` before a cast could
// read the text "1.5" as a number or drop an imaginary part.
inline py::object real_converted(py::handle obj, py::object a, const char* dtype, const std::string& what,
                                 bool times = false) {
    const char kind = py::str(a.attr("dtype").attr("kind")).cast<std::string>()[0];
    const bool real = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    if (!real && kind != 'O' && !(times && (kind == 'M' || kind == 'm'))) not_numbers(obj, what);
    try {
        return ops::np().attr("asarray")(a, py::arg("dtype") = dtype);
    } catch (py::error_already_set& e) {
        // an object array whose items are no numbers (texts, dictionaries)
        if (kind != 'O' || !(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))) throw;
    }
    not_numbers(obj, what);
}

// `obj` as a NumPy array of `dtype` ("float64" or "int64") holding the numbers
// it gives, or a TypeError naming `what` (see real_converted).
inline py::object real_array(py::handle obj, const char* dtype, const std::string& what) {
    return real_converted(obj, ops::np().attr("asarray")(obj), dtype, what);
}

// `obj` as an array buffer of one of the accepted kinds (`kinds`, e.g. "df"),
// converted to `fallback` ("float64" or "int64") when it holds numbers of
// another type; `what` names the argument when it holds no numbers.
inline py::object as_buffer_object(py::handle obj, const char* kinds, const char* fallback, const char* what) {
    {
        Held h(obj);
        if (h.ok() && h.kind() && std::string(kinds).find(h.kind()) != std::string::npos)
            return py::reinterpret_borrow<py::object>(obj);
    }
    py::object a = ops::np().attr("asarray")(obj);
    {
        Held h(a);
        if (h.ok() && h.kind() && std::string(kinds).find(h.kind()) != std::string::npos) return a;
    }
    // stamps and group codes may come as datetimes or durations
    return real_converted(obj, a, fallback, what, std::string(fallback) == "int64");
}

inline void require_ndim(const Held& h, int ndim, const char* what) {
    if (h.view().ndim != ndim)
        throw py::value_error(std::string(what) + " must be " + std::to_string(ndim) +
                              "-dimensional, got " + std::to_string(h.view().ndim) + " dimensions");
}

// Whether the views below can read a buffer in place: items aligned, the
// elements of a vector (of each column) adjacent, and a matrix's columns a
// whole number of items apart. Any other layout (a column stride of 12 bytes,
// say) would be misread through item strides.
inline bool readable_in_place(const Py_buffer& v, int ndim) {
    if (reinterpret_cast<std::uintptr_t>(v.buf) % static_cast<std::uintptr_t>(v.itemsize) != 0) return false;
    if (!v.strides) return ndim == 1 || v.shape[0] <= 1 || v.shape[1] <= 1;  // C order
    if (v.shape[0] > 1 && v.strides[0] != v.itemsize) return false;
    return ndim == 1 || v.shape[1] <= 1 || v.strides[1] % v.itemsize == 0;
}

// `obj` as a float32/float64 array whose elements (or, for a matrix, whose
// columns) are contiguous: the caller's own buffer when it is one (LightGBM's
// labels, weights and F-ordered predictions), a contiguous copy otherwise.
inline py::object contiguous_reals(py::handle obj, const char* kinds, int ndim, const char* what) {
    py::object a = as_buffer_object(obj, kinds, "float64", what);
    Held h(a);
    if (!h.ok() || h.view().ndim != ndim || readable_in_place(h.view(), ndim)) return a;
    // np.require copies an unaligned array even where its layout is contiguous
    py::list requirements;
    requirements.append(ndim == 1 ? "C" : "F");
    requirements.append("A");
    return ops::np().attr("require")(a, py::none(), requirements);
}

// A contiguous vector of reals, float32 or float64.
class Reals {
public:
    Reals(py::handle obj, const char* what)
        : owner_(contiguous_reals(obj, "df", 1, what)), held_(owner_) {
        if (!held_.ok()) throw py::type_error(std::string(what) + " must be an array of numbers");
        require_ndim(held_, 1, what);
    }
    int64_t size() const { return held_.view().shape[0]; }
    bool is_f32() const { return held_.kind() == 'f'; }
    const void* data() const { return held_.view().buf; }
    template <typename T>
    VectorView<T> view() const {
        return {static_cast<const T*>(held_.view().buf), size(), 1};
    }

private:
    py::object owner_;
    Held held_;
};

// A contiguous vector of int64 (stamps, group codes).
class Int64s {
public:
    Int64s(py::handle obj, const char* what)
        : owner_(ops::np().attr("ascontiguousarray")(as_buffer_object(obj, "q", "int64", what))), held_(owner_) {
        if (!held_.ok()) throw py::type_error(std::string(what) + " must be an array of integers");
        require_ndim(held_, 1, what);
    }
    int64_t size() const { return held_.view().shape[0]; }
    VectorView<int64_t> view() const { return {static_cast<const int64_t*>(held_.view().buf), size(), 1}; }

private:
    py::object owner_;
    Held held_;
};

// A float64 matrix (rows x cols) with contiguous columns: LightGBM's F-ordered
// predictions of a several-output model are read in place.
class RealMatrix {
public:
    RealMatrix(py::handle obj, const char* what) : owner_(contiguous_reals(obj, "d", 2, what)), held_(owner_) {
        if (!held_.ok()) throw py::type_error(std::string(what) + " must be an array of numbers");
        require_ndim(held_, 2, what);
    }
    int64_t rows() const { return held_.view().shape[0]; }
    int64_t cols() const { return held_.view().shape[1]; }
    // element strides: rs == 1 (contiguous columns)
    TableView<double> view() const {
        const Py_buffer& v = held_.view();
        TableView<double> t;
        t.data = static_cast<const double*>(v.buf);
        t.rows = v.shape[0];
        t.cols = v.shape[1];
        t.rs = v.strides[0] / static_cast<int64_t>(sizeof(double));
        t.cs = v.strides[1] / static_cast<int64_t>(sizeof(double));
        return t;
    }

private:
    py::object owner_;
    Held held_;
};

// Dimensions of an array-like without converting it.
inline int ndim_of(py::handle obj) {
    Held h(obj);
    if (h.ok()) return h.view().ndim;
    return py::cast<int>(ops::np().attr("ndim")(obj));
}

// A new float64 vector / F-ordered matrix.
inline py::array_t<double> new_vector(int64_t n) { return py::array_t<double>(n); }
inline py::array_t<double, py::array::f_style> new_matrix(int64_t rows, int64_t cols) {
    return py::array_t<double, py::array::f_style>({rows, cols});
}

// A quantile level: a real between 0 and 1, else ValueError.
inline double quantile_level(py::handle q) {
    const double v = ops::as_double(q);
    if (!(v >= 0.0 && v <= 1.0))
        throw py::value_error("a quantile level must lie between 0 and 1, got " + std::string(py::repr(q)));
    return v;
}

}  // namespace pv::arrays
