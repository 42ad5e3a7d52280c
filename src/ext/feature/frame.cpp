#include "feature/frame.hpp"

namespace pv::feature {

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }
py::module_ pandas() { return py::module_::import("pandas"); }

}  // namespace

Table read_table(py::handle df, const char* what) {
    Table t;
    t.df = py::reinterpret_borrow<py::object>(df);
    py::object arr = df.attr("to_numpy")(py::arg("dtype") = "float64");
    py::array a = py::reinterpret_borrow<py::array>(arr);
    if (a.ndim() != 2) throw py::value_error(std::string(what) + " must be two-dimensional");
    if (a.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
        a.strides(1) % static_cast<py::ssize_t>(sizeof(double)) != 0) {
        a = numpy().attr("asfortranarray")(a).cast<py::array>();
    }
    t.values = a;
    t.p = static_cast<const double*>(a.data());
    t.n = a.shape(0);
    t.k = a.shape(1);
    t.rs = a.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    t.cs = a.strides(1) / static_cast<py::ssize_t>(sizeof(double));
    return t;
}

py::array_t<int64_t> index_stamps(py::handle index) {
    py::object arr = numpy().attr("asarray")(index, py::arg("dtype") = "int64");
    return py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
}

py::array_t<double, py::array::f_style> new_matrix(int64_t n, int64_t k) {
    return py::array_t<double, py::array::f_style>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
}

py::object make_frame(py::handle values, py::handle index, py::handle columns) {
    return pandas().attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns,
                                      py::arg("copy") = false);
}

namespace {

// Whether two plain int64 indexes view one buffer: the tables of a date are
// cut from one shared time index, so their indexes hold the same memory and
// agree label for label without a comparison of the labels.
bool same_int64_buffer(py::handle ia, py::handle ib) {
    if (Py_TYPE(ia.ptr()) != Py_TYPE(ib.ptr())) return false;
    py::object index_type = pandas().attr("Index");
    if (reinterpret_cast<PyObject*>(Py_TYPE(ia.ptr())) != index_type.ptr()) return false;
    py::object a = numpy().attr("asarray")(ia), b = numpy().attr("asarray")(ib);
    if (!py::isinstance<py::array_t<int64_t>>(a) || !py::isinstance<py::array_t<int64_t>>(b)) return false;
    const py::array x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
    return x.ndim() == 1 && y.ndim() == 1 && x.shape(0) == y.shape(0) && x.strides(0) == y.strides(0) &&
           x.data() == y.data();
}

}  // namespace

void check_same_layout(const Table& a, const Table& b, const char* what) {
    if (a.n != b.n || a.k != b.k) {
        throw py::value_error(std::string(what) + ": tables must share one shape, got (" +
                              std::to_string(a.n) + ", " + std::to_string(a.k) + ") and (" +
                              std::to_string(b.n) + ", " + std::to_string(b.k) + ")");
    }
    py::object ia = a.index(), ib = b.index();
    if (!ia.is(ib) && !same_int64_buffer(ia, ib) && !truthy(ia.attr("equals")(ib))) {
        throw py::value_error(std::string(what) + ": tables must share one index");
    }
    py::object ca = a.columns(), cb = b.columns();
    if (!ca.is(cb) && !truthy(ca.attr("equals")(cb))) {
        throw py::value_error(std::string(what) + ": tables must share one set of columns");
    }
}

py::object constants() { return pv::sub("tools").attr("Constants"); }

py::object dump_interval_obj() { return constants().attr("DUMP_TIME_INTERVAL"); }

double dump_interval() { return py::float_(dump_interval_obj()); }

double nan_limit() { return py::float_(constants().attr("ROLLING_WINDOW_NAN_LIMIT")); }

bool truthy(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

int64_t as_int(py::handle obj) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!i) {
        PyErr_Clear();
        i = py::reinterpret_steal<py::object>(PyNumber_Long(obj.ptr()));
        if (!i) throw py::error_already_set();
    }
    const long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object get_item(py::handle map, py::handle key) {
    PyObject* v = PyObject_GetItem(map.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object get_item(py::handle map, const std::string& key) { return get_item(map, py::str(key)); }

void set_item(py::handle map, const std::string& key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), py::str(key).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The aggregation named by an agg_type text (tested in this order); any other
// text sums, as the merged-bar builder defines it.
Agg agg_named(py::handle agg_type) {
    static const char* const names[] = {"first", "max", "min", "last"};
    static const Agg aggs[] = {Agg::First, Agg::Max, Agg::Min, Agg::Last};
    for (int i = 0; i < 4; ++i) {
        const int eq = PyObject_RichCompareBool(agg_type.ptr(), py::str(names[i]).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return aggs[i];
    }
    return Agg::Sum;
}

}  // namespace pv::feature
