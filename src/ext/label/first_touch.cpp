// Both barriers' first touches and their minimum: natively in one pass per column
// with the engine's kernel, through any other kernel as it is given.
#include "label/first_touch.hpp"
#include "label/frames.hpp"
#include "engine/hitting.hpp"

namespace pv::label_glue {
namespace {

namespace nat = pv::label;

// np.minimum(a, b) of two hitting-time tables: natively when both are int64
// arrays of one shape (the kernel's own results), by NumPy otherwise. A result
// that nothing but the caller holds (a fresh array the kernel made for this
// call) takes the minimum in place instead of a new table.
py::object earlier(py::object a, py::object b) {
    auto exact_i64 = [](py::handle x) {
        if (!py::isinstance<py::array>(x)) return false;
        py::array arr = py::reinterpret_borrow<py::array>(x);
        return arr.dtype().equal(py::dtype::of<int64_t>());
    };
    if (exact_i64(a) && exact_i64(b)) {
        py::array x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
        // column-major, and aligned: the native minimum reads whole items
        const bool f = (x.flags() & py::array::f_style) && (y.flags() & py::array::f_style) &&
                       (x.flags() & pv::table::kAligned) && (y.flags() & pv::table::kAligned);
        if (x.ndim() == 2 && y.ndim() == 2 && f && x.shape(0) == y.shape(0) && x.shape(1) == y.shape(1)) {
            const auto* xa = static_cast<const int64_t*>(x.data());
            const auto* ya = static_cast<const int64_t*>(y.data());
            const int64_t count = x.shape(0) * x.shape(1);
            // a (the caller's reference) and x are the only holders of a's array
            const bool own = Py_REFCNT(a.ptr()) == 2 && x.writeable() && x.owndata() &&
                             !x.is(y);
            if (own) {
                a = py::object();
                py::gil_scoped_release nogil;
                nat::minimum(xa, ya, count, const_cast<int64_t*>(xa));
                return x;
            }
            auto out = new_table<int64_t>(x.shape(0), x.shape(1));
            {
                py::gil_scoped_release nogil;
                nat::minimum(xa, ya, count, out.mutable_data());
            }
            return out;
        }
    }
    return np().attr("minimum")(a, b);
}

}  // namespace

py::object first_touch(py::handle hit, py::handle tvalues, py::handle values, py::handle threshold) {
    if (!pv::is_own(hit, "find_first_hitting_time")) {
        py::object up = pv::call(hit, tvalues, values, threshold, py::int_(1));
        py::object down = pv::call(hit, tvalues, values, threshold, py::int_(-1));
        return earlier(std::move(up), std::move(down));
    }
    const pv::engine::HittingArgs a(tvalues, values, threshold);
    a.check_times();
    auto out = new_table<int64_t>(a.rows(), a.cols());
    {
        py::gil_scoped_release nogil;
        nat::first_touch(a.tvalues.vector<int64_t>(), a.last_time(), a.log_p.matrix<double>(), a.threshold,
                         out.mutable_data());
    }
    return out;
}

}  // namespace pv::label_glue
