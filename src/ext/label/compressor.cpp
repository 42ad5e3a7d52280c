// The compressors of raw log returns, made natively over the dense buffer of a
// return table.
#include "label/compressor.hpp"
#include "label/frames.hpp"

#include <cmath>
#include <utility>

namespace pv::label_glue {

py::handle identity_compressor_object() {
    // The released reference is never given back, so the function object stays alive and no
    // destructor touches Python at process exit.
    static PyObject* identity =
        py::cpp_function([](py::object raw_ret) { return raw_ret; }, py::name("compressor")).release().ptr();
    return identity;
}

py::object make_compressor(Side side, double min_ret) {
    return py::cpp_function(
        [side, min_ret](py::object raw_ret) {
            Table raw(raw_ret);
            F64 v = raw.dense<double>();
            auto out = new_table<double>(raw.rows, raw.cols);
            {
                // Only raw doubles are touched in this block; tables and frames are Python
                // objects, so they are made outside it.
                py::gil_scoped_release nogil;
                const double* x = v.data();
                double* o = out.mutable_data();
                const int64_t count = raw.rows * raw.cols;
                double lo = -min_ret, hi = min_ret;
                if (lo > hi) std::swap(lo, hi);
                const bool clip = side != Side::Invalid && !std::isnan(min_ret);
                const bool zero = side != Side::Valid;
                for (int64_t i = 0; i < count; ++i) {
                    double r = x[i];
                    if (clip && !std::isnan(r)) r = r < lo ? lo : (r > hi ? hi : r);
                    // The test reads the raw move and is strict, so a move equal to min_ret
                    // survives and NaN stays NaN. With Both and 0.002, 0.005 becomes 0.002, -0.003
                    // becomes -0.002 and 0.001 becomes 0.
                    if (zero && std::fabs(x[i]) < min_ret) r = 0.0;
                    o[i] = r;
                }
            }
            return frame(out, raw.index, raw.columns);
        },
        py::name("compressor"));
}

}  // namespace pv::label_glue
